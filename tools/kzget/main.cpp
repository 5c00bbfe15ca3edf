// kzget: fetch a URL with kzhttp. See PrintHelp() in options.cpp.
//
// Printing goes through KZSmartHttp::PostHttpRequestRaw, -o through
// KZSmartHttp::DownLoadFile (both fetch.h), and --stream, -C, --async and
// --thread through KZDownloadHttp (download.h).

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

#include <kzhttp/log.h>

#include "download.h"
#include "fetch.h"
#include "options.h"
#include "outcome.h"
#include "version.h"

namespace {

// The library throws nothing; kzget's own work (arguments, messages, the
// progress line) may still run out of memory, which ends it with a message.
template <typename Fn>
int Guarded(Fn&& fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        std::fputs("kzget: out of memory\n", stderr);
        return kzget::kExitOther;
    }
}

int Run(int argc, char** argv) {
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
        std::printf("kzget (kzhttp) %s\n", KZGET_VERSION);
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

}  // namespace

#if defined(_WIN32)
// Windows: the arguments come as UTF-16 (wmain, linked with -municode) and
// go on as UTF-8, as on every other system; bodies and messages leave
// unchanged (binary mode, no CR added before LF), and a console shows UTF-8.
int wmain(int argc, wchar_t** wargv) {
    return Guarded([&] {
        std::vector<std::string> args;
        for (int i = 0; i < argc; ++i) {
            int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
            std::string arg(n > 0 ? (size_t)n : 1, '\0');
            if (n > 0) WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, &arg[0], n, nullptr, nullptr);
            arg.resize(arg.size() - 1);  // the terminator
            args.push_back(arg);
        }
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        _setmode(_fileno(stdout), _O_BINARY);
        _setmode(_fileno(stderr), _O_BINARY);
        SetConsoleOutputCP(CP_UTF8);
        return Run(argc, argv.data());
    });
}
#else
int main(int argc, char** argv) {
    return Guarded([&] { return Run(argc, argv); });
}
#endif
