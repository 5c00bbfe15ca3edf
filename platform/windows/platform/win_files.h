// Files and the shell's path helpers: the system's (kernel32, shlwapi,
// shell32). They take WCHAR (wchar_t) paths: the library's char16_t text
// crosses through platform/wide_text.h.
#pragma once

#include <shlobj.h>
#include <shlwapi.h>

#include "platform/win_kernel.h"
#include "platform/win_types.h"
