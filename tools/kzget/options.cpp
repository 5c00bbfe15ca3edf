#include "options.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kzget {

namespace {

const char* const kVerbs[] = {"POST", "GET", "HEAD", "PUT", "LINK", "DELETE", "UNLINK"};

bool IsVerb(const std::string& verb) {
    for (const char* v : kVerbs)
        if (verb == v) return true;
    return false;
}

bool ReadFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    return !in.bad();
}

std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t");
    if (begin == std::string::npos) return std::string();
    size_t end = s.find_last_not_of(" \t");
    return s.substr(begin, end - begin + 1);
}

// Several -d / --data-binary are joined with '&', as form fields.
void AppendData(Options& o, const std::string& data) {
    if (o.has_data) o.data += '&';
    o.data += data;
    o.has_data = true;
}

// The three ways of streaming to a file; at most one may be chosen.
struct StreamChoice {
    bool stream = false;
    bool async = false;
    bool thread = false;
    bool Any() const { return stream || async || thread; }
    int Count() const { return (int)stream + (int)async + (int)thread; }
};

// The switch an option without a value turns on; null for any other option.
bool* SwitchOf(const std::string& a, Options& o, StreamChoice& choice) {
    if (a == "-h" || a == "--help") return &o.help;
    if (a == "-V" || a == "--version") return &o.version;
    if (a == "-O" || a == "--remote-name") return &o.remote_name;
    if (a == "--stream") return &choice.stream;
    if (a == "--async") return &choice.async;
    if (a == "--thread") return &choice.thread;
    if (a == "-C" || a == "--continue") return &o.resume;
    if (a == "-I" || a == "--head") return &o.head;
    if (a == "-i" || a == "--include") return &o.include_headers;
    if (a == "--noproxy" || a == "--no-proxy") return &o.no_proxy;
    if (a == "--any-status") return &o.any_status;
    if (a == "-v" || a == "--verbose") return &o.verbose;
    if (a == "-s" || a == "--silent") return &o.silent;
    return nullptr;
}

// Each option with a value takes it here: a = the option as written, v = its value.
using ValueHandler = ParseResult (*)(const std::string& a, const std::string& v, Options& o,
                                     std::string& error);

ParseResult TakeOutput(const std::string&, const std::string& v, Options& o, std::string& error) {
    o.output = v;
    if (o.output.empty()) {
        error = "-o needs a file name";
        return ParseResult::kUsage;
    }
    return ParseResult::kOk;
}

ParseResult TakeVerb(const std::string&, const std::string& value, Options& o, std::string& error) {
    std::string v = value;
    for (char& c : v) c = (char)std::toupper((unsigned char)c);
    if (!IsVerb(v)) {
        error = "unknown verb '" + v + "' (POST, GET, HEAD, PUT, LINK, DELETE, UNLINK)";
        return ParseResult::kUsage;
    }
    o.verb = v;
    o.verb_given = true;
    return ParseResult::kOk;
}

ParseResult TakeData(const std::string& a, const std::string& v, Options& o, std::string& error) {
    if (v.empty() || v[0] != '@') {
        AppendData(o, v);
        return ParseResult::kOk;
    }
    std::string content;
    if (!ReadFile(v.substr(1), content)) {
        error = "cannot read the body file '" + v.substr(1) + "'";
        return ParseResult::kFileError;
    }
    // -d @FILE sends the file as form text, without its line ends;
    // --data-binary sends it byte for byte.
    if (a != "--data-binary") {
        std::string text;
        for (char c : content)
            if (c != '\r' && c != '\n') text += c;
        content.swap(text);
    }
    AppendData(o, content);
    return ParseResult::kOk;
}

ParseResult TakeHeader(const std::string&, const std::string& v, Options& o, std::string& error) {
    size_t colon = v.find(':');
    std::string name = colon == std::string::npos ? "" : Trim(v.substr(0, colon));
    std::string field = colon == std::string::npos ? "" : Trim(v.substr(colon + 1));
    if (name.empty() || field.empty() || v.find_first_of("\r\n") != std::string::npos) {
        error = "header '" + v + "' is not 'Name: value' (both non-empty, one line)";
        return ParseResult::kUsage;
    }
    o.header_names.push_back(name);
    o.header_values.push_back(field);
    return ParseResult::kOk;
}

ParseResult TakeTimeout(const std::string&, const std::string& v, Options& o, std::string& error) {
    char* end = nullptr;
    o.timeout_seconds = std::strtod(v.c_str(), &end);
    if (end == v.c_str() || *end != '\0' || !(o.timeout_seconds > 0) ||
        o.timeout_seconds > 2147.0) {
        error = "--timeout takes seconds, more than 0 and at most 2147 (got '" + v + "')";
        return ParseResult::kUsage;
    }
    return ParseResult::kOk;
}

ParseResult TakeProxy(const std::string&, const std::string& v, Options& o, std::string& error) {
    o.proxy = v;
    if (o.proxy.empty() || o.proxy.find_first_of(" \t\r\n") != std::string::npos) {
        error = "--proxy takes HOST:PORT (got '" + o.proxy + "')";
        return ParseResult::kUsage;
    }
    return ParseResult::kOk;
}

ParseResult TakeLogDir(const std::string&, const std::string& v, Options& o, std::string& error) {
    o.log_dir = v;
    // The logger keeps 511 bytes of the directory and adds a '/'.
    if (o.log_dir.empty() || o.log_dir.size() > 500) {
        error = "--log needs a directory name of 1 to 500 bytes";
        return ParseResult::kUsage;
    }
    return ParseResult::kOk;
}

// The handler of an option that takes a value; null for any other option.
ValueHandler ValueHandlerOf(const std::string& a) {
    if (a == "-o" || a == "--output") return TakeOutput;
    if (a == "-X" || a == "--request") return TakeVerb;
    if (a == "-d" || a == "--data" || a == "--data-binary") return TakeData;
    if (a == "-H" || a == "--header") return TakeHeader;
    if (a == "--timeout" || a == "--connect-timeout") return TakeTimeout;
    if (a == "--proxy") return TakeProxy;
    if (a == "--log") return TakeLogDir;
    return nullptr;
}

// Reads argv into o, argument by argument; the first wrong one ends it.
ParseResult ReadArguments(int argc, char** argv, Options& o, StreamChoice& choice,
                          std::string& error) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (options_done || a.empty() || a[0] != '-' || a == "-") {
            if (!o.url.empty()) {
                error = "only one URL, please (got '" + o.url + "' and '" + a + "')";
                return ParseResult::kUsage;
            }
            o.url = a;
        } else if (a == "--") {
            options_done = true;
        } else if (bool* on = SwitchOf(a, o, choice)) {
            *on = true;
        } else if (ValueHandler take = ValueHandlerOf(a)) {
            if (i + 1 >= argc) {
                error = "option " + a + " needs a value";
                return ParseResult::kUsage;
            }
            const ParseResult taken = take(a, argv[++i], o, error);
            if (taken != ParseResult::kOk) return taken;
        } else {
            error = "unknown option " + a;
            return ParseResult::kUsage;
        }
    }
    return ParseResult::kOk;
}

// Options that exclude each other, whatever the output.
bool CheckChoices(const Options& o, const StreamChoice& choice, std::string& error) {
    if (o.url.empty()) {
        error = "no URL given";
    } else if (choice.Count() > 1) {
        error = "choose one of --stream, --async and --thread";
    } else if (!o.proxy.empty() && o.no_proxy) {
        error = "--proxy names a proxy and --noproxy refuses one: choose one";
    } else if (o.head && o.include_headers) {
        error = "-I prints the headers only; -i prints headers and body: choose one";
    } else {
        return true;
    }
    return false;
}

// The output file (-O names it after the URL), and what may go with one.
bool ResolveOutput(Options& o, bool download, std::string& error) {
    if (o.remote_name) {
        if (!o.output.empty()) {
            error = "-o and -O both name the output file: choose one";
            return false;
        }
        o.output = RemoteFileName(o.url);
    }
    if (download && o.output.empty()) {
        error = "--stream, --async, --thread and -C save to a file: give -o FILE or -O";
    } else if (!o.output.empty() && (o.head || o.include_headers)) {
        error = "-I and -i print on standard output; they do not go with -o or -O";
    } else if (!o.output.empty() && o.has_data) {
        // The library's file downloads send no request body.
        error =
            "saving to a file sends no body; -d cannot go with -o or -O (use kzget -d ... > FILE)";
    } else {
        return true;
    }
    return false;
}

}  // namespace

ParseResult ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    StreamChoice choice;
    const ParseResult read = ReadArguments(argc, argv, o, choice, error);
    if (read != ParseResult::kOk) return read;
    if (o.help || o.version) return ParseResult::kOk;
    if (!CheckChoices(o, choice, error)) return ParseResult::kUsage;
    if (o.head && !o.verb_given) o.verb = "HEAD";
    if (o.has_data && !o.verb_given) o.verb = "POST";
    const bool download = choice.Any() || o.resume;
    if (!ResolveOutput(o, download, error)) return ParseResult::kUsage;
    o.mode = choice.async    ? DownloadMode::kAsync
             : choice.thread ? DownloadMode::kThread
                             : DownloadMode::kBlocking;
    o.action = download ? Action::kDownload : o.output.empty() ? Action::kPrint : Action::kSave;
    return ParseResult::kOk;
}

std::string DownloadTargetPath(const std::string& output) {
    bool directory = output.find_first_of("/\\") != std::string::npos;
#if defined(_WIN32)
    // "C:name" is relative to drive C's current directory; elsewhere ':' is
    // a plain character of a file name.
    directory = directory || (output.size() >= 2 && output[1] == ':' &&
                              std::isalpha(static_cast<unsigned char>(output[0])));
#endif
    return directory ? output : "./" + output;
}

std::string RemoteFileName(const std::string& url) {
    size_t start = url.find("://");
    start = (start == std::string::npos) ? 0 : start + 3;
    size_t end = url.find_first_of("?#", start);
    std::string rest = url.substr(start,
                                  end == std::string::npos ? std::string::npos : end - start);
    size_t slash = rest.find('/');
    if (slash == std::string::npos) return "index.html";
    std::string name = rest.substr(rest.rfind('/') + 1);
    // Never a name that climbs out of the current directory.
    if (name.empty() || name == "." || name == ".." || name.find('\\') != std::string::npos)
        return "index.html";
    return name;
}

void PrintHelp() {
    std::fputs(
        "NAME\n"
        "    kzget - fetch a URL with the kzhttp library\n"
        "\n"
        "SYNOPSIS\n"
        "    kzget [-i | -I] [-X VERB] [-d DATA]... [-H 'Name: value']... URL\n"
        "    kzget (-o FILE | -O) [--stream | --async | --thread] [-C] URL\n"
        "\n"
        "DESCRIPTION\n"
        "    Sends one HTTP request and prints the response body on standard output.\n"
        "    A body whose charset the library knows (GBK/GB2312, Big5, GB18030, UTF-8 or\n"
        "    UTF-16, named by the Content-Type header, a byte-order mark or the document;\n"
        "    JSON and plain text without one as UTF-8) is printed as UTF-8 text; any\n"
        "    other body is printed byte for byte. gzip and deflate bodies are inflated.\n"
        "    Redirects are not followed. Only the status 200 counts as success unless\n"
        "    --any-status is given. With -o or -O the body is saved in a file instead.\n"
        "\n"
        "OPTIONS\n"
        "    -o, --output FILE    save the body in FILE (missing directories are created);\n"
        "                         it cannot be combined with -d\n"
        "    -O, --remote-name    save under the URL's file name in the current directory\n"
        "        --stream         write the body to the file piece by piece as it arrives,\n"
        "                         with a progress display\n"
        "    -C, --continue       resume a partial FILE with a byte range (streams)\n"
        "        --async          stream, with the transfer on the library's threads\n"
        "        --thread         stream, on the download's own worker thread\n"
        "    -X, --request VERB   POST, GET, HEAD, PUT, LINK, DELETE or UNLINK (default GET)\n"
        "    -d, --data DATA      send DATA as the body (POST unless -X is given); -d @FILE\n"
        "                         sends FILE without its line ends; several are joined by &\n"
        "        --data-binary DATA  the same, but @FILE is sent byte for byte\n"
        "    -H, --header 'Name: value'\n"
        "                         add a request header (repeatable); once any -H is given\n"
        "                         the library's default request headers are not sent\n"
        "    -I, --head           send HEAD and print the response headers\n"
        "    -i, --include        print the response headers, then the body\n"
        "        --timeout SECONDS  connect time-out (library default 32 s, streams 30 s)\n"
        "        --proxy HOST:PORT  send the request through this HTTP proxy (https goes\n"
        "                         through a CONNECT tunnel); without it, no proxy is used\n"
        "        --noproxy        connect directly, whatever the system's proxy settings\n"
        "        --any-status     accept any status, not only 200\n"
        "        --log DIR        write the library's log files under DIR/kzget/\n"
        "    -v, --verbose        show the response's status and copy the library's log to\n"
        "                         standard error\n"
        "    -s, --silent         no progress display and no 'saved' message\n"
        "    -h, --help           this text\n"
        "    -V, --version        the version\n"
        "\n"
        "    On a terminal downloads show a progress bar (percentage, bytes, speed, time\n"
        "    left); otherwise a plain progress line about once a second. The streaming\n"
        "    modes store only a 200 answer (with -C, a 206 that continues the file);\n"
        "    any other answer leaves the file as it was. Ctrl-C stops a download and\n"
        "    keeps what it received, for -C.\n"
        "\n"
        "EXIT STATUS\n"
        "    0  success\n"
        "    1  any other failure\n"
        "    2  usage error\n"
        "    3  transport failure: no connection, time-out, a broken response\n"
        "    4  the server answered with a status other than 200 (see --any-status)\n"
        "    5  the response body could not be extracted\n"
        "    6  file error: a body file or the output file could not be read or written\n"
        "    7  the download failed, was stopped, or could not be completed by resuming\n"
        "    130  interrupted (Ctrl-C): the download was stopped, the file keeps what was\n"
        "         received, and -C resumes it (a second Ctrl-C quits at once)\n"
        "\n"
        "EXAMPLES\n"
        "    kzget http://127.0.0.1:8080/index.html\n"
        "    kzget -I http://127.0.0.1:8080/big.bin\n"
        "    kzget -d 'a=1&b=2' http://127.0.0.1:8080/form\n"
        "    kzget -O --stream -C http://127.0.0.1:8080/big.bin\n"
        "    kzget --proxy 127.0.0.1:3128 https://127.0.0.1:8443/index.html\n",
        stdout);
}

}  // namespace kzget
