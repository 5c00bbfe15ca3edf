#include "outcome.h"

#include <cstdio>

#include <kzhttp/download_http.h>
#include <kzhttp/smart_http.h>
#include <kzhttp/transport.h>

namespace kzget {

namespace {

using KZ_HTTP::KZDownloadHttp;
using KZ_HTTP::KZSmartHttp;

// Each switch names every code of its family (the compiler says when one is
// missing); a value outside it falls through to the words for an unknown one.
std::string SmartStepText(uint32_t step) {
    switch (static_cast<KZSmartHttp::KZE_STEP>(step)) {
        case KZSmartHttp::STEP_TARGET_FILE: return "the output file could not be opened or written";
        case KZSmartHttp::STEP_NO_TRANSPORTER_FACTORY: return "no transporter factory";
        case KZSmartHttp::STEP_NO_TRANSPORT_CLIENT: return "no transport client for the URL";
        case KZSmartHttp::STEP_OPEN_CLIENT: return "the transport client could not be opened";
        case KZSmartHttp::STEP_NO_REQUEST_BUFFER: return "no buffer for the request";
        case KZSmartHttp::STEP_REQUEST_LINE: return "the request line was refused (verb)";
        case KZSmartHttp::STEP_REQUEST_HEADERS: return "the request headers were refused";
        case KZSmartHttp::STEP_REQUEST_BODY: return "the request body was refused";
        case KZSmartHttp::STEP_ASYNC_SEND: return "the asynchronous send failed";
        case KZSmartHttp::STEP_NO_RESPONSE: return "the exchange failed: no response";
        case KZSmartHttp::STEP_STATUS_NOT_OK: return "the status was not 200";
        case KZSmartHttp::STEP_EXTRACT_BODY:
            return "the response body was empty or could not be decoded";
        case KZSmartHttp::STEP_NO_SERIALIZER: return "no serializer";
        case KZSmartHttp::STEP_BODY_TOO_LARGE:
            return "the response body is larger than the library's maximum";
    }
    return "unknown step";
}

std::string DownloadStepText(uint32_t step) {
    switch (static_cast<KZDownloadHttp::KZE_STEP>(step)) {
        case KZDownloadHttp::STEP_NO_CALLBACK_OR_URL: return "no callback or no URL";
        case KZDownloadHttp::STEP_TARGET_FILE:
            return "the output file could not be opened or written";
        case KZDownloadHttp::STEP_TARGET_DIRECTORY:
            return "the output file's directory could not be created";
        case KZDownloadHttp::STEP_NO_TRANSPORTER_FACTORY: return "no transporter factory";
        case KZDownloadHttp::STEP_NO_TRANSPORT_CLIENT: return "no transport client for the URL";
        case KZDownloadHttp::STEP_OPEN_CLIENT: return "the transport client could not be opened";
        case KZDownloadHttp::STEP_NO_REQUEST_BUFFER: return "no buffer for the request";
        case KZDownloadHttp::STEP_REQUEST_LINE: return "the request line was refused (verb)";
        case KZDownloadHttp::STEP_REQUEST_HEADERS: return "the request headers were refused";
        case KZDownloadHttp::STEP_NO_SERIALIZER: return "no serializer";
        case KZDownloadHttp::STEP_ASYNC_SEND: return "the asynchronous send was refused";
        case KZDownloadHttp::STEP_STATUS_NOT_STORED:
            return "the server's answer is not one that is saved; the file was left as it was";
        case KZDownloadHttp::STEP_RANGE_NOT_CONTINUED:
            return "the server's partial answer does not continue the file; the file was left "
                   "as it was";
        case KZDownloadHttp::STEP_CALLBACK_THREW:
            return "the download's callback threw an exception";
    }
    return "unknown step";
}

std::string RangeRefusalText(uint32_t reason) {
    switch (static_cast<KZDownloadHttp::KZE_RANGE_REFUSAL>(reason)) {
        case KZDownloadHttp::RANGE_NO_CONTENT_RANGE: return "no Content-Range";
        case KZDownloadHttp::RANGE_MALFORMED: return "a malformed Content-Range";
        case KZDownloadHttp::RANGE_NOT_AT_FILE_SIZE:
            return "the range does not start at the file's size";
        case KZDownloadHttp::RANGE_ENDS_BEFORE_FILE_END:
            return "the range stops before the end of the file";
    }
    return "reason " + std::to_string(reason);
}

}  // namespace

std::string StepText(StepOwner owner, uint32_t step) {
    return owner == StepOwner::kDownload ? DownloadStepText(step) : SmartStepText(step);
}

std::string StageText(uint32_t stage) {
    if (stage == 0) return "none";
    switch (static_cast<KZ_HTTP::TRANSPORT_STAGE>(stage)) {
        case KZ_HTTP::TRANSPORT_STAGE_RECEIVE_RESPONSE: return "receiving the response";
        case KZ_HTTP::TRANSPORT_STAGE_READ_DATA: return "reading data";
        case KZ_HTTP::TRANSPORT_STAGE_OUT_OF_MEMORY: return "no buffer for a piece of the body";
        case KZ_HTTP::TRANSPORT_STAGE_SEND_REQUEST: return "sending the request";
        case KZ_HTTP::TRANSPORT_STAGE_NO_REQUEST_TARGET: return "no request target";
        case KZ_HTTP::TRANSPORT_STAGE_PIECE_NOT_DELIVERED:
            return "a piece of the body was not delivered";
        case KZ_HTTP::TRANSPORT_STAGE_NO_REQUEST: return "no request buffer";
        case KZ_HTTP::TRANSPORT_STAGE_UNPACK_REQUEST: return "no request serializer";
        case KZ_HTTP::TRANSPORT_STAGE_RETARGET: return "the request URI did not crack";
        case KZ_HTTP::TRANSPORT_STAGE_OPEN_REQUEST: return "opening the request";
        case KZ_HTTP::TRANSPORT_STAGE_SET_REDIRECT_POLICY: return "switching redirects off";
        case KZ_HTTP::TRANSPORT_STAGE_ADD_REQUEST_HEADERS: return "adding the request headers";
        case KZ_HTTP::TRANSPORT_STAGE_SET_TIMEOUTS: return "setting the time-outs";
        case KZ_HTTP::TRANSPORT_STAGE_QUERY_HEADERS: return "reading the response headers";
        // The asynchronous exchange's own ends, which kzget's requests do not take.
        case KZ_HTTP::TRANSPORT_STAGE_NO_RAW_HEADERS:
        case KZ_HTTP::TRANSPORT_STAGE_NO_STATUS_CODE:
        case KZ_HTTP::TRANSPORT_STAGE_NO_SERIALIZER:
        case KZ_HTTP::TRANSPORT_STAGE_SERIALIZE: break;
        case KZ_HTTP::TRANSPORT_STAGE_BODY_TOO_LARGE:
            return "the decoded body would pass the maximum";
        case KZ_HTTP::TRANSPORT_STAGE_BODY_UNDECODABLE:
            return "a compressed body that is corrupt or cut off";
        case KZ_HTTP::TRANSPORT_STAGE_SINK_THREW: return "the sink threw an exception";
    }
    return "stage " + std::to_string(stage);
}

std::string ErrorText(uint32_t code) {
    // WinHTTP's and Win32's own numbers (kzget sees only the library's
    // interface, not the system headers that name them).
    switch (code) {
        case 0: return "no error";
        case 2: return "file not found";
        case 3: return "path not found";
        case 5: return "access denied";
        case 6: return "invalid handle";
        case 8: return "out of memory";
        case 112: return "disk full";
        case 183: return "already exists";
        case KZ_HTTP::TRANSPORT_CODE_REQUEST_CLOSED:
            return "the request was closed: a streamed response needs a length or chunked framing";
        case 12002: return "timed out";
        case 12004: return "internal error";
        case 12005: return "invalid URL";
        case 12006: return "unrecognised scheme";
        case 12007: return "host name not resolved";
        case 12017: return "cancelled";
        case 12029: return "cannot connect";
        case 12030: return "connection error (reset or cut short)";
        case 12150: return "header not found";
        case 12152: return "invalid server response";
        case 12175: return "TLS failure (certificate not verified?)";
        default: return "error " + std::to_string(code);
    }
}

bool IsStepCode(uint32_t value) { return value >= KZDownloadHttp::STEP_NO_CALLBACK_OR_URL; }

// The record's second field: the Win32 last error, except for the steps that
// name something else there.
std::string SecondFieldText(StepOwner owner, uint32_t step, uint32_t second) {
    if (owner == StepOwner::kDownload) {
        if (step == KZDownloadHttp::STEP_STATUS_NOT_STORED)
            return "status " + std::to_string(second);
        if (step == KZDownloadHttp::STEP_RANGE_NOT_CONTINUED) return RangeRefusalText(second);
    }
    return "last error " + std::to_string(second) + ": " + ErrorText(second);
}

ExitCode ExitForStep(uint32_t step) {
    // The codes both classes share mean the same in each.
    switch (step) {
        case KZSmartHttp::STEP_TARGET_FILE:
        case KZDownloadHttp::STEP_TARGET_DIRECTORY: return kExitFile;
        case KZSmartHttp::STEP_STATUS_NOT_OK:
        case KZDownloadHttp::STEP_STATUS_NOT_STORED: return kExitStatus;
        case KZSmartHttp::STEP_EXTRACT_BODY:
        case KZSmartHttp::STEP_BODY_TOO_LARGE: return kExitBody;
        case KZSmartHttp::STEP_NO_TRANSPORTER_FACTORY:
        case KZSmartHttp::STEP_NO_TRANSPORT_CLIENT:
        case KZSmartHttp::STEP_OPEN_CLIENT:
        case KZSmartHttp::STEP_ASYNC_SEND:
        case KZSmartHttp::STEP_NO_RESPONSE: return kExitTransport;
        default: return kExitOther;
    }
}

void ReportFailure(StepOwner owner, const std::string& url, uint32_t step, uint32_t last_error,
                   uint32_t stage, uint32_t code) {
    std::fprintf(stderr, "kzget: %s: %s (step %u", url.c_str(), StepText(owner, step).c_str(),
                 step);
    if (last_error != 0) {
        std::fprintf(stderr, ", %s", SecondFieldText(owner, step, last_error).c_str());
    }
    std::fprintf(stderr, ")\n");
    if (stage != 0 || code != 0)
        std::fprintf(stderr, "kzget: transport stage %u (%s), error %u (%s)\n", stage,
                     StageText(stage).c_str(), code, ErrorText(code).c_str());
}

}  // namespace kzget
