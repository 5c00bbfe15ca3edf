// Windows: the public classes with wchar_t text (<kzhttp/wide.h>), as a
// Win32 program has it. Usage: windows_wide [URL [FILE]]
#include <windows.h>

#include <cstdio>
#include <string>

#include <kzhttp/smart_http.h>

using KZ_HTTP::KZSmartHttp;

int wmain(int argc, wchar_t** argv) {
    std::wstring url = argc > 1 ? argv[1] : L"http://127.0.0.1:8080/index.html";
    KZSmartHttp http;
    std::wstring body;
    if (!http.PostHttpRequest(url, &body, KZSmartHttp::KZE_HTTP_GET, 0, 1)) {
        std::fprintf(stderr, "request failed: step %u\n", http.GetErrorCode().dwResult);
        return 1;
    }
    std::printf("%u UTF-16 code units, Set-Cookie \"%ls\"\n", (unsigned)body.size(),
                KZ_HTTP::ToWide(http.GetResponseCookie()).c_str());
    if (argc > 2 && !http.DownLoadFile(url.c_str(), KZSmartHttp::KZE_HTTP_GET, argv[2])) {
        std::fprintf(stderr, "download failed: step %u\n", http.GetErrorCode().dwResult);
        return 1;
    }
    return 0;
}
