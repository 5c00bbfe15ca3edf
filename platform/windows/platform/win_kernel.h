// Win32 kernel calls: the system's (kernel32, and the C runtime's
// _beginthreadex, whose start routine is __stdcall: WINAPI).
#pragma once

#include <process.h>

#include "platform/win_types.h"
