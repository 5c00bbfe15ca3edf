// Windows: no hint (PrefetchVirtualMemory, Windows 8 and later, is for pages
// paged out, not fresh ones); the pages are faulted in as they are written.
#pragma once

#include <cstddef>

namespace kzplatform {

inline void PrefaultForWriting(void* /*pBegin*/, size_t /*nBytes*/) {}

}  // namespace kzplatform
