// What every fuzz target shares: property checks that abort with the failed
// condition (so libFuzzer keeps the input and the replay test fails), and a
// reader that takes typed values off the front of the fuzzer's bytes.
//
// Each target defines LLVMFuzzerTestOneInput. It is linked either with
// libFuzzer (clang, KZHTTP_BUILD_FUZZERS) or with replay_main.cpp, which runs
// it over the corpus in the normal suite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kzfuzz {

[[noreturn]] inline void PropertyFailed(const char* pszCondition, const char* pszFile, int nLine) {
    std::fprintf(stderr, "fuzz property failed: %s at %s:%d\n", pszCondition, pszFile, nLine);
    std::abort();
}

// Takes values from the front of the input; once it runs dry every value is 0
// or empty, so a short input still makes a whole (small) run.
class ByteReader {
public:
    ByteReader(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}

    bool Empty() const { return m_nPos >= m_nSize; }
    size_t Remaining() const { return m_nSize - m_nPos; }

    uint8_t Byte() { return Empty() ? 0 : m_pData[m_nPos++]; }
    bool Bool() { return (Byte() & 1) != 0; }
    uint16_t U16() { return uint16_t(Byte() | (Byte() << 8)); }
    uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
    // A value in [0, nBound); 0 when nBound is 0.
    uint32_t Below(uint32_t nBound) { return nBound == 0 ? 0 : U32() % nBound; }

    // Up to nMax bytes (fewer when the input runs out).
    std::string Bytes(size_t nMax) {
        const size_t n = nMax < Remaining() ? nMax : Remaining();
        std::string s(reinterpret_cast<const char*>(m_pData + m_nPos), n);
        m_nPos += n;
        return s;
    }
    // A piece whose length is the next byte (0-255).
    std::string ShortBytes() { return Bytes(Byte()); }
    // A piece whose length is the next 16-bit value.
    std::string MediumBytes() { return Bytes(U16()); }
    std::string Rest() { return Bytes(Remaining()); }

    // UTF-16 code units, two bytes each, low byte first.
    std::u16string Units(size_t nMaxUnits) {
        std::u16string s;
        while (s.size() < nMaxUnits && Remaining() >= 2) s.push_back(char16_t(U16()));
        return s;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nPos = 0;
};

}  // namespace kzfuzz

// Checked in every build (the replay tests build with NDEBUG too).
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::kzfuzz::PropertyFailed(#cond, __FILE__, __LINE__))

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize);
