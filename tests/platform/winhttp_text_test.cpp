// The WinHTTP layer's text helpers: request header texts go to libcurl as
// UTF-8, response header bytes come back as UTF-16 (UTF-8 where valid, any
// other byte standing for itself). Both take runs of ASCII in one step, so
// each case puts the other sequences between runs of several lengths.
#include <gtest/gtest.h>

#include <string>

#include "platform/winhttp_text.h"

using kzwinhttp::BytesToWide;
using kzwinhttp::WideToUtf8;

namespace {

const size_t kRuns[] = {0, 1, 7, 8, 9, 64};

std::string AsciiRun(size_t n, int round) {
    std::string run;
    for (size_t i = 0; i < n; ++i) run.push_back((char)('A' + (i + round) % 26));
    return run;
}

TEST(WinHttpText, WideToUtf8BetweenAsciiRuns) {
    const struct {
        std::u16string units;
        std::string bytes;
    } pieces[] = {
        {u"\u00E9", "\xC3\xA9"},
        {u"\xD800", "\xEF\xBF\xBD"},  // a lone high surrogate
        {u"\u4E2D", "\xE4\xB8\xAD"},
        {u"\xDC00", "\xEF\xBF\xBD"},  // a lone low surrogate
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80"},
        {std::u16string(1, u'\0'), std::string(1, '\0')},
    };
    for (size_t nRun : kRuns) {
        std::u16string in;
        std::string expected;
        for (int round = 0; round < 2; ++round) {
            for (const auto& piece : pieces) {
                const std::string run = AsciiRun(nRun, round);
                in.append(run.begin(), run.end());
                expected += run;
                in += piece.units;
                expected += piece.bytes;
            }
        }
        EXPECT_EQ(expected, WideToUtf8(in)) << "runs of " << nRun;
    }
}

// A text of ASCII alone is copied a unit to a byte; one unit past ASCII
// anywhere, the last one included, takes the whole text through the codec.
TEST(WinHttpText, WideToUtf8OfAsciiAloneAndOfOneUnitMore) {
    for (size_t nRun : kRuns) {
        const std::string run = AsciiRun(nRun, 0) + std::string(1, '\0') + "\x7F";
        const std::u16string units(run.begin(), run.end());
        EXPECT_EQ(run, WideToUtf8(units)) << "ASCII alone, run of " << nRun;
        EXPECT_EQ(run + "\xC2\x80", WideToUtf8(units + u"\u0080")) << "then U+0080, " << nRun;
        EXPECT_EQ("\xEF\xBF\xBD" + run, WideToUtf8(u"\xDC00" + units))
            << "after a lone low surrogate, " << nRun;
    }
    EXPECT_EQ("", WideToUtf8(u""));
}

TEST(WinHttpText, BytesToWideBetweenAsciiRuns) {
    const struct {
        std::string bytes;
        std::u16string units;
    } pieces[] = {
        {"\xC3\xA9", u"\u00E9"},
        {"\xE4\xB8\xAD", u"\u4E2D"},
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xE9", u"\u00E9"},            // ISO-8859-1 byte, not UTF-8
        {"\xE4\xB8", u"\u00E4\u00B8"},  // a sequence cut short: byte for byte
        {"\xFF", u"\u00FF"},
    };
    for (size_t nRun : kRuns) {
        std::string in;
        std::u16string expected;
        for (int round = 0; round < 2; ++round) {
            for (const auto& piece : pieces) {
                const std::string run = AsciiRun(nRun, round);
                in += run;
                expected.append(run.begin(), run.end());
                in += piece.bytes;
                expected += piece.units;
            }
        }
        EXPECT_EQ(expected, BytesToWide(in)) << "runs of " << nRun;
    }
}

}  // namespace
