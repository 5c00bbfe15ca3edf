#include "outcome.h"

#include <cstdio>

namespace kzget {

std::string StepText(uint32_t step) {
    switch (step) {
        case 201: return "no callback or no URL";
        case 203: return "the output file could not be opened or written";
        case 204: return "the output file's directory could not be created";
        case 205: return "no transporter factory";
        case 206: return "no transport client for the URL";
        case 207: return "the transport client could not be opened";
        case 208: return "no buffer for the request";
        case 209: return "the request line was refused (verb)";
        case 210: return "the request headers were refused";
        case 211: return "the request body was refused";
        case 212: return "the asynchronous send failed";
        case 213: return "the exchange failed: no response";
        case 214: return "the status was not 200";
        case 215: return "the response body was empty or could not be decoded";
        case 216: return "no serializer";
        case 217: return "the response body is larger than the library's maximum";
        case 218: return "the server's answer is not one that is saved; the file was left as it was";
        case 219: return "the server's partial answer does not continue the file; the file was "
                         "left as it was";
        default: return "unknown step";
    }
}

std::string StageText(uint32_t stage) {
    switch (stage) {
        case 0: return "none";
        case 1: return "receiving the response";
        case 2: return "querying data";
        case 3: return "reading data";
        case 4: return "no buffer for a piece of the body";
        case 5: return "sending the request";
        case 101: return "no request target";
        case 102: return "a piece of the body was not delivered";
        case 103: return "no request buffer";
        case 104: return "no request serializer";
        case 105: return "the request URI did not crack";
        case 106: return "opening the request";
        case 107: return "switching redirects off";
        case 108: return "adding the request headers";
        case 109: return "setting the time-outs";
        case 110: return "reading the response headers";
        case 115: return "the decoded body would pass the maximum";
        case 116: return "a compressed body that is corrupt or cut off";
        default: return "stage " + std::to_string(stage);
    }
}

std::string ErrorText(uint32_t code) {
    switch (code) {
        case 0: return "no error";
        case 2: return "file not found";
        case 3: return "path not found";
        case 5: return "access denied";
        case 6: return "invalid handle";
        case 8: return "out of memory";
        case 112: return "disk full";
        case 183: return "already exists";
        case 660: return "the request was closed: a streamed response needs a length or chunked framing";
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

bool IsStepCode(uint32_t value) { return value >= 201 && value <= 219; }

// The record's second field: the Win32 last error, except for the steps that
// name something else there.
std::string SecondFieldText(uint32_t step, uint32_t second) {
    if (step == 218) return "status " + std::to_string(second);
    if (step == 219) {
        switch (second) {
            case 1: return "no Content-Range";
            case 2: return "a malformed Content-Range";
            case 3: return "the range does not start at the file's size";
            case 4: return "the range stops before the end of the file";
            default: return "reason " + std::to_string(second);
        }
    }
    return "last error " + std::to_string(second) + ": " + ErrorText(second);
}

ExitCode ExitForStep(uint32_t step) {
    switch (step) {
        case 203:
        case 204: return kExitFile;
        case 214:
        case 218: return kExitStatus;
        case 215:
        case 217: return kExitBody;
        case 205: case 206: case 207: case 212: case 213: return kExitTransport;
        default: return kExitOther;
    }
}

void ReportFailure(const std::string& url, uint32_t step, uint32_t last_error, uint32_t stage,
                   uint32_t code) {
    std::fprintf(stderr, "kzget: %s: %s (step %u", url.c_str(), StepText(step).c_str(), step);
    if (last_error != 0) std::fprintf(stderr, ", %s", SecondFieldText(step, last_error).c_str());
    std::fprintf(stderr, ")\n");
    if (stage != 0 || code != 0)
        std::fprintf(stderr, "kzget: transport stage %u (%s), error %u (%s)\n", stage,
                     StageText(stage).c_str(), code, ErrorText(code).c_str());
}

}  // namespace kzget
