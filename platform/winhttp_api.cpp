// The WinHTTP entry points: argument checks, handle look-up, and the hand-off
// to the synchronous or asynchronous engine.
#include <cstring>
#include <memory>
#include <string>

#include "platform/decimal.h"
#include "platform/win_guard.h"
#include "platform/win_kernel.h"
#include "platform/winhttp.h"
#include "platform/winhttp_async.h"
#include "platform/winhttp_callback_pool.h"
#include "platform/winhttp_internal.h"
#include "platform/winhttp_request.h"
#include "platform/winhttp_sync.h"
#include "platform/winhttp_text.h"

using namespace kzwinhttp;

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

BOOL Succeed() {
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

std::shared_ptr<InternetHandle> FindAny(HINTERNET handle) {
    std::shared_ptr<InternetHandle> object = HandleRegistry::Instance().Find(handle);
    if (!object) SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

template <typename T>
std::shared_ptr<T> FindKind(HINTERNET handle, HandleKind kind) {
    std::shared_ptr<InternetHandle> object = FindAny(handle);
    if (!object) return nullptr;
    if (object->kind() != kind) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// WinHTTP's bypass list ("a;b <local>") in libcurl's NOPROXY form ("a,b,...").
std::string BypassList(const std::string& bypass) {
    std::string out;
    size_t pos = 0;
    while (pos < bypass.size()) {
        size_t end = bypass.find_first_of("; ,", pos);
        if (end == std::string::npos) end = bypass.size();
        std::string entry = bypass.substr(pos, end - pos);
        pos = end + 1;
        if (entry.empty()) continue;
        if (EqualsNoCase(entry, "<local>")) entry = "localhost,127.0.0.1,::1";
        if (!out.empty()) out += ',';
        out += entry;
    }
    return out;
}

// The object name as it goes into the URL: bytes libcurl cannot carry in a
// URL (controls, space, non-ASCII) are percent-escaped, as WinHTTP escapes
// unsafe characters by default.
std::string EscapeObjectName(const std::string& utf8) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    if (utf8.empty() || (utf8.front() != '/' && utf8 != "*")) out += '/';
    for (unsigned char c : utf8) {
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += char(c);
        }
    }
    return out;
}

bool IsTokenText(const std::string& text) {
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
    return true;
}

int NormaliseTimeout(int value) { return value < 0 ? 0 : value; }

}  // namespace

// The calls' bodies; the exported entry points at the end of the file run
// each through Win32Call, so that no exception leaves a call.
namespace entry {

HINTERNET OpenSession(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                      LPCWSTR pszProxyBypassW, DWORD dwFlags) {
    if (dwAccessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
        dwAccessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
        dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string proxy, bypass;
    if (dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        proxy = WideToUtf8(pszProxyW);
        if (proxy.empty()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        bypass = BypassList(WideToUtf8(pszProxyBypassW));
    }
    auto session = std::make_shared<Session>(WideToUtf8(pszAgentW), dwAccessType, std::move(proxy),
                                             std::move(bypass),
                                             (dwFlags & WINHTTP_FLAG_ASYNC) != 0);
    HINTERNET handle = HandleRegistry::Instance().Add(session);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

WINHTTP_STATUS_CALLBACK SetStatusCallback(HINTERNET hInternet,
                                          WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                          DWORD dwNotificationFlags, DWORD_PTR) {
    std::shared_ptr<InternetHandle> object = FindAny(hInternet);
    if (!object) return WINHTTP_INVALID_STATUS_CALLBACK;
    WINHTTP_STATUS_CALLBACK previous;
    if (object->kind() == HandleKind::Session) {
        Session& s = static_cast<Session&>(*object);
        MutexLock lock(s.m_mutex);
        previous = s.m_callback;
        s.m_callback = lpfnInternetCallback;
        s.m_notificationFlags = dwNotificationFlags;
    } else if (object->kind() == HandleKind::Request) {
        Request& r = static_cast<Request&>(*object);
        MutexLock lock(r.m_mutex);
        previous = r.m_ownCallback ? r.m_callback : nullptr;
        r.m_callback = lpfnInternetCallback;
        r.m_notificationFlags = dwNotificationFlags;
        r.m_ownCallback = true;
    } else {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    SetLastError(ERROR_SUCCESS);
    return previous;
}

HINTERNET ConnectTo(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort, DWORD) {
    std::shared_ptr<Session> session = FindKind<Session>(hSession, HandleKind::Session);
    if (!session) return nullptr;
    std::string host = WideToUtf8(pswzServerName);
    if (host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connect = std::make_shared<Connect>(session, std::move(host), nServerPort);
    if (!AdoptChild(*session, connect)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HINTERNET handle = HandleRegistry::Instance().Add(connect);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HINTERNET OpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName,
                      LPCWSTR pwszVersion, LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes,
                      DWORD dwFlags) {
    std::shared_ptr<Connect> connect = FindKind<Connect>(hConnect, HandleKind::Connect);
    if (!connect) return nullptr;
    std::string verb = pwszVerb && *pwszVerb ? WideToUtf8(pwszVerb) : std::string("GET");
    const std::string version = WideToUtf8(pwszVersion);
    if (!IsTokenText(verb) ||
        !(version.empty() || version == "HTTP/1.1" || version == "HTTP/1.0")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Timeouts timeouts;
    {
        Session& s = *connect->m_session;
        MutexLock lock(s.m_mutex);
        timeouts = s.m_timeouts;
    }
    auto request = std::make_shared<Request>(connect, std::move(verb),
                                             EscapeObjectName(WideToUtf8(pwszObjectName)),
                                             (dwFlags & WINHTTP_FLAG_SECURE) != 0,
                                             version == "HTTP/1.0", timeouts);
    {
        // No other thread has the request yet; its headers are the mutex's all the same.
        MutexLock lock(request->m_mutex);
        if (pwszReferrer && *pwszReferrer)
            request->m_headers.Apply(u"Referer: " + std::u16string(pwszReferrer),
                                     WINHTTP_ADDREQ_FLAG_ADD);
        if (ppwszAcceptTypes) {
            std::u16string accept;
            for (LPCWSTR* type = ppwszAcceptTypes; *type; ++type) {
                if (!accept.empty()) accept += u", ";
                accept += *type;
            }
            if (!accept.empty())
                request->m_headers.Apply(u"Accept: " + accept, WINHTTP_ADDREQ_FLAG_ADD);
        }
    }
    if (!AdoptChild(*connect, request)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HINTERNET handle = HandleRegistry::Instance().Add(request);
    SetLastError(ERROR_SUCCESS);
    return handle;
}

BOOL SetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    std::shared_ptr<InternetHandle> object = FindAny(hInternet);
    if (!object) return FALSE;
    switch (dwOption) {
        case WINHTTP_OPTION_REDIRECT_POLICY: {
            // Accepted and kept to the one policy this layer has: redirects are
            // handed to the caller, never followed.
            if (lpBuffer == nullptr || dwBufferLength != sizeof(DWORD))
                return Fail(ERROR_INVALID_PARAMETER);
            DWORD policy;
            std::memcpy(&policy, lpBuffer, sizeof policy);
            if (policy > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS)
                return Fail(ERROR_INVALID_PARAMETER);
            return Succeed();
        }
        case WINHTTP_OPTION_CLIENT_CERT_CONTEXT:
            if (object->kind() != HandleKind::Request)
                return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
            // No client certificate is the only choice this layer offers.
            if (lpBuffer != WINHTTP_NO_CLIENT_CERT_CONTEXT) return Fail(ERROR_INVALID_PARAMETER);
            return Succeed();
        default: return Fail(ERROR_WINHTTP_INVALID_OPTION);
    }
}

BOOL AddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                       DWORD dwModifiers) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    if (lpszHeaders == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const size_t length = dwHeadersLength == DWORD(-1) ? WideLength(lpszHeaders) : dwHeadersLength;
    MutexLock lock(request->m_mutex);
    if (request->m_sendStarted) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const DWORD error = request->m_headers.Apply(std::u16string_view(lpszHeaders, length),
                                                 dwModifiers);
    return error ? Fail(error) : Succeed();
}

BOOL SetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout, int nSendTimeout,
                 int nReceiveTimeout) {
    std::shared_ptr<InternetHandle> object = FindAny(hInternet);
    if (!object) return FALSE;
    if (nResolveTimeout < -1 || nConnectTimeout < -1 || nSendTimeout < -1 || nReceiveTimeout < -1)
        return Fail(ERROR_INVALID_PARAMETER);
    const Timeouts t{NormaliseTimeout(nResolveTimeout), NormaliseTimeout(nConnectTimeout),
                     NormaliseTimeout(nSendTimeout), NormaliseTimeout(nReceiveTimeout)};
    if (object->kind() == HandleKind::Session) {
        Session& s = static_cast<Session&>(*object);
        MutexLock lock(s.m_mutex);
        s.m_timeouts = t;
    } else if (object->kind() == HandleKind::Request) {
        Request& r = static_cast<Request&>(*object);
        MutexLock lock(r.m_mutex);
        // Resolve and connect bounds are fixed once the transfer is set up;
        // the send and receive bounds apply to every later wait.
        r.m_timeouts = t;
    } else {
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    }
    return Succeed();
}

BOOL SendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                 DWORD dwOptionalLength, DWORD dwTotalLength, DWORD_PTR dwContext) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    if ((dwOptionalLength > 0 && lpOptional == nullptr) || dwTotalLength != dwOptionalLength)
        return Fail(ERROR_INVALID_PARAMETER);
    const bool async = request->async();
    SyncDriver* driver = nullptr;
    AsyncEngine* engine = nullptr;
    if (async) {
        engine = AsyncEngine::Next();
        if (!engine) return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
    } else {
        driver = SyncDriver::ForThisThread();
        if (!driver) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    {
        MutexLock lock(request->m_mutex);
        if (request->m_closed) return Fail(ERROR_INVALID_HANDLE);
        if (request->m_sendStarted) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        if (lpszHeaders) {
            const size_t length = dwHeadersLength == DWORD(-1) ? WideLength(lpszHeaders)
                                                               : dwHeadersLength;
            if (length > 0) {
                const DWORD error = request->m_headers.Apply(
                    std::u16string_view(lpszHeaders, length), WINHTTP_ADDREQ_FLAG_ADD);
                if (error) return Fail(error);
            }
        }
        const DWORD error = request->SetUpTransferLocked(lpOptional, dwOptionalLength);
        if (error) return Fail(error);
        // The send's completion has its node before anything starts.
        if (async && !request->BeginOpLocked(Op::Send)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        request->m_sendStarted = true;
        request->m_context = dwContext;
        if (async) {
            request->m_engine = engine;
            request->m_waitSince = Clock::now();
        }
    }
    if (async) {
        engine->Start(request);
        return Succeed();
    }
    DWORD error = driver->Start(request);
    if (!error) error = driver->Wait(*request, Op::Send);
    return error ? Fail(error) : Succeed();
}

namespace {

// Starts an asynchronous operation: one completion follows a TRUE result.
BOOL StartAsync(Request& request, Op op, void* buffer, DWORD size) {
    MutexLock lock(request.m_mutex);
    if (request.m_closed) return Fail(ERROR_INVALID_HANDLE);
    if (request.m_op != Op::None) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // The completion has its node before the operation starts.
    if (!request.BeginOpLocked(op)) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    request.m_readBuffer = buffer;
    request.m_readSize = size;
    request.AdvanceLocked();
    // Only a wait needs its start: an operation that completed from the
    // request's state reads no clock. A read that waits lends its buffer:
    // the engine's write callback fills it, one copy instead of two.
    if (request.m_op == op) {
        request.m_waitSince = Clock::now();
        if (op == Op::Read) request.LendBufferLocked(buffer, size);
    }
    return Succeed();
}

// Sync calls run on the thread whose driver has the transfer.
bool SyncCallAllowed(const Request& request) { return SyncDriver::IsOwner(request); }

}  // namespace

BOOL ReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    if (lpReserved != nullptr) return Fail(ERROR_INVALID_PARAMETER);
    {
        MutexLock lock(request->m_mutex);
        if (!request->m_sendStarted) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    if (request->async()) return StartAsync(*request, Op::Receive, nullptr, 0);
    if (!SyncCallAllowed(*request)) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const DWORD error = SyncDriver::ForThisThread()->Wait(*request, Op::Receive);
    if (error) return Fail(error);
    MutexLock lock(request->m_mutex);
    request->m_receiveDone = true;
    return Succeed();
}

BOOL QueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                  LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    if (lpdwBufferLength == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD modifiers = dwInfoLevel & 0xFFFF0000u;
    const DWORD level = dwInfoLevel & 0xFFFFu;
    if ((modifiers & ~WINHTTP_QUERY_FLAG_NUMBER) != 0) return Fail(ERROR_INVALID_PARAMETER);
    if (level == WINHTTP_QUERY_CUSTOM && (pwszName == nullptr || *pwszName == 0))
        return Fail(ERROR_INVALID_PARAMETER);
    const DWORD index = lpdwIndex ? *lpdwIndex : 0;

    std::string value;
    {
        MutexLock lock(request->m_mutex);
        if (!request->m_receiveDone || !request->m_response.complete())
            return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        const std::string name = level == WINHTTP_QUERY_CUSTOM ? WideToUtf8(pwszName) : "";
        if (!request->m_response.Query(level, name, index, value))
            return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }

    if (modifiers & WINHTTP_QUERY_FLAG_NUMBER) {
        const std::string_view digits = TrimSpaces(value);
        uint64_t number = 0;
        // At most ten digits (leading zeros count), and a DWORD's range.
        if (digits.size() > 10 || !kzplatform::ParseDecimal(digits, 0xFFFFFFFFu, number))
            return Fail(ERROR_INVALID_PARAMETER);
        if (lpBuffer == nullptr || *lpdwBufferLength < sizeof(DWORD)) {
            *lpdwBufferLength = sizeof(DWORD);
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        const DWORD result = DWORD(number);
        std::memcpy(lpBuffer, &result, sizeof result);
        *lpdwBufferLength = sizeof(DWORD);
    } else {
        // Decoded straight into the caller's buffer when it has room for
        // the most units the bytes can make (one per byte), and measured
        // first otherwise: the buffer is written only when the text fits.
        WCHAR* out = static_cast<WCHAR*>(lpBuffer);
        const size_t room = out ? *lpdwBufferLength / sizeof(WCHAR) : 0;
        size_t units = 0;
        if (room > value.size()) {
            units = BytesToWideInto(value, out, room - 1);
        } else {
            units = BytesToWideInto(value, nullptr, 0);
            const size_t need = (units + 1) * sizeof(WCHAR);
            if (out == nullptr || *lpdwBufferLength < need) {
                *lpdwBufferLength = DWORD(need);
                return Fail(ERROR_INSUFFICIENT_BUFFER);
            }
            BytesToWideInto(value, out, units);
        }
        out[units] = 0;
        *lpdwBufferLength = DWORD(units * sizeof(WCHAR));
    }
    if (lpdwIndex) *lpdwIndex = index + 1;
    return Succeed();
}

BOOL QueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    {
        MutexLock lock(request->m_mutex);
        if (!request->m_receiveDone) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    if (request->async()) return StartAsync(*request, Op::QueryData, nullptr, 0);
    if (!SyncCallAllowed(*request)) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const DWORD error = SyncDriver::ForThisThread()->Wait(*request, Op::QueryData);
    if (error) return Fail(error);
    MutexLock lock(request->m_mutex);
    if (lpdwNumberOfBytesAvailable) *lpdwNumberOfBytesAvailable = DWORD(request->m_body.size());
    return Succeed();
}

BOOL ReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
              LPDWORD lpdwNumberOfBytesRead) {
    std::shared_ptr<Request> request = FindRequest(hRequest);
    if (!request) return FALSE;
    if (lpBuffer == nullptr && dwNumberOfBytesToRead > 0) return Fail(ERROR_INVALID_PARAMETER);
    const bool async = request->async();
    if (!async && lpdwNumberOfBytesRead == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (lpdwNumberOfBytesRead) *lpdwNumberOfBytesRead = 0;
    {
        MutexLock lock(request->m_mutex);
        if (!request->m_receiveDone) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    }
    if (async) return StartAsync(*request, Op::Read, lpBuffer, dwNumberOfBytesToRead);
    if (!SyncCallAllowed(*request)) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    const DWORD error = SyncDriver::ForThisThread()->Read(*request, lpBuffer, dwNumberOfBytesToRead,
                                                          lpdwNumberOfBytesRead);
    if (error) return Fail(error);
    return Succeed();
}

BOOL CloseHandleOf(HINTERNET hInternet) {
    if (!CloseHandleValue(hInternet)) return Fail(ERROR_INVALID_HANDLE);
    return Succeed();
}

}  // namespace entry

// ---- the entry points -----------------------------------------------------

HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW,
                      LPCWSTR pszProxyBypassW, DWORD dwFlags) {
    return Win32Call<HINTERNET>(nullptr, [&] {
        return entry::OpenSession(pszAgentW, dwAccessType, pszProxyW, pszProxyBypassW, dwFlags);
    });
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET hInternet,
                                                 WINHTTP_STATUS_CALLBACK lpfnInternetCallback,
                                                 DWORD dwNotificationFlags, DWORD_PTR dwReserved) {
    return Win32Call(WINHTTP_INVALID_STATUS_CALLBACK, [&] {
        return entry::SetStatusCallback(hInternet, lpfnInternetCallback, dwNotificationFlags,
                                        dwReserved);
    });
}

HINTERNET WinHttpConnect(HINTERNET hSession, LPCWSTR pswzServerName, INTERNET_PORT nServerPort,
                         DWORD dwReserved) {
    return Win32Call<HINTERNET>(nullptr, [&] {
        return entry::ConnectTo(hSession, pswzServerName, nServerPort, dwReserved);
    });
}

HINTERNET WinHttpOpenRequest(HINTERNET hConnect, LPCWSTR pwszVerb, LPCWSTR pwszObjectName,
                             LPCWSTR pwszVersion, LPCWSTR pwszReferrer, LPCWSTR* ppwszAcceptTypes,
                             DWORD dwFlags) {
    return Win32Call<HINTERNET>(nullptr, [&] {
        return entry::OpenRequest(hConnect, pwszVerb, pwszObjectName, pwszVersion, pwszReferrer,
                                  ppwszAcceptTypes, dwFlags);
    });
}

BOOL WinHttpSetOption(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::SetOption(hInternet, dwOption, lpBuffer, dwBufferLength);
    });
}

BOOL WinHttpAddRequestHeaders(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                              DWORD dwModifiers) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::AddRequestHeaders(hRequest, lpszHeaders, dwHeadersLength, dwModifiers);
    });
}

BOOL WinHttpSetTimeouts(HINTERNET hInternet, int nResolveTimeout, int nConnectTimeout,
                        int nSendTimeout, int nReceiveTimeout) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::SetTimeouts(hInternet, nResolveTimeout, nConnectTimeout, nSendTimeout,
                                  nReceiveTimeout);
    });
}

BOOL WinHttpSendRequest(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength,
                        LPVOID lpOptional, DWORD dwOptionalLength, DWORD dwTotalLength,
                        DWORD_PTR dwContext) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::SendRequest(hRequest, lpszHeaders, dwHeadersLength, lpOptional,
                                  dwOptionalLength, dwTotalLength, dwContext);
    });
}

BOOL WinHttpReceiveResponse(HINTERNET hRequest, LPVOID lpReserved) {
    return Win32Call<BOOL>(FALSE, [&] { return entry::ReceiveResponse(hRequest, lpReserved); });
}

BOOL WinHttpQueryHeaders(HINTERNET hRequest, DWORD dwInfoLevel, LPCWSTR pwszName, LPVOID lpBuffer,
                         LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::QueryHeaders(hRequest, dwInfoLevel, pwszName, lpBuffer, lpdwBufferLength,
                                   lpdwIndex);
    });
}

BOOL WinHttpQueryDataAvailable(HINTERNET hRequest, LPDWORD lpdwNumberOfBytesAvailable) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::QueryDataAvailable(hRequest, lpdwNumberOfBytesAvailable);
    });
}

BOOL WinHttpReadData(HINTERNET hRequest, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                     LPDWORD lpdwNumberOfBytesRead) {
    return Win32Call<BOOL>(FALSE, [&] {
        return entry::ReadData(hRequest, lpBuffer, dwNumberOfBytesToRead, lpdwNumberOfBytesRead);
    });
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
    return Win32Call<BOOL>(FALSE, [&] { return entry::CloseHandleOf(hInternet); });
}

// ---- views for tests and benchmarks ---------------------------------------

namespace kzwinhttp {

size_t PeakBufferedBytes(HINTERNET hRequest) {
    std::shared_ptr<InternetHandle> object = HandleRegistry::Instance().Find(hRequest);
    if (!object || object->kind() != HandleKind::Request) return 0;
    Request& r = static_cast<Request&>(*object);
    MutexLock lock(r.m_mutex);
    return r.m_body.peak();
}

size_t DirectBodyBytes() { return Request::DirectBytesTotal(); }
size_t CallbackThreadCount() { return CallbackPool::Instance().thread_count(); }
size_t EngineThreadCount() { return AsyncEngine::Count(); }
uint64_t EngineWaitsEnded() { return AsyncEngine::WaitsEnded(); }
size_t EngineIndexOf(HINTERNET hRequest) {
    std::shared_ptr<InternetHandle> object = HandleRegistry::Instance().Find(hRequest);
    if (!object || object->kind() != HandleKind::Request) return SIZE_MAX;
    Request& r = static_cast<Request&>(*object);
    MutexLock lock(r.m_mutex);
    return r.m_engine ? AsyncEngine::IndexOf(r.m_engine) : SIZE_MAX;
}
size_t CallbackThreadCap() { return CallbackPool::Instance().max_threads(); }
size_t CallbackThreadBase() { return CallbackPool::Instance().base_threads(); }
bool WaitCallbackThreadsAtMost(size_t n, std::chrono::milliseconds bound) {
    return CallbackPool::Instance().WaitForThreadsAtMost(n, bound);
}
size_t OpenHandleCount() { return HandleRegistry::Instance().open_count(); }

}  // namespace kzwinhttp
