// NginxPeer: the running nginx test fixture, as a test sees it.
//
// tests/support/nginx/fixture.sh start DIR writes DIR/env (KEY=VALUE lines);
// this class reads it from $KZHTTP_NGINX_DIR, or from the build tree's
// nginx directory when the variable is unset. Under ctest the fixture runs
// (tests pass PROPERTIES ${KZHTTP_NGINX_TEST_PROPERTIES}); run by hand
// without it, Available() is false and the test should skip:
//
//   kztest::NginxPeer nginx;
//   KZTEST_REQUIRE_NGINX(nginx);
//   ... request nginx.HttpUrl("small.txt") ...
//
// Served files (under www()): small.txt, empty.txt, utf8.html (meta charset),
// gbk.html (charset=gbk in Content-Type), gbk_meta.html (charset only in a
// meta tag), big5.txt (charset=big5), gb18030.txt (charset=gb18030),
// gbk.xml (encoding="GBK" in the prolog, no charset in the header),
// file_100m.txt (100 MiB text, gzip-able), file_1g.bin (1 GiB random).
// Checksums: Sha256("file_100m.txt"), Sha256("file_1g.bin"). The text of each
// encoded page, in UTF-8, is in ExpectedUtf8Path(name).
// Extra locations: /redirect (302 to /small.txt); missing paths give 404.
// nginx answers ranges (206/416) and gzips text when asked.
//
// Read-only after construction; any thread may use it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/fixture_env.h"

namespace kztest {

class NginxPeer {
public:
    // Reads the env file; never fails (see Available).
    NginxPeer();

    // True when the env file was read and nginx's pid is alive.
    bool Available() const { return m_available; }
    // Why the peer is unavailable (for GTEST_SKIP).
    const std::string& why_unavailable() const { return m_why; }
    // True when $KZHTTP_NGINX_DIR is set: the fixture is meant to be running.
    bool required() const { return m_required; }

    const std::string& dir() const { return m_dir; }
    uint16_t http_port() const { return m_httpPort; }
    uint16_t https_port() const { return m_httpsPort; }
    uint16_t badtls_port() const { return m_badTlsPort; }

    // http://127.0.0.1:P/<path> (path with or without a leading '/').
    std::string HttpUrl(std::string_view path = "") const;
    // https://127.0.0.1:P/<path>: the certificate (test CA) names 127.0.0.1.
    std::string HttpsUrl(std::string_view path = "") const;
    // https://localhost:P/<path>: the certificate names localhost too.
    std::string HttpsUrlByName(std::string_view path = "") const;
    // https://127.0.0.1:P/<path> on the port with the untrusted self-signed certificate.
    std::string BadTlsUrl(std::string_view path = "") const;

    // The www directory and a file in it.
    const std::string& www() const { return m_www; }
    std::string FilePath(std::string_view name) const;
    // Lower-case hex sha256 from www/<name>.sha256, "" when absent.
    std::string Sha256(std::string_view name) const;
    // Size of www/<name>, or -1.
    int64_t FileSize(std::string_view name) const;
    // DIR/expected/<name>.utf8: the page's text before it was encoded.
    std::string ExpectedUtf8Path(std::string_view name) const;
    std::string CaFile() const;

    // Any value of the env file.
    std::optional<std::string> Get(const std::string& key) const;

private:
    std::string m_dir;
    std::string m_www;
    std::string m_why;
    FixtureEnv m_env{"", ""};
    uint16_t m_httpPort = 0;
    uint16_t m_httpsPort = 0;
    uint16_t m_badTlsPort = 0;
    bool m_available = false;
    bool m_required = false;
};

}  // namespace kztest

// Skips the test without the fixture, fails it when ctest meant it to run.
#define KZTEST_REQUIRE_NGINX(peer) \
    KZTEST_REQUIRE_FIXTURE(peer, "nginx", "tests/support/nginx/fixture.sh")
