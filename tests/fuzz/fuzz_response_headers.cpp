// Response-header cracking and every lookup.
//
// The input becomes a header block (with tokens that make line breaks,
// colons and known header names likely), packed as a response and unpacked.
// The map must hold, for every CR LF-terminated line with a colon, the name
// before its first colon lower-cased (A-Z, up to a NUL) with the raw text
// after it, the last line of a name winning. Every identifier -1..71 must
// look up what its name looks up, by-name lookups must ignore case, and a
// miss must leave the output alone.
#include <map>

#include "serialization/http_serialization.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using KZ_HTTP::HTTP_RESPONSE_HEADER;
using HeaderMap = std::map<std::u16string, std::u16string>;

constexpr int kHeaderCount = KZ_HTTP::HTTP_HEADER_UNLESS_MODIFIED_SINCE + 1;

std::u16string FoldAscii(std::u16string s) {
    for (char16_t& c : s) {
        if (c == u'\0') break;
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    }
    return s;
}

// Upper-cases letters up to the first NUL, chosen by a generator that the
// input seeds (the block takes the rest of the input).
std::u16string MixCase(uint32_t& nState, std::u16string s) {
    for (char16_t& c : s) {
        if (c == u'\0') break;
        nState = nState * 1103515245u + 12345u;
        if (c >= u'a' && c <= u'z' && (nState >> 16) & 1) c = char16_t(c - u'a' + u'A');
    }
    return s;
}

std::u16string Block(kzfuzz::ByteReader& in, uint32_t& nState) {
    std::u16string s;
    while (!in.Empty() && s.size() < 4096) {
        const uint8_t b = in.Byte();
        switch (b) {
            case 0xF0: s += u"\r\n"; break;
            case 0xF1: s += u": "; break;
            case 0xF2: {
                const auto eHeader = HTTP_RESPONSE_HEADER(in.Byte() % kHeaderCount);
                s += MixCase(nState, FoldAscii(HttpSerilazation::HeaderName(eHeader)));
                break;
            }
            case 0xF3: s.push_back(char16_t(in.U16())); break;
            default: s.push_back(char16_t(b)); break;
        }
    }
    return s;
}

HeaderMap Expected(const std::u16string& strBlock) {
    HeaderMap expected;
    size_t nPos = 0;
    for (;;) {
        const size_t nEnd = strBlock.find(u"\r\n", nPos);
        if (nEnd == std::u16string::npos) break;
        const std::u16string strLine = strBlock.substr(nPos, nEnd - nPos);
        const size_t nColon = strLine.find(u':');
        if (nColon != std::u16string::npos) {
            expected[FoldAscii(strLine.substr(0, nColon))] = strLine.substr(nColon + 1);
        }
        nPos = nEnd + 2;
    }
    return expected;
}

void CheckIdentifierLookups(HttpSerilazation& ser, const HeaderMap& expected) {
    KZ_HTTP::IHttpSerialization* pSer = &ser;  // as callers reach it
    const std::u16string kUntouched = u"untouched";
    for (int n = -1; n <= kHeaderCount; ++n) {
        const auto eHeader = HTTP_RESPONSE_HEADER(n);
        const char16_t* pszName = HttpSerilazation::HeaderName(eHeader);
        std::u16string strById = kUntouched;
        const bool bById = pSer->GetResponseHeader(eHeader, strById);
        if (pszName == nullptr) {
            FUZZ_CHECK(n < 0 || n >= kHeaderCount);
            FUZZ_CHECK(!bById && strById == kUntouched);
            continue;
        }
        for (const char16_t* p = pszName; *p; ++p) {
            FUZZ_CHECK((*p >= u'A' && *p <= u'Z') || (*p >= u'0' && *p <= u'9') || *p == u'-');
        }
        const auto it = expected.find(FoldAscii(pszName));
        FUZZ_CHECK(bById == (it != expected.end()));
        FUZZ_CHECK(strById == (bById ? it->second : kUntouched));
    }
}

void CheckNameLookups(uint32_t& nState, const std::u16string& strOther, HttpSerilazation& ser,
                      const HeaderMap& expected) {
    KZ_HTTP::IHttpSerialization* pSer = &ser;
    for (const auto& entry : expected) {
        std::u16string strValue = u"x";
        FUZZ_CHECK(pSer->GetResponseHeader(MixCase(nState, entry.first), strValue));
        FUZZ_CHECK(strValue == entry.second);
    }
    // A name the block may or may not hold.
    const std::u16string strName = MixCase(nState, strOther);
    const auto it = expected.find(FoldAscii(strName));
    std::u16string strValue = u"untouched";
    const bool bFound = pSer->GetResponseHeader(strName, strValue);
    FUZZ_CHECK(bFound == (it != expected.end()));
    FUZZ_CHECK(strValue == (bFound ? it->second : u"untouched"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    const char cFlag = in.Bool() ? '1' : '0';
    uint32_t nState = in.U32();
    const std::u16string strOther = in.Units(in.Byte() % 16);
    const std::u16string strBlock = Block(in, nState);
    kztest::ExactBuffer buffer(kztest::MessageBytes(cFlag, 200, 1, u"", strBlock, "body"));
    HttpSerilazation ser(&buffer);

    FUZZ_CHECK(ser.m_strHeaders == strBlock);
    const HeaderMap expected = Expected(strBlock);
    FUZZ_CHECK(ser.m_mapHeaders.ToMap() == expected);
    for (const auto& entry : ser.m_mapHeaders.ToMap()) {
        FUZZ_CHECK(entry.first == FoldAscii(entry.first));
        FUZZ_CHECK(entry.second.find(u"\r\n") == std::u16string::npos);
    }

    CheckIdentifierLookups(ser, expected);
    CheckNameLookups(nState, strOther, ser, expected);

    std::u16string strWhole = u"x";
    KZ_HTTP::IHttpSerialization* pSer = &ser;
    FUZZ_CHECK(pSer->GetResponseHeader(strWhole) == !strBlock.empty());
    FUZZ_CHECK(strWhole == strBlock);
    return 0;
}
