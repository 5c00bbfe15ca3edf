// The one place where libcurl's result codes become WinHTTP error codes.
#pragma once

#include <curl/curl.h>

#include "platform/winhttp.h"

namespace kzwinhttp {

// The WinHTTP error code (ERROR_WINHTTP_*, or a Win32 code) for a failed
// transfer. CURLE_OK maps to 0.
DWORD WinHttpErrorFromCurl(CURLcode code);

}  // namespace kzwinhttp
