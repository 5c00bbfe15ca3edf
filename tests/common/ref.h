// kztest::Ref<T>: holds one counted reference of a library object (a
// client, a buffer, a serializer, a download, a callback) and gives it back
// when it goes, so a test's references are released on every path out,
// failed assertions included.
//
//   kztest::Ref<KZ_HTTP::IOBuffer> request(kztest::MakeRequest(...));  // takes the creator's
//   client->Request(request.get(), sink.get());
#pragma once

namespace kztest {

template <class T>
class Ref {
public:
    explicit Ref(T* p = nullptr) : m_p(p) {}
    ~Ref() { reset(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    // Gives the held reference back and holds p's instead.
    void reset(T* p = nullptr) {
        if (m_p) m_p->Release();
        m_p = p;
    }
    // Gives the reference up without releasing it.
    T* release() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

private:
    T* m_p;
};

}  // namespace kztest
