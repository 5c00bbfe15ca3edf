// Command line of kzget.
#pragma once

#include <string>
#include <vector>

namespace kzget {

// What kzget does with the response.
enum class Action {
    kPrint,     // body (and headers with -i / -I) on standard output
    kSave,      // -o / -O: the whole body into a file (KZSmartHttp::DownLoadFile)
    kDownload,  // --stream / -C / --async / --thread: KZDownloadHttp
};

// How a KZDownloadHttp download runs.
enum class DownloadMode {
    kBlocking,  // on this thread (--stream, -C)
    kAsync,     // finishing on the library's callback threads (--async)
    kThread,    // on the download object's worker thread (--thread)
};

struct Options {
    std::string url;
    std::string verb = "GET";  // one of the seven verbs, upper case
    bool verb_given = false;
    std::string data;  // request body (-d / --data-binary)
    bool has_data = false;
    std::vector<std::string> header_names;   // -H, in order
    std::vector<std::string> header_values;  // the matching values
    std::string output;                      // -o FILE, or the URL's file name with -O
    bool remote_name = false;                // -O
    Action action = Action::kPrint;
    DownloadMode mode = DownloadMode::kBlocking;
    bool resume = false;           // -C
    bool head = false;             // -I
    bool include_headers = false;  // -i
    double timeout_seconds = -1;   // --timeout (connect); < 0: the library's default
    std::string proxy;             // --proxy HOST:PORT
    bool no_proxy = false;         // --noproxy
    bool any_status = false;
    std::string log_dir;   // --log DIR
    bool verbose = false;  // -v
    bool silent = false;   // -s
    bool help = false;
    bool version = false;
};

enum class ParseResult {
    kOk,
    kUsage,      // a wrong command line
    kFileError,  // a body file (-d @FILE, --data-binary @FILE) cannot be read
};

// Parses argv; on failure `error` says why. The files named by -d @FILE and
// --data-binary @FILE are read here.
ParseResult ParseOptions(int argc, char** argv, Options& options, std::string& error);

// The file name a URL names ("index.html" when it names none).
std::string RemoteFileName(const std::string& url);

// The -o path as KZDownloadHttp takes it: that class refuses a bare file
// name that does not exist yet, so one gets "./" (the current directory). A
// path with a directory part ('/', '\', on Windows a drive "C:") is kept
// as given.
std::string DownloadTargetPath(const std::string& output);

void PrintHelp();

}  // namespace kzget
