// kzget's two KZSmartHttp paths: printing a response (PostHttpRequestRaw, the
// body shown as text when its charset is known), and saving its body with
// DownLoadFile. Both run on the calling thread and return kzget's exit
// status.
#pragma once

#include <cstdint>
#include <string>

#include "options.h"

namespace kzget {

// Body (and headers with -i / -I) on standard output.
int Print(const Options& options);
// -o / -O without a streaming mode.
int Save(const Options& options);

// The seven verbs by name (the names ParseOptions accepts).
int32_t VerbNumber(const std::string& verb);

}  // namespace kzget
