// KZSmartHttp::DownLoadFile: the whole body into a file, directories created.
// Usage: download_file [URL] [FILE]
#include <cstdio>

#include <kzhttp/smart_http.h>

#include "utf8.h"

using KZ_HTTP::KZSmartHttp;

int main(int argc, char** argv) {
    std::u16string url = ToUtf16(argc > 1 ? argv[1] : "http://127.0.0.1:8080/file.bin");
    std::u16string path = ToUtf16(argc > 2 ? argv[2] : "downloads/file.bin");

    KZSmartHttp http;
    http.AllowOkStatusOnly(true);  // the default: anything but 200 is a failure
    if (!http.DownLoadFile(url.c_str(), KZSmartHttp::KZE_HTTP_GET, path.c_str())) {
        KZSmartHttp::WINHTTP_ASYNC_RESULT error = http.GetErrorCode();
        // 203: the file could not be written; 213: no response; 214: not 200.
        std::fprintf(stderr, "download failed: step %u, last error %u\n", error.dwResult,
                     error.dwError);
        return 1;
    }
    std::printf("saved %s\n", ToUtf8(path).c_str());
    return 0;
}
