// What a failure of the library means, in words and as kzget's exit status.
#pragma once

#include <cstdint>
#include <string>

namespace kzget {

// kzget's exit status. README's kzget section is made from the comments
// below, and --help must list the same (scripts/codes_table.py checks both).
enum ExitCode {
    // Success.
    kExitOk = 0,
    // Any other failure.
    kExitOther = 1,
    // A usage error.
    kExitUsage = 2,
    // A transport failure: no connection, a time-out, a broken response.
    kExitTransport = 3,
    // The server answered with a status other than 200 (see --any-status).
    kExitStatus = 4,
    // The response body could not be extracted.
    kExitBody = 5,
    // A file error: a body file or the output file could not be read or written.
    kExitFile = 6,
    // The download failed, was stopped, or could not be completed by resuming.
    kExitDownload = 7,
    // Interrupted (Ctrl-C): the download was stopped, the file keeps what was
    // received (128 + SIGINT, as shells say).
    kExitInterrupted = 130,
};

// Whose step code a failure carries: the two classes number their steps
// apart (211 is KZSmartHttp's request body but KZDownloadHttp's serializer).
enum class StepOwner { kSmartHttp, kDownload };

// The step code of KZSmartHttp or KZDownloadHttp in words.
std::string StepText(StepOwner owner, uint32_t step);
// The transport's error stage in words.
std::string StageText(uint32_t stage);
// A WinHTTP or Win32 error code in words.
std::string ErrorText(uint32_t code);
// True for KZDownloadHttp's step codes (201 and above), as opposed to the
// transport's stages (below 200), in the first field of the 8-byte record of
// DOWNLOAD_FAILED.
bool IsStepCode(uint32_t value);
// The record's second field in words: a last error, a status (218) or the
// reason a partial answer was refused (219).
std::string SecondFieldText(StepOwner owner, uint32_t step, uint32_t second);
// The exit status that a failed step means.
ExitCode ExitForStep(uint32_t step);

// Prints on standard error what failed, for the URL: the step in words, the
// record's second field (when not 0, see SecondFieldText), and the
// transport's stage and error (when either is not 0).
void ReportFailure(StepOwner owner, const std::string& url, uint32_t step, uint32_t last_error,
                   uint32_t stage, uint32_t code);

}  // namespace kzget
