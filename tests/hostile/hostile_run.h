// Running one hostile row through one public call, and what came out.
//
// Each runner makes its own objects, waits (bounded) until the library has
// given back every reference it took (so that no further callback can
// come), and returns what it saw. The checks compare that with the row.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/hostile/hostile_rows.h"

namespace kzhostile {

// The longest a single row may take through one call.
inline constexpr Millis kRowBound{20000};

struct CallOutcome {
    int nResult = -1;
    uint32_t dwStep = 0, dwStage = 0, dwError = 0;
    std::u16string body;    // PostHttpRequest
    std::u16string cookie;  // PostHttpRequest: GetResponseCookie
    bool bFileExists = false;  // DownLoadFile
    std::string file;
};

struct AsyncOutcome {
    int nStart = -1;         // PostHttpAsync's result
    bool bSettled = false;   // every reference given back within the bound
    size_t nReports = 0;     // OnCompleted + OnFailed calls
    int nAddRefs = 0, nReleases = 0, nUnreferenced = 0;
    bool bCompleted = false;  // the first report
    int32_t nStatus = 0;
    bool bHasBody = false;
    std::u16string body;
};

struct DownloadOutcome {
    int nStart = -1;          // DownLoadFile's result
    bool bSettled = false;    // the object is gone and has released the callback
    std::vector<int32_t> states;  // every call but progress, in order
    std::vector<std::string> payloads;
    size_t nProgress = 0;
    bool bFileExists = false;
    std::string file;
};

// Where a row's target file goes and what it holds first.
std::string PrepareTarget(const Row& row, const std::string& dir, Api api);

CallOutcome RunPostHttpRequest(const Row& row, const std::string& url);
AsyncOutcome RunPostHttpAsync(const Row& row, const std::string& url);
CallOutcome RunDownLoadFile(const Row& row, const std::string& url, const std::string& dir);
DownloadOutcome RunDownload(const Row& row, const std::string& url, const std::string& dir,
                            bool bAsync);

// Many PostHttpAsync requests in flight at once: Start each, then Collect.
class AsyncBatch {
public:
    AsyncBatch();
    ~AsyncBatch();
    AsyncBatch(const AsyncBatch&) = delete;
    AsyncBatch& operator=(const AsyncBatch&) = delete;
    // Starts one request of the row; its index in the batch.
    size_t Start(const Row& row, const std::string& url);
    // Waits (bounded) for all of them and returns each one's outcome.
    std::vector<AsyncOutcome> Collect(Millis bound);

private:
    struct Item;
    std::vector<std::unique_ptr<Item>> m_items;
};

// The row's URL on the server: http or https on its port.
std::string RowUrl(const Row& row, const kztest::ScriptedServer& server);

}  // namespace kzhostile
