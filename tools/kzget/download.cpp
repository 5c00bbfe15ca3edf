#include "download.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include <kzhttp/download_http.h>

#include "fetch.h"
#include "interrupt.h"
#include "outcome.h"
#include "progress.h"
#include "settings.h"
#include "text.h"

namespace kzget {

namespace {

using namespace KZ_HTTP;

// How long kzget waits, after the outcome, for the library to let go of the
// watcher before it exits anyway.
constexpr auto kReleaseBound = std::chrono::seconds(30);

// Receives the reports of one download and hands the outcome to main's
// thread. The library calls it on the download's thread (main's, a
// transport thread or the worker), so its state is guarded by mutex_.
//
// References: main creates it (count 1) and ends with Release; the download
// holds one more from its constructor until its destructor. The count is
// kept here rather than in KZHttpDownloadCallBackBase so that main can wait
// for the library's Release: before it exits, so that no callback of ours
// runs while the process ends, and in WaitOutcome, so that a download that
// let go without reporting an outcome cannot leave main waiting for ever.
class Watcher final : public IKZHttpDownloadCallBack {
public:
    Watcher(bool tty, bool silent) : progress_(stderr, tty, silent) {}

    // The download that reports here; main holds a reference on it until
    // ReleasedByMain (not counted here: the download holds this watcher).
    void SetDownload(KZDownloadHttp* download) { download_ = download; }
    // Main is about to give its reference up: Stop is no longer called from
    // outside the download's callbacks.
    void ReleasedByMain() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
    }
    // Ctrl-C, on the interrupt watch's thread: stops the download now while
    // main holds it, and from its next report in any case (an asynchronous
    // download that main has let go of, or a stop that came before the
    // download had begun).
    void RequestStop() {
        stop_requested_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        if (held_) download_->Stop();
    }
    bool stop_requested() const { return stop_requested_.load(); }
    // The file's size at the last report.
    uint64_t reported_size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    HRESULT QueryInterface(const GUID&, void** ppvObject) override {
        if (ppvObject == nullptr) return E_POINTER;
        *ppvObject = static_cast<IKZHttpDownloadCallBack*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return (uint32_t)++count_;
    }
    uint32_t Release() override {
        int32_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            count = --count_;
            changed_.notify_all();
        }
        if (count == 0) delete this;
        return (uint32_t)count;
    }

    void OnDownloadStatus(int32_t nState, const char16_t*, const void* pData,
                          uint32_t dwSize) override {
        if (nState == DOWNLOAD_PROGRESS) {
            // Inside the callback the download is alive; its 64-bit figures
            // hold past 4 GiB, where the record's saturate.
            if (stop_requested_) download_->Stop();
            const DownloadProgressInfo64 info = download_->GetProgressInfo64();
            std::lock_guard<std::mutex> lock(mutex_);
            if (done_ || pData == nullptr || dwSize < sizeof(DownloadProgressInfo)) return;
            received_ = info.ullFileSize;
            progress_.Update(info.ullTotalSize, received_, info.nSpeed);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // A resume check reports its verdict and then the stop: keep the first.
        if (done_) return;
        done_ = true;
        state_ = nState;
        if (nState == DOWNLOAD_FAILED && pData != nullptr && dwSize >= 8) {
            const unsigned char* p = static_cast<const unsigned char*>(pData);
            first_ = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
            second_ = p[4] | p[5] << 8 | p[6] << 16 | (uint32_t)p[7] << 24;
            has_record_ = true;
        }
        progress_.Finish();
        changed_.notify_all();
    }

    // Waits until the outcome is known or only main's reference is left.
    // False when the library let go without reporting an outcome.
    bool WaitOutcome() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return done_ || count_ <= 1; });
        return done_;
    }
    // Waits (bounded) until main's reference is the only one.
    bool WaitReleased(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, bound, [this] { return count_ <= 1; });
    }
    bool done() {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }
    // The outcome; valid once done().
    int32_t state(bool& has_record, uint32_t& first, uint32_t& second) {
        std::lock_guard<std::mutex> lock(mutex_);
        has_record = has_record_;
        first = first_;
        second = second_;
        return state_;
    }

private:
    ~Watcher() = default;  // only Release ends it

    std::mutex mutex_;
    std::condition_variable changed_;
    KZDownloadHttp* download_ = nullptr;
    bool held_ = true;  // guarded by mutex_: main still holds download_
    std::atomic<bool> stop_requested_{false};
    int32_t count_ = 1;  // guarded by mutex_
    Progress progress_;  // guarded by mutex_
    uint64_t received_ = 0;
    bool done_ = false;
    int32_t state_ = DOWNLOAD_FAILED;
    bool has_record_ = false;
    uint32_t first_ = 0;
    uint32_t second_ = 0;
};

// The exit status and message for a download that reported an outcome.
int Outcome(const Options& o, Watcher& watcher) {
    bool has_record = false;
    uint32_t first = 0, second = 0;
    int32_t state = watcher.state(has_record, first, second);
    if (state == DOWNLOAD_FINISHED) {
        if (!o.silent) std::fprintf(stderr, "kzget: saved %s\n", o.output.c_str());
        return kExitOk;
    }
    if (state == DOWNLOAD_STOPPED && watcher.stop_requested()) {
        // What the file holds: the piece after the last report included, and
        // no less than that report (some runtimes' file_size stop at 2 GiB).
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(o.output, ec);
        if (ec) size = 0;
        size = std::max(size, watcher.reported_size());
        if (size == 0) {
            std::fprintf(stderr, "kzget: %s: interrupted before any data was saved\n",
                         o.url.c_str());
        } else {
            std::fprintf(stderr,
                         "kzget: %s: interrupted; %s keeps the %llu bytes received: run kzget "
                         "-C again to resume\n",
                         o.url.c_str(), o.output.c_str(), (unsigned long long)size);
        }
        return kExitInterrupted;
    }
    if (state == DOWNLOAD_STOPPED) {
        std::fprintf(stderr, "kzget: %s: the download was stopped\n", o.url.c_str());
        return kExitDownload;
    }
    if (has_record && IsStepCode(first)) {
        // One of the download object's own steps: step code, last error.
        ReportFailure(StepOwner::kDownload, o.url, first, second, 0, 0);
        ExitCode code = ExitForStep(first);
        return code == kExitOther ? kExitDownload : code;
    }
    if (has_record && (first != 0 || second != 0)) {
        std::fprintf(stderr, "kzget: %s: the transfer failed\n", o.url.c_str());
        std::fprintf(stderr, "kzget: transport stage %u (%s), error %u (%s)\n", first,
                     StageText(first).c_str(), second, ErrorText(second).c_str());
        return kExitTransport;
    }
    std::fprintf(stderr,
                 "kzget: %s: the server did not send the missing range and %s is not "
                 "complete; it was left as it was\n",
                 o.url.c_str(), o.output.c_str());
    return kExitDownload;
}

}  // namespace

int Download(const Options& o) {
    Watcher* watcher = new Watcher(isatty(STDERR_FILENO) != 0, o.silent);
    KZDownloadHttp* download = new KZDownloadHttp(watcher);  // AddRefs the watcher
    watcher->SetDownload(download);
    ApplySettings(o, *download);
    // Ctrl-C stops the download through Stop, on the watch's thread; what the
    // file holds then stays for -C.
    std::unique_ptr<InterruptWatch> interrupt(
        new InterruptWatch([watcher] { watcher->RequestStop(); }));
    std::u16string url = ToUtf16(o.url);
    std::u16string path = ToUtf16(DownloadTargetPath(o.output));
    KZDownloadHttp::KZE_HTTP_VERB verb = (KZDownloadHttp::KZE_HTTP_VERB)VerbNumber(o.verb);

    int started = 0;
    switch (o.mode) {
        case DownloadMode::kThread:
            started = download->DownLoadFileEx(url.c_str(), verb, path.c_str(), o.resume, false);
            break;
        case DownloadMode::kAsync:
            started = download->DownLoadFile(url.c_str(), verb, path.c_str(), o.resume, false,
                                             true);
            break;
        case DownloadMode::kBlocking:
            started = download->DownLoadFile(url.c_str(), verb, path.c_str(), o.resume, false,
                                             false);
            break;
    }

    int exit_code = kExitOk;
    if (!started && !watcher->done()) {
        // Refused before any report (asynchronous mode, or no worker).
        KZDownloadHttp::WINHTTP_ASYNC_RESULT e = download->GetErrorCode();
        if (e.dwResult != 0) {
            ReportFailure(StepOwner::kDownload, o.url, e.dwResult, e.dwError, 0, 0);
            exit_code = ExitForStep(e.dwResult) == kExitOther ? kExitDownload
                                                              : ExitForStep(e.dwResult);
        } else {
            std::fprintf(stderr, "kzget: %s: the download did not start\n", o.url.c_str());
            exit_code = kExitDownload;
        }
        watcher->ReleasedByMain();
        download->Release();
    } else {
        if (o.mode == DownloadMode::kAsync) {
            // The transport holds the download until the exchange has ended.
            watcher->ReleasedByMain();
            download->Release();
            download = nullptr;
        }
        // A blocking download has reported everything by now; the others
        // report on their own threads.
        bool known = o.mode == DownloadMode::kBlocking ? watcher->done() : watcher->WaitOutcome();
        if (known) {
            exit_code = Outcome(o, *watcher);
        } else {
            std::fprintf(stderr, "kzget: %s: the transfer ended without an outcome\n",
                         o.url.c_str());
            exit_code = kExitDownload;
        }
        // Blocking and worker modes: the destructor waits for the worker.
        if (download) {
            watcher->ReleasedByMain();
            download->Release();
        }
    }
    interrupt.reset();  // its thread uses the watcher: gone before the watcher goes
    // Leave only once the library has let go, so that no callback of ours
    // runs while the process ends.
    if (!watcher->WaitReleased(kReleaseBound))
        std::fprintf(stderr, "kzget: the library still holds the download; exiting anyway\n");
    watcher->Release();
    return exit_code;
}

}  // namespace kzget
