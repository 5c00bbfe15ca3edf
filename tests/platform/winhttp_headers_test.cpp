// The header stores behind WinHttpAddRequestHeaders and WinHttpQueryHeaders.
#include <gtest/gtest.h>

#include "platform/winhttp_headers.h"

using kzwinhttp::RequestHeaders;
using kzwinhttp::ResponseHeaders;

namespace {

constexpr DWORD kAddReplace = WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE;

std::string Lines(const RequestHeaders& h) {
    std::string out;
    for (const auto& line : h.lines()) out += line.first + "=" + line.second + ";";
    return out;
}

TEST(RequestHeaders, AddReplaceModifiers) {
    const struct {
        const char16_t* block;
        DWORD modifiers;
        DWORD error;
        const char* after;
    } steps[] = {
        {u"A: 1\r\nB: 2\r\n", kAddReplace, 0, "A=1;B=2;"},
        {u"a: 3\r\n\r\n", kAddReplace, 0, "a=3;B=2;"},
        {u"B:\r\n", kAddReplace, 0, "a=3;"},  // an empty value removes
        {u"C: x", WINHTTP_ADDREQ_FLAG_REPLACE, ERROR_WINHTTP_HEADER_NOT_FOUND, "a=3;"},
        {u"A: 9", WINHTTP_ADDREQ_FLAG_ADD_IF_NEW, ERROR_WINHTTP_HEADER_ALREADY_EXISTS, "a=3;"},
        {u"D:  spaced  ", WINHTTP_ADDREQ_FLAG_ADD, 0, "a=3;D=spaced;"},
        {u"D: again", WINHTTP_ADDREQ_FLAG_ADD, 0, "a=3;D=spaced;D=again;"},
        {u"E: 1\r\nbroken\r\n", kAddReplace, ERROR_INVALID_PARAMETER, "a=3;D=spaced;D=again;"},
        {u"\r\n", kAddReplace, ERROR_INVALID_PARAMETER, "a=3;D=spaced;D=again;"},
    };
    RequestHeaders headers;
    for (const auto& step : steps) {
        SCOPED_TRACE(
            std::string(step.block, step.block + std::char_traits<char16_t>::length(step.block)));
        EXPECT_EQ(headers.Apply(step.block, step.modifiers), step.error);
        EXPECT_EQ(Lines(headers), step.after);
    }
}

TEST(ResponseHeaders, InterimBlocksAndTrailersAreNotTheResponse) {
    ResponseHeaders h;
    for (const char* line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
                             "Content-Type: a/b\r\n", "X-Folded: one\r\n", " two\r\n"})
        EXPECT_FALSE(h.AddLine(line));
    EXPECT_FALSE(h.complete());
    EXPECT_TRUE(h.AddLine("\r\n"));
    EXPECT_FALSE(h.AddLine("Trailer: late\r\n"));
    std::string out;
    ASSERT_TRUE(h.Query(WINHTTP_QUERY_RAW_HEADERS_CRLF, "", 0, out));
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nX-Folded: one\r\n two\r\n\r\n");
    ASSERT_TRUE(h.Query(WINHTTP_QUERY_CUSTOM, "x-folded", 0, out));
    EXPECT_EQ(out, "one two");
    EXPECT_FALSE(h.Query(WINHTTP_QUERY_CUSTOM, "Trailer", 0, out));
    ASSERT_TRUE(h.Query(WINHTTP_QUERY_RAW_HEADERS, "", 0, out));
    static const char kRaw[] = "HTTP/1.1 200 OK\0Content-Type: a/b\0X-Folded: one\r\n two\0\0";
    EXPECT_EQ(out, std::string(kRaw, sizeof kRaw - 1));
    ASSERT_TRUE(h.Query(WINHTTP_QUERY_VERSION, "", 0, out));
    EXPECT_EQ(out, "HTTP/1.1");
}

// The whole head, interim blocks included, is bounded; lines after the
// final block (trailers) are not counted.
TEST(ResponseHeaders, HeadSizeIsBoundedAcrossInterimBlocks) {
    ResponseHeaders h;
    const std::string interim = "HTTP/1.1 100 Continue\r\n";
    size_t used = 0;
    while (used + interim.size() + 2 <= ResponseHeaders::kMaxHeadSize / 2) {
        ASSERT_FALSE(h.WouldOverflow(interim.size()));
        h.AddLine(interim);
        ASSERT_FALSE(h.WouldOverflow(2));
        h.AddLine("\r\n");
        used += interim.size() + 2;
    }
    const size_t left = ResponseHeaders::kMaxHeadSize - used;
    EXPECT_TRUE(h.WouldOverflow(left + 1));
    EXPECT_FALSE(h.WouldOverflow(left - 2));  // exactly up to the bound, counted
    EXPECT_TRUE(h.WouldOverflow(3));
    EXPECT_FALSE(h.WouldOverflow(2));
    h.AddLine("HTTP/1.1 200 OK\r\n");
    h.AddLine("\r\n");
    ASSERT_TRUE(h.complete());
    EXPECT_FALSE(h.WouldOverflow(ResponseHeaders::kMaxHeadSize));
}

// A status code of many digits stays out of the status range instead of
// overflowing (a sanitizer build reports the overflow).
TEST(ResponseHeaders, LongStatusCodeIsNoStatus) {
    for (const char* line : {"HTTP/1.1 99999999999 OK\r\n", "HTTP/1.1 2000 OK\r\n"}) {
        SCOPED_TRACE(line);
        ResponseHeaders h;
        h.AddLine(line);
        EXPECT_GT(h.status(), 999);
        std::string out;
        ASSERT_TRUE(h.Query(WINHTTP_QUERY_STATUS_CODE, "", 0, out));
        EXPECT_EQ(out, std::to_string(h.status()));
    }
}

TEST(ResponseHeaders, LevelNamesFollowTheLevelNumbers) {
    const struct {
        DWORD level;
        const char* name;
    } cases[] = {{WINHTTP_QUERY_MIME_VERSION, "Mime-Version"},
                 {WINHTTP_QUERY_CONTENT_TYPE, "Content-Type"},
                 {WINHTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
                 {WINHTTP_QUERY_PRAGMA, "Pragma"},
                 {WINHTTP_QUERY_CONNECTION, "Connection"},
                 {WINHTTP_QUERY_CONTENT_ENCODING, "Content-Encoding"},
                 {WINHTTP_QUERY_LOCATION, "Location"},
                 {WINHTTP_QUERY_SET_COOKIE, "Set-Cookie"},
                 {WINHTTP_QUERY_REFRESH, "Refresh"},
                 {WINHTTP_QUERY_CONTENT_RANGE, "Content-Range"},
                 {WINHTTP_QUERY_ETAG, "ETag"},
                 {WINHTTP_QUERY_TRANSFER_ENCODING, "Transfer-Encoding"},
                 {WINHTTP_QUERY_UNLESS_MODIFIED_SINCE, "Unless-Modified-Since"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        ASSERT_NE(ResponseHeaders::NameOfLevel(c.level), nullptr);
        EXPECT_STREQ(ResponseHeaders::NameOfLevel(c.level), c.name);
    }
    for (DWORD special : {WINHTTP_QUERY_VERSION, WINHTTP_QUERY_STATUS_CODE,
                          WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_QUERY_REQUEST_METHOD, 71u})
        EXPECT_EQ(ResponseHeaders::NameOfLevel(special), nullptr) << special;
}

}  // namespace
