// The reference-counted object convention shared by every class that crosses
// a layer boundary: a signed 32-bit count first after the dispatch table,
// starting at 1 (the creator's reference), changed only atomically.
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

// The one AddRef body: increments the count and returns the new value.
inline uint32_t ComAddRef(volatile LONG* plRefCount) {
    return static_cast<uint32_t>(InterlockedIncrement(plRefCount));
}

// The QueryInterface of an object with one interface besides IUnknown: on a
// match stores pSelf (after AddRef through pObject) and returns S_OK; else
// stores null and returns E_NOINTERFACE. A null out-pointer gets E_POINTER.
template <class TObject>
HRESULT ComQueryInterface(TObject* pObject, void* pSelf, const GUID& riidOwn, const GUID& riid,
                          void** ppvObject) {
    if (ppvObject == nullptr) return E_POINTER;
    if (IsEqualGuidWords(riid, riidOwn) || IsEqualGuidWords(riid, IID_IKZUnknown)) {
        *ppvObject = pSelf;
        pObject->AddRef();
        return S_OK;
    }
    *ppvObject = nullptr;
    return E_NOINTERFACE;
}

}  // namespace KZ_HTTP
