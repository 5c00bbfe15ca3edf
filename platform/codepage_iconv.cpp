#include "platform/codepage_iconv.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kzplatform {

namespace {

const iconv_t kInvalidDescriptor = reinterpret_cast<iconv_t>(-1);

// One per thread: iconv_t is not thread-safe, and a per-thread cache needs no
// lock. The number of entries is bounded by the code sets a thread uses.
class IconvCache {
public:
    ~IconvCache() {
        for (Entry& e : m_entries) {
            if (e.cd != kInvalidDescriptor) iconv_close(e.cd);
        }
    }

    // The descriptor for the direction, reset to its initial state; or
    // kInvalidDescriptor when iconv does not know the code set (remembered).
    iconv_t Get(const char* pszCodeset, bool bToWide) {
        for (Entry& e : m_entries) {
            if (e.bToWide == bToWide && e.strCodeset == pszCodeset) return Reset(e.cd);
        }
        iconv_t cd = bToWide ? iconv_open("UTF-16LE", pszCodeset)
                             : iconv_open(pszCodeset, "UTF-32LE");
        m_entries.push_back(Entry{pszCodeset, bToWide, cd});
        return Reset(cd);
    }

private:
    struct Entry {
        std::string strCodeset;
        bool bToWide;
        iconv_t cd;
    };

    static iconv_t Reset(iconv_t cd) {
        if (cd != kInvalidDescriptor) iconv(cd, nullptr, nullptr, nullptr, nullptr);
        return cd;
    }

    std::vector<Entry> m_entries;
};

thread_local IconvCache t_iconvCache;

constexpr size_t kChunk = 4096;

}  // namespace

bool IconvToUtf16(const char* pszCodeset, const char* pIn, size_t nIn, std::u16string& strOut) {
    iconv_t cd = t_iconvCache.Get(pszCodeset, true);
    if (cd == kInvalidDescriptor) return false;
    strOut.clear();
    strOut.reserve(nIn);
    char* pSrc = const_cast<char*>(pIn);  // iconv's prototype; the input is not written
    size_t nSrcLeft = nIn;
    unsigned char chunk[kChunk];
    for (;;) {
        char* pDst = reinterpret_cast<char*>(chunk);
        size_t nDstLeft = sizeof(chunk);
        const size_t r = iconv(cd, &pSrc, &nSrcLeft, &pDst, &nDstLeft);
        const int nError = errno;
        const size_t nWritten = sizeof(chunk) - nDstLeft;
        for (size_t k = 0; k + 1 < nWritten; k += 2) {
            strOut.push_back(static_cast<char16_t>(chunk[k] | (chunk[k + 1] << 8)));
        }
        if (r != static_cast<size_t>(-1)) break;  // all input converted
        if (nError == E2BIG) continue;
        strOut.push_back(u'\xFFFD');
        if (nError == EILSEQ && nSrcLeft > 0) {
            ++pSrc;  // resynchronise on the next byte
            --nSrcLeft;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        break;  // EINVAL: a sequence cut short at the end
    }
    return true;
}

bool IconvFromUtf16(const char* pszCodeset, const char16_t* pIn, size_t nIn, char cDefault,
                    std::string& strOut, bool* pbUsedDefault) {
    iconv_t cd = t_iconvCache.Get(pszCodeset, false);
    if (cd == kInvalidDescriptor) return false;
    strOut.clear();
    strOut.reserve(nIn);
    bool bUsedDefault = false;
    std::vector<unsigned char> utf32;
    char outChunk[kChunk];

    // Converts the code points gathered in utf32, one default per unmappable one.
    auto flush = [&]() {
        char* pSrc = reinterpret_cast<char*>(utf32.data());
        size_t nSrcLeft = utf32.size();
        while (nSrcLeft > 0) {
            char* pDst = outChunk;
            size_t nDstLeft = sizeof(outChunk);
            const size_t r = iconv(cd, &pSrc, &nSrcLeft, &pDst, &nDstLeft);
            const int nError = errno;
            strOut.append(outChunk, sizeof(outChunk) - nDstLeft);
            if (r != static_cast<size_t>(-1)) break;
            if (nError == E2BIG) continue;
            // EILSEQ: this code point has no form in the code set.
            strOut.push_back(cDefault);
            bUsedDefault = true;
            const size_t nSkip = nSrcLeft < 4 ? nSrcLeft : 4;
            pSrc += nSkip;
            nSrcLeft -= nSkip;
        }
        // Close any shift state (none for the code sets used, but cheap).
        char* pDst = outChunk;
        size_t nDstLeft = sizeof(outChunk);
        iconv(cd, nullptr, nullptr, &pDst, &nDstLeft);
        strOut.append(outChunk, sizeof(outChunk) - nDstLeft);
        utf32.clear();
    };
    auto putUtf32 = [&](char32_t cp) {
        utf32.push_back(static_cast<unsigned char>(cp));
        utf32.push_back(static_cast<unsigned char>(cp >> 8));
        utf32.push_back(static_cast<unsigned char>(cp >> 16));
        utf32.push_back(static_cast<unsigned char>(cp >> 24));
        if (utf32.size() >= kChunk) flush();
    };

    for (size_t i = 0; i < nIn; ++i) {
        char32_t cp = pIn[i];
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            if (cp <= 0xDBFF && i + 1 < nIn && pIn[i + 1] >= 0xDC00 && pIn[i + 1] <= 0xDFFF) {
                putUtf32(0x10000 + ((cp - 0xD800) << 10) + (pIn[i + 1] - 0xDC00));
                ++i;
            } else {
                flush();
                strOut.push_back(cDefault);
                bUsedDefault = true;
            }
            continue;
        }
        putUtf32(cp);
    }
    flush();
    if (pbUsedDefault) *pbUsedDefault = bUsedDefault;
    return true;
}

}  // namespace kzplatform
