// Code-page conversions in the manner of MultiByteToWideChar and
// WideCharToMultiByte: code pages 0 (CP_ACP: the C locale's codeset, UTF-8
// for the plain C/POSIX locale), 936 (GBK), 950 (Big5), 54936 (GB18030) and
// 65001 (UTF-8). Malformed input never fails the whole conversion: a bad
// sequence becomes U+FFFD going to UTF-16, a character the code page cannot
// hold becomes '?' going the other way, a lone surrogate U+FFFD in UTF-8.
// With no output buffer (or a size of 0) the call returns the size needed.
// Lengths are in units of their own text; -1 means NUL-terminated, and the
// terminator is then converted and counted too. 0 means failure (GetLastError;
// 8 when memory runs short).
// Thread-safe.
#pragma once

#include "platform/win_types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u

int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar);
int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar);
