// What a failure of the library means, in words and as kzget's exit status.
#pragma once

#include <cstdint>
#include <string>

namespace kzget {

enum ExitCode {
    kExitOk = 0,
    kExitOther = 1,
    kExitUsage = 2,
    kExitTransport = 3,
    kExitStatus = 4,
    kExitBody = 5,
    kExitFile = 6,
    kExitDownload = 7,
    kExitInterrupted = 130,  // Ctrl-C: the download was stopped (128 + SIGINT, as shells say)
};

// The step code of KZSmartHttp / KZDownloadHttp in words.
std::string StepText(uint32_t step);
// The transport's error stage in words.
std::string StageText(uint32_t stage);
// A WinHTTP or Win32 error code in words.
std::string ErrorText(uint32_t code);
// True for the step codes of the public classes (201 to 219), as opposed to
// the transport's stages, in the 8-byte record of DOWNLOAD_FAILED.
bool IsStepCode(uint32_t value);
// The record's second field in words: a last error, a status (218) or the
// reason a partial answer was refused (219).
std::string SecondFieldText(uint32_t step, uint32_t second);
// The exit status that a failed step means.
ExitCode ExitForStep(uint32_t step);

// Prints on standard error what failed, for the URL: the step in words, the
// record's second field (when not 0, see SecondFieldText), and the
// transport's stage and error (when either is not 0).
void ReportFailure(const std::string& url, uint32_t step, uint32_t last_error, uint32_t stage,
                   uint32_t code);

}  // namespace kzget
