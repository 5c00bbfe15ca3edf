// BodyBuffer: the bounded store of response body bytes that libcurl has
// delivered and the caller has not read yet, one per request.
//
// Not thread-safe: the owning request's mutex guards it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

namespace kzwinhttp {

class BodyBuffer {
public:
    // Bytes held at most, beyond one delivery from libcurl (at most
    // CURL_MAX_WRITE_SIZE) accepted when the buffer is empty.
    static constexpr size_t kCapacity = 256 * 1024;

    BodyBuffer() = default;
    ~BodyBuffer() { Clear(); }
    BodyBuffer(const BodyBuffer&) = delete;
    BodyBuffer& operator=(const BodyBuffer&) = delete;

    size_t size() const { return m_end - m_begin; }
    bool empty() const { return m_end == m_begin; }
    size_t peak() const { return m_peak; }

    // True when `n` more bytes can be taken without passing the bound (an
    // empty buffer takes any one delivery, so a transfer always moves on).
    bool CanTake(size_t n) const { return empty() || size() + n <= kCapacity; }

    // Appends; the caller checked CanTake. False when memory runs out.
    bool Append(const char* data, size_t n) {
        if (n == 0) return true;
        if (m_end + n > capacity()) {
            const size_t held = size();
            if (held + n > capacity()) {
                size_t want = m_allocated ? m_allocated : 16 * 1024;
                while (want < held + n) want *= 2;
                std::unique_ptr<char[]> grown(new (std::nothrow) char[want]);
                if (!grown) return false;
                if (held) std::memcpy(grown.get(), store() + m_begin, held);
                m_data = std::move(grown);
                s_total.fetch_add(want - m_allocated, std::memory_order_relaxed);
                m_allocated = want;
            } else if (held) {
                std::memmove(store(), store() + m_begin, held);
            }
            m_begin = 0;
            m_end = held;
        }
        std::memcpy(store() + m_end, data, n);
        m_end += n;
        if (size() > m_peak) m_peak = size();
        return true;
    }

    // Moves up to `n` bytes out; returns the count.
    size_t Take(void* out, size_t n) {
        const size_t count = n < size() ? n : size();
        if (count) std::memcpy(out, store() + m_begin, count);
        m_begin += count;
        if (m_begin == m_end) m_begin = m_end = 0;
        return count;
    }

    void Clear() {
        m_data.reset();
        s_total.fetch_sub(m_allocated, std::memory_order_relaxed);
        m_allocated = m_begin = m_end = 0;
    }

    // Bytes allocated by all body buffers of the process (for tests and the
    // benchmark's memory figures).
    static size_t TotalAllocated() { return s_total.load(std::memory_order_relaxed); }

private:
    // Small bodies (most API responses) stay in the request itself: no
    // allocation on the engine thread for them.
    static constexpr size_t kInline = 512;
    size_t capacity() const { return m_allocated ? m_allocated : kInline; }
    char* store() { return m_allocated ? m_data.get() : m_inline; }

    char m_inline[kInline];
    std::unique_ptr<char[]> m_data;
    size_t m_allocated = 0;
    size_t m_begin = 0;
    size_t m_end = 0;
    size_t m_peak = 0;
    static inline std::atomic<size_t> s_total{0};
};

}  // namespace kzwinhttp
