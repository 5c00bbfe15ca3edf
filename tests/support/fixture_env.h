// FixtureEnv: the env file that a ctest fixture script (nginx, the proxy)
// writes into its directory, DIR/env, with KEY=VALUE lines, as a test reads
// it. The directory comes from an environment variable, which ctest sets
// for tests that require the fixture, or else from the build tree's default.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace kztest {

class FixtureEnv {
public:
    // Reads $<pszDirVariable>/env, or strDefaultDir/env when it is unset.
    FixtureEnv(const char* pszDirVariable, const std::string& strDefaultDir);

    // True when the env file was read.
    bool read() const { return m_read; }
    // True when the variable is set: the fixture is meant to be running.
    bool required() const { return m_required; }
    const std::string& dir() const { return m_dir; }
    // Why the file could not be read.
    const std::string& why() const { return m_why; }

    std::optional<std::string> Get(const std::string& key) const;
    // The value as a TCP port, 0 when absent or malformed.
    uint16_t Port(const std::string& key) const;
    // True when the process whose id the named pid file holds is alive
    // (a stale env file from an earlier run must not pass for a running peer).
    bool ProcessInPidFileAlive(const std::string& strPidFile) const;

private:
    std::string m_dir;
    std::string m_why;
    std::map<std::string, std::string> m_values;
    bool m_read = false;
    bool m_required = false;
};

}  // namespace kztest

// Skips the current test (with the reason) when a fixture's peer (NginxPeer,
// ProxyPeer) is not running; fails it instead when the fixture's variable
// is set (as under ctest), so a broken fixture never passes as a skip.
#define KZTEST_REQUIRE_FIXTURE(peer, name, script)                                         \
    do {                                                                                   \
        if (!(peer).Available()) {                                                         \
            if ((peer).required()) {                                                       \
                GTEST_FAIL() << name " fixture expected but " << (peer).why_unavailable(); \
            }                                                                              \
            GTEST_SKIP() << name " fixture not running (" << (peer).why_unavailable()      \
                         << "); run under ctest or " script;                               \
        }                                                                                  \
    } while (0)
