// The hostile-server matrix: one table of server misbehaviours, each run
// through every public way to make a request, each with the outcome a sound
// client gives.
//
// A row scripts the loopback server (tests/support/scripted_server.h) and
// states, per public call, what must come out: the step code, the transport's
// stage and error, the body, what the target file holds afterwards, and the
// callback calls (always exactly one outcome per request). The runners
// (hostile_run.h) make the calls; the matrix test compares.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/hostile/hostile_bodies.h"
#include "tests/support/scripted_server.h"

namespace kzhostile {

using Millis = std::chrono::milliseconds;

// The public calls every row goes through.
enum class Api {
    kPostHttpRequest,  // KZSmartHttp, blocking
    kPostHttpAsync,    // KZSmartHttp, callback
    kDownLoadFile,     // KZSmartHttp, whole body into a file
    kDownload,         // KZDownloadHttp::DownLoadFile, blocking
    kDownloadAsync,    // KZDownloadHttp::DownLoadFile, asynchronous
};
inline constexpr Api kApis[] = {Api::kPostHttpRequest, Api::kPostHttpAsync, Api::kDownLoadFile,
                                Api::kDownload, Api::kDownloadAsync};
const char* ApiName(Api api);
bool ApiByName(const std::string& name, Api& api);

// Accepted values of a code; empty accepts any.
using Codes = std::vector<uint32_t>;

// What the target file holds when the call is over. Every file-writing call
// starts with a file of kPreviousContent (or the row's resume part) in place.
enum class FileIs {
    kUnchanged,   // exactly what was there before
    kEntity,      // the decoded body (KZSmartHttp::DownLoadFile)
    kWire,        // the body bytes as sent (KZDownloadHttp writes them as they come)
    kWirePrefix,  // a prefix of the wire bytes, or unchanged (a body cut short)
};

// PostHttpRequest and DownLoadFile: result, codes, body / file.
struct CallExpect {
    int nResult = 1;
    uint32_t dwStep = 0;  // GetErrorCode().dwResult; 0 on success (a fresh object)
    Codes stages;         // GetWinHttpError, checked on failure
    Codes errors;
    // PostHttpRequest on success: the UTF-16 body (unset: the row's text).
    std::optional<std::u16string> body;
    // PostHttpRequest on success: GetResponseCookie's length in code units.
    std::optional<size_t> cookieUnits;
    FileIs file = FileIs::kEntity;  // DownLoadFile only
};

// PostHttpAsync: the one callback call.
struct AsyncExpect {
    bool bCompleted = true;              // OnCompleted, else OnFailed
    int32_t nStatus = 200;               // OnFailed only
    bool bHasBody = true;                // OnFailed: a body pointer was passed
    std::optional<std::u16string> body;  // unset: the row's text (when there is one)
};

// KZDownloadHttp: the calls other than progress, in order, and the file.
struct DownloadExpect {
    std::vector<int32_t> states;  // e.g. {DOWNLOAD_FAILED}
    Codes first;                  // DOWNLOAD_FAILED's record: first field (stage or step)
    Codes second;                 // and second (error code, or the status)
    FileIs file = FileIs::kWire;
    // The test calls Stop at the first progress report (endless bodies).
    bool bStopAtFirstProgress = false;
};

struct Expect {
    CallExpect request;            // PostHttpRequest
    AsyncExpect async;             // PostHttpAsync
    CallExpect downLoadFile;       // KZSmartHttp::DownLoadFile
    DownloadExpect download;       // KZDownloadHttp, blocking
    DownloadExpect downloadAsync;  // KZDownloadHttp, asynchronous (defaults to download's)
};

// How the client side of a row is set up.
struct Setup {
    bool bPost = false;    // PostHttpRequest / PostHttpAsync send POST with `body`
    std::string body;      // request body (POST rows)
    size_t largeBody = 0;  // instead: a body of this many bytes, made when the row runs
    bool bHttps = false;   // the URL says https
    // Resumed downloads: the target file holds these bytes and KZDownloadHttp
    // is asked to resume. Unset: a fresh download over kPreviousContent.
    std::optional<std::string> resumeFrom;
    // Receive and send time-outs; 0 keeps the defaults.
    Millis receiveTimeout{0};
    Millis sendTimeout{0};
    // The largest decoded body the in-memory calls accept; 0 keeps the default.
    uint64_t maxBodySize = 0;
};

struct Row {
    std::string name;
    // A fresh handler for the row's server.
    std::function<kztest::Handler()> serve;
    Setup setup;
    std::u16string text;      // the body as text, for PostHttpRequest / PostHttpAsync
    std::string entity;       // the decoded body bytes (DownLoadFile's file)
    std::string wire;         // the body bytes on the wire (KZDownloadHttp's file)
    uint64_t zeroEntity = 0;  // instead of `entity`: this many zero bytes (bombs)
    Expect expect;
    // Part of the 200-row concurrent mix (fast rows with no time-out).
    bool bMix = true;
};

// What the target file holds before a fresh download.
inline const std::string kPreviousContent = "previous content of the target file\n";

// A gzip or deflate bomb inflating to `inflated` zero bytes; the in-memory
// calls run with `maxBodySize` (0: the default) and fail with 217.
Row BombRow(std::string name, Coding coding, uint64_t inflated, uint64_t maxBodySize);
// The child-process row: 1 MiB of gzip inflating to 1 GiB, default maximum.
inline const char* const kGigabyteBomb = "gzip_bomb_1gib";
inline Row GigabyteBombRow() { return BombRow(kGigabyteBomb, Coding::kGzip, 1ull << 30, 0); }

// The table, built once.
const std::vector<Row>& Rows();
const Row* FindRow(const std::string& name);

// A row x call pair whose outcome waits for a change of another helper's.
// It still runs (unless bSkip) and must end with one outcome, but the
// outcome is only printed until the change is on main; then the entry goes.
struct Pending {
    const char* pszRow;
    std::vector<Api> apis;  // empty: every call
    const char* pszOwner;
    const char* pszWhat;
    bool bSkip = false;  // not run at all (it would take gigabytes or minutes as things are)
};
const std::vector<Pending>& PendingList();
const Pending* FindPending(const std::string& row, Api api);

}  // namespace kzhostile
