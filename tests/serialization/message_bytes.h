// Test helpers: serialized messages built byte by byte (independently of the
// serializer), and an IOBuffer whose data sit in a heap block of exactly their
// size, so that any read past the data is an AddressSanitizer report.
#pragma once

#include <kzhttp/iobuffer.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kztest {

using Bytes = std::vector<unsigned char>;

inline void AppendUint32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

inline void AppendUtf16(Bytes& b, const std::u16string& s) {
    for (char16_t c : s) {
        b.push_back(static_cast<unsigned char>(c & 0xFF));
        b.push_back(static_cast<unsigned char>(c >> 8));
    }
}

inline Bytes MessageBytes(unsigned char cFlag, int32_t nStatus, int32_t nVerb,
                          const std::u16string& strUri, const std::u16string& strHeaders,
                          const std::string& strBody) {
    Bytes b;
    b.push_back(cFlag);
    AppendUint32(b, static_cast<uint32_t>(nStatus));
    AppendUint32(b, static_cast<uint32_t>(nVerb));
    AppendUint32(b, static_cast<uint32_t>(strUri.size() * 2));
    AppendUint32(b, static_cast<uint32_t>(strHeaders.size() * 2));
    AppendUint32(b, static_cast<uint32_t>(strBody.size()));
    AppendUtf16(b, strUri);
    AppendUtf16(b, strHeaders);
    b.insert(b.end(), strBody.begin(), strBody.end());
    return b;
}

inline Bytes ResponseBytes(const std::u16string& strHeaders, const std::string& strBody,
                           int32_t nStatus = 200) {
    return MessageBytes('1', nStatus, 1, u"", strHeaders, strBody);
}

// Holds exactly the bytes given; GetData is null when there are none.
// Counts AddRef/Release calls, so tests can see that a serializer never
// takes or drops a reference on its buffer.
class ExactBuffer final : public KZ_HTTP::IOBuffer {
public:
    explicit ExactBuffer(const Bytes& bytes) { Assign(bytes.data(), (uint32_t)bytes.size()); }
    ~ExactBuffer() { delete[] m_pData; }
    ExactBuffer(const ExactBuffer&) = delete;
    ExactBuffer& operator=(const ExactBuffer&) = delete;

    HRESULT QueryInterface(const GUID&, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++m_nRefCalls, 1; }
    uint32_t Release() override { return ++m_nRefCalls, 1; }
    unsigned char* GetRawBuffer() override { return nullptr; }
    uint32_t GetRawSize() override { return m_dwSize + 4; }
    unsigned char* GetData() override { return m_pData; }
    uint32_t GetSize() override { return m_dwSize; }
    unsigned char* Write(const void*, uint32_t) override { return nullptr; }
    uint32_t Read(void*, uint32_t) override { return 0; }
    void Skip(uint32_t) override {}
    unsigned char* Peek(uint32_t*) override { return nullptr; }
    void Assign(const void* pSrc, uint32_t dwLength) override {
        delete[] m_pData;
        m_pData = nullptr;
        m_dwSize = dwLength;
        if (dwLength) {
            m_pData = new unsigned char[dwLength];
            std::memcpy(m_pData, pSrc, dwLength);
        }
    }

    Bytes Contents() const { return Bytes(m_pData, m_pData + m_dwSize); }
    int RefCalls() const { return m_nRefCalls; }

private:
    unsigned char* m_pData = nullptr;
    uint32_t m_dwSize = 0;
    int m_nRefCalls = 0;
};

// Hex dump for failure messages.
inline std::string Hex(const Bytes& b) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += kDigits[c >> 4];
        s += kDigits[c & 15];
        s += ' ';
    }
    return s;
}

}  // namespace kztest
