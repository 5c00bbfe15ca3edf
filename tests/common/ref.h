// kztest::Ref<T>: holds one counted reference of a library object (a
// client, a buffer, a serializer, a download, a callback) and gives it back
// when it goes, so a test's references are released on every path out,
// failed assertions included.
//
//   kztest::Ref<KZ_HTTP::IOBuffer> request(kztest::MakeRequest(...));  // takes the creator's
//   client->Request(request.get(), sink.get());
//
// The library's own holder (KZ_HTTP::ComRef) underneath, with the test's
// habit: a pointer given to the constructor or reset() is adopted, not
// AddRef'ed.
#pragma once

#include "foundation/com_ref.h"

namespace kztest {

template <class T>
class Ref {
public:
    explicit Ref(T* p = nullptr) : m_ref(KZ_HTTP::ComRef<T>::Adopt(p)) {}

    T* get() const { return m_ref.Get(); }
    T* operator->() const { return m_ref.Get(); }
    explicit operator bool() const { return static_cast<bool>(m_ref); }
    // Gives the held reference back and holds p's instead.
    void reset(T* p = nullptr) { m_ref.Reset(p); }
    // Gives the reference up without releasing it.
    T* release() { return m_ref.Detach(); }

private:
    KZ_HTTP::ComRef<T> m_ref;
};

}  // namespace kztest
