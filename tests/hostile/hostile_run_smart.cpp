// The KZSmartHttp runners: PostHttpRequest, PostHttpAsync (one, or many at
// once) and DownLoadFile.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>
#include <algorithm>

#include <kzhttp/smart_http.h>

#include "tests/client/client_test_util.h"
#include "tests/hostile/hostile_run.h"

namespace kzhostile {

namespace {

using KZ_HTTP::KZSmartHttp;

// The row's client settings on a KZSmartHttp.
void Configure(KZSmartHttp& http, const Setup& setup) {
    if (setup.receiveTimeout.count()) http.SetReceiveTimeOut(TimeVal(setup.receiveTimeout));
    if (setup.sendTimeout.count()) http.SetSendTimeOut(TimeVal(setup.sendTimeout));
    if (setup.maxBodySize) http.SetMaxBodySize(static_cast<uint32_t>(setup.maxBodySize));
}

std::string BodyOf(const Setup& setup) {
    return setup.largeBody ? std::string(setup.largeBody, 'p') : setup.body;
}

KZSmartHttp::KZE_HTTP_VERB VerbOf(const Setup& setup) {
    return setup.bPost ? KZSmartHttp::KZE_HTTP_POST : KZSmartHttp::KZE_HTTP_GET;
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

TargetFile ReadTarget(const std::string& path) {
    TargetFile file;
    std::ifstream in(path, std::ios::binary);
    file.bExists = in.good() && std::filesystem::is_regular_file(path);
    if (!file.bExists) return file;
    file.bAllZeros = true;
    std::vector<char> piece(1 << 20);
    while (in) {
        in.read(piece.data(), (std::streamsize)piece.size());
        const size_t n = (size_t)in.gcount();
        for (size_t i = 0; i < n && file.bAllZeros; ++i) file.bAllZeros = piece[i] == 0;
        if (file.size < kKeptFileBytes)
            file.content.append(piece.data(), std::min<uint64_t>(n, kKeptFileBytes - file.size));
        file.size += n;
    }
    return file;
}

std::string RowUrl(const Row& row, const kztest::ScriptedServer& server) {
    std::string url = server.url("/" + row.name);
    if (row.setup.bHttps) url.replace(0, 4, "https");
    return url;
}

std::string PrepareTarget(const Row& row, const std::string& dir, Api api) {
    const std::string folder = dir + "/" + ApiName(api);
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/target.bin";
    const bool bResumed = row.setup.resumeFrom &&
                          (api == Api::kDownload || api == Api::kDownloadAsync);
    kztest::WriteFile(path, bResumed ? *row.setup.resumeFrom : kPreviousContent);
    return path;
}

CallOutcome RunPostHttpRequest(const Row& row, const std::string& url) {
    CallOutcome outcome;
    KZSmartHttp http;
    Configure(http, row.setup);
    KZSmartHttp::HeaderMap headers;
    outcome.nResult = http.PostHttpRequest(kztest::U16(url), BodyOf(row.setup), headers,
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
        outcome.nStart = http.PostHttpAsync(kztest::U16(url), BodyOf(row.setup), VerbOf(row.setup),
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
    outcome.file = ReadTarget(path);
    return outcome;
}

void Gate::Open() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
    }
    m_opened.notify_all();
}

void Gate::Pass() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_opened.wait_for(lock, kRowBound, [this] { return m_open; });
}

namespace {

// A recording callback that first waits at its gate (if any).
class GatedCallBack final : public kztest::RecordingCallBack {
public:
    explicit GatedCallBack(Gate* gate) : m_gate(gate) {}
    void OnCompleted(uint32_t dwRequestID, const char16_t* pszUrl, const char16_t* pszBody,
                     const char16_t* pszCookie, const char16_t* pszUserAgent) override {
        if (m_gate) m_gate->Pass();
        RecordingCallBack::OnCompleted(dwRequestID, pszUrl, pszBody, pszCookie, pszUserAgent);
    }
    void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                  const char16_t* pszBody) override {
        if (m_gate) m_gate->Pass();
        RecordingCallBack::OnFailed(dwRequestID, pszUrl, nStatus, pszBody);
    }

private:
    Gate* const m_gate;
};

}  // namespace

struct AsyncBatch::Item {
    explicit Item(Gate* gate) : callback(gate) {}
    GatedCallBack callback;
    int nStart = -1;
    bool bSettled = false;
};

AsyncBatch::AsyncBatch() = default;

AsyncBatch::~AsyncBatch() {
    // The callbacks live here: never free one the library still holds.
    for (auto& item : m_items)
        if (!item->callback.WaitSettled(0, kRowBound)) item.release();
}

size_t AsyncBatch::Start(const Row& row, const std::string& url, Gate* gate) {
    m_items.push_back(std::make_unique<Item>(gate));
    Item& item = *m_items.back();
    KZSmartHttp http;
    Configure(http, row.setup);
    item.nStart = http.PostHttpAsync(kztest::U16(url), BodyOf(row.setup), VerbOf(row.setup),
                                     &item.callback, 0, 0);
    return m_items.size() - 1;
}

bool AsyncBatch::Wait(size_t i, Millis bound) {
    Item& item = *m_items[i];
    if (!item.bSettled) item.bSettled = item.callback.WaitSettled(0, bound);
    return item.bSettled;
}

AsyncOutcome AsyncBatch::Outcome(size_t i) {
    AsyncOutcome outcome;
    outcome.nStart = m_items[i]->nStart;
    Fill(m_items[i]->callback, m_items[i]->bSettled, outcome);
    return outcome;
}

}  // namespace kzhostile
