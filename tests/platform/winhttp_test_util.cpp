#include "tests/platform/winhttp_test_util.h"

#include <vector>

namespace kzwhtest {

bool QueryText(HINTERNET request, DWORD level, std::u16string& out, DWORD* error) {
    DWORD size = 0;
    if (WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                            WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        if (error) *error = GetLastError();
        return false;
    }
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1);
    if (!WinHttpQueryHeaders(request, level, WINHTTP_HEADER_NAME_BY_INDEX, buffer.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        if (error) *error = GetLastError();
        return false;
    }
    out.assign(buffer.data(), size / sizeof(WCHAR));
    return true;
}

Outcome RunSync(const Exchange& x) {
    Outcome o;
    auto fail = [&o](const char* where) {
        o.failedAt = where;
        o.error = GetLastError();
        return o;
    };
    const std::u16string agent = W(x.agent), proxy = W(x.proxy), host = W(x.host);
    HINTERNET session = WinHttpOpen(agent.c_str(), x.accessType,
                                    x.proxy.empty() ? nullptr : proxy.c_str(), nullptr, 0);
    if (!session) return fail("open");
    HINTERNET connect = WinHttpConnect(session, host.c_str(), x.port, 0);
    const std::u16string verb = W(x.verb), path = W(x.path);
    HINTERNET request = connect
                            ? WinHttpOpenRequest(connect, verb.c_str(), path.c_str(), nullptr,
                                                 WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                 x.secure ? WINHTTP_FLAG_SECURE : 0)
                            : nullptr;
    auto closeAll = [&] {
        if (request) WinHttpCloseHandle(request);
        if (connect) WinHttpCloseHandle(connect);
        WinHttpCloseHandle(session);
    };
    if (!request) {
        fail("open");
        closeAll();
        return o;
    }
    WinHttpSetTimeouts(request, 5000, 5000, 5000, x.receiveTimeout);
    if (!x.headers.empty()) {
        const std::u16string headers = W(x.headers);
        if (!WinHttpAddRequestHeaders(request, headers.c_str(), DWORD(headers.size()),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
            fail("headers");
            closeAll();
            return o;
        }
    }
    std::string body = x.body;
    const BOOL sent = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                         body.empty() ? nullptr : body.data(), DWORD(body.size()),
                                         DWORD(body.size()), 0);
    if (!sent) {
        fail("send");
        closeAll();
        return o;
    }
    if (!WinHttpReceiveResponse(request, nullptr)) {
        fail("receive");
        closeAll();
        return o;
    }
    std::u16string text;
    if (QueryText(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, text)) o.rawHeaders = N(text);
    if (QueryText(request, WINHTTP_QUERY_STATUS_CODE, text)) o.status = std::stoi(N(text));
    std::vector<char> buffer(x.readSize);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) {
            fail("query");
            break;
        }
        DWORD read = 0;
        if (!WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read)) {
            fail("read");
            break;
        }
        if (read == 0) break;
        o.body.append(buffer.data(), read);
    }
    closeAll();
    return o;
}

}  // namespace kzwhtest
