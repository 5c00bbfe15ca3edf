#include "fetch.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <kzhttp/smart_http.h>

#include "outcome.h"
#include "settings.h"
#include "text.h"

namespace kzget {

namespace {

using KZ_HTTP::KZSmartHttp;

void PrintHeaderBlock(const std::u16string& block) {
    std::string text = ToUtf8(block);
    // The block ends with the empty line; make sure the body starts after one.
    while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
        text.erase(text.size() - 2);
    text += "\r\n\r\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// "404 Not Found", or the code alone when the status line has no reason.
std::string StatusText(KZSmartHttp& http) {
    std::string text = std::to_string(http.GetResponseStatus());
    const std::string reason = ToUtf8(http.GetResponseReason());
    return reason.empty() ? text : text + " " + reason;
}

// -v: the status of the response, when one came.
void ShowStatus(const Options& o, KZSmartHttp& http) {
    if (o.verbose && http.GetResponseStatus() != 0)
        std::fprintf(stderr, "kzget: status %s\n", StatusText(http).c_str());
}

}  // namespace

int32_t VerbNumber(const std::string& verb) {
    static const char* const kVerbs[] = {"POST", "GET", "HEAD", "PUT", "LINK", "DELETE", "UNLINK"};
    for (int32_t i = 0; i < 7; ++i)
        if (verb == kVerbs[i]) return i;
    return KZ_HTTP::KZE_HTTP_GET;
}

int Print(const Options& o) {
    KZSmartHttp http;
    ApplySettings(o, http);
    // Any status comes back; kzget judges it below, with its own message.
    http.AllowOkStatusOnly(false);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_RAW_HEADERS_CRLF, u""},
                                   {KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u""}};
    std::string body;
    // -I wants no body: none is read into memory, nor judged.
    if (!http.PostHttpRequestRaw(ToUtf16(o.url), o.data, headers, o.head ? nullptr : &body,
                                 (KZSmartHttp::KZE_HTTP_VERB)VerbNumber(o.verb), 0, 0)) {
        ShowStatus(o, http);
        uint32_t stage = 0, code = 0;
        http.GetWinHttpError(stage, code);
        const uint32_t step = http.GetErrorCode().dwResult;
        ReportFailure(StepOwner::kSmartHttp, o.url, step, 0, stage, code);
        return ExitForStep(step);
    }
    ShowStatus(o, http);
    if (http.GetResponseStatus() != 200 && !o.any_status) {
        std::fprintf(stderr,
                     "kzget: %s: the server answered %s; only 200 is accepted without "
                     "--any-status\n",
                     o.url.c_str(), StatusText(http).c_str());
        return kExitStatus;
    }
    if (o.head || o.include_headers)
        PrintHeaderBlock(headers[KZ_HTTP::HTTP_HEADER_RAW_HEADERS_CRLF]);
    if (!o.head) {
        // As text (UTF-8) when the library knows its charset, JSON and plain
        // text included; otherwise byte for byte.
        std::u16string text;
        if (KZSmartHttp::DecodeBodyText(body, headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE], text)) {
            // A byte-order mark chose the charset; it is no part of the text.
            if (!text.empty() && text[0] == u'\uFEFF') text.erase(0, 1);
            body = ToUtf8(text);
        }
        std::fwrite(body.data(), 1, body.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? kExitOk : kExitFile;
}

int Save(const Options& o) {
    KZSmartHttp http;
    ApplySettings(o, http);
    http.AllowOkStatusOnly(!o.any_status);
    std::u16string url = ToUtf16(o.url);
    std::u16string path = ToUtf16(o.output);
    const int saved = http.DownLoadFile(url.c_str(), (KZSmartHttp::KZE_HTTP_VERB)VerbNumber(o.verb),
                                        path.c_str());
    ShowStatus(o, http);
    if (!saved) {
        KZSmartHttp::WINHTTP_ASYNC_RESULT e = http.GetErrorCode();
        if (e.dwResult == KZSmartHttp::STEP_EXTRACT_BODY) {
            // The raw body is always extracted, so this step here means an empty
            // body, which the library refuses to store: store it as what it is.
            std::ofstream empty(o.output, std::ios::binary | std::ios::trunc);
            if (!empty) {
                std::fprintf(stderr, "kzget: cannot create %s\n", o.output.c_str());
                return kExitFile;
            }
        } else {
            uint32_t stage = 0, code = 0;
            http.GetWinHttpError(stage, code);
            ReportFailure(StepOwner::kSmartHttp, o.url, e.dwResult, e.dwError, stage, code);
            return ExitForStep(e.dwResult);
        }
    }
    if (!o.silent) std::fprintf(stderr, "kzget: saved %s\n", o.output.c_str());
    return kExitOk;
}

}  // namespace kzget
