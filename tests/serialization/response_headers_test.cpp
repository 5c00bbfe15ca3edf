// Cracking a response's raw header block and the three lookups.
#include <gtest/gtest.h>

#include <string>

#include "serialization/http_serialization.h"
#include "tests/common/log_capture.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using kztest::ExactBuffer;

// A response serializer over a block, as the public classes make one.
struct Response {
    explicit Response(const std::u16string& strHeaders)
        : buffer(kztest::ResponseBytes(strHeaders, "body")), s(&buffer) {}
    ExactBuffer buffer;
    HttpSerilazation s;
};

const std::u16string kBlock =
    u"HTTP/1.1 200 OK\r\n"
    u"Content-Type: text/html; charset=utf-8\r\n"
    u"Set-Cookie: a=1\r\n"
    u"Set-Cookie: b=2\r\n"
    u"\r\n";

TEST(ResponseHeaders, CracksIntoLowerCaseNamesWithRawValues) {
    Response r(kBlock);
    auto map = r.s.m_mapHeaders.ToMap();
    ASSERT_EQ(2u, map.size());
    EXPECT_EQ(u" text/html; charset=utf-8", map[u"content-type"]);
    EXPECT_EQ(u" b=2", map[u"set-cookie"]);  // the last line wins
}

TEST(ResponseHeaders, LookupsIgnoreTheCaseOfTheName) {
    Response r(kBlock);
    for (const std::u16string& strName :
         {std::u16string(u"CONTENT-TYPE"), std::u16string(u"content-type"),
          std::u16string(u"Content-Type")}) {
        std::u16string strValue;
        EXPECT_TRUE(r.s.GetResponseHeader(strName, strValue));
        EXPECT_EQ(u" text/html; charset=utf-8", strValue);
    }
    std::u16string strValue;
    EXPECT_TRUE(r.s.GetResponseHeader(KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, strValue));
    EXPECT_EQ(u" text/html; charset=utf-8", strValue);
    EXPECT_TRUE(r.s.GetResponseHeader(KZ_HTTP::HTTP_HEADER_SET_COOKIE, strValue));
    EXPECT_EQ(u" b=2", strValue);
}

TEST(ResponseHeaders, LineShapes) {
    const struct {
        const char* name;
        std::u16string line;  // follows the status line
        std::u16string key;
        std::u16string value;
    } cases[] = {
        {"colon inside the value", u"X-Time: 12:30\r\n", u"x-time", u" 12:30"},
        {"url value", u"Location: http://h:8/p\r\n", u"location", u" http://h:8/p"},
        {"empty value", u"X-Empty:\r\n", u"x-empty", u""},
        {"blanks kept at both ends", u"X-Pad:  v  \r\n", u"x-pad", u"  v  "},
        {"no blank after colon", u"X-Tight:v\r\n", u"x-tight", u"v"},
    };
    for (const auto& c : cases) {
        Response r(u"HTTP/1.1 200 OK\r\n" + c.line + u"\r\n");
        std::u16string strValue = u"untouched";
        EXPECT_TRUE(r.s.GetResponseHeader(c.key, strValue)) << c.name;
        EXPECT_EQ(c.value, strValue) << c.name;
        EXPECT_EQ(1u, r.s.m_mapHeaders.ToMap().size()) << c.name;
    }
}

// The lookups compare the lines' names in place: each row is a block whose
// lines of one name differ in case or length, with what a lookup finds.
TEST(ResponseHeaders, LookupsFindTheLastLineOfTheirNameWhateverItsCase) {
    const struct {
        const char* name;
        std::u16string lines;  // follow the status line
        std::u16string key;    // looked up by name (any case)
        bool bFound;
        std::u16string value;
        size_t nNames;  // distinct lower-case names
    } cases[] = {
        {"last line wins across cases", u"Set-Cookie: a\r\nSET-COOKIE: b\r\nset-cookie: c\r\n",
         u"Set-Cookie", true, u" c", 1},
        {"a longer name is another", u"X-AB: long\r\nX-A: short\r\n", u"x-a", true, u" short", 2},
        {"a shorter name is another", u"X-A: short\r\nX-AB: long\r\n", u"X-AB", true, u" long", 2},
        {"a prefix of a name is absent", u"X-AB: long\r\n", u"x-", false, u"", 1},
        {"the name ends at the first colon", u"A:B: c\r\n", u"a", true, u"B: c", 1},
        {"an empty name", u": v\r\nX: 1\r\n", u"", true, u" v", 2},
        {"blanks before the colon are the name's", u"X-Sp : v\r\n", u"x-sp ", true, u" v", 1},
        {"no trimmed match", u"X-Sp : v\r\n", u"x-sp", false, u"", 1},
        {"case kept after a NUL", std::u16string(u"A\0B: v\r\n", 8), std::u16string(u"a\0B", 3),
         true, u" v", 1},
        {"not lower-cased after a NUL", std::u16string(u"A\0B: v\r\n", 8),
         std::u16string(u"a\0b", 3), false, u"", 1},
        {"non-ASCII letters keep their case", u"\u00C9T\u00C9: v\r\n", u"\u00C9t\u00C9", true,
         u" v", 1},
    };
    for (const auto& c : cases) {
        Response r(u"HTTP/1.1 200 OK\r\n" + c.lines + u"\r\n");
        std::u16string strValue = u"untouched";
        EXPECT_EQ(c.bFound, r.s.GetResponseHeader(c.key, strValue)) << c.name;
        EXPECT_EQ(c.bFound ? c.value : u"untouched", strValue) << c.name;
        EXPECT_EQ(c.nNames, r.s.m_mapHeaders.ToMap().size()) << c.name;
    }
}

TEST(ResponseHeaders, TextAfterTheLastLineBreakYieldsNothing) {
    Response r(u"HTTP/1.1 200 OK\r\nA: 1\r\nB: 2");
    EXPECT_EQ(1u, r.s.m_mapHeaders.ToMap().size());
    std::u16string strValue;
    EXPECT_FALSE(r.s.GetResponseHeader(u"b", strValue));
}

TEST(ResponseHeaders, StatusLineOnlyMakesDeserializeFail) {
    ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 200 OK\r\n", "x"));
    kztest::LogCapture capture;
    HttpSerilazation s(&buffer);
    EXPECT_TRUE(s.m_mapHeaders.empty());
    EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(false) at line "));
    EXPECT_TRUE(capture.Contains(" in KZ_HTTP::HttpSerilazation::CrackedResponseHeaders\n"));
    EXPECT_TRUE(
        capture.Contains("LOG_PROCESS_ERROR(CrackedResponseHeaders(m_strHeaders)) at line "));
    EXPECT_FALSE(s.Deserialize());
    // The fields read stay; every lookup fails.
    EXPECT_EQ(200, s.GetResponseResult());
    std::u16string strValue;
    EXPECT_FALSE(s.GetResponseHeader(KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, strValue));
}

TEST(ResponseHeaders, IdentifiersOutsideTheTableFindNothing) {
    Response r(kBlock);
    for (int n : {71, -1, 1000}) {
        std::u16string strValue = u"untouched";
        EXPECT_FALSE(r.s.GetResponseHeader(static_cast<KZ_HTTP::HTTP_RESPONSE_HEADER>(n), strValue))
            << n;
        EXPECT_EQ(u"untouched", strValue) << n;
    }
}

TEST(ResponseHeaders, AbsentHeaderLeavesTheOutputAndLogsNothing) {
    Response r(kBlock);
    kztest::LogCapture capture;
    std::u16string strValue = u"untouched";
    EXPECT_FALSE(r.s.GetResponseHeader(u"Location", strValue));
    EXPECT_FALSE(r.s.GetResponseHeader(KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, strValue));
    EXPECT_EQ(u"untouched", strValue);
    EXPECT_EQ(0u, capture.Records().size()) << capture.Text();
}

// The identifiers follow WinHTTP's query levels; the table spells each one.
TEST(ResponseHeaders, IdentifiersNameTheirHeaders) {
    const struct {
        KZ_HTTP::HTTP_RESPONSE_HEADER id;
        const char16_t* line;
    } cases[] = {
        {KZ_HTTP::HTTP_HEADER_MIME_VERSION, u"Mime-Version: 1.0"},
        {KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u"Content-Length: 5"},
        {KZ_HTTP::HTTP_HEADER_DATE, u"Date: d"},
        {KZ_HTTP::HTTP_HEADER_STATUS_CODE, u"Status-Code: 7"},
        {KZ_HTTP::HTTP_HEADER_RAW_HEADERS_CRLF, u"Raw-Headers-CRLF: r"},
        {KZ_HTTP::HTTP_HEADER_CONTENT_ENCODING, u"Content-Encoding: gzip"},
        {KZ_HTTP::HTTP_HEADER_LOCATION, u"Location: /x"},
        {KZ_HTTP::HTTP_HEADER_USER_AGENT, u"User-Agent: u"},
        {KZ_HTTP::HTTP_HEADER_WWW_AUTHENTICATE, u"WWW-Authenticate: w"},
        {KZ_HTTP::HTTP_HEADER_CONTENT_DISPOSITION, u"Content-Disposition: c"},
        {KZ_HTTP::HTTP_HEADER_CONTENT_RANGE, u"Content-Range: bytes 1-2/3"},
        {KZ_HTTP::HTTP_HEADER_ETAG, u"ETag: e"},
        {KZ_HTTP::HTTP_HEADER_TRANSFER_ENCODING, u"Transfer-Encoding: chunked"},
        {KZ_HTTP::HTTP_HEADER_PROXY_CONNECTION, u"Proxy-Connection: p"},
        {KZ_HTTP::HTTP_HEADER_UNLESS_MODIFIED_SINCE, u"Unless-Modified-Since: s"},
    };
    for (const auto& c : cases) {
        const std::u16string strLine = c.line;
        Response r(u"HTTP/1.1 200 OK\r\n" + strLine + u"\r\n\r\n");
        std::u16string strValue;
        EXPECT_TRUE(r.s.GetResponseHeader(c.id, strValue)) << "identifier " << (int)c.id;
        EXPECT_EQ(strLine.substr(strLine.find(u':') + 1), strValue) << "identifier " << (int)c.id;
    }
}

TEST(ResponseHeaders, RequestSerializerHasNoMapButReturnsItsBlock) {
    ExactBuffer buffer(kztest::MessageBytes(0, 0, 0, u"", u"Content-Type: a/b\r\n", ""));
    HttpSerilazation s(&buffer);
    EXPECT_TRUE(s.m_mapHeaders.empty());
    std::u16string strValue;
    EXPECT_FALSE(s.GetResponseHeader(u"content-type", strValue));
    std::u16string strBlock = u"old";
    EXPECT_TRUE(s.GetResponseHeader(strBlock));
    EXPECT_EQ(u"Content-Type: a/b\r\n", strBlock);
}

TEST(ResponseHeaders, WholeBlockWhenEmptyFailsWithAProcessError) {
    HttpSerilazation s(nullptr);
    kztest::LogCapture capture;
    std::u16string strBlock = u"old";
    EXPECT_FALSE(s.GetResponseHeader(strBlock));
    EXPECT_TRUE(strBlock.empty());
    EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(false) at line "));
    EXPECT_TRUE(capture.Contains(" in KZ_HTTP::HttpSerilazation::GetResponseHeader\n"));
}

TEST(ToLower, FoldsAsciiCapitalsUpToTheFirstNul) {
    const struct {
        std::u16string in;
        std::u16string out;
    } cases[] = {
        {u"Content-TYPE", u"content-type"},
        {u"AZ@[`az09", u"az@[`az09"},
        {u"\u00C0\u0130\u0391X", u"\u00C0\u0130\u0391x"},  // only A-Z
        {std::u16string(u"AB\0CD", 5), std::u16string(u"ab\0CD", 5)},
        {u"", u""},
    };
    for (const auto& c : cases) {
        std::u16string s = c.in;
        EXPECT_TRUE(HttpSerilazation::ToLower(s));
        EXPECT_EQ(c.out, s);
    }
}

}  // namespace
