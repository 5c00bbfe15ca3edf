#include "tests/support/fixture_env.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kztest {

namespace {

// Values may be written quoted ('x' or "x") by the shell script.
std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// The fixtures run on the Linux host; a Windows test under Wine sees the
// host's /proc through Wine's drive of the root directory.
bool ProcessAlive(long pid) {
#if defined(_WIN32)
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(pid), error);
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

}  // namespace

FixtureEnv::FixtureEnv(const char* pszDirVariable, const std::string& strDefaultDir) {
    const char* fromEnv = std::getenv(pszDirVariable);
    m_required = fromEnv && *fromEnv;
    m_dir = m_required ? fromEnv : strDefaultDir;
    if (m_dir.empty()) {
        m_why = std::string("no ") + pszDirVariable;
        return;
    }
    std::ifstream env(m_dir + "/env");
    if (!env) {
        m_why = "cannot read " + m_dir + "/env";
        return;
    }
    std::string line;
    while (std::getline(env, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        m_values[line.substr(0, eq)] = Unquote(line.substr(eq + 1));
    }
    m_read = true;
}

std::optional<std::string> FixtureEnv::Get(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

uint16_t FixtureEnv::Port(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return 0;
    char* end = nullptr;
    long port = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || port <= 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

bool FixtureEnv::ProcessInPidFileAlive(const std::string& strPidFile) const {
    std::ifstream pidIn(strPidFile);
    long pid = 0;
    return (pidIn >> pid) && pid > 0 && ProcessAlive(pid);
}

}  // namespace kztest
