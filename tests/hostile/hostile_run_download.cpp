// The KZDownloadHttp runner, blocking or asynchronous.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kzhttp/download_http.h>

#include "serialization/text_convert.h"
#include "tests/common/temp_dir.h"
#include "tests/common/recording_callback.h"
#include "tests/common/ref.h"
#include "tests/hostile/hostile_run.h"

namespace kzhostile {

using KZ_HTTP::KZDownloadHttp;

// One call other than progress: its state and the bytes pData pointed at.
struct DownloadCall {
    int32_t nState = 0;
    std::string payload;
};

// Records the calls other than progress, counts the progress reports, and
// watches the references the library holds, so the runner can wait until
// the download object is gone (it releases the callback last) and no
// further call can come. Optionally stops the download at its first
// progress report. Any thread may call it.
class SettlingCallBack final
    : public kztest::Recording<KZ_HTTP::IKZHttpDownloadCallBack, DownloadCall> {
public:
    void OnDownloadStatus(int32_t nState, const char16_t*, const void* pData,
                          uint32_t dwSize) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) {
            const size_t nIndex = m_nProgress++;
            // The download calls us, so it is alive during the call.
            KZDownloadHttp* pStop = m_pStopTarget.load();
            if (nIndex == 0 && pStop) pStop->Stop();
            return;
        }
        DownloadCall call;
        call.nState = nState;
        if (pData && dwSize) call.payload.assign(static_cast<const char*>(pData), dwSize);
        Add(std::move(call));
    }

    void StopAtFirstProgress(KZDownloadHttp* pDownload) { m_pStopTarget = pDownload; }
    void ForgetStopTarget() { m_pStopTarget = nullptr; }
    // True once every reference taken by others has come back.
    bool WaitReleased(Millis bound) { return WaitSettled(0, bound); }
    void Take(DownloadOutcome& outcome) {
        for (DownloadCall& call : Reports()) {
            outcome.states.push_back(call.nState);
            outcome.payloads.push_back(std::move(call.payload));
        }
        outcome.nProgress = m_nProgress.load();
    }

private:
    std::atomic<size_t> m_nProgress{0};
    std::atomic<KZDownloadHttp*> m_pStopTarget{nullptr};
};

namespace {

// The row's client settings on a KZDownloadHttp.
void Configure(KZDownloadHttp& download, const Setup& setup) {
    if (setup.receiveTimeout.count()) download.SetReceiveTimeOut(TimeVal(setup.receiveTimeout));
    if (setup.sendTimeout.count()) download.SetSendTimeOut(TimeVal(setup.sendTimeout));
}

}  // namespace

DownloadOutcome RunDownload(const Row& row, const std::string& url, const std::string& dir,
                            bool bAsync) {
    DownloadOutcome outcome;
    const Api api = bAsync ? Api::kDownloadAsync : Api::kDownload;
    const DownloadExpect& expect = bAsync ? row.expect.downloadAsync : row.expect.download;
    const std::string path = PrepareTarget(row, dir, api);
    // The runner's own; never freed while the library may still call it.
    std::unique_ptr<SettlingCallBack> callback(new SettlingCallBack);
    {
        kztest::Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
        Configure(*download.get(), row.setup);
        if (expect.bStopAtFirstProgress) callback->StopAtFirstProgress(download.get());
        const std::u16string strUrl = KZ_HTTP::FromUtf8(url);
        const std::u16string strPath = KZ_HTTP::FromUtf8(path);
        outcome.nStart = download->DownLoadFile(strUrl.c_str(), KZDownloadHttp::KZE_HTTP_GET,
                                                strPath.c_str(), row.setup.resumeFrom.has_value(),
                                                false, bAsync);
    }
    // The test's reference is gone; an asynchronous exchange holds its own
    // until it has ended, then the object releases the callback.
    outcome.bSettled = callback->WaitReleased(kRowBound);
    callback->ForgetStopTarget();
    callback->Take(outcome);
    // Still held by a download that never ended (the case fails): keep it.
    if (!outcome.bSettled) callback.release();
    outcome.file = ReadTarget(path);
    return outcome;
}

}  // namespace kzhostile
