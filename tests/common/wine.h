// Wine, detected at run time: where Wine's WinHTTP or code pages depart from
// Windows, a test keeps Windows' expectation and skips only under Wine,
// saying why. On Linux (and on Windows itself) nothing is skipped.
//
//   KZTEST_SKIP_UNDER_WINE("a time-out gives 10060 instead of 12002");
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdio>

namespace kztest {

// True when the process runs under Wine (ntdll exports wine_get_version).
inline bool UnderWine() {
#if defined(_WIN32)
    static const bool bWine = [] {
        HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
        return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
    }();
    return bWine;
#else
    return false;
#endif
}

// For one row of a table: true (and the reason printed) under Wine, where
// the row is then left out; false elsewhere.
inline bool SkipRowUnderWine(const char* pszRow, const char* pszReason) {
    if (!UnderWine()) return false;
    std::printf("Wine: %s; row \"%s\" skipped\n", pszReason, pszRow);
    return true;
}

// Wine's departures that more than one test meets.
inline constexpr const char* kWineCutBodyEndsCleanly =
    "a body cut short of its length (closed, reset, or without its last chunk) ends cleanly "
    "instead of failing with 12030";

inline constexpr const char* kWineHeaderWaitUnbounded =
    "the receive time-out does not bound the wait for response headers";
inline constexpr const char* kWineTimeoutIs10060 = "a time-out gives 10060 instead of 12002";
inline constexpr const char* kWineNamedProxy =
    "a named proxy gets the request line in origin form (not the absolute URL) and https gets "
    "no CONNECT tunnel";

}  // namespace kztest

#define KZTEST_SKIP_UNDER_WINE(reason)                                 \
    do {                                                               \
        if (::kztest::UnderWine()) GTEST_SKIP() << "Wine: " << reason; \
    } while (0)
