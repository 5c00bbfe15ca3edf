// errno -> Win32 error code, the one table behind GetLastError after a
// failed file or C-runtime step.
#pragma once

#include "platform/win_types.h"

// Never 0 for a non-zero errno (unknown values map to ERROR_GEN_FAILURE, 31).
DWORD KzWin32ErrorFromErrno(int nErrno);

// SetLastError(KzWin32ErrorFromErrno(errno)).
void KzSetLastErrorFromErrno(int nErrno);
