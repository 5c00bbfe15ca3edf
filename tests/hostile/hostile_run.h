// Running one hostile row through one public call, and what came out.
//
// Each runner makes its own objects, waits (bounded) until the library has
// given back every reference it took (so that no further callback can
// come), and returns what it saw. The checks compare that with the row.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/hostile/hostile_rows.h"

namespace kzhostile {

// The longest a single row may take through one call.
inline constexpr Millis kRowBound{20000};

// The target file after a call: its bytes when small, else its size and
// whether every byte is zero (bombs inflate to zeros).
struct TargetFile {
    bool bExists = false;
    uint64_t size = 0;
    bool bAllZeros = false;
    std::string content;  // up to kKeptFileBytes
};
inline constexpr uint64_t kKeptFileBytes = 16u << 20;
TargetFile ReadTarget(const std::string& path);

struct CallOutcome {
    int nResult = -1;
    uint32_t dwStep = 0, dwStage = 0, dwError = 0;
    std::u16string body;    // PostHttpRequest
    std::u16string cookie;  // PostHttpRequest: GetResponseCookie
    TargetFile file;        // DownLoadFile
};

struct AsyncOutcome {
    int nStart = -1;        // PostHttpAsync's result
    bool bSettled = false;  // every reference given back within the bound
    size_t nReports = 0;    // OnCompleted + OnFailed calls
    int nAddRefs = 0, nReleases = 0, nUnreferenced = 0;
    bool bCompleted = false;  // the first report
    int32_t nStatus = 0;
    bool bHasBody = false;
    std::u16string body;
};

struct DownloadOutcome {
    int nStart = -1;              // DownLoadFile's result
    bool bSettled = false;        // the object is gone and has released the callback
    std::vector<int32_t> states;  // every call but progress, in order
    std::vector<std::string> payloads;
    size_t nProgress = 0;
    TargetFile file;
};

// Where a row's target file goes and what it holds first.
std::string PrepareTarget(const Row& row, const std::string& dir, Api api);

CallOutcome RunPostHttpRequest(const Row& row, const std::string& url);
AsyncOutcome RunPostHttpAsync(const Row& row, const std::string& url);
CallOutcome RunDownLoadFile(const Row& row, const std::string& url, const std::string& dir);
DownloadOutcome RunDownload(const Row& row, const std::string& url, const std::string& dir,
                            bool bAsync);

// Holds callbacks back until opened: an application whose callback
// blocks for a while (it makes the pool add workers).
class Gate {
public:
    void Open();
    // Waits (bounded) until the gate is open.
    void Pass();

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// Many PostHttpAsync requests in flight at once: Start each, then Wait for
// them and read their Outcome.
class AsyncBatch {
public:
    AsyncBatch();
    ~AsyncBatch();
    AsyncBatch(const AsyncBatch&) = delete;
    AsyncBatch& operator=(const AsyncBatch&) = delete;
    // Starts one request of the row; its callback first passes `gate`
    // when one is given. Returns its index in the batch.
    size_t Start(const Row& row, const std::string& url, Gate* gate = nullptr);
    size_t size() const { return m_items.size(); }
    // Waits (bounded) until request i has given back its callback.
    bool Wait(size_t i, Millis bound);
    AsyncOutcome Outcome(size_t i);

private:
    struct Item;
    std::vector<std::unique_ptr<Item>> m_items;
};

// A time-out as the setters take it.
inline struct timeval TimeVal(Millis ms) {
    struct timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(ms.count() / 1000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((ms.count() % 1000) * 1000);
    return tv;
}

// The row's URL on the server: http or https on its port.
std::string RowUrl(const Row& row, const kztest::ScriptedServer& server);

}  // namespace kzhostile
