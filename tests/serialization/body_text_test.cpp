// BodyToUtf16 on long bodies: a UTF-8 body is converted in pieces of a few
// KiB (8 KiB today), so every sequence, well-formed or not, is put across
// the places where a piece may end; each must decode as it does in a short
// text. UTF-16 bodies and the legacy code pages are checked beside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serialization/charset.h"
#include "serialization/response_text.h"
#include "serialization/text_convert.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::BodyToUtf16;

constexpr int kUtf8 = 65001;

struct SequenceCase {
    const char* name;
    std::string bytes;
    std::u16string units;
};

// Offsets around every size a piece could plausibly have.
std::vector<size_t> OffsetsAroundPieceEnds() {
    std::vector<size_t> offsets;
    for (size_t nEnd : {4096u, 8192u, 16384u, 32768u}) {
        for (size_t d = 0; d <= 8; ++d) {
            offsets.push_back(nEnd - d);
            offsets.push_back(nEnd + d);
        }
    }
    return offsets;
}

// nBefore ASCII bytes, the sequence, then ASCII running past the next piece.
std::string LongBody(size_t nBefore, const std::string& bytes) {
    return std::string(nBefore, 'a') + bytes + std::string(40000, 'b');
}
std::u16string LongText(size_t nBefore, const std::u16string& units) {
    return std::u16string(nBefore, u'a') + units + std::u16string(40000, u'b');
}

// Index of the first unit where the strings differ (for a readable failure).
size_t FirstDifference(const std::u16string& a, const std::u16string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

TEST(BodyText, Utf8SequencesDecodeTheSameWhereverAPieceEnds) {
    const SequenceCase cases[] = {
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE4\xB8\xAD", u"\u4E2D"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"two four-byte sequences", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81",
         u"\xD83D\xDE00\xD83D\xDE01"},
        {"three bytes cut short by ASCII",
         "\xE4\xB8"
         "A",
         u"\xFFFD"
         u"A"},
        {"four bytes cut short, then a whole one", "\xF0\x9F\x98\xF0\x9F\x98\x80",
         u"\xFFFD\xD83D\xDE00"},
        {"stray continuation bytes", "\x80\x80\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"lead then too many continuations", "\xC3\xA9\xA9\xA9", u"\u00E9\xFFFD\xFFFD"},
        {"no lead at all", "\xFF\xFE", u"\xFFFD\xFFFD"},
        {"overlong two bytes", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three bytes", "\xE0\x80\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"byte order mark", "\xEF\xBB\xBF", u"\uFEFF"},
        {"lead at the very end", "\xE4", u"\xFFFD"},
    };
    for (const SequenceCase& c : cases) {
        for (size_t nBefore : OffsetsAroundPieceEnds()) {
            const std::string strBody = LongBody(nBefore, c.bytes);
            std::u16string strOut = u"stale";
            ASSERT_TRUE(BodyToUtf16(strBody, kUtf8, strOut)) << c.name << " at " << nBefore;
            // The same as the system's conversion of the whole text in one call.
            const std::u16string strWhole =
                KZ_HTTP::MultiByteToWString(strBody.data(), (int32_t)strBody.size(), kUtf8);
            ASSERT_TRUE(strWhole == strOut)
                << c.name << " at " << nBefore << ": first difference at unit "
                << FirstDifference(strWhole, strOut);
            // Wine's decoder counts some ill-formed sequences differently from
            // Windows (one U+FFFD per maximal ill-formed subpart).
            if (kztest::UnderWine()) continue;
            const std::u16string strExpected = LongText(nBefore, c.units);
            ASSERT_TRUE(strExpected == strOut)
                << c.name << " at " << nBefore << ": first difference at unit "
                << FirstDifference(strExpected, strOut);
        }
    }
}

// A body that fits one piece is converted in one call: the same sequences
// alone, between short ASCII, and up to the piece's size.
TEST(BodyText, ShortUtf8BodiesDecodeAsTheWholeText) {
    const SequenceCase cases[] = {
        {"ASCII", "q", u"q"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"four bytes", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"cut short by ASCII",
         "\xE4\xB8"
         "A",
         u"\xFFFD"
         u"A"},
        {"stray continuation bytes", "\x80\x80", u"\xFFFD\xFFFD"},
        {"lead at the very end", "\xE4", u"\xFFFD"},
        {"a NUL", std::string(1, '\0'), std::u16string(1, u'\0')},
    };
    for (const SequenceCase& c : cases) {
        for (size_t nAround : {size_t{0}, size_t{1}, size_t{100}, size_t{8192} - c.bytes.size()}) {
            const std::string strBody = std::string(nAround, 'a') + c.bytes;
            std::u16string strOut = u"stale";
            ASSERT_TRUE(BodyToUtf16(strBody, kUtf8, strOut)) << c.name << " after " << nAround;
            const std::u16string strWhole =
                KZ_HTTP::MultiByteToWString(strBody.data(), (int32_t)strBody.size(), kUtf8);
            EXPECT_TRUE(strWhole == strOut) << c.name << " after " << nAround;
            if (kztest::UnderWine()) continue;
            EXPECT_TRUE(std::u16string(nAround, u'a') + c.units == strOut)
                << c.name << " after " << nAround;
        }
    }
}

TEST(BodyText, Utf8BodyEndingInsideASequence) {
    // The last piece ends the text: what is cut there is one U+FFFD.
    for (size_t nBefore : OffsetsAroundPieceEnds()) {
        const std::string strBody = std::string(nBefore, 'a') + "\xF0\x9F\x98";
        std::u16string strOut;
        ASSERT_TRUE(BodyToUtf16(strBody, kUtf8, strOut)) << nBefore;
        EXPECT_TRUE(std::u16string(nBefore, u'a') + u"\xFFFD" == strOut) << nBefore;
    }
}

TEST(BodyText, Utf8TextOfEveryWidthAcrossManyPieces) {
    // A long text mixing every sequence length, so that pieces end at every
    // phase of it; built from its code points, so the expected text is
    // independent of the decoder.
    const std::string kBytes[] = {"z", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
    const std::u16string kUnits[] = {u"z", u"\u00E9", u"\u4E2D", u"\xD83D\xDE00"};
    std::string strBody;
    std::u16string strExpected;
    for (size_t i = 0; strBody.size() < 100000; ++i) {
        const size_t k = (i * 7 + i / 3) % 4;
        strBody += kBytes[k];
        strExpected += kUnits[k];
    }
    std::u16string strOut;
    ASSERT_TRUE(BodyToUtf16(strBody, kUtf8, strOut));
    ASSERT_EQ(strExpected.size(), strOut.size());
    EXPECT_EQ(strExpected.size(), FirstDifference(strExpected, strOut));
}

TEST(BodyText, ReplacesTheCallersTextAndReusesItsRoom) {
    std::u16string strOut(50000, u'x');
    const char16_t* pBefore = strOut.data();
    ASSERT_TRUE(BodyToUtf16(std::string(30000, 'q'), kUtf8, strOut));
    EXPECT_TRUE(std::u16string(30000, u'q') == strOut);
    EXPECT_EQ(pBefore, strOut.data());  // no new block for a text that fits
}

TEST(BodyText, Utf16BodiesAcrossManyPieces) {
    // Both byte orders, an even and an odd length (the odd byte is U+FFFD).
    std::string strLe, strBe;
    std::u16string strExpected;
    for (size_t i = 0; i < 30000; ++i) {
        const char16_t u = static_cast<char16_t>(0x20 + (i * 37) % 0xD000);
        strLe += static_cast<char>(u & 0xFF);
        strLe += static_cast<char>(u >> 8);
        strBe += static_cast<char>(u >> 8);
        strBe += static_cast<char>(u & 0xFF);
        strExpected += u;
    }
    for (bool bOdd : {false, true}) {
        std::u16string strOutLe, strOutBe;
        ASSERT_TRUE(BodyToUtf16(strLe + (bOdd ? "\x41" : ""), KZ_HTTP::kCodePageUtf16Le, strOutLe));
        ASSERT_TRUE(BodyToUtf16(strBe + (bOdd ? "\x41" : ""), KZ_HTTP::kCodePageUtf16Be, strOutBe));
        const std::u16string strWant = strExpected + (bOdd ? u"\xFFFD" : u"");
        EXPECT_TRUE(strWant == strOutLe) << "LE odd=" << bOdd;
        EXPECT_TRUE(strWant == strOutBe) << "BE odd=" << bOdd;
    }
}

TEST(BodyText, LegacyCodePageBodiesAcrossManyPieces) {
    // GBK "中文" repeated past several piece sizes.
    std::string strBody;
    std::u16string strExpected;
    for (int i = 0; i < 10000; ++i) {
        strBody += "\xD6\xD0\xCE\xC4";
        strExpected += u"\u4E2D\u6587";
    }
    std::u16string strOut = u"stale";
    ASSERT_TRUE(BodyToUtf16(strBody, 936, strOut));
    EXPECT_TRUE(strExpected == strOut);
}

TEST(BodyText, NothingToConvertLeavesTheCallersText) {
    std::u16string strOut = u"kept";
    EXPECT_FALSE(BodyToUtf16(std::string(), kUtf8, strOut));
    EXPECT_FALSE(BodyToUtf16(std::string(), KZ_HTTP::kCodePageUtf16Le, strOut));
    EXPECT_FALSE(BodyToUtf16("abc", -1, strOut));
    EXPECT_TRUE(u"kept" == strOut);
}

}  // namespace
