// KZRefCounted<Interface>: the reference count of an object the application
// implements (a callback), so that it writes only the interface's own
// operations.
//
// The count starts at 1, owned by whoever created the object with new; the
// object deletes itself at the last Release (its creator's or the library's,
// whichever comes last), so end your own use with Release(), never delete.
// QueryInterface answers every identifier with the object itself.
#pragma once

#include <atomic>
#include <cstdint>

#include <kzhttp/kz_types.h>

namespace KZ_HTTP {

template <class Interface>
class KZRefCounted : public Interface {
public:
    HRESULT QueryInterface(const GUID& /*riid*/, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return (uint32_t)(m_lRefCount.fetch_add(1) + 1); }
    uint32_t Release() override {
        int32_t lCount = m_lRefCount.fetch_sub(1) - 1;
        if (lCount == 0) delete this;
        return (uint32_t)lCount;
    }

    KZRefCounted(const KZRefCounted&) = delete;
    KZRefCounted& operator=(const KZRefCounted&) = delete;

protected:
    KZRefCounted() = default;
    virtual ~KZRefCounted() = default;

private:
    std::atomic<int32_t> m_lRefCount{1};
};

}  // namespace KZ_HTTP
