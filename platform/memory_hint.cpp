#include "platform/memory_hint.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels answer EINVAL
#endif

namespace kzplatform {

void PrefaultForWriting(void* pBegin, size_t nBytes) {
    static const uintptr_t kPage = static_cast<uintptr_t>(getpagesize());
    const uintptr_t uBegin = reinterpret_cast<uintptr_t>(pBegin);
    if (pBegin == nullptr || nBytes > UINTPTR_MAX - uBegin) return;
    // madvise takes whole pages: the partial pages at either end are left out.
    const uintptr_t uFirst = (uBegin + kPage - 1) & ~(kPage - 1);
    const uintptr_t uEnd = (uBegin + nBytes) & ~(kPage - 1);
    if (uFirst >= uEnd) return;
    (void)madvise(reinterpret_cast<void*>(uFirst), uEnd - uFirst, MADV_POPULATE_WRITE);
}

}  // namespace kzplatform
