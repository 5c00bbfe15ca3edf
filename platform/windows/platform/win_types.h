// Windows' basic types: the system's own (<windows.h>, through kz_types.h).
//
// This folder takes the place of the emulation's headers on Windows; each
// header passes through to the system and adds only what the library's code
// spells differently (see platform/windows/README.md).
#pragma once

#include <cstddef>
#include <cstdint>

#include <kzhttp/kz_types.h>

static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR holds one UTF-16 code unit");
