// The reference-counted object convention shared by every class that crosses
// a layer boundary: a signed 32-bit count first after the dispatch table,
// starting at 1 (the creator's reference), changed only atomically.
//
// ComObject<Derived, Interface, kIid> is that convention written once for the
// library's own objects: derive from it instead of from Interface and write
// only the interface's other operations. The object deletes itself (through
// Derived's destructor) at the last Release, whichever thread runs it; put
// what must be freed with it in Derived's destructor. Applications implement
// their callbacks with the public KZRefCounted<> (<kzhttp/ref_counted.h>)
// instead, which answers every identifier.
#pragma once

#include <cstdint>
#include <cstring>

#include <kzhttp/kz_types.h>

#include "platform/win_kernel.h"

namespace KZ_HTTP {

// Compares two GUIDs as four 32-bit words.
inline bool IsEqualGuidWords(const GUID& a, const GUID& b) {
    static_assert(sizeof(GUID) == 16, "GUID must be 16 bytes");
    uint32_t wa[4];
    uint32_t wb[4];
    std::memcpy(wa, &a, sizeof(wa));
    std::memcpy(wb, &b, sizeof(wb));
    return wa[0] == wb[0] && wa[1] == wb[1] && wa[2] == wb[2] && wa[3] == wb[3];
}

// The count's arithmetic, the mixin's and that of the exported classes
// (KZHttpResponse, KZDownloadHttp), whose public layout keeps a count of its
// own that the public headers cannot give a type from here. Both return the
// new count; the caller of CountRelease destroys the object at 0.
inline uint32_t CountAddRef(volatile LONG* plCount) {
    return static_cast<uint32_t>(InterlockedIncrement(plCount));
}
inline LONG CountRelease(volatile LONG* plCount) { return InterlockedDecrement(plCount); }

// The QueryInterface of an exported sink, which answers every identifier
// with pInterface (AddRef'ed through pObject); E_POINTER for a null out-pointer.
template <class TObject>
HRESULT QueryAnyIdentifier(TObject* pObject, void* pInterface, void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    *ppvObject = pInterface;
    pObject->AddRef();
    return S_OK;
}

// Derived names ComObject<...> a friend when its destructor is private, so
// that only Release ends it.
template <class Derived, class Interface, const GUID& kIid>
class ComObject : public Interface {
public:
    // kIid and IID_IKZUnknown: stores this (AddRef'ed) and returns S_OK; any
    // other identifier stores null and gets E_NOINTERFACE; a null out-pointer
    // gets E_POINTER.
    HRESULT QueryInterface(const GUID& riid, void** ppvObject) final {
        if (ppvObject == nullptr) return E_POINTER;
        if (IsEqualGuidWords(riid, kIid) || IsEqualGuidWords(riid, IID_IKZUnknown)) {
            *ppvObject = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() final { return CountAddRef(&m_lRefCount); }
    // Only the decrement that reaches 0 destroys, whichever thread runs it.
    uint32_t Release() final {
        const LONG lCount = CountRelease(&m_lRefCount);
        if (lCount == 0) delete static_cast<Derived*>(this);
        return static_cast<uint32_t>(lCount);
    }

    // The count as it is now (for tests and assertions; another thread may
    // change it at once).
    LONG RefCount() const { return m_lRefCount; }

    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

protected:
    ComObject() = default;
    // Virtual when Interface's is (IHttpSerialization's), so no 'override'.
    // NOLINTNEXTLINE(modernize-use-override)
    ~ComObject() = default;

private:
    volatile LONG m_lRefCount = 1;
};

}  // namespace KZ_HTTP
