#include "tests/support/proxy_peer.h"

#include <fstream>
#include <sstream>

#ifndef KZTEST_PROXY_DEFAULT_DIR
#define KZTEST_PROXY_DEFAULT_DIR ""
#endif

namespace kztest {

ProxyPeer::ProxyPeer() {
    FixtureEnv env("KZHTTP_PROXY_DIR", KZTEST_PROXY_DEFAULT_DIR);
    m_required = env.required();
    if (!env.read()) {
        m_why = env.why();
        return;
    }
    m_port = env.Port("KZ_PROXY_PORT");
    m_log = env.Get("KZ_PROXY_LOG").value_or(env.dir() + "/tinyproxy.log");
    if (!m_port) {
        m_why = "no port in " + env.dir() + "/env";
        return;
    }
    if (!env.ProcessInPidFileAlive(
            env.Get("KZ_PROXY_PID_FILE").value_or(env.dir() + "/tinyproxy.pid"))) {
        m_why = "tinyproxy of " + env.dir() + " is not running";
        return;
    }
    m_available = true;
}

std::string ProxyPeer::Address() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string ProxyPeer::LogText() const {
    std::ifstream in(m_log);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace kztest
