// kzget's streaming path: KZDownloadHttp in the mode the options choose,
// with the progress display. Returns kzget's exit status.
#pragma once

#include "options.h"

namespace kzget {

int Download(const Options& options);

}  // namespace kzget
