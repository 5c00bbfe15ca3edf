// The process-wide serialization factory: one static object, no state, any thread.
#include <kzhttp/serialization.h>

#include <new>

#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"

namespace KZ_HTTP {

namespace {

class SerializationFactory final : public ISerializationFactory {
public:
    // The caller owns the new serializer's one reference; pBuffer must outlive it.
    IHttpSerialization* CreateSerialization(IOBuffer* pBuffer) override {
        if (pBuffer == nullptr) return nullptr;
        // Unpacking a filled buffer allocates too: memory short there is no
        // serializer, with the last error saying so.
        IHttpSerialization* pSerialization = NoThrow<IHttpSerialization*>(nullptr, [&] {
            return new (std::nothrow) HttpSerilazation(pBuffer);
        });
        if (!pSerialization) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return pSerialization;
    }
};

}  // namespace

}  // namespace KZ_HTTP

extern "C" KZHTTP_API KZ_HTTP::ISerializationFactory* GetSerializaionFactory() {
    static KZ_HTTP::SerializationFactory s_factory;  // created on first use
    return &s_factory;
}
