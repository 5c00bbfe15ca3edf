// IOBuffer_impl: the library's one IOBuffer (include/kzhttp/iobuffer.h).
//
// Block image: a 4-byte little-endian stored length, then the data. The block
// comes from malloc and grows with realloc; its capacity counts the length
// word. Invariant: 4 + write position <= capacity, and after Write and
// Assign the stored length equals the write position. The read position may
// pass the write position after a shrinking Assign; reads then find nothing.
#pragma once

#include <cstdint>

#include <kzhttp/iobuffer.h>

namespace KZ_HTTP {

class IOBuffer_impl final : public IOBuffer {
public:
    // Takes ownership of a block of dwCapacity bytes whose length word is 0.
    IOBuffer_impl(unsigned char* pBlock, uint32_t dwCapacity);

    HRESULT QueryInterface(const GUID& riid, void** ppvObject) override;
    uint32_t AddRef() override;
    // At 0 frees the block and the object.
    uint32_t Release() override;

    unsigned char* GetRawBuffer() override;
    uint32_t GetRawSize() override;
    unsigned char* GetData() override;
    uint32_t GetSize() override;
    unsigned char* Write(const void* pSrc, uint32_t dwLength) override;
    uint32_t Read(void* pDst, uint32_t dwLength) override;
    void Skip(uint32_t dwCount) override;
    unsigned char* Peek(uint32_t* pdwCount) override;
    void Assign(const void* pSrc, uint32_t dwLength) override;

    // Size of the whole block, the length word included (for tests).
    uint32_t Capacity() const { return m_dwCapacity; }

private:
    ~IOBuffer_impl() = default;  // only Release ends a buffer

    void StoreLength(uint32_t dwLength);
    uint32_t StoredLength() const;

    volatile LONG m_lRefCount;
    unsigned char* m_pBuffer;
    uint32_t m_dwReadPos;
    uint32_t m_dwWritePos;
    uint32_t m_dwCapacity;
};

// A new buffer whose block holds dwCapacity data bytes (plus the length
// word), with count 1 owned by the caller; null when memory is short.
IOBuffer* CreateIOBufferImpl(uint32_t dwCapacity);

}  // namespace KZ_HTTP
