// WinHttpCrackUrl: components, defaults, buffers and failures.
#include <gtest/gtest.h>

#include <vector>

#include "tests/platform/winhttp_test_util.h"

using kzwhtest::W;

namespace {

struct Cracked {
    BOOL ok;
    DWORD error;
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
    std::u16string host, path, extra;
};

// The transport's way: host, path and extra information, each in a buffer
// as long as the URL.
Cracked Crack(const std::u16string& url) {
    const size_t n = url.size() + 1;
    std::vector<WCHAR> host(n), path(n), extra(n);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host.data();
    uc.dwHostNameLength = DWORD(n);
    uc.lpszUrlPath = path.data();
    uc.dwUrlPathLength = DWORD(n);
    uc.lpszExtraInfo = extra.data();
    uc.dwExtraInfoLength = DWORD(n);
    Cracked c{};
    c.ok = WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &uc);
    c.error = GetLastError();
    if (c.ok) {
        c.scheme = uc.nScheme;
        c.port = uc.nPort;
        c.host.assign(host.data(), uc.dwHostNameLength);
        c.path.assign(path.data(), uc.dwUrlPathLength);
        c.extra.assign(extra.data(), uc.dwExtraInfoLength);
    }
    return c;
}

struct CrackCase {
    const char* url;
    INTERNET_SCHEME scheme;
    INTERNET_PORT port;
    const char* host;
    const char* path;
    const char* extra;
};

TEST(WinHttpCrackUrl, Components) {
    const CrackCase cases[] = {
        {"http://example.com", 1, 80, "example.com", "", ""},
        {"http://example.com/", 1, 80, "example.com", "/", ""},
        {"https://example.com/a/b?x=1#frag", 2, 443, "example.com", "/a/b", "?x=1#frag"},
        {"https://example.com/a#f?x", 2, 443, "example.com", "/a", "#f?x"},
        {"http://user:pw@example.com:8080/p", 1, 8080, "example.com", "/p", ""},
        {"HTTP://Example.COM:81?q", 1, 81, "Example.COM", "", "?q"},
        {"http://127.0.0.1:65535/x", 1, 65535, "127.0.0.1", "/x", ""},
        {"http://[::1]:8000/v6", 1, 8000, "[::1]", "/v6", ""},
        {"https://h:/p", 2, 443, "h", "/p", ""},
    };
    for (const CrackCase& c : cases) {
        SCOPED_TRACE(c.url);
        const Cracked got = Crack(W(c.url));
        ASSERT_TRUE(got.ok) << got.error;
        EXPECT_EQ(got.error, ERROR_SUCCESS);
        EXPECT_EQ(got.scheme, c.scheme);
        EXPECT_EQ(got.port, c.port);
        EXPECT_EQ(got.host, W(c.host));
        EXPECT_EQ(got.path, W(c.path));
        EXPECT_EQ(got.extra, W(c.extra));
    }
}

TEST(WinHttpCrackUrl, Failures) {
    const struct {
        const char* url;
        DWORD error;
    } cases[] = {
        {"ftp://example.com/", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"example.com/path", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"", ERROR_WINHTTP_UNRECOGNIZED_SCHEME},
        {"http:/example.com", ERROR_WINHTTP_INVALID_URL},
        {"http://", ERROR_WINHTTP_INVALID_URL},
        {"http://h:99999/", ERROR_WINHTTP_INVALID_URL},
        {"http://h:12a/", ERROR_WINHTTP_INVALID_URL},
        {"http://h:0/", ERROR_WINHTTP_INVALID_URL},
        // A colon outside brackets ends the host: what follows must be a port.
        {"http://h:1:80/", ERROR_WINHTTP_INVALID_URL},
        {"http://h::80/", ERROR_WINHTTP_INVALID_URL},
        {"http://::1/", ERROR_WINHTTP_INVALID_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Cracked got = Crack(W(c.url));
        EXPECT_FALSE(got.ok);
        EXPECT_EQ(got.error, c.error);
    }
}

TEST(WinHttpCrackUrl, BuffersLengthsAndStructSize) {
    const std::u16string url = u"http://u:p@host.example:99/path?q";
    // Zero length: NUL-terminated. Only the host is asked for.
    WCHAR host[32];
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.lpszHostName = host;
    uc.dwHostNameLength = 32;
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &uc));
    EXPECT_EQ(std::u16string(host), u"host.example");
    EXPECT_EQ(uc.dwHostNameLength, 12u);
    EXPECT_EQ(uc.nPort, 99);
    EXPECT_EQ(uc.lpszUserName, nullptr);  // not asked for, not returned
    EXPECT_EQ(uc.dwUserNameLength, 0u);

    // Without extra information asked for, the path keeps the query.
    WCHAR path[32];
    URL_COMPONENTS up{};
    up.dwStructSize = sizeof up;
    up.lpszUrlPath = path;
    up.dwUrlPathLength = 32;
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &up));
    EXPECT_EQ(std::u16string(path), u"/path?q");

    // A buffer one unit short of the terminator.
    WCHAR tiny[12];
    URL_COMPONENTS ut{};
    ut.dwStructSize = sizeof ut;
    ut.lpszHostName = tiny;
    ut.dwHostNameLength = 12;
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &ut));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // Pointers into the URL when no buffer is given.
    URL_COMPONENTS ui{};
    ui.dwStructSize = sizeof ui;
    ui.dwUserNameLength = 1;
    ui.dwPasswordLength = 1;
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &ui));
    EXPECT_EQ(std::u16string(ui.lpszUserName, ui.dwUserNameLength), u"u");
    EXPECT_EQ(std::u16string(ui.lpszPassword, ui.dwPasswordLength), u"p");

    URL_COMPONENTS bad{};
    bad.dwStructSize = sizeof bad - 4;
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(WinHttpCrackUrl(nullptr, 0, 0, &uc));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
