// Code-page conversions: the system's MultiByteToWideChar and
// WideCharToMultiByte. They take WCHAR (wchar_t) text: the library's
// char16_t text crosses through platform/wide_text.h.
#pragma once

#include "platform/win_types.h"
