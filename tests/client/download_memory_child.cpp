// A child process for DownLoadFile's memory check: downloads a small URL
// (so that the library and its peers are set up), notes the peak resident
// size, downloads the large URL, notes the peak again, and prints
//   result=<0|1> step=<step code> idle_kib=<peak before> peak_kib=<peak after>
//
//   download_memory_child SMALL_URL LARGE_URL TARGET
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include <kzhttp/smart_http.h>

namespace {

long PeakKiB() {
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;  // KiB on Linux
}

std::u16string Wide(const char* psz) {
    std::string s(psz);
    return std::u16string(s.begin(), s.end());  // ASCII arguments
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s SMALL_URL LARGE_URL TARGET\n", argv[0]);
        return 2;
    }
    const std::u16string strTarget = Wide(argv[3]);
    KZ_HTTP::KZSmartHttp http;
    if (!http.DownLoadFile(Wide(argv[1]).c_str(), KZ_HTTP::KZSmartHttp::KZE_HTTP_GET,
                           strTarget.c_str())) {
        std::printf("result=0 step=%u idle_kib=0 peak_kib=0\n", http.GetErrorCode().dwResult);
        return 1;
    }
    const long nIdle = PeakKiB();
    const int nResult = http.DownLoadFile(Wide(argv[2]).c_str(), KZ_HTTP::KZSmartHttp::KZE_HTTP_GET,
                                          strTarget.c_str());
    std::printf("result=%d step=%u idle_kib=%ld peak_kib=%ld\n", nResult,
                http.GetErrorCode().dwResult, nIdle, PeakKiB());
    return 0;
}
