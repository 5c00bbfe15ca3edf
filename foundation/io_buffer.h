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

#include "foundation/com_object.h"

namespace KZ_HTTP {

class IOBuffer_impl final : public ComObject<IOBuffer_impl, IOBuffer, IID_IOBuffer> {
public:
    // Takes ownership of a block of dwCapacity bytes whose length word is 0.
    IOBuffer_impl(unsigned char* pBlock, uint32_t dwCapacity);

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

    // Writing in place, for a producer that fills the buffer itself (a read
    // or an inflater writing straight into it). Reserve makes room for
    // dwMore bytes at the write position, growing the block to exactly what
    // is needed when it must, and returns where they go; null (buffer
    // unchanged) when the block cannot grow or the size would not fit 32
    // bits. The bytes become data only with Commit (at most what was
    // reserved). The pointer is valid until the next growth.
    unsigned char* Reserve(uint32_t dwMore);
    void Commit(uint32_t dwCount);
    // Data bytes the block holds without growing.
    uint32_t Room() const { return m_dwCapacity - kLengthWordSize - m_dwWritePos; }
    // Cuts the data back to dwLength bytes; a longer length changes nothing.
    void Truncate(uint32_t dwLength);

    static constexpr uint32_t kLengthWordSize = 4;

private:
    // Only the last Release ends a buffer: frees the block.
    friend class ComObject<IOBuffer_impl, IOBuffer, IID_IOBuffer>;
    ~IOBuffer_impl();

    void StoreLength(uint32_t dwLength);
    uint32_t StoredLength() const;

    unsigned char* m_pBuffer;
    uint32_t m_dwReadPos;
    uint32_t m_dwWritePos;
    uint32_t m_dwCapacity;
};

// A new buffer whose block holds dwCapacity data bytes (plus the length
// word), with count 1 owned by the caller; null when memory is short.
IOBuffer_impl* CreateIOBufferImpl(uint32_t dwCapacity);

}  // namespace KZ_HTTP
