// The UTF-8 decoder takes runs of ASCII in blocks and the rest one sequence
// at a time. Each case puts runs of every length up to a few blocks around
// non-ASCII sequences, at both ends of the input, with input and output at
// several alignments and the output room cut short, and compares every unit
// with what a byte-at-a-time decoding gives: the run's bytes widened and each
// sequence's own units.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/codepage_utf8.h"

using kzplatform::Utf8Malformed;
using kzplatform::Utf8ToUtf16;

namespace {

struct Piece {
    std::string bytes;
    std::u16string replaced;  // as Utf8Malformed::kReplace decodes it
    std::u16string latin1;    // as Utf8Malformed::kLatin1 decodes it
};

const Piece kPieces[] = {
    {"\xC3\xA9", u"\u00E9", u"\u00E9"},
    {"\xE4\xB8\xAD", u"\u4E2D", u"\u4E2D"},
    {"\xF0\x9F\x98\x80", u"\xD83D\xDE00", u"\xD83D\xDE00"},
    {"\x80", u"\xFFFD", u"\u0080"},            // a stray continuation byte
    {"\xFF", u"\xFFFD", u"\u00FF"},            // never a lead
    {"\xE4\xB8", u"\xFFFD", u"\u00E4\u00B8"},  // cut short by what follows or by the end
    {"\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D", u"\u00E9\u4E2D"},
};

// Lengths around the block and the long stretch the decoder takes at once.
std::vector<size_t> RunLengths() {
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (size_t n : {63, 64, 65, 4095, 4096, 4097, 8200}) lengths.push_back(n);
    return lengths;
}

std::string AsciiRun(size_t n, size_t round) {
    std::string run;
    for (size_t i = 0; i < n; ++i) run.push_back((char)((i * 7 + round) % 0x80));
    return run;
}

struct Case {
    std::string in;
    std::u16string replaced;
    std::u16string latin1;
};

void AddRun(Case& c, size_t n, size_t round) {
    const std::string run = AsciiRun(n, round);
    c.in += run;
    for (char b : run) {
        c.replaced.push_back((char16_t)(unsigned char)b);
        c.latin1.push_back((char16_t)(unsigned char)b);
    }
}

void AddPiece(Case& c, const Piece& piece) {
    c.in += piece.bytes;
    c.replaced += piece.replaced;
    c.latin1 += piece.latin1;
}

// Run, piece, run; piece then run (ASCII at the end); run then piece.
std::vector<Case> CasesFor(size_t nRun, const Piece& piece) {
    std::vector<Case> cases(3);
    AddRun(cases[0], nRun, 0);
    AddPiece(cases[0], piece);
    AddRun(cases[0], nRun, 1);
    AddPiece(cases[1], piece);
    AddRun(cases[1], nRun, 2);
    AddRun(cases[2], nRun, 3);
    AddPiece(cases[2], piece);
    return cases;
}

// Decodes in at input offset nInSkew into a buffer of room nCapacity at
// output offset nOutSkew, guarded on both sides, and checks the count, the
// stored prefix and that nothing outside the room was written.
void Check(const std::string& in, const std::u16string& expected, Utf8Malformed eMalformed,
           size_t nInSkew, size_t nOutSkew, size_t nCapacity) {
    // Exactly as long as the input, so that a read past its end is caught
    // by the sanitizer builds.
    std::unique_ptr<unsigned char[]> input(new unsigned char[nInSkew + in.size()]);
    unsigned char* pIn = input.get() + nInSkew;
    std::copy(in.begin(), in.end(), pIn);
    const char16_t kGuard = 0xABCD;
    std::vector<char16_t> output(nOutSkew + nCapacity + 4, kGuard);
    char16_t* pOut = output.data() + nOutSkew;
    const size_t nGot = Utf8ToUtf16(pIn, in.size(), pOut, nCapacity, eMalformed);
    ASSERT_EQ(nGot, expected.size());
    const size_t nStored = std::min(nCapacity, expected.size());
    ASSERT_EQ(std::u16string(pOut, nStored), expected.substr(0, nStored));
    for (size_t k = 0; k < output.size(); ++k) {
        if (k >= nOutSkew && k < nOutSkew + nStored) continue;
        ASSERT_EQ(output[k], kGuard) << "unit " << k << " written outside the stored units";
    }
}

TEST(CodepageUtf8, AsciiRunsAroundSequencesDecodeAsByteAtATime) {
    for (size_t nRun : RunLengths()) {
        for (const Piece& piece : kPieces) {
            for (const Case& c : CasesFor(nRun, piece)) {
                SCOPED_TRACE("run " + std::to_string(nRun) + ", input of " +
                             std::to_string(c.in.size()) + " bytes");
                for (size_t nInSkew = 0; nInSkew < 9; ++nInSkew) {
                    for (size_t nOutSkew = 0; nOutSkew < 2; ++nOutSkew) {
                        for (Utf8Malformed eMalformed :
                             {Utf8Malformed::kReplace, Utf8Malformed::kLatin1}) {
                            const std::u16string& expected = eMalformed == Utf8Malformed::kReplace
                                                                 ? c.replaced
                                                                 : c.latin1;
                            Check(c.in, expected, eMalformed, nInSkew, nOutSkew, expected.size());
                        }
                    }
                }
            }
        }
    }
}

// Room for fewer units than the input needs: the count is still the whole
// input's, and the units that fit are stored, up to every cut point.
TEST(CodepageUtf8, ShortRoomStoresThePrefixAndCountsAll) {
    for (size_t nRun : {0, 1, 15, 16, 17, 31, 32, 33, 40}) {
        for (const Piece& piece : kPieces) {
            for (const Case& c : CasesFor(nRun, piece)) {
                SCOPED_TRACE("run " + std::to_string(nRun) + ", input of " +
                             std::to_string(c.in.size()) + " bytes");
                for (size_t nCapacity = 0; nCapacity <= c.replaced.size(); ++nCapacity) {
                    Check(c.in, c.replaced, Utf8Malformed::kReplace, 1, 1, nCapacity);
                }
            }
        }
    }
}

TEST(CodepageUtf8, NullOutputOnlyMeasures) {
    for (size_t nRun : RunLengths()) {
        for (const Case& c : CasesFor(nRun, kPieces[2])) {
            EXPECT_EQ(Utf8ToUtf16(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size(),
                                  nullptr, 0),
                      c.replaced.size());
        }
    }
}

}  // namespace
