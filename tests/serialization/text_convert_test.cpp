// MultiByteToWString / WStringToMultiByte: the helpers' own rules on top of
// the code-page calls.
#include "serialization/text_convert.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/common/wine.h"

namespace {

// A code page no system knows.
constexpr uint32_t kUnknownCodePage = 12345;

using KZ_HTTP::MultiByteToWString;
using KZ_HTTP::WStringToMultiByte;

TEST(MultiByteToWString, Rules) {
    EXPECT_EQ(u"", MultiByteToWString(nullptr, 3, 65001));
    EXPECT_EQ(u"", MultiByteToWString("abc", -2, 65001));
    EXPECT_EQ(u"", MultiByteToWString("abc", 0, 65001));
    EXPECT_EQ(u"", MultiByteToWString("abc", 3, kUnknownCodePage));
    EXPECT_EQ(u"", MultiByteToWString("", -1, 65001));
    EXPECT_EQ(u"\u4E2D", MultiByteToWString("\xE4\xB8\xAD", -1, 65001));  // no terminator
    EXPECT_EQ(u"ab", MultiByteToWString("ab\0cd", -1, 65001));
    EXPECT_EQ(std::u16string(u"ab\0cd", 5), MultiByteToWString("ab\0cd", 5, 65001));
    EXPECT_EQ(u"\u4E2D\u6587", MultiByteToWString("\xD6\xD0\xCE\xC4", 4, 936));
    EXPECT_EQ(u"\u4E2D\u6587", MultiByteToWString("\xA4\xA4\xA4\xE5", -1, 950));
}

TEST(MultiByteToWString, CutGbkLeadByteBecomesTheReplacementCharacter) {
    KZTEST_SKIP_UNDER_WINE("a cut GBK lead byte decodes to '?' instead of U+FFFD");
    EXPECT_EQ(u"a\xFFFD", MultiByteToWString("a\xD6", 2, 936));
}

TEST(TextConvert, Gb18030BothWays) {
    KZTEST_SKIP_UNDER_WINE("code page 54936 (GB18030) is missing");
    EXPECT_EQ(u"\xD83D\xDE00", MultiByteToWString("\x94\x39\xFC\x36", 4, 54936));
    EXPECT_EQ("\x94\x39\xFC\x36", WStringToMultiByte(u"\xD83D\xDE00", -1, 54936));
}

TEST(WStringToMultiByte, Rules) {
    EXPECT_EQ("", WStringToMultiByte(nullptr, 3, 65001));
    EXPECT_EQ("", WStringToMultiByte(u"abc", -2, 65001));
    EXPECT_EQ("", WStringToMultiByte(u"abc", 0, 65001));
    EXPECT_EQ("", WStringToMultiByte(u"abc", 3, kUnknownCodePage));
    EXPECT_EQ("", WStringToMultiByte(u"", -1, 65001));
    EXPECT_EQ("\xE4\xB8\xAD", WStringToMultiByte(u"\u4E2D", -1, 65001));
    EXPECT_EQ(std::string("a\0b", 3), WStringToMultiByte(u"a\0b", 3, 65001));
    EXPECT_EQ("\xD6\xD0?", WStringToMultiByte(u"\u4E2D\u0E01", 2, 936));
    EXPECT_EQ("\xEF\xBF\xBD", WStringToMultiByte(u"\xD800", 1, 65001));
}

TEST(TextConvert, AsciiTextsAndTextsThatLeaveAsciiLate) {
    // ASCII converts unit for unit; a text that leaves ASCII after a long
    // start goes through the code page whole.
    const std::string strAscii(300, 'q');
    EXPECT_EQ(std::u16string(300, u'q'), MultiByteToWString(strAscii.c_str(), -1, 65001));
    EXPECT_EQ(strAscii, WStringToMultiByte(std::u16string(300, u'q').c_str(), -1, 65001));
    EXPECT_EQ(u"abc\u4E2D", MultiByteToWString("abc\xE4\xB8\xAD", -1, 65001));
    EXPECT_EQ(u"abc\uFFFD", MultiByteToWString("abc\xE4\xB8", 5, 65001));
    EXPECT_EQ("abc\xE4\xB8\xAD", WStringToMultiByte(u"abc\u4E2D", 4, 65001));
    EXPECT_EQ("abc\xEF\xBF\xBD", WStringToMultiByte(u"abc\xDC00", -1, 65001));
    // Long texts that leave ASCII at their start and at their end, both ways.
    EXPECT_EQ(u"\u4E2D" + std::u16string(300, u'q'),
              MultiByteToWString(("\xE4\xB8\xAD" + strAscii).c_str(), -1, 65001));
    EXPECT_EQ(std::u16string(300, u'q') + u"\u4E2D",
              MultiByteToWString((strAscii + "\xE4\xB8\xAD").c_str(), -1, 65001));
    EXPECT_EQ("\xE4\xB8\xAD" + strAscii,
              WStringToMultiByte((u"\u4E2D" + std::u16string(300, u'q')).c_str(), -1, 65001));
    EXPECT_EQ(strAscii + "\xE4\xB8\xAD",
              WStringToMultiByte((std::u16string(300, u'q') + u"\u4E2D").c_str(), 301, 65001));
    // Code pages other than UTF-8 keep their own way, ASCII or not.
    EXPECT_EQ(u"abc", MultiByteToWString("abc", 3, 936));
    EXPECT_EQ(u"", MultiByteToWString("abc", 3, kUnknownCodePage));
    EXPECT_EQ("", WStringToMultiByte(u"abc", 3, kUnknownCodePage));
}

TEST(TextConvert, Utf8ShorthandsRoundTrip) {
    const std::u16string strWide = u"x\u4E2D\xD83D\xDE00";
    EXPECT_EQ("x\xE4\xB8\xAD\xF0\x9F\x98\x80", KZ_HTTP::ToUtf8(strWide));
    EXPECT_EQ(strWide, KZ_HTTP::FromUtf8(KZ_HTTP::ToUtf8(strWide)));
    EXPECT_EQ(u"", KZ_HTTP::FromUtf8(""));
}

}  // namespace
