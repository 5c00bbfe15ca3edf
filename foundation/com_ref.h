// ComRef<T>: one owned reference on a reference-counted interface, given back
// (Release) when the holder is destroyed or reset. Move-only, like the
// platform's libcurl handle holders, so a reference has exactly one owner in
// sight and every way out of a scope gives it back.
//
// Taking a reference is explicit at the point of entry:
//   ComRef<IOBuffer> buffer = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
//       the creator's reference (a Create... result, a new object) moves in;
//   ComRef<IChannelSink> sink(pSink);
//       a borrowed pointer: the holder AddRefs its own reference.
// Detach() hands the reference on to whoever takes it over (a caller that
// Releases it, a queued step); Reset() gives it back early.
//
// Not thread-safe: one thread owns a holder at a time (the object's count is).
#pragma once

#include <utility>

namespace KZ_HTTP {

template <class T>
class ComRef {
public:
    ComRef() noexcept = default;
    // AddRefs p (when not null): the caller keeps its own reference.
    explicit ComRef(T* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    // Takes over the reference the caller holds on p, without AddRef.
    [[nodiscard]] static ComRef Adopt(T* p) noexcept {
        ComRef ref;
        ref.m_p = p;
        return ref;
    }

    ComRef(ComRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;

    ~ComRef() { Reset(); }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Releases the reference now; the holder is empty after.
    void Reset() noexcept {
        T* p = m_p;
        m_p = nullptr;  // before Release, which may come back here
        if (p) p->Release();
    }
    // Releases the reference held and adopts the caller's reference on p.
    void Reset(T* p) noexcept {
        ComRef old = Adopt(p);
        std::swap(old.m_p, m_p);
    }
    // Hands the reference to the caller, who must Release it; empty after.
    [[nodiscard]] T* Detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p = nullptr;
};

}  // namespace KZ_HTTP
