// MultiByteToWideChar / WideCharToMultiByte over every code page the library
// uses: valid text, malformed input, the size protocol and argument errors.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <thread>
#include <vector>

#include "platform/wide_text.h"
#include "platform/win_codepage.h"
#include "platform/win_kernel.h"

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;

std::string HexOf(const std::string& s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        r += kDigits[c >> 4];
        r += kDigits[c & 15];
        r += ' ';
    }
    return r;
}

std::string HexOf(const std::u16string& s) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string r;
    for (char16_t c : s) {
        for (int shift = 12; shift >= 0; shift -= 4) r += kDigits[(c >> shift) & 15];
        r += ' ';
    }
    return r;
}

// Converts with the two-call protocol and checks that both calls agree.
std::u16string ToWide(UINT cp, const std::string& in) {
    const int n = MultiByteToWideChar(cp, 0, in.data(), (int)in.size(), nullptr, 0);
    EXPECT_GT(n, 0) << "cp " << cp << " input " << HexOf(in);
    if (n <= 0) return u"<failed>";
    std::u16string out((size_t)n, u'\0');
    EXPECT_EQ(n, MultiByteToWideChar(cp, 0, in.data(), (int)in.size(), KzSysText(&out[0]), n));
    return out;
}

std::string ToNarrow(UINT cp, const std::u16string& in, BOOL* pUsedDefault = nullptr) {
    const int n = WideCharToMultiByte(cp, 0, KzSysText(in.data()), (int)in.size(), nullptr, 0,
                                      nullptr, pUsedDefault);
    EXPECT_GT(n, 0) << "cp " << cp << " input " << HexOf(in);
    if (n <= 0) return "<failed>";
    std::string out((size_t)n, '\0');
    EXPECT_EQ(n, WideCharToMultiByte(cp, 0, KzSysText(in.data()), (int)in.size(), &out[0], n,
                                     nullptr, pUsedDefault));
    return out;
}

struct ToWideCase {
    const char* name;
    UINT cp;
    std::string in;
    std::u16string expected;
};

TEST(MultiByteToWideChar, ConvertsValidAndMalformedInput) {
    const ToWideCase cases[] = {
        {"utf8 ascii", 65001, "abc", u"abc"},
        {"utf8 two and three bytes", 65001, "\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
        {"utf8 four bytes -> surrogate pair", 65001, "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"utf8 embedded NUL kept", 65001, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        {"utf8 stray continuation", 65001,
         "a\x80"
         "b",
         u"a\xFFFD"
         "b"},
        {"utf8 C0 overlong", 65001, "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"utf8 E0 overlong", 65001, "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"utf8 encoded surrogate", 65001, "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"utf8 beyond U+10FFFF", 65001, "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"utf8 F5 and FF", 65001, "\xF5\xFF", u"\xFFFD\xFFFD"},
        {"utf8 cut at end", 65001, "a\xE4\xB8", u"a\xFFFD"},
        {"utf8 cut four-byte at end", 65001, "\xF0\x9F\x98", u"\xFFFD"},
        {"utf8 cut before ascii", 65001, "\xE4\xB8z", u"\xFFFDz"},
        {"gbk chinese", 936, "\xD6\xD0\xCE\xC4", u"\u4E2D\u6587"},
        {"gbk ascii mixed", 936, "a\xD6\xD0z", u"a\u4E2Dz"},
        {"gbk 0x80 is the euro sign", 936, "\x80", u"\u20AC"},
        {"gbk double byte cut at end", 936, "a\xD6", u"a\xFFFD"},
        {"gbk bad trail byte", 936,
         "\x81\x20"
         "b",
         u"\xFFFD b"},
        {"gbk 0xFF", 936,
         "\xFF"
         "a",
         u"\xFFFD"
         "a"},
        {"big5 chinese", 950, "\xA4\xA4\xA4\xE5", u"\u4E2D\u6587"},
        {"big5 cut at end", 950, "\xA4\xA4\xA4", u"\u4E2D\xFFFD"},
        {"gb18030 two byte", 54936, "\xD6\xD0", u"\u4E2D"},
        {"gb18030 four byte", 54936, "\x81\x30\x84\x36", u"\u00A5"},
        {"gb18030 supplementary", 54936, "\x94\x39\xFC\x36", u"\xD83D\xDE00"},
        {"gb18030 four byte cut at end", 54936, "a\x81\x30", u"a\xFFFD"},
    };
    for (const ToWideCase& c : cases) {
        EXPECT_EQ(HexOf(c.expected), HexOf(ToWide(c.cp, c.in)))
            << c.name << " (cp " << c.cp << ", input " << HexOf(c.in) << ")";
    }
}

struct ToNarrowCase {
    const char* name;
    UINT cp;
    std::u16string in;
    std::string expected;
    bool bUsedDefault;  // ignored for UTF-8
};

TEST(WideCharToMultiByte, ConvertsValidAndUnmappableInput) {
    const ToNarrowCase cases[] = {
        {"utf8 ascii", 65001, u"abc", "abc", false},
        {"utf8 bmp", 65001, u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD", false},
        {"utf8 pair", 65001, u"\xD83D\xDE00", "\xF0\x9F\x98\x80", false},
        {"utf8 lone high surrogate", 65001, u"a\xD800", "a\xEF\xBF\xBD", false},
        {"utf8 lone low surrogate", 65001, u"\xDC00z", "\xEF\xBF\xBDz", false},
        {"utf8 reversed pair", 65001, u"\xDC00\xD800", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
        {"utf8 NUL kept", 65001, std::u16string(u"a\0b", 3), std::string("a\0b", 3), false},
        {"gbk chinese", 936, u"\u4E2D\u6587", "\xD6\xD0\xCE\xC4", false},
        {"gbk euro", 936, u"\u20AC", "\x80", false},
        {"gbk unmappable thai", 936, u"a\u0E01b", "a?b", true},
        {"gbk unmappable pair", 936, u"\xD83D\xDE00", "?", true},
        {"gbk lone surrogate", 936,
         u"\xD800"
         "a",
         "?a", true},
        {"big5 chinese", 950, u"\u4E2D\u6587", "\xA4\xA4\xA4\xE5", false},
        {"big5 unmappable thai", 950, u"\u0E01", "?", true},
        {"gb18030 supplementary", 54936, u"\xD83D\xDE00", "\x94\x39\xFC\x36", false},
        {"gb18030 four byte", 54936, u"\u00A5", "\x81\x30\x84\x36", false},
        {"gb18030 lone surrogate", 54936, u"\xDFFF", "?", true},
    };
    for (const ToNarrowCase& c : cases) {
        BOOL bUsed = 7;
        const std::string out = ToNarrow(c.cp, c.in, c.cp == 65001 ? nullptr : &bUsed);
        EXPECT_EQ(HexOf(c.expected), HexOf(out))
            << c.name << " (cp " << c.cp << ", input " << HexOf(c.in) << ")";
        if (c.cp != 65001) {
            EXPECT_EQ(c.bUsedDefault ? TRUE : FALSE, bUsed) << c.name;
        }
    }
}

TEST(WideCharToMultiByte, UsesTheGivenDefaultCharacter) {
    const std::u16string in = u"x\u0E01";
    char out[8] = {};
    BOOL bUsed = FALSE;
    const char cDefault = '*';
    ASSERT_EQ(2, WideCharToMultiByte(936, 0, KzSysText(in.data()), 2, out, sizeof(out), &cDefault,
                                     &bUsed));
    EXPECT_EQ(std::string("x*"), std::string(out, 2));
    EXPECT_EQ(TRUE, bUsed);
}

TEST(MultiByteToWideChar, AnsiCodePageOfTheCLocaleIsUtf8) {
    ASSERT_NE(nullptr, setlocale(LC_ALL, "C"));
    EXPECT_EQ(HexOf(std::u16string(u"\u4E2D")), HexOf(ToWide(CP_ACP, "\xE4\xB8\xAD")));
    EXPECT_EQ(HexOf(std::string("\xE4\xB8\xAD")), HexOf(ToNarrow(CP_ACP, u"\u4E2D")));
}

// Long runs of ASCII (read in stretches, eight bytes at a time) around
// multi-byte and malformed sequences, at every alignment: the units are
// those of the pieces converted one by one, and the size protocol holds.
TEST(MultiByteToWideChar, LongAsciiRunsBetweenOtherSequences) {
    const struct {
        std::string bytes;
        std::u16string units;
    } pieces[] = {
        {"\xE4\xB8\xAD", u"\u4E2D"},
        {"\xFF", u"\uFFFD"},
        {"\xE4\xB8", u"\uFFFD"},  // cut short before the ASCII that follows
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("\0", 1), std::u16string(1, u'\0')},
    };
    for (size_t nRun : {(size_t)1, (size_t)7, (size_t)8, (size_t)13, (size_t)4095, (size_t)4096,
                        (size_t)4097, (size_t)10000}) {
        std::string in;
        std::u16string expected;
        for (int round = 0; round < 3; ++round) {
            for (const auto& piece : pieces) {
                for (size_t i = 0; i < nRun; ++i) {
                    const char c = (char)('a' + (i + round) % 26);
                    in.push_back(c);
                    expected.push_back((char16_t)c);
                }
                in += piece.bytes;
                expected += piece.units;
            }
        }
        EXPECT_TRUE(ToWide(CP_UTF8, in) == expected) << "runs of " << nRun;
        const int n = (int)expected.size();
        std::u16string out((size_t)n, u'\0');
        SetLastError(0);
        EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, in.data(), (int)in.size(), KzSysText(&out[0]),
                                         n - 1))
            << "runs of " << nRun;
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError()) << "runs of " << nRun;
    }
}

TEST(WideCharToMultiByte, LongAsciiRunsBetweenOtherUnits) {
    const struct {
        std::u16string units;
        std::string bytes;
    } pieces[] = {
        {u"\u4E2D", "\xE4\xB8\xAD"},         {u"\u00E9", "\xC3\xA9"},
        {u"\xD800", "\xEF\xBF\xBD"},  // a lone surrogate
        {u"\U0001F600", "\xF0\x9F\x98\x80"}, {std::u16string(1, u'\0'), std::string("\0", 1)},
    };
    for (size_t nRun : {(size_t)1, (size_t)7, (size_t)8, (size_t)13, (size_t)4096, (size_t)10000}) {
        std::u16string in;
        std::string expected;
        for (int round = 0; round < 3; ++round) {
            for (const auto& piece : pieces) {
                for (size_t i = 0; i < nRun; ++i) {
                    const char c = (char)('a' + (i + round) % 26);
                    in.push_back((char16_t)c);
                    expected.push_back(c);
                }
                in += piece.units;
                expected += piece.bytes;
            }
        }
        EXPECT_TRUE(ToNarrow(CP_UTF8, in) == expected) << "runs of " << nRun;
        const int n = (int)expected.size();
        std::string out((size_t)n, '\0');
        SetLastError(0);
        EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, KzSysText(in.data()), (int)in.size(), &out[0],
                                         n - 1, nullptr, nullptr))
            << "runs of " << nRun;
        EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError()) << "runs of " << nRun;
    }
}

// The size protocol, in both directions and on both kinds of code page.
class SizeProtocol : public ::testing::TestWithParam<UINT> {};

TEST_P(SizeProtocol, MeasuresFillsAndRejectsShortBuffers) {
    const UINT cp = GetParam();
    const std::u16string wide = u"a\u4E2D\u6587";
    const std::string narrow = ToNarrow(cp, wide);
    const int nNarrow = (int)narrow.size();

    SetLastError(0);
    EXPECT_EQ(3, MultiByteToWideChar(cp, 0, narrow.data(), nNarrow, nullptr, 0));
    char16_t w[8] = {};
    SetLastError(0);
    EXPECT_EQ(0, MultiByteToWideChar(cp, 0, narrow.data(), nNarrow, KzSysText(w), 2));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(3, MultiByteToWideChar(cp, 0, narrow.data(), nNarrow, KzSysText(w), 3));
    EXPECT_EQ(wide, std::u16string(w, 3));

    SetLastError(0);
    EXPECT_EQ(nNarrow,
              WideCharToMultiByte(cp, 0, KzSysText(wide.data()), 3, nullptr, 0, nullptr, nullptr));
    char n[16] = {};
    EXPECT_EQ(0, WideCharToMultiByte(cp, 0, KzSysText(wide.data()), 3, n, nNarrow - 1, nullptr,
                                     nullptr));
    EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(nNarrow,
              WideCharToMultiByte(cp, 0, KzSysText(wide.data()), 3, n, nNarrow, nullptr, nullptr));
    EXPECT_EQ(narrow, std::string(n, (size_t)nNarrow));
}

TEST_P(SizeProtocol, MinusOneCountsAndWritesTheTerminator) {
    const UINT cp = GetParam();
    const std::string narrow = ToNarrow(cp, u"\u4E2D");
    EXPECT_EQ(2, MultiByteToWideChar(cp, 0, narrow.c_str(), -1, nullptr, 0));
    char16_t w[4] = {u'x', u'x', u'x', u'x'};
    ASSERT_EQ(2, MultiByteToWideChar(cp, 0, narrow.c_str(), -1, KzSysText(w), 4));
    EXPECT_EQ(u'\u4E2D', w[0]);
    EXPECT_EQ(u'\0', w[1]);

    const char16_t wide[] = u"\u4E2D";
    const int nNeeded = WideCharToMultiByte(cp, 0, KzSysText(wide), -1, nullptr, 0, nullptr,
                                            nullptr);
    EXPECT_EQ((int)narrow.size() + 1, nNeeded);
    char n[8];
    std::fill(n, n + 8, 'x');
    ASSERT_EQ(nNeeded, WideCharToMultiByte(cp, 0, KzSysText(wide), -1, n, 8, nullptr, nullptr));
    EXPECT_EQ(narrow, std::string(n));
}

INSTANTIATE_TEST_SUITE_P(CodePages, SizeProtocol, ::testing::Values(65001u, 936u, 950u, 54936u));

TEST(CodePageArguments, BadArgumentsFailWithTheLastError) {
    char16_t w[4];
    char n[4];
    const char16_t wide[] = u"ab";
    struct Case {
        const char* name;
        int result;
        DWORD error;
    };
    // Each call is made with the last error cleared first.
    auto mb = [&](UINT cp, DWORD flags, const char* src, int cb, char16_t* dst, int cch) {
        SetLastError(0);
        const int r = MultiByteToWideChar(cp, flags, src, cb, KzSysText(dst), cch);
        return Case{"", r, GetLastError()};
    };
    auto wc = [&](UINT cp, DWORD flags, const char16_t* src, int cch, char* dst, int cb,
                  const char* def, BOOL* used) {
        SetLastError(0);
        const int r = WideCharToMultiByte(cp, flags, KzSysText(src), cch, dst, cb, def, used);
        return Case{"", r, GetLastError()};
    };
    const char cDefault = '?';
    BOOL bUsed;
    const struct {
        const char* name;
        Case got;
        DWORD error;
    } cases[] = {
        {"mb null source", mb(65001, 0, nullptr, 2, w, 4), ERROR_INVALID_PARAMETER},
        {"mb zero length", mb(65001, 0, "ab", 0, w, 4), ERROR_INVALID_PARAMETER},
        {"mb length -2", mb(65001, 0, "ab", -2, w, 4), ERROR_INVALID_PARAMETER},
        {"mb negative capacity", mb(65001, 0, "ab", 2, w, -1), ERROR_INVALID_PARAMETER},
        {"mb null output with capacity", mb(65001, 0, "ab", 2, nullptr, 4),
         ERROR_INVALID_PARAMETER},
        {"mb unknown code page", mb(1252, 0, "ab", 2, w, 4), ERROR_INVALID_PARAMETER},
        {"mb unknown code page gbk-like", mb(937, 0, "ab", 2, w, 4), ERROR_INVALID_PARAMETER},
        {"mb flags", mb(65001, 8, "ab", 2, w, 4), kErrorInvalidFlags},
        {"wc null source", wc(65001, 0, nullptr, 2, n, 4, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"wc zero length", wc(65001, 0, wide, 0, n, 4, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {"wc length -2", wc(936, 0, wide, -2, n, 4, nullptr, nullptr), ERROR_INVALID_PARAMETER},
        {"wc null output with capacity", wc(936, 0, wide, 2, nullptr, 4, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"wc unknown code page", wc(1252, 0, wide, 2, n, 4, nullptr, nullptr),
         ERROR_INVALID_PARAMETER},
        {"wc utf8 with default char", wc(65001, 0, wide, 2, n, 4, &cDefault, nullptr),
         ERROR_INVALID_PARAMETER},
        {"wc utf8 with used flag", wc(65001, 0, wide, 2, n, 4, nullptr, &bUsed),
         ERROR_INVALID_PARAMETER},
        {"wc flags", wc(936, 0x400, wide, 2, n, 4, nullptr, nullptr), kErrorInvalidFlags},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(0, c.got.result) << c.name;
        EXPECT_EQ(c.error, c.got.error) << c.name;
    }
}

// The iconv descriptors are cached per thread: threads converting at the same
// time must not disturb each other's state.
TEST(CodePageThreads, ConcurrentLegacyConversionsStayCorrect) {
    const std::u16string text = u"\u4E2D\u6587 abc \u4E2D";
    const UINT pages[] = {936, 950, 54936, 936};
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const UINT cp = pages[t];
            for (int i = 0; i < 500; ++i) {
                char n[64];
                char16_t w[64];
                const int nn = WideCharToMultiByte(cp, 0, KzSysText(text.data()), (int)text.size(),
                                                   n, sizeof(n), nullptr, nullptr);
                const int nw = nn > 0 ? MultiByteToWideChar(cp, 0, n, nn, KzSysText(w), 64) : 0;
                if (nw != (int)text.size() || std::u16string(w, (size_t)nw) != text) ++failures[t];
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t << " cp " << pages[t];
}

}  // namespace
