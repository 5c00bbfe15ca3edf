// The KZSmartHttp runners: PostHttpRequest, PostHttpAsync (one, or many at
// once) and DownLoadFile.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <kzhttp/smart_http.h>

#include "tests/client/client_test_util.h"
#include "tests/hostile/hostile_run.h"

namespace kzhostile {

namespace {

using KZ_HTTP::KZSmartHttp;

// The row's client settings on a KZSmartHttp.
void Configure(KZSmartHttp& http, const Setup& setup) {
    (void)http;
    (void)setup;
}

KZSmartHttp::KZE_HTTP_VERB VerbOf(const Setup& setup) {
    return setup.bPost ? KZSmartHttp::KZE_HTTP_POST : KZSmartHttp::KZE_HTTP_GET;
}

void ReadTarget(const std::string& path, CallOutcome& outcome) {
    std::error_code ec;
    outcome.bFileExists = std::filesystem::is_regular_file(path, ec);
    if (outcome.bFileExists) outcome.file = kztest::ReadFile(path);
}

void Fill(kztest::RecordingCallBack& callback, bool bSettled, AsyncOutcome& outcome) {
    outcome.bSettled = bSettled;
    outcome.nAddRefs = callback.AddRefs();
    outcome.nReleases = callback.Releases();
    outcome.nUnreferenced = callback.CallsUnreferenced();
    const std::vector<kztest::AsyncReport> reports = callback.Reports();
    outcome.nReports = reports.size();
    if (!reports.empty()) {
        outcome.bCompleted = reports[0].bCompleted;
        outcome.nStatus = reports[0].nStatus;
        outcome.bHasBody = reports[0].bHasBody;
        outcome.body = reports[0].strBody;
    }
}

}  // namespace

std::string RowUrl(const Row& row, const kztest::ScriptedServer& server) {
    std::string url = server.url("/" + row.name);
    if (row.setup.bHttps) url.replace(0, 4, "https");
    return url;
}

std::string PrepareTarget(const Row& row, const std::string& dir, Api api) {
    const std::string folder = dir + "/" + ApiName(api);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/target.bin";
    const bool bResumed = row.setup.resumeFrom && (api == Api::kDownload || api == Api::kDownloadAsync);
    kztest::WriteTextFile(path, bResumed ? *row.setup.resumeFrom : kPreviousContent);
    return path;
}

CallOutcome RunPostHttpRequest(const Row& row, const std::string& url) {
    CallOutcome outcome;
    KZSmartHttp http;
    Configure(http, row.setup);
    KZSmartHttp::HeaderMap headers;
    outcome.nResult = http.PostHttpRequest(kztest::U16(url), row.setup.body, headers,
                                           &outcome.body, VerbOf(row.setup), 0, 0);
    outcome.dwStep = http.GetErrorCode().dwResult;
    http.GetWinHttpError(outcome.dwStage, outcome.dwError);
    outcome.cookie = http.GetResponseCookie();
    return outcome;
}

AsyncOutcome RunPostHttpAsync(const Row& row, const std::string& url) {
    AsyncOutcome outcome;
    auto callback = std::make_unique<kztest::RecordingCallBack>();
    {
        KZSmartHttp http;
        Configure(http, row.setup);
        outcome.nStart = http.PostHttpAsync(kztest::U16(url), row.setup.body, VerbOf(row.setup),
                                            callback.get(), 0, 0);
    }
    // Settled with no report required: a request that never reports must
    // show as 0 reports, not as a time-out waiting for one.
    Fill(*callback, callback->WaitSettled(0, kRowBound), outcome);
    // Still held by the library (the case fails): it may yet call it.
    if (!outcome.bSettled) callback.release();
    return outcome;
}

CallOutcome RunDownLoadFile(const Row& row, const std::string& url, const std::string& dir) {
    CallOutcome outcome;
    const std::string path = PrepareTarget(row, dir, Api::kDownLoadFile);
    KZSmartHttp http;
    Configure(http, row.setup);
    outcome.nResult = http.DownLoadFile(kztest::U16(url).c_str(), KZSmartHttp::KZE_HTTP_GET,
                                        kztest::U16(path).c_str());
    outcome.dwStep = http.GetErrorCode().dwResult;
    http.GetWinHttpError(outcome.dwStage, outcome.dwError);
    ReadTarget(path, outcome);
    return outcome;
}

struct AsyncBatch::Item {
    kztest::RecordingCallBack callback;
    int nStart = -1;
};

AsyncBatch::AsyncBatch() = default;

AsyncBatch::~AsyncBatch() {
    // The callbacks live here: never free one the library still holds.
    for (auto& item : m_items)
        if (!item->callback.WaitSettled(0, kRowBound)) item.release();
}

size_t AsyncBatch::Start(const Row& row, const std::string& url) {
    m_items.push_back(std::make_unique<Item>());
    Item& item = *m_items.back();
    KZSmartHttp http;
    Configure(http, row.setup);
    item.nStart = http.PostHttpAsync(kztest::U16(url), row.setup.body, VerbOf(row.setup),
                                     &item.callback, 0, 0);
    return m_items.size() - 1;
}

std::vector<AsyncOutcome> AsyncBatch::Collect(Millis bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<AsyncOutcome> outcomes(m_items.size());
    for (size_t i = 0; i < m_items.size(); ++i) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = Millis(0);
        outcomes[i].nStart = m_items[i]->nStart;
        Fill(m_items[i]->callback, m_items[i]->callback.WaitSettled(0, left), outcomes[i]);
    }
    return outcomes;
}

}  // namespace kzhostile
