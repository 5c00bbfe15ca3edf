// UTF-8 decoding follows the Unicode "maximal subpart" practice, which is what
// current Windows versions do for MultiByteToWideChar(CP_UTF8, 0, ...).
#include "platform/codepage_utf8.h"

#include <cstdint>
#include <cstring>

namespace kzplatform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// ASCII is stored in stretches of at most this many bytes, read while in cache.
constexpr size_t kAsciiStretch = 4096;
// ASCII that fits is stored in blocks of this many bytes.
constexpr size_t kAsciiBlock = 32;

// Counts every unit, stores those that fit.
template <typename T>
class BoundedOutput {
public:
    BoundedOutput(T* pOut, size_t nCapacity) : m_pOut(pOut), m_nCapacity(pOut ? nCapacity : 0) {}
    void Put(T value) {
        if (m_nCount < m_nCapacity) m_pOut[m_nCount] = value;
        ++m_nCount;
    }
    size_t Count() const { return m_nCount; }
    // The ASCII bytes p starts with, up to n and as far as they fit, in
    // whole blocks: a block's high bits are tested a word at a time and its
    // bytes widened into a local array of fixed size, which the compiler
    // does in vector registers at -O2 too (a loop of unknown length it
    // widens only at -O3). Returns how many were counted and stored; the
    // run's rest, under a block or past the room, is left to the caller.
    size_t PutAsciiBlocks(const unsigned char* p, size_t n) {
        const size_t nRoom = m_nCount < m_nCapacity ? m_nCapacity - m_nCount : 0;
        const size_t nEnd = n < nRoom ? n : nRoom;
        size_t j = 0;
        while (nEnd - j >= kAsciiBlock) {
            uint64_t qwAny = 0;
            for (size_t k = 0; k < kAsciiBlock; k += 8) {
                uint64_t qwBytes;
                std::memcpy(&qwBytes, p + j + k, 8);
                qwAny |= qwBytes;
            }
            if (qwAny & 0x8080808080808080ull) break;
            T units[kAsciiBlock];
            for (size_t k = 0; k < kAsciiBlock; ++k) units[k] = static_cast<T>(p[j + k]);
            std::memcpy(m_pOut + m_nCount + j, units, sizeof(units));
            j += kAsciiBlock;
        }
        m_nCount += j;
        return j;
    }
    // A run of ASCII bytes, one unit each: counted, and stored as far as
    // they fit in one loop that the compiler widens in vector registers.
    template <typename S>
    void PutAsciiRun(const S* p, size_t n) {
        const size_t nRoom = m_nCount < m_nCapacity ? m_nCapacity - m_nCount : 0;
        const size_t nStored = n < nRoom ? n : nRoom;
        T* pOut = m_pOut + (nStored ? m_nCount : 0);
        for (size_t k = 0; k < nStored; ++k) pOut[k] = static_cast<T>(p[k]);
        m_nCount += n;
    }

private:
    T* m_pOut;
    size_t m_nCapacity;
    size_t m_nCount = 0;
};

// One sequence at p (n > 0 bytes left, p[0] >= 0x80): its length and code
// point when it is well-formed; else bValid is false and nLength is the length
// of its maximal ill-formed subpart (at least 1).
struct Utf8Sequence {
    size_t nLength;
    bool bValid;
    char32_t cp;
};

Utf8Sequence DecodeSequence(const unsigned char* p, size_t n) {
    const unsigned char b0 = p[0];
    size_t nTrail;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first trail byte
    char32_t cp;
    if (b0 < 0xC2 || b0 >= 0xF5) {
        // A continuation byte, an overlong two-byte lead, or no lead at all.
        return {1, false, 0};
    } else if (b0 < 0xE0) {
        nTrail = 1;
        cp = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        nTrail = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else {
        nTrail = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    }
    size_t j = 1;
    for (size_t k = 0; k < nTrail; ++k, ++j) {
        const unsigned char lower = (k == 0) ? lo : 0x80;
        const unsigned char upper = (k == 0) ? hi : 0xBF;
        // The valid prefix seen so far is one ill-formed subsequence.
        if (j >= n || p[j] < lower || p[j] > upper) return {j, false, 0};
        cp = (cp << 6) | (p[j] & 0x3F);
    }
    return {j, true, cp};
}

}  // namespace

size_t Utf8ToUtf16(const unsigned char* pIn, size_t nIn, char16_t* pOut, size_t nCapacity,
                   Utf8Malformed eMalformed) {
    BoundedOutput<char16_t> out(pOut, nCapacity);
    size_t i = 0;
    while (i < nIn) {
        // Runs of plain ASCII, most of most texts: stored a block at a time
        // while they fit; the rest found eight bytes at a time and stored
        // together, a cache-sized stretch at once.
        if (pIn[i] < 0x80) {
            const size_t nStop = nIn - i > kAsciiStretch ? i + kAsciiStretch : nIn;
            i += out.PutAsciiBlocks(pIn + i, nStop - i);
            size_t j = i;
            while (j + 8 <= nStop) {
                uint64_t qwBytes;
                std::memcpy(&qwBytes, pIn + j, 8);
                if (qwBytes & 0x8080808080808080ull) break;
                j += 8;
            }
            while (j < nStop && pIn[j] < 0x80) ++j;
            out.PutAsciiRun(pIn + i, j - i);
            i = j;
            continue;
        }
        const Utf8Sequence seq = DecodeSequence(pIn + i, nIn - i);
        if (!seq.bValid && eMalformed == Utf8Malformed::kLatin1) {
            out.Put(static_cast<char16_t>(pIn[i]));
            ++i;
            continue;
        }
        if (!seq.bValid) {
            out.Put(kReplacement);
        } else if (seq.cp >= 0x10000) {
            const char32_t cp = seq.cp - 0x10000;
            out.Put(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.Put(static_cast<char16_t>(seq.cp));
        }
        i += seq.nLength;
    }
    return out.Count();
}

size_t Utf16ToUtf8(const char16_t* pIn, size_t nIn, unsigned char* pOut, size_t nCapacity) {
    BoundedOutput<unsigned char> out(pOut, nCapacity);
    for (size_t i = 0; i < nIn; ++i) {
        if (pIn[i] < 0x80) {
            // A run of ASCII, one byte each, stored together.
            size_t j = i;
            while (j < nIn && pIn[j] < 0x80) ++j;
            out.PutAsciiRun(pIn + i, j - i);
            i = j - 1;
            continue;
        }
        char32_t cp = pIn[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < nIn && pIn[i + 1] >= 0xDC00 && pIn[i + 1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (pIn[i + 1] - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        }
        if (cp < 0x80) {
            out.Put(static_cast<unsigned char>(cp));
        } else if (cp < 0x800) {
            out.Put(static_cast<unsigned char>(0xC0 | (cp >> 6)));
            out.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.Put(static_cast<unsigned char>(0xE0 | (cp >> 12)));
            out.Put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        } else {
            out.Put(static_cast<unsigned char>(0xF0 | (cp >> 18)));
            out.Put(static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F)));
            out.Put(static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F)));
            out.Put(static_cast<unsigned char>(0x80 | (cp & 0x3F)));
        }
    }
    return out.Count();
}

}  // namespace kzplatform
