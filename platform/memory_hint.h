// A hint about fresh memory the caller is about to fill with a large body:
// its pages are mapped in one call, instead of one page fault each as the
// writes reach them (on Linux: MADV_POPULATE_WRITE, about a quarter less
// time than faulting them in one by one). What the memory holds never
// changes: a page already mapped stays as it is, a new one reads as zeros,
// as it would have. Windows 7 has no such hint: there the call is empty
// (platform/windows/platform/memory_hint.h).
#pragma once

#include <cstddef>

namespace kzplatform {

// The whole pages inside [pBegin, pBegin + nBytes), writable memory of the
// caller's. A hint: nothing is reported; a system that refuses it (an older
// kernel) leaves the pages to be faulted in as they are written.
void PrefaultForWriting(void* pBegin, size_t nBytes);

}  // namespace kzplatform
