// ProxyPeer: the running tinyproxy fixture (tests/support/proxy/fixture.sh),
// a forward proxy on 127.0.0.1 that serves clients from 127.0.0.1 only and
// forwards only to 127.0.0.1 (any other destination gets "403 Filtered").
// Under ctest the fixture, and the nginx fixture with it, runs for tests that
// pass PROPERTIES ${KZHTTP_PROXY_TEST_PROPERTIES};
// run by hand without it, Available() is false and the test should skip:
//
//   kztest::ProxyPeer proxy;
//   KZTEST_REQUIRE_PROXY(proxy);
//   http.SetProxy(u"127.0.0.1:" + ...proxy.port()...);
//
// Read-only after construction; any thread may use it.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/fixture_env.h"
#include "tests/support/nginx_peer.h"

namespace kztest {

class ProxyPeer {
public:
    ProxyPeer();

    bool Available() const { return m_available; }
    bool required() const { return m_required; }
    const std::string& why_unavailable() const { return m_why; }
    uint16_t port() const { return m_port; }
    // "127.0.0.1:PORT", the name a client is given.
    std::string Address() const;
    // The proxy's log so far (one line per connection and request at level Info).
    std::string LogText() const;

private:
    std::string m_why;
    std::string m_log;
    uint16_t m_port = 0;
    bool m_available = false;
    bool m_required = false;
};

}  // namespace kztest

// As KZTEST_REQUIRE_NGINX: skips without the fixture, fails when ctest meant
// it to run.
#define KZTEST_REQUIRE_PROXY(peer) \
    KZTEST_REQUIRE_FIXTURE(peer, "proxy", "tests/support/proxy/fixture.sh")

// Both peers of a test through the proxy to nginx: under ctest the proxy's
// fixture brings nginx along, so nginx must be there whenever the proxy is.
#define KZTEST_REQUIRE_PROXY_AND_NGINX(proxy, nginx)                       \
    do {                                                                   \
        KZTEST_REQUIRE_PROXY(proxy);                                       \
        if ((proxy).required()) {                                          \
            ASSERT_TRUE((nginx).Available()) << (nginx).why_unavailable(); \
        }                                                                  \
        KZTEST_REQUIRE_NGINX(nginx);                                       \
    } while (0)
