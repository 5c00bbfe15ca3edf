#include "tests/support/nginx_peer.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef KZTEST_NGINX_DEFAULT_DIR
#define KZTEST_NGINX_DEFAULT_DIR ""
#endif

namespace kztest {

namespace {

std::string JoinPath(std::string_view path) {
    std::string out = "/";
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    out.append(path);
    return out;
}

uint16_t PortOf(const std::map<std::string, std::string>& values, const char* key) {
    auto it = values.find(key);
    if (it == values.end()) return 0;
    char* end = nullptr;
    long port = std::strtol(it->second.c_str(), &end, 10);
    if (end == it->second.c_str() || *end != '\0' || port <= 0 || port > 65535) return 0;
    return static_cast<uint16_t>(port);
}

// Values may be written quoted ('x' or "x") by the shell script.
std::string Unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '\'' || value.front() == '"') &&
        value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// nginx runs on the Linux host; a Windows test under Wine sees the host's
// /proc through Wine's drive of the root directory.
bool ProcessAlive(long pid) {
#if defined(_WIN32)
    std::error_code error;
    return std::filesystem::exists("/proc/" + std::to_string(pid), error);
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
#endif
}

}  // namespace

NginxPeer::NginxPeer() {
    const char* fromEnv = std::getenv("KZHTTP_NGINX_DIR");
    m_required = fromEnv && *fromEnv;
    m_dir = m_required ? fromEnv : KZTEST_NGINX_DEFAULT_DIR;
    if (m_dir.empty()) {
        m_why = "no KZHTTP_NGINX_DIR";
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
    m_httpPort = PortOf(m_values, "KZ_NGINX_HTTP_PORT");
    m_httpsPort = PortOf(m_values, "KZ_NGINX_HTTPS_PORT");
    m_badTlsPort = PortOf(m_values, "KZ_NGINX_BADTLS_PORT");
    auto www = m_values.find("KZ_NGINX_WWW");
    m_www = www != m_values.end() ? www->second : m_dir + "/www";
    if (!m_httpPort || !m_httpsPort || !m_badTlsPort) {
        m_why = "ports missing in " + m_dir + "/env";
        return;
    }
    // A stale env file from an earlier run must not count as a running peer.
    auto pidFile = m_values.find("KZ_NGINX_PID_FILE");
    std::ifstream pidIn(pidFile != m_values.end() ? pidFile->second : m_dir + "/nginx.pid");
    long pid = 0;
    if (!(pidIn >> pid) || pid <= 0 || !ProcessAlive(pid)) {
        m_why = "nginx of " + m_dir + " is not running";
        return;
    }
    m_available = true;
}

std::string NginxPeer::HttpUrl(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_httpPort) + JoinPath(path);
}

std::string NginxPeer::HttpsUrl(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(m_httpsPort) + JoinPath(path);
}

std::string NginxPeer::HttpsUrlByName(std::string_view path) const {
    return "https://localhost:" + std::to_string(m_httpsPort) + JoinPath(path);
}

std::string NginxPeer::BadTlsUrl(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(m_badTlsPort) + JoinPath(path);
}

std::string NginxPeer::FilePath(std::string_view name) const { return m_www + JoinPath(name); }

std::string NginxPeer::Sha256(std::string_view name) const {
    std::ifstream in(FilePath(name) + ".sha256");
    std::string hex;
    if (!(in >> hex)) return {};
    return hex;
}

int64_t NginxPeer::FileSize(std::string_view name) const {
    std::error_code error;
    auto size = std::filesystem::file_size(FilePath(name), error);
    return error ? -1 : static_cast<int64_t>(size);
}

std::string NginxPeer::ExpectedUtf8Path(std::string_view name) const {
    auto it = m_values.find("KZ_NGINX_EXPECTED");
    std::string dir = it != m_values.end() ? it->second : m_dir + "/expected";
    return dir + JoinPath(name) + ".utf8";
}

std::string NginxPeer::CaFile() const {
    auto it = m_values.find("KZ_NGINX_CA_FILE");
    return it != m_values.end() ? it->second : m_dir + "/tls/ca.crt";
}

std::optional<std::string> NginxPeer::Get(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

}  // namespace kztest
