#include "foundation/log_redact.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogRedactTest, UrlPasswordIsMasked) {
    struct Case {
        const char* pszUrl;
        const char* pszMasked;
    } const cases[] = {
        {"http://user:secret@host/p", "http://user:***@host/p"},
        {"https://user:pa:ss@host:8080/a?b=c", "https://user:***@host:8080/a?b=c"},
        {"http://user@host/p", "http://user@host/p"},
        {"http://host:8080/p", "http://host:8080/p"},
        {"http://host/p?mail=a@b.c", "http://host/p?mail=a@b.c"},
        {"http://host/p?x=1:2@y", "http://host/p?x=1:2@y"},
        {"http://host#frag@x", "http://host#frag@x"},
        {"http://u:p@host", "http://u:***@host"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pszMasked, KZ_HTTP::MaskUrlCredentials(c.pszUrl)) << c.pszUrl;
    }
}

TEST(LogRedactTest, CredentialHeadersAreMaskedInAnyCase) {
    struct Case {
        const char* pszHeaders;
        const char* pszMasked;
    } const cases[] = {
        {"Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\n",
         "Authorization: ***\r\nAccept: */*\r\n"},
        {"cookie: a=b; c=d", "cookie: ***"},
        {"PROXY-AUTHORIZATION: Negotiate xyz\r\nHost: h", "PROXY-AUTHORIZATION: ***\r\nHost: h"},
        {"X-Authorization-Hint: keep\r\nSet-Cookie2: keep",
         "X-Authorization-Hint: keep\r\nSet-Cookie2: keep"},
        {"Accept: text/html\r\n\r\n", "Accept: text/html\r\n\r\n"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.pszMasked, KZ_HTTP::MaskHeaderSecrets(c.pszHeaders)) << c.pszHeaders;
    }
}

}  // namespace
