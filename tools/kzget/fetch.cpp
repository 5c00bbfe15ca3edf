#include "fetch.h"

#include <cstdio>
#include <fstream>

#include <kzhttp/smart_http.h>

#include "exchange.h"
#include "outcome.h"
#include "settings.h"
#include "text.h"

namespace kzget {

namespace {

using KZ_HTTP::KZSmartHttp;

// The library's default connect time-out of KZSmartHttp.
constexpr double kDefaultTimeout = 32;

std::u16string HeaderText(const Options& o) {
    std::u16string text;
    for (size_t i = 0; i < o.header_names.size(); ++i)
        text += Utf8ToUtf16(o.header_names[i]) + u": " + Utf8ToUtf16(o.header_values[i]) + u"\r\n";
    return text;
}

// "404 Not Found" from the block's status line.
std::string StatusText(const ExchangeResult& r) {
    std::string block = Utf16ToUtf8(r.header_block);
    std::string line = block.substr(0, block.find("\r\n"));
    size_t space = line.find(' ');
    if (space == std::string::npos || space + 1 >= line.size()) return std::to_string(r.status);
    return line.substr(space + 1);
}

void PrintHeaderBlock(const std::u16string& block) {
    std::string text = Utf16ToUtf8(block);
    // The block ends with the empty line; make sure the body starts after one.
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.erase(text.size() - 2);
    text += "\r\n\r\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

int32_t VerbNumber(const std::string& verb) {
    static const char* const kVerbs[] = {"POST", "GET", "HEAD", "PUT", "LINK", "DELETE", "UNLINK"};
    for (int32_t i = 0; i < 7; ++i)
        if (verb == kVerbs[i]) return i;
    return KZ_HTTP::KZE_HTTP_GET;
}

int Print(const Options& o) {
    ExchangeRequest request;
    request.url = Utf8ToUtf16(o.url);
    request.verb = (KZ_HTTP::KZE_HTTP_VERB)VerbNumber(o.verb);
    request.headers = HeaderText(o);
    request.body = o.data;
    request.timeout_seconds = o.timeout_seconds > 0 ? o.timeout_seconds : kDefaultTimeout;
    request.proxy = o.proxy;
    request.no_proxy = o.no_proxy;
    ExchangeResult result;
    if (!RunExchange(request, result)) {
        ReportFailure(o.url, result.step, 0, result.stage, result.code);
        return ExitForStep(result.step);
    }
    if (result.status != 200 && !o.any_status) {
        std::fprintf(stderr,
                     "kzget: %s: the server answered %s; only 200 is accepted without "
                     "--any-status\n",
                     o.url.c_str(), StatusText(result).c_str());
        return kExitStatus;
    }
    if (o.head || o.include_headers) PrintHeaderBlock(result.header_block);
    if (!o.head) std::fwrite(result.body.data(), 1, result.body.size(), stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFile;
}

int Save(const Options& o) {
    KZSmartHttp http;
    ApplySettings(o, http);
    http.AllowOkStatusOnly(!o.any_status);
    std::u16string url = Utf8ToUtf16(o.url);
    std::u16string path = Utf8ToUtf16(o.output);
    if (!http.DownLoadFile(url.c_str(), (KZSmartHttp::KZE_HTTP_VERB)VerbNumber(o.verb),
                           path.c_str())) {
        KZSmartHttp::WINHTTP_ASYNC_RESULT e = http.GetErrorCode();
        if (e.dwResult == 215) {
            // The raw body is always extracted, so 215 here means an empty
            // body, which the library refuses to store: store it as what it is.
            std::ofstream empty(o.output, std::ios::binary | std::ios::trunc);
            if (!empty) {
                std::fprintf(stderr, "kzget: cannot create %s\n", o.output.c_str());
                return kExitFile;
            }
        } else {
            uint32_t stage = 0, code = 0;
            http.GetWinHttpError(stage, code);
            ReportFailure(o.url, e.dwResult, e.dwError, stage, code);
            return ExitForStep(e.dwResult);
        }
    }
    if (!o.silent) std::fprintf(stderr, "kzget: saved %s\n", o.output.c_str());
    return kExitOk;
}

}  // namespace kzget
