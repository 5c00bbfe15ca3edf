// bench_curl: the ceiling the WinHTTP layer is measured against, libcurl
// driven directly with nothing between the caller and the transfer.
//
//   bench_curl seq URL N       N GETs one at a time on one easy handle,
//                              configured once and performed again
//   bench_curl multi URL N P   N GETs through one multi handle with at most P
//                              in flight; P easy handles, each configured once
//                              and added again as soon as its transfer ended
//
// Bodies are discarded by the write callback. Prints one line
//   <mode> requests=N ok=K bytes=B
// and exits 0 when every transfer ended with status 200.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

size_t Discard(char*, size_t size, size_t count, void* pBytes) {
    *static_cast<unsigned long long*>(pBytes) += size * count;
    return size * count;
}

CURL* MakeEasy(const char* pszUrl, unsigned long long* pBytes) {
    CURL* pEasy = curl_easy_init();
    if (!pEasy) return nullptr;
    curl_easy_setopt(pEasy, CURLOPT_URL, pszUrl);
    curl_easy_setopt(pEasy, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(pEasy, CURLOPT_WRITEDATA, pBytes);
    curl_easy_setopt(pEasy, CURLOPT_NOSIGNAL, 1L);
    return pEasy;
}

bool Ended200(CURL* pEasy, CURLcode code) {
    long nStatus = 0;
    curl_easy_getinfo(pEasy, CURLINFO_RESPONSE_CODE, &nStatus);
    return code == CURLE_OK && nStatus == 200;
}

long RunSequential(const char* pszUrl, long nCount, unsigned long long* pBytes) {
    CURL* pEasy = MakeEasy(pszUrl, pBytes);
    if (!pEasy) return 0;
    long nOk = 0;
    for (long i = 0; i < nCount; ++i)
        if (Ended200(pEasy, curl_easy_perform(pEasy))) ++nOk;
    curl_easy_cleanup(pEasy);
    return nOk;
}

long RunMulti(const char* pszUrl, long nCount, long nInFlight, unsigned long long* pBytes) {
    CURLM* pMulti = curl_multi_init();
    if (!pMulti) return 0;
    curl_multi_setopt(pMulti, CURLMOPT_MAXCONNECTS, nInFlight);
    std::vector<CURL*> easies;
    long nStarted = 0;
    long nOk = 0;
    for (long i = 0; i < nInFlight && nStarted < nCount; ++i, ++nStarted) {
        CURL* pEasy = MakeEasy(pszUrl, pBytes);
        if (!pEasy) break;
        easies.push_back(pEasy);
        curl_multi_add_handle(pMulti, pEasy);
    }
    int nRunning = 1;
    while (nRunning > 0) {
        if (curl_multi_perform(pMulti, &nRunning) != CURLM_OK) break;
        int nQueued = 0;
        while (CURLMsg* pMsg = curl_multi_info_read(pMulti, &nQueued)) {
            if (pMsg->msg != CURLMSG_DONE) continue;
            CURL* pEasy = pMsg->easy_handle;
            if (Ended200(pEasy, pMsg->data.result)) ++nOk;
            curl_multi_remove_handle(pMulti, pEasy);
            if (nStarted < nCount) {
                ++nStarted;
                curl_multi_add_handle(pMulti, pEasy);
                nRunning = 1;  // perform again before deciding we are done
            }
        }
        if (nRunning > 0 && curl_multi_poll(pMulti, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
    for (CURL* pEasy : easies) {
        curl_multi_remove_handle(pMulti, pEasy);
        curl_easy_cleanup(pEasy);
    }
    curl_multi_cleanup(pMulti);
    return nOk;
}

}  // namespace

int main(int argc, char** argv) {
    const bool bSeq = argc == 4 && std::strcmp(argv[1], "seq") == 0;
    const bool bMulti = argc == 5 && std::strcmp(argv[1], "multi") == 0;
    if (!bSeq && !bMulti) {
        std::fprintf(stderr, "usage: bench_curl seq URL N | multi URL N P\n");
        return 64;
    }
    const long nCount = std::atol(argv[3]);
    const long nInFlight = bMulti ? std::atol(argv[4]) : 1;
    if (nCount <= 0 || nInFlight <= 0) {
        std::fprintf(stderr, "bench_curl: N and P must be positive\n");
        return 64;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    unsigned long long ullBytes = 0;
    const long nOk = bSeq ? RunSequential(argv[2], nCount, &ullBytes)
                          : RunMulti(argv[2], nCount, nInFlight, &ullBytes);
    curl_global_cleanup();
    std::printf("%s requests=%ld ok=%ld bytes=%llu\n", argv[1], nCount, nOk, ullBytes);
    return nOk == nCount ? 0 : 1;
}
