// Benchmarks of the WinHTTP layer over libcurl, driven by bench/run.sh.
//
//   bench_winhttp seq_get PORT PATH N       N sequential GETs, one session each
//   bench_winhttp download PORT PATH        one body read to nowhere
//   bench_winhttp async_get PORT PATH N     N asynchronous GETs started at once
//   bench_winhttp async_threads PORT PATH N peak thread count with N in flight
//   bench_winhttp async_window PORT PATH N P  N asynchronous GETs, at most P in
//                                        flight: each request's HANDLE_CLOSING
//                                        starts the next one from its callback
//
// Exit status 0 when every request succeeded. The runner times the process;
// download also prints "peak_rss_kib N" and async_threads "threads N".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/winhttp.h"
#include "tests/common/process_stats.h"

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }


// One synchronous GET, its body read into `sink` in 64 KiB reads.
bool SyncGet(uint16_t port, const std::u16string& path, uint64_t* bytes) {
    static thread_local std::vector<char> sink(64 * 1024);
    HINTERNET session = WinHttpOpen(u"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", port, 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", path.c_str(), nullptr, nullptr, nullptr,
                                           0);
    bool ok = request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
              WinHttpReceiveResponse(request, nullptr);
    while (ok) {
        DWORD read = 0;
        ok = WinHttpReadData(request, sink.data(), DWORD(sink.size()), &read);
        if (!ok || read == 0) break;
        *bytes += read;
    }
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    return ok;
}

struct AsyncState {
    std::mutex mutex;
    std::condition_variable done;
    size_t closed = 0;
    size_t target = SIZE_MAX;  // wake the waiting thread once this many closed
    std::atomic<size_t> failures{0};
    // async_window: the requests still to start, and what they ask for. Set
    // before the first request starts, read by the callbacks afterwards.
    std::atomic<size_t> unstarted{0};
    HINTERNET connect = nullptr;
    const char16_t* path = nullptr;
};
AsyncState g_state;

struct AsyncRequest {
    HINTERNET handle = nullptr;
    char buffer[16384];
};

// Opens and sends one request into slot r; false (counted as a failure) if
// that fails, in which case no callback will come for it.
bool StartRequest(AsyncRequest& r) {
    r.handle = WinHttpOpenRequest(g_state.connect, u"GET", g_state.path, nullptr, nullptr, nullptr,
                                  0);
    if (r.handle &&
        WinHttpSendRequest(r.handle, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&r)))
        return true;
    ++g_state.failures;
    WinHttpCloseHandle(r.handle);
    return false;
}

// Takes one of the unstarted requests, if any is left.
bool TakeUnstarted() {
    size_t n = g_state.unstarted.load();
    while (n > 0 && !g_state.unstarted.compare_exchange_weak(n, n - 1)) {
    }
    return n > 0;
}

void Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* r = reinterpret_cast<AsyncRequest*>(context);
    if (!r) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(r->handle, nullptr))
                ++g_state.failures, WinHttpCloseHandle(r->handle);
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE && length == 0) {
                WinHttpCloseHandle(r->handle);
                break;
            }
            if (!WinHttpReadData(r->handle, r->buffer, sizeof r->buffer, nullptr))
                ++g_state.failures, WinHttpCloseHandle(r->handle);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            ++g_state.failures;
            WinHttpCloseHandle(r->handle);
            break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            // The slot is free again: this was the handle's last callback.
            size_t finished = 1;
            while (TakeUnstarted()) {
                if (StartRequest(*r)) break;
                ++finished;  // never started: nothing will close it
            }
            std::lock_guard<std::mutex> lock(g_state.mutex);
            g_state.closed += finished;
            if (g_state.closed >= g_state.target) g_state.done.notify_all();
            break;
        }
        default: break;
    }
    (void)info;
}

// Starts n requests at once; returns the peak thread count seen while waiting.
size_t AsyncGets(uint16_t port, const std::u16string& path, size_t n, bool sampleThreads) {
    HINTERNET session = WinHttpOpen(u"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                    WINHTTP_FLAG_ASYNC);
    WinHttpSetStatusCallback(session, Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", port, 0);
    // Default-initialised: the read buffers are not zero-filled up front.
    std::unique_ptr<AsyncRequest[]> requests(new AsyncRequest[n]);
    size_t started = 0;
    for (size_t i = 0; i < n; ++i) {
        AsyncRequest& r = requests[i];
        r.handle = WinHttpOpenRequest(connect, u"GET", path.c_str(), nullptr, nullptr, nullptr, 0);
        if (r.handle && WinHttpSendRequest(r.handle, nullptr, 0, nullptr, 0, 0,
                                           reinterpret_cast<DWORD_PTR>(&r))) {
            ++started;
        } else {
            ++g_state.failures;
            WinHttpCloseHandle(r.handle);
        }
    }
    size_t peak = kztest::ThreadCount();
    std::unique_lock<std::mutex> lock(g_state.mutex);
    g_state.target = started;
    while (g_state.closed < started) {
        g_state.done.wait_for(lock, std::chrono::milliseconds(sampleThreads ? 5 : 1000));
        if (sampleThreads) peak = std::max(peak, kztest::ThreadCount());
    }
    lock.unlock();
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
    return peak;
}

// N requests with at most P in flight; the callbacks keep the window full.
void AsyncWindow(uint16_t port, const std::u16string& path, size_t n, size_t window) {
    HINTERNET session = WinHttpOpen(u"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                    WINHTTP_FLAG_ASYNC);
    WinHttpSetStatusCallback(session, Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    g_state.connect = WinHttpConnect(session, u"127.0.0.1", port, 0);
    g_state.path = path.c_str();
    window = std::min(window, n);
    std::unique_ptr<AsyncRequest[]> requests(new AsyncRequest[window]);
    {
        std::lock_guard<std::mutex> lock(g_state.mutex);
        g_state.target = n;
    }
    g_state.unstarted = n - window;
    size_t failedToStart = 0;
    for (size_t i = 0; i < window; ++i)
        if (!StartRequest(requests[i])) ++failedToStart;
    std::unique_lock<std::mutex> lock(g_state.mutex);
    g_state.closed += failedToStart;
    // Done when nothing is in flight. A slot that failed to start never
    // refills, so requests may stay unstarted; the others take them meanwhile.
    while (g_state.closed + g_state.unstarted.load() < n)
        g_state.done.wait_for(lock, std::chrono::milliseconds(1000));
    lock.unlock();
    WinHttpCloseHandle(g_state.connect);
    WinHttpCloseHandle(session);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr,
                     "usage: %s seq_get|download|async_get|async_threads PORT PATH [N [P]]\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const uint16_t port = uint16_t(std::atoi(argv[2]));
    const std::u16string path = W(argv[3]);
    const size_t n = argc > 4 ? size_t(std::atol(argv[4])) : 1;
    uint64_t bytes = 0;
    if (mode == "seq_get") {
        for (size_t i = 0; i < n; ++i)
            if (!SyncGet(port, path, &bytes)) return 1;
        return 0;
    }
    if (mode == "download") {
        const bool ok = SyncGet(port, path, &bytes);
        std::printf("bytes %llu\npeak_rss_kib %ld\n", (unsigned long long)bytes,
                    kztest::PeakRssKib());
        return ok ? 0 : 1;
    }
    if (mode == "async_window") {
        const size_t window = argc > 5 ? size_t(std::atol(argv[5])) : 0;
        if (n == 0 || window == 0) return 2;
        AsyncWindow(port, path, n, window);
        return g_state.failures ? 1 : 0;
    }
    if (mode == "async_get" || mode == "async_threads") {
        const size_t peak = AsyncGets(port, path, n, mode == "async_threads");
        if (mode == "async_threads") std::printf("threads %zu\n", peak);
        return g_state.failures ? 1 : 0;
    }
    return 2;
}
