// KZDownloadHttp: a streamed download that continues a partial file and
// reports its progress. Run it, interrupt it (Ctrl-C), run it again.
// Usage: resumable_download [URL] [FILE]
#include <cstdio>
#include <cstring>

#include <kzhttp/download_http.h>

#include "utf8.h"

using namespace KZ_HTTP;

// Called on the thread that runs the download: here, main's own.
class Reporter : public KZHttpDownloadCallBackBase {
public:
    void OnDownloadStatus(int32_t state, const char16_t*, const void* data,
                          uint32_t size) override {
        if (state == DOWNLOAD_PROGRESS && size >= sizeof(DownloadProgressInfo)) {
            DownloadProgressInfo info;
            std::memcpy(&info, data, sizeof info);  // data may be unaligned
            received_ += info.dwReceived;           // the first report includes the resumed part
            std::printf("\r%llu of %u bytes, %d KiB/s", received_, info.dwTotalSize, info.nSpeed);
            std::fflush(stdout);
        } else if (state != DOWNLOAD_PROGRESS && result_ < 0) {
            result_ = state;  // a resume check reports its verdict, then a stop: keep the first
        }
    }
    int32_t result() const { return result_; }

private:
    unsigned long long received_ = 0;
    int32_t result_ = -1;
};

int main(int argc, char** argv) {
    std::u16string url = ToUtf16(argc > 1 ? argv[1] : "http://127.0.0.1:8080/big.bin");
    std::u16string path = ToUtf16(argc > 2 ? argv[2] : "./big.bin");

    Reporter* reporter = new Reporter;
    KZDownloadHttp* download = new KZDownloadHttp(reporter);  // holds its own reference
    // Blocking, resuming the file when it exists, no extra User-Agent line.
    download->DownLoadFile(url.c_str(), KZDownloadHttp::KZE_HTTP_GET, path.c_str(), true, false,
                           false);
    int32_t result = reporter->result();
    std::printf("\n%s\n", result == DOWNLOAD_FINISHED  ? "finished"
                          : result == DOWNLOAD_STOPPED ? "stopped"
                                                       : "failed");
    download->Release();  // never delete: the object ends itself
    reporter->Release();
    return result == DOWNLOAD_FINISHED ? 0 : 1;
}
