// Running out of memory at any allocation of a WinHTTP exchange, of a file
// call or of a code-page conversion: every call returns its own failure with
// ERROR_NOT_ENOUGH_MEMORY (8) or succeeds whole, nothing is thrown, and an
// asynchronous exchange still hears each call that returned TRUE once and
// ends with one HANDLE_CLOSING. This binary replaces the global operator new
// (tests/common/alloc_failure.h): blocking calls fail the n-th allocation of
// the test's thread, asynchronous exchanges the n-th of any thread (engine
// and callback threads included), for every n in turn. The test's own
// bookkeeping allocates nothing while armed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/win_codepage.h"
#include "platform/win_files.h"
#include "platform/win_kernel.h"
#include "platform/winhttp.h"
#include "tests/common/alloc_failure.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using kztest::Connection;
using kztest::ScriptedServer;

// ---- a blocking exchange ---------------------------------------------------

// Where a blocking exchange stopped: the call (null when it completed) and
// its last error. The body is gathered into the caller's room.
struct SyncOutcome {
    const char* failedAt = nullptr;
    DWORD error = 0;
    DWORD status = 0;
    size_t bodySize = 0;
};

// Every call of a POST exchange, allocating nothing of its own.
SyncOutcome RunSyncExchange(uint16_t port, char* body, size_t room) {
    SyncOutcome o;
    HINTERNET session = nullptr, connect = nullptr, request = nullptr;
    auto failed = [&o](const char* where) {
        o.failedAt = where;
        o.error = GetLastError();
    };
    static char s_payload[] = "field=value";
    DWORD size = sizeof(DWORD);
    WCHAR raw[1024];
    DWORD rawSize = sizeof raw;
    WCHAR type[128];
    DWORD typeSize = sizeof type;
    if (!(session = WinHttpOpen(u"kz-alloc/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                0))) {
        failed("open");
    } else if (!(connect = WinHttpConnect(session, u"127.0.0.1", port, 0))) {
        failed("connect");
    } else if (!(request = WinHttpOpenRequest(connect, u"POST", u"/form?q=1", nullptr,
                                              u"http://referrer/", nullptr, 0))) {
        failed("request");
    } else if (!WinHttpSetTimeouts(request, 5000, 5000, 5000, 5000)) {
        failed("timeouts");
    } else if (!WinHttpAddRequestHeaders(request, u"X-Test: 1\r\nX-Other: two\r\n", DWORD(-1),
                                         WINHTTP_ADDREQ_FLAG_ADD)) {
        failed("headers");
    } else if (!WinHttpSendRequest(request, u"X-Late: 3\r\n", DWORD(-1), s_payload,
                                   DWORD(sizeof s_payload - 1), DWORD(sizeof s_payload - 1), 0)) {
        failed("send");
    } else if (!WinHttpReceiveResponse(request, nullptr)) {
        failed("receive");
    } else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    nullptr, &o.status, &size, nullptr)) {
        failed("status");
    } else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, raw, &rawSize,
                                    nullptr)) {
        failed("raw headers");
    } else if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CUSTOM, u"Content-Type", type, &typeSize,
                                    nullptr)) {
        failed("custom header");
    } else {
        for (;;) {
            DWORD available = 0, read = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) {
                failed("query");
                break;
            }
            if (!WinHttpReadData(request, body + o.bodySize, DWORD(room - o.bodySize), &read)) {
                failed("read");
                break;
            }
            if (read == 0) break;
            o.bodySize += read;
        }
    }
    // Closing never fails for memory: each handle goes.
    if (request && !WinHttpCloseHandle(request)) failed("close");
    if (connect && !WinHttpCloseHandle(connect)) failed("close");
    if (session && !WinHttpCloseHandle(session)) failed("close");
    return o;
}

TEST(WinHttpAlloc, EveryAllocationOfABlockingExchangeMayFail) {
    const std::string text(20000, 't');
    ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        200, "OK", {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}}, text)));
    std::string body(text.size() + 1, '\0');
    long nAllocations = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        kztest::alloc::ArmThisThread(n);
        const SyncOutcome o = RunSyncExchange(server.port(), &body[0], body.size());
        const long nCount = kztest::alloc::Disarm();
        if (n == 0) {
            nAllocations = nCount;
            ASSERT_EQ(nullptr, o.failedAt) << o.error;
            ASSERT_GT(nAllocations, 10);
        }
        if (o.failedAt) {
            EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), o.error)
                << "allocation " << n << ", at " << o.failedAt;
        } else {
            // The failed allocation had a fallback (a handle not kept spare).
            EXPECT_EQ(200u, o.status) << "allocation " << n;
            EXPECT_EQ(text.size(), o.bodySize) << "allocation " << n;
            EXPECT_EQ(0, std::memcmp(body.data(), text.data(), text.size())) << "allocation " << n;
        }
    }
}

// ---- an asynchronous exchange --------------------------------------------

// The callbacks of one asynchronous GET, recorded without allocating: the
// statuses heard, each call that returned TRUE, the errors.
struct AsyncProbe {
    HINTERNET request = nullptr;
    std::mutex mutex;
    std::condition_variable closed;
    bool bClosed = false;   // guarded
    int nTrue = 0;          // calls that returned TRUE
    int nCompletions = 0;   // completions heard
    int nClosing = 0;       // HANDLE_CLOSING heard
    int nAfterClosing = 0;  // anything heard after it
    DWORD dwError = 0;      // the first error (a FALSE call or REQUEST_ERROR)
    char buffer[4096];
    char body[4096];
    size_t bodySize = 0;

    // Starts the next call; a FALSE result ends the flow with its error.
    void Started(BOOL bResult) {
        if (bResult) {
            ++nTrue;
            return;
        }
        if (!dwError) dwError = GetLastError();
        WinHttpCloseHandle(request);
    }
};

// The exchange under way. Not the callback's context: a send refused at once
// has set none, and its HANDLE_CLOSING comes with 0.
AsyncProbe* g_pProbe = nullptr;

void CALLBACK AsyncCallback(HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD length) {
    AsyncProbe* p = g_pProbe;
    if (!p) return;
    std::unique_lock<std::mutex> lock(p->mutex);
    if (p->nClosing) ++p->nAfterClosing;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            ++p->nCompletions;
            p->Started(WinHttpReceiveResponse(p->request, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            ++p->nCompletions;
            p->Started(WinHttpReadData(p->request, p->buffer, sizeof p->buffer, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            ++p->nCompletions;
            if (length == 0 || p->bodySize + length > sizeof p->body) {
                WinHttpCloseHandle(p->request);
                break;
            }
            std::memcpy(p->body + p->bodySize, info, length);
            p->bodySize += length;
            p->Started(WinHttpQueryDataAvailable(p->request, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            ++p->nCompletions;
            if (!p->dwError) p->dwError = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            WinHttpCloseHandle(p->request);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            ++p->nClosing;
            p->bClosed = true;
            p->closed.notify_all();
            break;
        default: break;
    }
}

// Opens, sends and waits for HANDLE_CLOSING (bounded); false when the
// exchange did not end. Failed opening steps are recorded as the error.
bool RunAsyncExchange(uint16_t port, AsyncProbe& p) {
    HINTERNET session = WinHttpOpen(u"kz-alloc/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                    WINHTTP_FLAG_ASYNC);
    HINTERNET connect = nullptr;
    bool bEnded = true;
    if (!session ||
        WinHttpSetStatusCallback(session, AsyncCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK ||
        !(connect = WinHttpConnect(session, u"127.0.0.1", port, 0)) ||
        !(p.request = WinHttpOpenRequest(connect, u"GET", u"/small.txt", nullptr, nullptr, nullptr,
                                         0))) {
        p.dwError = GetLastError();
    } else {
        std::unique_lock<std::mutex> lock(p.mutex);
        p.Started(WinHttpSendRequest(p.request, nullptr, 0, nullptr, 0, 0,
                                     reinterpret_cast<DWORD_PTR>(&p)));
        bEnded = p.closed.wait_for(lock, std::chrono::seconds(30), [&p] { return p.bClosed; });
    }
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
    return bEnded;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(WinHttpAlloc, EveryAllocationOfAnAsynchronousExchangeMayFail) {
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    const std::string expected = FileText(nginx.FilePath("small.txt"));
    ASSERT_FALSE(expected.empty());
    long nAllocations = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        AsyncProbe p;
        g_pProbe = &p;
        kztest::alloc::ArmAllThreads(n);
        const bool bEnded = RunAsyncExchange(nginx.http_port(), p);
        const long nCount = kztest::alloc::Disarm();
        ASSERT_TRUE(bEnded) << "allocation " << n;
        if (n == 0) {
            nAllocations = nCount;
            ASSERT_EQ(0u, p.dwError);
            ASSERT_GT(nAllocations, 10);
        }
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.request) {
            EXPECT_EQ(1, p.nClosing) << "allocation " << n;
            EXPECT_EQ(0, p.nAfterClosing) << "allocation " << n;
            EXPECT_EQ(p.nTrue, p.nCompletions) << "allocation " << n;
        }
        if (p.dwError) {
            EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), p.dwError) << "allocation " << n;
        } else {
            EXPECT_EQ(expected, std::string(p.body, p.bodySize)) << "allocation " << n;
        }
    }
    g_pProbe = nullptr;
}

// ---- files and code pages ----------------------------------------------

// Each call either does its work or fails with its failure value and
// ERROR_NOT_ENOUGH_MEMORY, whichever of its allocations fails.
TEST(Win32Alloc, EveryAllocationOfAFileOrCodePageCallMayFail) {
    const fs::path dir = fs::temp_directory_path() / ("kz_alloc_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::u16string base = dir.u16string();
    const std::u16string nested = base + u"/a/b\\c";
    const std::u16string file = base + u"/f\u00e9.txt";
    const std::u16string moved = base + u"/g.txt";
    const char gbk[] = "\xc4\xe3\xba\xc3";  // two characters in GBK
    char narrow[16];
    WCHAR wide[16];
    struct Call {
        const char* name;
        std::function<bool()> run;  // true when the call did its work
        std::function<void()> undo;
    };
    const std::vector<Call> calls = {
        {"SHCreateDirectory", [&] { return SHCreateDirectory(nullptr, nested.c_str()) == 0; },
         [&] { fs::remove_all(dir / "a"); }},
        {"CreateFileW",
         [&] {
             HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
             if (h == INVALID_HANDLE_VALUE) return false;
             CloseHandle(h);
             return true;
         },
         [] {}},
        {"GetFileAttributesW",
         [&] { return GetFileAttributesW(base.c_str()) == FILE_ATTRIBUTE_DIRECTORY; }, [] {}},
        {"MoveFileExW",
         [&] { return MoveFileExW(file.c_str(), moved.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; },
         [&] { fs::rename(fs::path(moved), fs::path(file)); }},
        {"DeleteFileW", [&] { return DeleteFileW(file.c_str()) != 0; },
         [&] { std::ofstream(fs::path(file)) << "x"; }},
        {"MultiByteToWideChar",
         [&] { return MultiByteToWideChar(936, 0, gbk, 4, wide, 16) == 2 && wide[0] == 0x4F60; },
         [] {}},
        {"WideCharToMultiByte",
         [&] {
             const WCHAR text[] = {0x4F60, 0x597D};
             return WideCharToMultiByte(936, 0, text, 2, narrow, 16, nullptr, nullptr) == 4 &&
                    std::memcmp(narrow, gbk, 4) == 0;
         },
         [] {}},
    };
    std::ofstream(fs::path(file)) << "x";
    for (const Call& call : calls) {
        SCOPED_TRACE(call.name);
        long nAllocations = 0;
        for (long n = 0; n == 0 || n <= nAllocations; ++n) {
            SetLastError(0);
            kztest::alloc::ArmThisThread(n);
            const bool bDone = call.run();
            const DWORD dwError = GetLastError();
            const long nCount = kztest::alloc::Disarm();
            if (n == 0) {
                ASSERT_TRUE(bDone) << dwError;
                nAllocations = nCount;
            }
            if (bDone) {
                call.undo();
            } else {
                EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), dwError) << "allocation " << n;
            }
        }
    }
    fs::remove_all(dir);
}

}  // namespace
