// What a HANDLE points at on this platform (inside platform/ only): a tagged
// kernel object, so that CloseHandle can tell thread handles from file handles.
#pragma once

#include <cstdint>

#include "platform/win_types.h"

enum class KzHandleKind : uint32_t { Thread = 1, File = 2 };

struct KzHandleHeader {
    static constexpr uint32_t kMagic = 0x4B5A484Eu;  // "KZHN"
    explicit KzHandleHeader(KzHandleKind eKind) : dwMagic(kMagic), eKind(eKind) {}
    uint32_t dwMagic;
    KzHandleKind eKind;
};

// The header of a live handle of that kind, or null (last error 6).
KzHandleHeader* KzHandleOf(HANDLE hObject, KzHandleKind eKind);

// Closes and frees a file handle (win_files.cpp); CloseHandle dispatches here.
BOOL KzCloseFileHandle(HANDLE hFile);
