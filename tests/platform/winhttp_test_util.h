// Helpers for the WinHTTP layer's tests: run one exchange through the
// synchronous calls and report where it stopped.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_kernel.h"
#include "platform/winhttp.h"

namespace kzwhtest {

// ASCII/UTF-8 test text as UTF-16 (the tests use ASCII).
inline std::u16string W(std::string_view text) { return std::u16string(text.begin(), text.end()); }
inline std::string N(const std::u16string& text) { return std::string(text.begin(), text.end()); }

struct Exchange {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    bool secure = false;
    std::string verb = "GET";
    std::string path = "/";
    std::string headers;  // CR LF separated lines, added with ADD|REPLACE
    std::string body;
    std::string agent = "kz-agent/1.0";
    DWORD accessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
    std::string proxy;
    int receiveTimeout = 5000;
    DWORD readSize = 8192;
};

struct Outcome {
    std::string failedAt;  // "", "open", "send", "receive", "query", "read"
    DWORD error = 0;
    int status = 0;
    std::string rawHeaders;
    std::string body;
};

// The wide text of a header query by level, through the two-pass size protocol.
bool QueryText(HINTERNET request, DWORD level, std::u16string& out, DWORD* error = nullptr);

Outcome RunSync(const Exchange& exchange);

}  // namespace kzwhtest
