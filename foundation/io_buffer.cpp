#include "foundation/io_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/log_idiom.h"

namespace KZ_HTTP {

namespace {

constexpr uint64_t kMaxBlock = 0xFFFFFFFFu;  // capacities are 32-bit
constexpr uint32_t kLengthWord = IOBuffer_impl::kLengthWordSize;

}  // namespace

IOBuffer_impl::IOBuffer_impl(unsigned char* pBlock, uint32_t dwCapacity)
    : m_pBuffer(pBlock), m_dwReadPos(0), m_dwWritePos(0), m_dwCapacity(dwCapacity) {}

IOBuffer_impl::~IOBuffer_impl() { std::free(m_pBuffer); }

unsigned char* IOBuffer_impl::GetRawBuffer() { return m_pBuffer; }
uint32_t IOBuffer_impl::GetRawSize() { return StoredLength() + kLengthWord; }
unsigned char* IOBuffer_impl::GetData() { return m_pBuffer + kLengthWord; }
uint32_t IOBuffer_impl::GetSize() { return StoredLength(); }

void IOBuffer_impl::StoreLength(uint32_t dwLength) {
    m_pBuffer[0] = static_cast<unsigned char>(dwLength);
    m_pBuffer[1] = static_cast<unsigned char>(dwLength >> 8);
    m_pBuffer[2] = static_cast<unsigned char>(dwLength >> 16);
    m_pBuffer[3] = static_cast<unsigned char>(dwLength >> 24);
}

uint32_t IOBuffer_impl::StoredLength() const {
    return static_cast<uint32_t>(m_pBuffer[0]) | (static_cast<uint32_t>(m_pBuffer[1]) << 8) |
           (static_cast<uint32_t>(m_pBuffer[2]) << 16) |
           (static_cast<uint32_t>(m_pBuffer[3]) << 24);
}

unsigned char* IOBuffer_impl::Write(const void* pSrc, uint32_t dwLength) {
    if (pSrc == nullptr && dwLength != 0) return nullptr;
    // 64-bit sums: a need or a capacity beyond 32 bits fails instead of wrapping.
    uint64_t qwNeed = uint64_t(dwLength) + m_dwWritePos + kLengthWord;
    if (qwNeed > kMaxBlock) return nullptr;
    if (qwNeed > m_dwCapacity) {
        // The smallest multiple of twice the old capacity that holds the need.
        uint64_t qwStep = uint64_t(m_dwCapacity) * 2;
        uint64_t qwCapacity = ((qwNeed + qwStep - 1) / qwStep) * qwStep;
        if (qwCapacity > kMaxBlock) return nullptr;
        void* pGrown = std::realloc(m_pBuffer, static_cast<size_t>(qwCapacity));
        if (pGrown == nullptr) return nullptr;
        m_pBuffer = static_cast<unsigned char*>(pGrown);
        m_dwCapacity = static_cast<uint32_t>(qwCapacity);
    }
    unsigned char* pDst = m_pBuffer + kLengthWord + m_dwWritePos;
    if (dwLength != 0) std::memcpy(pDst, pSrc, dwLength);
    m_dwWritePos += dwLength;
    StoreLength(m_dwWritePos);
    return pDst;
}

uint32_t IOBuffer_impl::Read(void* pDst, uint32_t dwLength) {
    if (uint64_t(m_dwReadPos) + dwLength > m_dwWritePos) return 0;
    if (dwLength == 0) return 0;
    if (pDst == nullptr) return 0;
    std::memcpy(pDst, m_pBuffer + kLengthWord + m_dwReadPos, dwLength);
    m_dwReadPos += dwLength;
    return dwLength;
}

void IOBuffer_impl::Skip(uint32_t dwCount) {
    if (uint64_t(m_dwReadPos) + dwCount <= m_dwWritePos) m_dwReadPos += dwCount;
}

unsigned char* IOBuffer_impl::Peek(uint32_t* pdwCount) {
    if (pdwCount == nullptr) return nullptr;
    if (uint64_t(m_dwReadPos) + *pdwCount > m_dwWritePos) return nullptr;
    *pdwCount = m_dwWritePos - m_dwReadPos;
    return m_pBuffer + kLengthWord + m_dwReadPos;
}

void IOBuffer_impl::Assign(const void* pSrc, uint32_t dwLength) {
    m_dwWritePos = 0;
    if (Write(pSrc, dwLength) == nullptr) {
        // The bytes did not go in: leave a consistent, empty buffer.
        m_dwWritePos = 0;
        StoreLength(0);
        return;
    }
    StoreLength(dwLength);
}

IOBuffer_impl* CreateIOBufferImpl(uint32_t dwCapacity) {
    KZ_FUNCTION("KZ_HTTP::CreateIOBufferImpl");
    IOBuffer_impl* pResult = nullptr;
    // A capacity whose block size would not fit 32 bits is an allocation failure.
    void* pvBuffer = (uint64_t(dwCapacity) + kLengthWord <= kMaxBlock)
                         ? std::malloc(size_t(dwCapacity) + kLengthWord)
                         : nullptr;
    if (KZ_PROCESS_FAILED(pvBuffer)) goto Exit0;
    std::memset(pvBuffer, 0, kLengthWord);
    pResult = new (std::nothrow)
        IOBuffer_impl(static_cast<unsigned char*>(pvBuffer), dwCapacity + kLengthWord);
    if (pResult == nullptr) {
        std::free(pvBuffer);
        goto Exit0;
    }
    return pResult;
Exit0:
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // the only way it fails
    return nullptr;
}

unsigned char* IOBuffer_impl::Reserve(uint32_t dwMore) {
    const uint64_t qwNeed = uint64_t(dwMore) + m_dwWritePos + kLengthWord;
    if (qwNeed > kMaxBlock) return nullptr;
    if (qwNeed > m_dwCapacity) {
        void* pGrown = std::realloc(m_pBuffer, static_cast<size_t>(qwNeed));
        if (pGrown == nullptr) return nullptr;
        m_pBuffer = static_cast<unsigned char*>(pGrown);
        m_dwCapacity = static_cast<uint32_t>(qwNeed);
    }
    return m_pBuffer + kLengthWord + m_dwWritePos;
}

void IOBuffer_impl::Commit(uint32_t dwCount) {
    // Never past the block, whatever the caller books.
    if (dwCount > Room()) dwCount = Room();
    m_dwWritePos += dwCount;
    StoreLength(m_dwWritePos);
}

void IOBuffer_impl::Truncate(uint32_t dwLength) {
    if (dwLength >= m_dwWritePos) return;
    m_dwWritePos = dwLength;
    StoreLength(m_dwWritePos);
}

}  // namespace KZ_HTTP

extern "C" KZHTTP_API KZ_HTTP::IOBuffer* CreateIOBuffer(uint32_t dwCapacity) {
    return KZ_HTTP::CreateIOBufferImpl(dwCapacity);
}
