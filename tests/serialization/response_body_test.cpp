// GetResponseBody: each charset to each requested form, unrecognised charsets
// and the caller's charset as a fallback.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "serialization/http_serialization.h"
#include "serialization/text_convert.h"
#include "tests/common/wine.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HTTP_ENCODING;
using KZ_HTTP::HttpSerilazation;
using kztest::ExactBuffer;

std::string Hex(const std::string& s) { return kztest::Hex(kztest::Bytes(s.begin(), s.end())); }

std::u16string BlockWith(const std::u16string& strCharset) {
    return u"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=" + strCharset + u"\r\n\r\n";
}

struct BodyCase {
    const char* name;
    std::u16string charset;
    std::string body;
    HTTP_ENCODING encoding;
    std::string expected;
};

// Bodies of "中" U+4E2D + "文" U+6587 (GB18030 adds U+1F600).
const std::string kGbk = "\xD6\xD0\xCE\xC4";
const std::string kBig5 = "\xA4\xA4\xA4\xE5";
const std::string kGb18030 = "\xD6\xD0\x94\x39\xFC\x36";
const std::string kUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kUtf16Chinese = std::string("\x2D\x4E\x87\x65", 4);

class ResponseBody : public ::testing::Test {
protected:
    // The ANSI code page is the C locale's codeset: UTF-8 for the C locale.
    // (On Windows it is the system's ANSI code page, whatever the locale.)
    void SetUp() override { ASSERT_NE(nullptr, setlocale(LC_ALL, "C")); }

    void Check(const BodyCase& c) {
        ExactBuffer buffer(kztest::ResponseBytes(BlockWith(c.charset), c.body));
        HttpSerilazation s(&buffer);
        std::string strBody = "stale";
        std::u16string strCharset;
        EXPECT_TRUE(s.GetResponseBody(c.encoding, strBody, strCharset)) << c.name;
        EXPECT_EQ(Hex(c.expected), Hex(strBody)) << c.name;
        EXPECT_EQ(c.charset, strCharset) << c.name;
    }
};

// "a", U+FFFD, "b" in the system's ANSI code page.
std::string AnsiReplacement() {
#if defined(_WIN32)
    return KZ_HTTP::WStringToMultiByte(
        u"a\xFFFD"
        u"b",
        3, 0);
#else
    return "a\xEF\xBF\xBD"
           "b";
#endif
}

TEST_F(ResponseBody, EachCharsetToEachForm) {
    const BodyCase cases[] = {
        {"gbk unicode", u"gbk", kGbk, KZ_HTTP::HTTP_ENCODING_UNICODE, kUtf16Chinese},
        {"gbk utf8", u"GBK", kGbk, KZ_HTTP::HTTP_ENCODING_UTF8, kUtf8},
        {"gb2312 ansi unchanged", u"gb2312", kGbk, KZ_HTTP::HTTP_ENCODING_ANSI, kGbk},
        {"gbk raw", u"gbk", kGbk, KZ_HTTP::HTTP_ENCODING_RAW, kGbk},
        {"big5 unicode", u"big5", kBig5, KZ_HTTP::HTTP_ENCODING_UNICODE, kUtf16Chinese},
        {"big5 utf8", u"Big5", kBig5, KZ_HTTP::HTTP_ENCODING_UTF8, kUtf8},
        {"big5 ansi unchanged", u"BIG5", kBig5, KZ_HTTP::HTTP_ENCODING_ANSI, kBig5},
        {"gb18030 ansi unchanged", u"gb18030", kGb18030, KZ_HTTP::HTTP_ENCODING_ANSI, kGb18030},
        {"utf8 unicode", u"utf-8", kUtf8, KZ_HTTP::HTTP_ENCODING_UNICODE, kUtf16Chinese},
        {"utf8 utf8 unchanged even when invalid", u"UTF-8",
         "a\xFF"
         "b",
         KZ_HTTP::HTTP_ENCODING_UTF8,
         "a\xFF"
         "b"},
        {"utf8 ansi is converted", u"utf-8",
         "a\xFF"
         "b",
         KZ_HTTP::HTTP_ENCODING_ANSI, AnsiReplacement()},
        {"utf8 raw", u"utf-8",
         "a\xFF"
         "b",
         KZ_HTTP::HTTP_ENCODING_RAW,
         "a\xFF"
         "b"},
        {"whole body with NULs", u"utf-8", std::string("a\0b", 3), KZ_HTTP::HTTP_ENCODING_UNICODE,
         std::string("a\0\0\0b\0", 6)},
        {"gbk with NULs to utf8", u"gbk", std::string("\xD6\xD0\0\xCE\xC4", 5),
         KZ_HTTP::HTTP_ENCODING_UTF8, std::string("\xE4\xB8\xAD\0\xE6\x96\x87", 7)},
        {"unknown encoding value passes the body", u"gbk", kGbk, static_cast<HTTP_ENCODING>(7),
         kGbk},
    };
    for (const BodyCase& c : cases) Check(c);
}

TEST_F(ResponseBody, Gb18030ToEachForm) {
    KZTEST_SKIP_UNDER_WINE("code page 54936 (GB18030) is missing");
    const BodyCase cases[] = {
        {"gb18030 unicode", u"GB18030", kGb18030, KZ_HTTP::HTTP_ENCODING_UNICODE,
         std::string("\x2D\x4E\x3D\xD8\x00\xDE", 6)},
        {"gb18030 utf8", u"gb18030", kGb18030, KZ_HTTP::HTTP_ENCODING_UTF8,
         "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
    };
    for (const BodyCase& c : cases) Check(c);
}

TEST_F(ResponseBody, CutGbkSequenceBecomesTheReplacementCharacter) {
    KZTEST_SKIP_UNDER_WINE("a cut GBK lead byte decodes to '?' instead of U+FFFD");
    Check({"gbk cut at the end", u"gbk", "\xD6\xD0\xCE", KZ_HTTP::HTTP_ENCODING_UNICODE,
           std::string("\x2D\x4E\xFD\xFF", 4)});
}

TEST_F(ResponseBody, UnrecognisedCharsetDeliversTheRawBodyAndFails) {
    // The document declares gbk, but a name from Content-Type ends the search.
    const std::string strBody = "<html><meta content=\"text/html; charset=gbk\">\xC1";
    const struct {
        std::u16string contentCharset;  // after "charset=" in Content-Type
        std::u16string found;           // the name the search yields
    } cases[] = {
        {u"koi8-r", u"koi8-r"},
        {u"gb2312; level=1", u"gb2312; lev"},  // eleven characters, unrecognised
        {u"Utf-8", u"Utf-8"},                  // names are case-sensitive
    };
    for (const auto& c : cases) {
        const std::string strWhat = KZ_HTTP::ToUtf8(c.contentCharset);
        ExactBuffer buffer(kztest::ResponseBytes(BlockWith(c.contentCharset), strBody));
        HttpSerilazation s(&buffer);
        for (HTTP_ENCODING e : {KZ_HTTP::HTTP_ENCODING_UNICODE, KZ_HTTP::HTTP_ENCODING_UTF8,
                                KZ_HTTP::HTTP_ENCODING_ANSI}) {
            std::string strOut = "stale";
            std::u16string strCharset;
            EXPECT_FALSE(s.GetResponseBody(e, strOut, strCharset)) << strWhat << ", " << e;
            EXPECT_EQ(strBody, strOut) << strWhat << ", " << e;
            EXPECT_EQ(c.found, strCharset) << strWhat << ", " << e;
        }
        std::string strOut;
        std::u16string strCharset;
        EXPECT_TRUE(s.GetResponseBody(KZ_HTTP::HTTP_ENCODING_RAW, strOut, strCharset)) << strWhat;
        EXPECT_EQ(strBody, strOut) << strWhat;
    }
}

TEST_F(ResponseBody, CallersCharsetStandsWhenNoneIsFound) {
    ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", kGbk));
    HttpSerilazation s(&buffer);
    std::string strOut;
    std::u16string strCharset = u"gbk";
    EXPECT_TRUE(s.GetResponseBody(KZ_HTTP::HTTP_ENCODING_UNICODE, strOut, strCharset));
    EXPECT_EQ(Hex(kUtf16Chinese), Hex(strOut));
    EXPECT_EQ(u"gbk", strCharset);

    strCharset.clear();
    EXPECT_FALSE(s.GetResponseBody(KZ_HTTP::HTTP_ENCODING_UNICODE, strOut, strCharset));
    EXPECT_EQ(kGbk, strOut);
    EXPECT_TRUE(strCharset.empty());
}

TEST_F(ResponseBody, EmptyBodyWithACharsetIsEmptyAndTrue) {
    ExactBuffer buffer(kztest::ResponseBytes(BlockWith(u"utf-8"), ""));
    HttpSerilazation s(&buffer);
    for (HTTP_ENCODING e : {KZ_HTTP::HTTP_ENCODING_UNICODE, KZ_HTTP::HTTP_ENCODING_UTF8,
                            KZ_HTTP::HTTP_ENCODING_ANSI, KZ_HTTP::HTTP_ENCODING_RAW}) {
        std::string strOut = "stale";
        std::u16string strCharset;
        EXPECT_TRUE(s.GetResponseBody(e, strOut, strCharset)) << e;
        EXPECT_TRUE(strOut.empty()) << e;
        EXPECT_EQ(u"utf-8", strCharset) << e;
    }
}

TEST_F(ResponseBody, CharsetFromTheDocument) {
    const std::string strBody = "<?xml version=\"1.0\" encoding=\"GBK\"?><a>\xD6\xD0</a>";
    ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 200 OK\r\nServer: t\r\n\r\n", strBody));
    HttpSerilazation s(&buffer);
    std::string strOut;
    std::u16string strCharset;
    EXPECT_TRUE(s.GetResponseBody(KZ_HTTP::HTTP_ENCODING_UTF8, strOut, strCharset));
    EXPECT_EQ(u"GBK", strCharset);
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"GBK\"?><a>\xE4\xB8\xAD</a>", strOut);
}

// No charset named anywhere: the media type's default, in every form; the
// raw form never converts, so it names none.
TEST_F(ResponseBody, DefaultCharsetWhenNoneIsNamed) {
    const struct {
        const char16_t* contentType;
        std::string body;
        HTTP_ENCODING encoding;
        bool ok;
        std::u16string charset;
        std::string expected;
    } cases[] = {
        {u" application/json", kUtf8, KZ_HTTP::HTTP_ENCODING_UNICODE, true, u"utf-8",
         kUtf16Chinese},
        {u" application/json", kUtf8, KZ_HTTP::HTTP_ENCODING_UTF8, true, u"utf-8", kUtf8},
        {u" application/json", kUtf8, KZ_HTTP::HTTP_ENCODING_RAW, true, u"", kUtf8},
        {u" text/plain", kUtf8, KZ_HTTP::HTTP_ENCODING_UNICODE, true, u"utf-8", kUtf16Chinese},
        {u" text/plain", kGbk, KZ_HTTP::HTTP_ENCODING_UNICODE, false, u"", kGbk},
        {u" application/json", "\xFF\xFE" + kUtf16Chinese, KZ_HTTP::HTTP_ENCODING_UNICODE, true,
         u"UTF-16LE", "\xFF\xFE" + kUtf16Chinese},
        {u" application/json", std::string("\xFE\xFF\x4E\x2D\x65\x87", 6),
         KZ_HTTP::HTTP_ENCODING_UTF8, true, u"UTF-16BE", "\xEF\xBB\xBF" + kUtf8},
        {u" text/plain", std::string("\xFF\xFE\x2D\x4E\x87", 5), KZ_HTTP::HTTP_ENCODING_UNICODE,
         true, u"UTF-16LE", std::string("\xFF\xFE\x2D\x4E\xFD\xFF", 6)},  // odd byte: U+FFFD
        {u" image/png", kUtf8, KZ_HTTP::HTTP_ENCODING_UNICODE, false, u"", kUtf8},
    };
    for (const auto& c : cases) {
        const std::string strWhat = KZ_HTTP::ToUtf8(c.contentType) + " " + Hex(c.body);
        ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 200 OK\r\nContent-Type:" +
                                                     std::u16string(c.contentType) + u"\r\n\r\n",
                                                 c.body));
        HttpSerilazation s(&buffer);
        std::string strOut = "stale";
        std::u16string strCharset;
        EXPECT_EQ(c.ok, s.GetResponseBody(c.encoding, strOut, strCharset)) << strWhat;
        EXPECT_EQ(Hex(c.expected), Hex(strOut)) << strWhat;
        EXPECT_EQ(c.charset, strCharset) << strWhat;
    }
}

}  // namespace
