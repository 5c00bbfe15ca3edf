#include "tests/support/nginx_peer.h"

#include "tests/support/fixture_env.h"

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

}  // namespace

NginxPeer::NginxPeer() {
    FixtureEnv env("KZHTTP_NGINX_DIR", KZTEST_NGINX_DEFAULT_DIR);
    m_required = env.required();
    m_dir = env.dir();
    if (!env.read()) {
        m_why = env.why();
        return;
    }
    m_env = env;
    m_httpPort = env.Port("KZ_NGINX_HTTP_PORT");
    m_httpsPort = env.Port("KZ_NGINX_HTTPS_PORT");
    m_badTlsPort = env.Port("KZ_NGINX_BADTLS_PORT");
    m_www = env.Get("KZ_NGINX_WWW").value_or(m_dir + "/www");
    if (!m_httpPort || !m_httpsPort || !m_badTlsPort) {
        m_why = "ports missing in " + m_dir + "/env";
        return;
    }
    if (!env.ProcessInPidFileAlive(env.Get("KZ_NGINX_PID_FILE").value_or(m_dir + "/nginx.pid"))) {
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
    return m_env.Get("KZ_NGINX_EXPECTED").value_or(m_dir + "/expected") + JoinPath(name) + ".utf8";
}

std::optional<std::string> NginxPeer::Get(const std::string& key) const { return m_env.Get(key); }

}  // namespace kztest
