// bench_api: the public request API under load, through the installed
// interface only (kzhttp/smart_http.h).
//
//   bench_api sync  URL COUNT   COUNT sequential PostHttpRequest GETs; every
//                               body is decoded to UTF-16 and must be non-empty
//   bench_api async URL COUNT   COUNT PostHttpAsync GETs started at once; waits
//                               for every callback (and its last Release)
//   bench_api async_window URL COUNT P
//                               COUNT PostHttpAsync GETs, at most P in flight:
//                               each outcome's callback starts the next one
//   bench_api body URL          one PostHttpRequest GET of a large body,
//                               decoded to UTF-16 (bench/run.sh reads the
//                               process's peak memory)
//
// Prints one line: "<row> requests=N ok=K seconds=S rps=R". Exit status 0
// when every request succeeded.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <kzhttp/log.h>
#include <kzhttp/smart_http.h>


namespace {

std::u16string Widen(const char* psz) {
    // URLs of the benchmark are ASCII.
    std::u16string str;
    for (; *psz; ++psz) str.push_back((char16_t)(unsigned char)*psz);
    return str;
}

// Counts outcomes and the references the library holds; the stack object
// outlives every request (see Wait). The waiting thread is woken once, when
// the last outcome and reference are in: woken at every outcome and Release
// (as the tests' watched callbacks do), it would add futex wake-ups per
// request on the library's callback threads that neither the WinHTTP rows'
// program nor libcurl's pays.
class CountingCallBack final : public KZ_HTTP::IKZHttpCallBack {
public:
    HRESULT QueryInterface(const GUID& /*riid*/, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = static_cast<KZ_HTTP::IKZHttpCallBack*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return (uint32_t)(++m_nRef);
    }
    uint32_t Release() override {
        // Notified under the lock: the waiter may return, and the object
        // go, as soon as the lock is given back.
        std::lock_guard<std::mutex> lock(m_mutex);
        const int n = --m_nRef;
        NotifyIfSettledLocked();
        return (uint32_t)n;
    }
    void OnCompleted(uint32_t, const char16_t*, const char16_t* pszBody, const char16_t*,
                     const char16_t*) override {
        Outcome(pszBody && *pszBody);
        StartNext();
    }
    void OnFailed(uint32_t, const char16_t*, int32_t, const char16_t*) override {
        Outcome(false);
        StartNext();
    }
    // Every outcome starts one of nCount requests of strUrl still unstarted
    // (set before the first request starts; the string outlives the run).
    void SetRefill(const std::u16string* pUrl, int nCount) {
        m_pRefillUrl = pUrl;
        m_nUnstarted = nCount;
    }
    // Starts one request; one that fails to start counts as an outcome.
    void Start(const std::u16string& strUrl) {
        KZ_HTTP::KZSmartHttp http;
        if (http.PostHttpAsync(strUrl, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET, this, 0, 0)) return;
        Outcome(false);
    }
    // Until n outcomes have come and every reference is back.
    bool Wait(int n, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_nTarget = n;
        return m_settled.wait_for(lock, bound, [&] { return SettledLocked(); });
    }
    int Ok() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nOk;
    }

private:
    bool SettledLocked() const { return m_nDone >= m_nTarget && m_nRef == 1; }
    void NotifyIfSettledLocked() {
        if (SettledLocked()) m_settled.notify_all();
    }
    void Outcome(bool bOk) {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nDone;
        if (bOk) ++m_nOk;
        NotifyIfSettledLocked();
    }
    // On a transport thread, after an outcome.
    void StartNext() {
        int n = m_nUnstarted.load();
        while (n > 0 && !m_nUnstarted.compare_exchange_weak(n, n - 1)) {
        }
        if (n > 0) Start(*m_pRefillUrl);
    }

    const std::u16string* m_pRefillUrl = nullptr;
    std::atomic<int> m_nUnstarted{0};
    std::mutex m_mutex;
    std::condition_variable m_settled;
    int m_nRef = 1;           // the owner's, and the library's (guarded)
    int m_nTarget = INT_MAX;  // outcomes to wait for (guarded)
    int m_nDone = 0;          // guarded
    int m_nOk = 0;            // guarded
};

int RunSync(const std::u16string& strUrl, int nCount) {
    int nOk = 0;
    KZ_HTTP::KZSmartHttp http;
    std::u16string strBody;
    for (int i = 0; i < nCount; ++i) {
        strBody.clear();
        if (http.PostHttpRequest(strUrl, &strBody, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET, 0, 0) &&
            !strBody.empty())
            ++nOk;
    }
    return nOk;
}

int RunAsync(const std::u16string& strUrl, int nCount) {
    CountingCallBack callback;
    int nStarted = 0;
    for (int i = 0; i < nCount; ++i) {
        KZ_HTTP::KZSmartHttp http;
        nStarted += http.PostHttpAsync(strUrl, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET, &callback, 0, 0);
    }
    if (!callback.Wait(nStarted, std::chrono::seconds(600))) {
        std::fprintf(stderr, "bench_api: requests still in flight after 600 s\n");
        std::_Exit(2);  // the callback must not be destroyed under running exchanges
    }
    return callback.Ok();
}

int RunAsyncWindow(const std::u16string& strUrl, int nCount, int nWindow) {
    CountingCallBack callback;
    nWindow = std::min(nWindow, nCount);
    callback.SetRefill(&strUrl, nCount - nWindow);
    for (int i = 0; i < nWindow; ++i) callback.Start(strUrl);
    if (!callback.Wait(nCount, std::chrono::seconds(600))) {
        std::fprintf(stderr, "bench_api: requests still in flight after 600 s\n");
        std::_Exit(2);  // the callback must not be destroyed under running exchanges
    }
    return callback.Ok();
}

// One request; the body must come back whole (the size of the UTF-16 text is
// printed so that a short body shows).
int RunBody(const std::u16string& strUrl) {
    KZ_HTTP::KZSmartHttp http;
    std::u16string strBody;
    const int nResult = http.PostHttpRequest(strUrl, &strBody, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET,
                                             0, 0);
    std::fprintf(stderr, "bench_api body: %zu UTF-16 units\n", strBody.size());
    return nResult && !strBody.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string strMode = argc > 1 ? argv[1] : "";
    const bool bWindow = strMode == "async_window" && argc == 5;
    const bool bBody = strMode == "body" && argc == 3;
    if (!bWindow && !bBody && (argc != 4 || (strMode != "sync" && strMode != "async"))) {
        std::fprintf(
            stderr,
            "usage: bench_api sync|async URL COUNT | async_window URL COUNT P | body URL\n");
        return 64;
    }
    const std::u16string strUrl = Widen(argv[2]);
    const int nCount = bBody ? 1 : std::atoi(argv[3]);
    LogSetPriorityMask(LOG_LEVEL_ERROR);  // success traces would measure the logger

    auto tStart = std::chrono::steady_clock::now();
    int nOk = bBody                ? RunBody(strUrl)
              : bWindow            ? RunAsyncWindow(strUrl, nCount, std::max(1, std::atoi(argv[4])))
              : strMode == "async" ? RunAsync(strUrl, nCount)
                                   : RunSync(strUrl, nCount);
    double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();

    std::printf("api_%s requests=%d ok=%d seconds=%.3f rps=%.1f\n", strMode.c_str(), nCount, nOk,
                dSeconds, dSeconds > 0 ? nCount / dSeconds : 0.0);
    return nOk == nCount ? 0 : 1;
}
