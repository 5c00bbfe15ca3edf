// kzget: fetch a URL with kzhttp. See PrintHelp() in options.cpp.
//
// Printing goes through the library's building blocks (exchange.h), -o
// through KZSmartHttp::DownLoadFile (fetch.h), and --stream, -C, --async and
// --thread through KZDownloadHttp (download.h).

#include <cstdio>
#include <cstring>

#include <kzhttp/log.h>

#include "download.h"
#include "fetch.h"
#include "options.h"
#include "outcome.h"

int main(int argc, char** argv) {
    using namespace kzget;
    Options o;
    std::string error;
    ParseResult parsed = ParseOptions(argc, argv, o, error);
    if (parsed == ParseResult::kFileError) {
        std::fprintf(stderr, "kzget: %s\n", error.c_str());
        return kExitFile;
    }
    if (parsed != ParseResult::kOk) {
        std::fprintf(stderr, "kzget: %s\nTry 'kzget --help'.\n", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        PrintHelp();
        return kExitOk;
    }
    if (o.version) {
        std::printf("kzget (kzhttp) 1.0.0\n");
        return kExitOk;
    }
    // Without LogInit the library's records go nowhere.
    if (!o.log_dir.empty() || o.verbose) {
        LOG_CONFIG config;
        std::memset(&config, 0, sizeof config);
        config.nFlags = (o.log_dir.empty() ? 0 : LOG_TO_FILE) | (o.verbose ? LOG_TO_STDERR : 0);
        std::snprintf(config.szPath, sizeof config.szPath, "%s", o.log_dir.c_str());
        std::snprintf(config.szName, sizeof config.szName, "kzget");
        LogInit(&config);
    }
    int code = kExitOk;
    switch (o.action) {
        case Action::kPrint: code = Print(o); break;
        case Action::kSave: code = Save(o); break;
        case Action::kDownload: code = Download(o); break;
    }
    if (!o.log_dir.empty()) LogUnInit();
    return code;
}
