// Finding a response body's charset: the Content-Type header first, then an
// XML declaration, then an HTML document's own declaration.
#include "serialization/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "serialization/http_serialization.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using kztest::ExactBuffer;

struct DetectCase {
    const char* name;
    const char16_t* contentType;  // null: no Content-Type line
    std::string body;
    std::string charset;
    int codePage;
};

std::u16string BlockWith(const char16_t* contentType) {
    std::u16string strBlock = u"HTTP/1.1 200 OK\r\nServer: t\r\n";
    if (contentType) strBlock += std::u16string(u"Content-Type:") + contentType + u"\r\n";
    return strBlock + u"\r\n";
}

TEST(DetectCharset, SearchOrderAndNameRules) {
    const DetectCase cases[] = {
        {"content-type utf-8", u" text/html; charset=utf-8", "", "utf-8", 65001},
        {"content-type upper marker", u" text/html; CHARSET=GBK", "", "GBK", 936},
        {"content-type mixed-case marker is not searched", u" text/html; Charset=GBK", "", "", -1},
        {"unknown name ends the search", u" text/html; charset=koi8-r",
         "<html><meta content=\"text/html; charset=gbk\">", "koi8-r", -1},
        {"semicolon does not end a name", u" text/html; charset=gb2312; level=1", "", "gb2312; lev",
         -1},
        {"eleven characters at most", u" text/plain; charset=utf-8utf-8utf-8", "", "utf-8utf-8u",
         -1},
        {"quoted content-type value gives no name", u" text/html; charset=\"utf-8\"", "", "", -1},
        {"single quote ends a name", u" text/html; charset=big5'x", "", "big5", 950},
        {"case-sensitive names", u" text/html; charset=Utf-8", "", "Utf-8", -1},
        {"content-type before the document", u" text/xml; charset=Big5",
         "<?xml version=\"1.0\" encoding=\"GBK\"?>", "Big5", 950},
        {"xml encoding", nullptr, "<?xml version=\"1.0\" encoding=\"GBK\"?><a/>", "GBK", 936},
        {"XML upper case", nullptr, "<?XML VERSION=\"1.0\" ENCODING=\"gb18030\"?>", "gb18030",
         54936},
        {"xml single-quoted encoding gives no name", nullptr,
         "<?xml version='1.0' encoding='GBK'?>", "", -1},
        {"xml without encoding, html marker not used", nullptr,
         "<?xml version=\"1.0\"?><html charset=gbk\"", "", -1},
        {"xml lower marker first", nullptr, "<?xml encoding=\"big5\" ENCODING=\"GBK\"?>", "big5",
         950},
        {"html meta content", nullptr,
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">",
         "gb2312", 936},
        {"html meta charset quoted gives no name", nullptr,
         "<!DOCTYPE html><meta charset=\"utf-8\">", "", -1},
        {"html unquoted runs into the tag", nullptr, "<!doctype html><meta charset=big5>", "big5>",
         -1},
        {"doctype HTML upper", nullptr, "<!DOCTYPE HTML><meta content=\"x; CHARSET=UTF-8\">",
         "UTF-8", 65001},
        {"doctype lower html upper", nullptr, "<!doctype HTML><p>charset=GBK\"", "GBK", 936},
        {"HTML upper", nullptr, "<HTML><META CONTENT=\"text/html; CHARSET=BIG5\">", "BIG5", 950},
        {"byte-order mark before html", nullptr,
         "\xEF\xBB\xBF<html><meta content=\"text/html; charset=gbk\">", "", -1},
        {"blank before html", nullptr, " <html><meta content=\"text/html; charset=gbk\">", "", -1},
        {"search stops at the first NUL", nullptr,
         std::string("<html>\0<meta content=\"text/html; charset=gbk\">", 47), "", -1},
        {"name cut by the end of the body", nullptr, "<html>charset=gbk", "gbk", 936},
        {"plain text body", u" text/plain", "charset=gbk\"", "", -1},
        {"nothing at all", nullptr, "", "", -1},
    };
    for (const DetectCase& c : cases) {
        ExactBuffer buffer(kztest::ResponseBytes(BlockWith(c.contentType), c.body));
        HttpSerilazation s(&buffer);
        std::string strCharset = "stale";
        EXPECT_EQ(c.codePage, s.DetectCharset(strCharset)) << c.name;
        EXPECT_EQ(c.charset, strCharset) << c.name;
    }
}

TEST(ExtractCharset, ResultCodes) {
    std::string strName;
    EXPECT_EQ(-1, KZ_HTTP::ExtractCharset("charset=", "text/html", '\r', strName));
    EXPECT_EQ("", strName);
    EXPECT_EQ(-1, KZ_HTTP::ExtractCharset("charset=", "x; charset=", '\r', strName));
    EXPECT_EQ(0, KZ_HTTP::ExtractCharset("charset=", "charset=latin1", '\r', strName));
    EXPECT_EQ("latin1", strName);
    EXPECT_EQ(54936, KZ_HTTP::ExtractCharset("charset=", "charset=GB18030\rX", '\r', strName));
    EXPECT_EQ("GB18030", strName);
    EXPECT_EQ(936, KZ_HTTP::ExtractCharset("charset=", "charset=gbk;charset=big5", ';', strName));
    EXPECT_EQ("gbk", strName);
}

TEST(StartsWith, ByteForByte) {
    EXPECT_TRUE(KZ_HTTP::StartsWith("<html>", "<html"));
    EXPECT_TRUE(KZ_HTTP::StartsWith("<html", "<html"));
    EXPECT_FALSE(KZ_HTTP::StartsWith("<htm", "<html"));
    EXPECT_FALSE(KZ_HTTP::StartsWith("<HTML>", "<html"));
    EXPECT_FALSE(KZ_HTTP::StartsWith("<html>", ""));
    EXPECT_FALSE(KZ_HTTP::StartsWith("", "<"));
}

TEST(CodePageOfCharset, OnlyTheListedSpellings) {
    const struct {
        const char* name;
        int codePage;
    } cases[] = {
        {"gb2312", 936},    {"GB2312", 936}, {"GBK", 936},  {"gbk", 936},  {"UTF-8", 65001},
        {"utf-8", 65001},   {"Big5", 950},   {"BIG5", 950}, {"big5", 950}, {"GB18030", 54936},
        {"gb18030", 54936}, {"Utf-8", -1},   {"utf8", -1},  {"Gbk", -1},   {"bIG5", -1},
        {"", -1},           {"gbk ", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.codePage, KZ_HTTP::CodePageOfCharset(std::string(c.name))) << c.name;
        std::u16string strWide(c.name, c.name + strlen(c.name));
        EXPECT_EQ(c.codePage, KZ_HTTP::CodePageOfCharset(strWide)) << c.name;
    }
    EXPECT_EQ(-1, KZ_HTTP::CodePageOfCharset(std::u16string(u"gbk\0", 4)));
    EXPECT_EQ(-1, KZ_HTTP::CodePageOfCharset(std::u16string(u"\uFF47bk")));
}

// For a body that names no charset: JSON is UTF-8, a text/* body is UTF-8
// when it is (ASCII included), and for both a byte-order mark decides.
TEST(DefaultCharset, ByMediaTypeAndByteOrderMark) {
    const std::string kUtf8 = "\xE4\xB8\xAD";
    const std::string kGbk = "\xD6\xD0\xCE\xC4";
    const struct {
        const char* contentType;
        std::string body;
        const char* name;
        int codePage;
    } cases[] = {
        {" application/json", "{}", "utf-8", 65001},
        {"application/json; foo=bar", "{}", "utf-8", 65001},
        {" Application/JSON", "{}", "utf-8", 65001},
        {" application/problem+json", "{}", "utf-8", 65001},
        {" application/vnd.api+json ;x", "{}", "utf-8", 65001},
        {" application/json", kGbk, "utf-8", 65001},  // JSON is UTF-8 whatever the bytes
        {" application/json", "\xEF\xBB\xBF{}", "utf-8", 65001},
        {" application/json", "\xFF\xFE{\0}\0", "UTF-16LE", 1200},
        {" application/json", "\xFE\xFF\0{\0}", "UTF-16BE", 1201},
        {" text/plain", "plain ASCII", "utf-8", 65001},
        {" text/html", "<p>" + kUtf8 + "</p>", "utf-8", 65001},
        {"\ttext/csv", "", "utf-8", 65001},
        {" text/plain",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         "UTF-16LE", 1200},
        {" text/plain", kGbk, "", -1},
        {" text/plain", "\xC0\x80 overlong", "", -1},
        {" text/plain", "\xED\xA0\x80 surrogate", "", -1},
        {" text/plain", "cut \xE4\xB8", "", -1},
        {" application/xml", "<a/>", "", -1},
        {" application/octet-stream",
         std::string("\xFF\xFE"
                     "a\0",
                     4),
         "", -1},
        {" application/jsonx", "{}", "", -1},
        {" +json", "{}", "", -1},
        {" text/", "a", "", -1},
        {"", "{}", "", -1},
    };
    for (const auto& c : cases) {
        std::string strName = "stale";
        EXPECT_EQ(c.codePage, KZ_HTTP::DefaultCharset(c.contentType, c.body, strName))
            << "'" << c.contentType << "'";
        EXPECT_EQ(c.name, strName) << "'" << c.contentType << "'";
    }
}

TEST(IsValidUtf8, WellFormedOnly) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"ASCII only, longer than eight bytes", true},
        {"\xC2\x80\xDF\xBF", true},
        {"\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80", true},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
        {"abcdefgh\xE4\xB8\xAD"
         "abcdefgh",
         true},
        {"\x80", false},
        {"\xC1\xBF", false},          // overlong
        {"\xE0\x9F\xBF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"abcdefgh\xE4\xB8", false},  // cut at the end
        {"\xE4\xB8"
         "x",
         false},
        {std::string("nul \0 is ASCII", 15), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.valid, KZ_HTTP::IsValidUtf8(c.text))
            << kztest::Hex(kztest::Bytes(c.text.begin(), c.text.end()));
    }
}

}  // namespace
