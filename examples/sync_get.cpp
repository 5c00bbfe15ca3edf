// KZSmartHttp::PostHttpRequest: a blocking GET that also asks for three
// response headers. Usage: sync_get [URL]
#include <cstdio>

#include <kzhttp/smart_http.h>

#include "utf8.h"

using KZ_HTTP::KZSmartHttp;

int main(int argc, char** argv) {
    std::u16string url = ToUtf16(argc > 1 ? argv[1] : "http://127.0.0.1:8080/index.html");

    KZSmartHttp http;
    // The keys choose the headers wanted; the library fills in the values.
    KZSmartHttp::HeaderMap headers = {{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u""},
                                      {KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u""},
                                      {KZ_HTTP::HTTP_HEADER_DATE, u""}};
    std::u16string body;
    // No request body, no extra User-Agent line, the standard header lines.
    if (!http.PostHttpRequest(url, headers, &body, KZSmartHttp::KZE_HTTP_GET, 0, 1)) {
        KZSmartHttp::WINHTTP_ASYNC_RESULT error = http.GetErrorCode();
        uint32_t stage = 0, code = 0;
        http.GetWinHttpError(stage, code);
        // 214: not 200; 215: empty body or a charset the library cannot decode.
        std::fprintf(stderr, "request failed: step %u, transport stage %u, error %u\n",
                     error.dwResult, stage, code);
        return 1;
    }
    std::printf("Content-Type:%s\n", ToUtf8(headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE]).c_str());
    std::printf("Content-Length:%s\n",
                ToUtf8(headers[KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH]).c_str());
    std::printf("Date:%s\n\n", ToUtf8(headers[KZ_HTTP::HTTP_HEADER_DATE]).c_str());
    std::printf("%s\n", ToUtf8(body).c_str());
    return 0;
}
