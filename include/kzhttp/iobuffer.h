// IOBuffer: the reference-counted byte buffer that carries every message
// between the library's layers.
//
// Image of the block: a 4-byte little-endian stored length, then the data.
// A buffer is used by one thread at a time; its count may change on any thread.
// Pointers from GetRawBuffer, GetData and Peek stay valid only until the next
// Write or Assign that grows the block.
#pragma once

#include <kzhttp/export.h>
#include <kzhttp/kz_types.h>

namespace KZ_HTTP {

// {02D8E1CC-148E-461C-86C7-558F7E07FDEE}
inline constexpr GUID IID_IOBuffer = {
    0x02D8E1CC, 0x148E, 0x461C, {0x86, 0xC7, 0x55, 0x8F, 0x7E, 0x07, 0xFD, 0xEE}};

class IOBuffer : public IKZUnknown {
public:
    // The whole block: length word followed by the data.
    virtual unsigned char* GetRawBuffer() = 0;
    // Stored length + 4.
    virtual uint32_t GetRawSize() = 0;
    // First data byte (block + 4).
    virtual unsigned char* GetData() = 0;
    // Stored length.
    virtual uint32_t GetSize() = 0;
    // Appends at the write position; returns where the bytes went, or null
    // (buffer unchanged) when the block cannot grow or the size would wrap.
    virtual unsigned char* Write(const void* pSrc, uint32_t dwLength) = 0;
    // Copies dwLength bytes from the read position; returns dwLength, or 0
    // (nothing copied) when fewer remain.
    virtual uint32_t Read(void* pDst, uint32_t dwLength) = 0;
    // Advances the read position when that many bytes remain.
    virtual void Skip(uint32_t dwCount) = 0;
    // *pdwCount: bytes needed on entry, bytes left on success. Returns the read
    // position without moving it, or null (count unchanged).
    virtual unsigned char* Peek(uint32_t* pdwCount) = 0;
    // Replaces the data by the given bytes (the read position stays).
    virtual void Assign(const void* pSrc, uint32_t dwLength) = 0;

protected:
    // Only Release ends a buffer.
    ~IOBuffer() = default;
};

}  // namespace KZ_HTTP

// A new buffer with count 1, owned by the caller, or null.
extern "C" KZHTTP_API KZ_HTTP::IOBuffer* CreateIOBuffer(uint32_t dwCapacity);
