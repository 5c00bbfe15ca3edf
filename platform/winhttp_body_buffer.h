// BodyBuffer: the bounded store of response body bytes that libcurl has
// delivered and the caller has not read yet, one per request.
//
// Not thread-safe: the owning request's mutex guards it.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

namespace kzwinhttp {

class BodyBuffer {
public:
    // Bytes held at most, beyond one delivery from libcurl (at most
    // CURL_MAX_WRITE_SIZE) accepted when the buffer is empty.
    static constexpr size_t kCapacity = size_t{256} * 1024;

    BodyBuffer() = default;
    ~BodyBuffer() { Clear(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    size_t peak() const { return m_peak; }
    // Bytes the store has room for before it grows (the inline bytes until
    // the first growth).
    size_t capacity() const { return m_allocated ? m_allocated : kInline; }

    // True when `n` more bytes can be taken without passing the bound (an
    // empty buffer takes any one delivery, so a transfer always moves on).
    bool CanTake(size_t n) const { return empty() || size() + n <= kCapacity; }

    // Appends; the caller checked CanTake. False when memory runs out.
    // The store is a ring: bytes are never moved to make room, only when
    // the store grows (a few times per request at most).
    bool Append(const char* data, size_t n) {
        if (n == 0) return true;
        if (n > capacity() - m_size && !Grow(m_size + n)) return false;
        const size_t cap = capacity();
        size_t tail = m_begin + m_size;
        if (tail >= cap) tail -= cap;
        const size_t first = n < cap - tail ? n : cap - tail;
        std::memcpy(store() + tail, data, first);
        if (n > first) std::memcpy(store(), data + first, n - first);
        m_size += n;
        if (m_size > m_peak) m_peak = m_size;
        return true;
    }

    // Moves up to `n` bytes out; returns the count.
    size_t Take(void* out, size_t n) {
        const size_t count = n < m_size ? n : m_size;
        CopyFront(static_cast<char*>(out), count);
        m_begin += count;
        if (m_begin >= capacity()) m_begin -= capacity();
        m_size -= count;
        if (m_size == 0) m_begin = 0;
        return count;
    }

    void Clear() {
        m_data.reset();
        m_allocated = m_begin = m_size = 0;
    }

private:
    // Small bodies (most API responses) stay in the request itself: no
    // allocation on the engine thread for them.
    static constexpr size_t kInline = 512;
    static constexpr size_t kOneReceive = size_t{64} * 1024;
    char* store() { return m_allocated ? m_data.get() : m_inline; }

    // Copies the first `count` held bytes (count <= size()) to `out`.
    void CopyFront(char* out, size_t count) {
        const size_t cap = capacity();
        const size_t first = count < cap - m_begin ? count : cap - m_begin;
        if (first) std::memcpy(out, store() + m_begin, first);
        if (count > first) std::memcpy(out + first, store(), count - first);
    }

    // A store of at least `need` bytes (doubling from 16 KiB), holding the
    // bytes in order from its start. False when memory runs out.
    //
    // Holding more than one receive buffer's worth (libcurl's 64 KiB) means
    // a large body is coming in faster than it is read, as at the start of
    // a blocking body, which libcurl keeps reading while the caller has not
    // asked for it yet: such a store goes straight to kCapacity, which it
    // would soon reach, in one allocation instead of a copy at each doubling.
    bool Grow(size_t need) {
        size_t want = m_allocated ? m_allocated : size_t{16} * 1024;
        while (want < need) {
            if (want > SIZE_MAX / 2) return false;
            want *= 2;
        }
        if (want > kOneReceive && want < kCapacity) want = kCapacity;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[want]);
        if (!grown) return false;
        CopyFront(grown.get(), m_size);
        m_data = std::move(grown);
        m_allocated = want;
        m_begin = 0;
        return true;
    }

    char m_inline[kInline];
    std::unique_ptr<char[]> m_data;
    size_t m_allocated = 0;
    size_t m_begin = 0;  // first held byte
    size_t m_size = 0;   // bytes held, from m_begin, wrapping at capacity()
    size_t m_peak = 0;
};

}  // namespace kzwinhttp
