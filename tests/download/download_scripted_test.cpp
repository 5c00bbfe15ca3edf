// KZDownloadHttp against the scripted server: exact bytes on the wire and in
// the file, the three ways to run, resume, stop, and the failures.
#include <strings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kzhttp/download_http.h>

#include "tests/common/log_capture.h"
#include "tests/download/download_test_util.h"
#include "tests/common/temp_dir.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZDownloadHttp;
using kztest::Mode;
using kztest::ModeName;
using kztest::RecordingCallBack;
using kztest::Ref;
using kztest::Start;
using kztest::Wide;

constexpr KZDownloadHttp::KZE_HTTP_VERB GET = KZDownloadHttp::KZE_HTTP_GET;

// How the server answers GET (HEAD always gets the head alone).
struct ServeOptions {
    bool bHonorRange = true;
    bool bChunked = false;             // no Content-Length on GET
    std::optional<size_t> headLength;  // Content-Length given to HEAD
};

// Keep-alive: answers every request on the connection from `body`.
kztest::Handler ServeBody(std::string body, ServeOptions options = {}) {
    return [body, options](kztest::Connection& conn) {
        std::string request;
        while (conn.ReadRequest(request)) {
            const std::string line = kztest::RequestLine(request);
            if (line.rfind("HEAD ", 0) == 0) {
                size_t nLength = options.headLength.value_or(body.size());
                conn.Write(
                    kztest::Response(200, "OK", {{"Content-Length", std::to_string(nLength)}}, ""));
                request.clear();
                continue;
            }
            std::optional<std::string> range = kztest::HeaderValue(request, "Range");
            size_t nFrom = 0;
            if (range && options.bHonorRange && range->rfind("bytes=", 0) == 0) {
                nFrom = std::stoul(range->substr(6));
            }
            const std::string part = body.substr(std::min(nFrom, body.size()));
            kztest::Headers headers = {{"Content-Type", "application/octet-stream"}};
            int nStatus = 200;
            const char* pszReason = "OK";
            if (range && options.bHonorRange) {
                nStatus = 206;
                pszReason = "Partial Content";
                headers.push_back({"Content-Range", "bytes " + std::to_string(nFrom) + "-" +
                                                        std::to_string(body.size() - 1) + "/" +
                                                        std::to_string(body.size())});
            }
            if (options.bChunked) {
                std::vector<std::string> chunks;
                for (size_t i = 0; i < part.size(); i += 5000)
                    chunks.push_back(part.substr(i, 5000));
                conn.Write(kztest::ChunkedResponse(nStatus, pszReason, headers, chunks));
            } else {
                conn.Write(kztest::Response(nStatus, pszReason, headers, part));
            }
            request.clear();
        }
    };
}

// A body of nTotal bytes, written in pieces until the client goes away.
kztest::Handler ServeEndless(size_t nTotal) {
    return [nTotal](kztest::Connection& conn) {
        std::string request;
        if (!conn.ReadRequest(request)) return;
        if (!conn.Write(
                kztest::RawResponse(200, "OK", {{"Content-Length", std::to_string(nTotal)}}, "")))
            return;
        const std::string piece = kztest::PatternBody(64 * 1024);
        for (size_t nSent = 0; nSent < nTotal; nSent += piece.size()) {
            if (!conn.Write(piece)) return;
        }
    };
}

class DownloadScripted : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }

    // A new download object over `callback`, owned by the test.
    KZDownloadHttp* NewDownload() {
        download.reset(new KZDownloadHttp(callback.get()));
        return download.get();
    }

    kztest::TempDir dir;
    Ref<RecordingCallBack> callback{new RecordingCallBack};
    Ref<KZDownloadHttp> download;
};

// ---- Fresh downloads, in each mode -------------------------------------

TEST_F(DownloadScripted, FreshDownloadInEachMode) {
    const std::string body = kztest::PatternBody(200000);  // many pieces
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker}) {
        SCOPED_TRACE(ModeName(mode));
        callback.reset(new RecordingCallBack);
        kztest::ScriptedServer server(ServeBody(body));
        const fs::path target = dir.Path() / (std::string("fresh-") + ModeName(mode) + ".bin");
        KZDownloadHttp* pDownload = NewDownload();
        EXPECT_EQ(1, pDownload->SetMaxSpeedDownload(1));  // stored only: no throttling

        ASSERT_EQ(1, Start(pDownload, mode, server.url("/f.bin"), target));
        ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
        if (mode == Mode::kWorker) download.reset();  // joins the worker

        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState) << callback->Summary();
        EXPECT_TRUE(finals[0].strPayload.empty());
        EXPECT_EQ(Wide(server.url("/f.bin")), finals[0].strUrl);
        EXPECT_TRUE(kztest::ReadFile(target) == body) << "file differs from the served body";

        ASSERT_TRUE(server.WaitForRequests(1));
        EXPECT_EQ("GET /f.bin HTTP/1.1", kztest::RequestLine(server.request(0)));
        EXPECT_FALSE(kztest::HeaderValue(server.request(0), "Range").has_value());

        std::vector<KZ_HTTP::DownloadProgressInfo> progress = callback->Progress();
        ASSERT_GE(progress.size(), 2u);
        EXPECT_EQ(body.size(), callback->ReceivedSum());
        EXPECT_EQ(0, progress[0].nSpeed) << "the measurement starts with the first event";
        for (size_t i = 0; i < progress.size(); ++i) {
            EXPECT_EQ(body.size(), progress[i].dwTotalSize) << "report " << i;
            EXPECT_GE(progress[i].nSpeed, 0) << "report " << i;
            EXPECT_LE(progress[i].dwReceived, 8192u) << "report " << i;
        }
        EXPECT_EQ(0u, callback->BadProgressSizes());

        // Which thread heard it.
        const std::thread::id self = std::this_thread::get_id();
        EXPECT_EQ(finals[0].thread, callback->ProgressThread());
        if (mode == Mode::kBlocking) {
            EXPECT_EQ(self, finals[0].thread);
        } else {
            EXPECT_NE(self, finals[0].thread);
        }
    }
}

TEST_F(DownloadScripted, AsynchronousObjectMayBeReleasedRightAfterTheSend) {
    const std::string body = kztest::PatternBody(50000);
    kztest::ScriptedServer server(ServeBody(body));
    const fs::path target = dir.Path() / "released.bin";
    KZDownloadHttp* pDownload = new KZDownloadHttp(callback.get());
    ASSERT_EQ(1, Start(pDownload, Mode::kAsync, server.url(), target));
    pDownload->Release();  // the transport keeps the object until the exchange ends

    ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback->Finals()[0].nState);
    EXPECT_TRUE(kztest::ReadFile(target) == body);
}

TEST_F(DownloadScripted, SecondDownLoadFileExReturnsZero) {
    kztest::ScriptedServer server(ServeBody(kztest::PatternBody(1000)));
    KZDownloadHttp* pDownload = NewDownload();
    ASSERT_EQ(1, Start(pDownload, Mode::kWorker, server.url(), dir.Path() / "a.bin"));
    EXPECT_EQ(0, Start(pDownload, Mode::kWorker, server.url(), dir.Path() / "b.bin"));
    ASSERT_TRUE(callback->WaitForFinals(1));
    download.reset();
    EXPECT_EQ(1u, server.request_count());
    EXPECT_FALSE(fs::exists(dir.Path() / "b.bin"));
}

TEST_F(DownloadScripted, ExistingFileWithoutResumeIsEmptiedFirst) {
    const std::string body = kztest::PatternBody(1000);
    kztest::ScriptedServer server(ServeBody(body));
    const fs::path target = dir.Path() / "old.bin";
    kztest::WriteFile(target, std::string(300000, 'x'));
    ASSERT_EQ(1, Start(NewDownload(), Mode::kBlocking, server.url(), target));
    EXPECT_TRUE(kztest::ReadFile(target) == body);
    EXPECT_FALSE(kztest::HeaderValue(server.request(0), "Range").has_value());
}

// ---- Resume ---------------------------------------------------------------

TEST_F(DownloadScripted, ResumeSendsTheRangeAndAppendsOn206) {
    const std::string body = kztest::PatternBody(100000);
    struct Case {
        const char* name;
        bool bChunked;  // no Content-Length, only the Content-Range total
    };
    for (const Case& c : {Case{"with Content-Length", false}, Case{"chunked", true}}) {
        SCOPED_TRACE(c.name);
        callback.reset(new RecordingCallBack);
        ServeOptions options;
        options.bChunked = c.bChunked;
        kztest::ScriptedServer server(ServeBody(body, options));
        const fs::path target = dir.Path() / (std::string("resume-") + (c.bChunked ? "c" : "l"));
        kztest::WriteFile(target, body.substr(0, 1000));

        ASSERT_EQ(1, Start(NewDownload(), Mode::kBlocking, server.url(), target, true));
        ASSERT_TRUE(server.WaitForRequests(1));
        EXPECT_EQ(std::optional<std::string>("bytes=1000-"),
                  kztest::HeaderValue(server.request(0), "Range"));

        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState);
        EXPECT_TRUE(kztest::ReadFile(target) == body) << "appended file differs";

        std::vector<KZ_HTTP::DownloadProgressInfo> progress = callback->Progress();
        ASSERT_FALSE(progress.empty());
        // The first report adds the resumed part once; the sum is the file's size.
        EXPECT_GT(progress[0].dwReceived, 1000u);
        EXPECT_LE(progress[0].dwReceived, 1000u + 8192u);
        for (size_t i = 1; i < progress.size(); ++i) {
            EXPECT_LE(progress[i].dwReceived, 8192u) << "report " << i;
        }
        EXPECT_EQ(body.size(), callback->ReceivedSum());
        EXPECT_EQ(body.size(), progress[0].dwTotalSize) << "the Content-Range total";
    }
}

TEST_F(DownloadScripted, ResumeAnswered200WritesNothingAndAsksForTheSize) {
    const std::string body = kztest::PatternBody(20000);
    const std::string local = body.substr(0, 1000);
    struct Case {
        const char* name;
        size_t nHeadLength;
        int32_t nExpected;
    };
    // In asynchronous mode the size check is a blocking request made on the
    // transport's callback thread.
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker})
        for (const Case& c :
             {Case{"server size differs", body.size(), KZ_HTTP::DOWNLOAD_FAILED},
              Case{"server size equals the file", 1000, KZ_HTTP::DOWNLOAD_FINISHED}}) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name);
            callback.reset(new RecordingCallBack);
            ServeOptions options;
            options.bHonorRange = false;
            options.headLength = c.nHeadLength;
            kztest::ScriptedServer server(ServeBody(body, options));
            const fs::path target = dir.Path() / "ignored-range.bin";
            kztest::WriteFile(target, local);

            kztest::LogCapture capture;
            EXPECT_EQ(1, Start(NewDownload(), mode, server.url(), target, true));
            ASSERT_TRUE(callback->WaitForFinals(2)) << callback->Summary();
            if (mode == Mode::kWorker) download.reset();  // joins the worker
            std::vector<kztest::FinalEvent> finals = callback->Finals();
            ASSERT_EQ(2u, finals.size()) << callback->Summary();
            EXPECT_EQ(c.nExpected, finals[0].nState) << callback->Summary() << capture.Text();
            EXPECT_TRUE(finals[0].strPayload.empty());
            EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[1].nState);
            EXPECT_EQ(0u, callback->ProgressCount());
            EXPECT_TRUE(kztest::ReadFile(target) == local)
                << "the existing file must stay as it was";

            // The GET with the range, then the HEAD of the completeness check.
            ASSERT_TRUE(server.WaitForRequests(2));
            EXPECT_EQ("HEAD / HTTP/1.1", kztest::RequestLine(server.request(1)));
        }
}

TEST_F(DownloadScripted, ResumeOfAMissingFileIsAFreshDownload) {
    const std::string body = kztest::PatternBody(3000);
    kztest::ScriptedServer server(ServeBody(body));
    const fs::path target = dir.Path() / "missing.bin";
    ASSERT_EQ(1, Start(NewDownload(), Mode::kBlocking, server.url(), target, true));
    EXPECT_FALSE(kztest::HeaderValue(server.request(0), "Range").has_value());
    EXPECT_TRUE(kztest::ReadFile(target) == body);
    EXPECT_EQ(body.size(), callback->ReceivedSum());
    EXPECT_LE(callback->First().dwReceived, 8192u) << "no offset added";
}

TEST_F(DownloadScripted, ALaterDownloadOnTheSameObjectStartsAfresh) {
    const std::string body = kztest::PatternBody(30000);
    kztest::ScriptedServer server(ServeBody(body));
    KZDownloadHttp* pDownload = NewDownload();
    const fs::path resumed = dir.Path() / "resumed.bin";
    kztest::WriteFile(resumed, body.substr(0, 500));
    ASSERT_EQ(1, Start(pDownload, Mode::kBlocking, server.url(), resumed, true));
    ASSERT_TRUE(kztest::ReadFile(resumed) == body);

    callback.reset(new RecordingCallBack);  // the object keeps the first one
    const fs::path fresh = dir.Path() / "fresh.bin";
    ASSERT_EQ(1, Start(pDownload, Mode::kBlocking, server.url(), fresh));
    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_FALSE(kztest::HeaderValue(server.request(1), "Range").has_value())
        << kztest::RequestHead(server.request(1));
    EXPECT_TRUE(kztest::ReadFile(fresh) == body) << "second download must be written whole";
}

// ---- Stop ------------------------------------------------------------------

TEST_F(DownloadScripted, StopFromTheCallbackEndsWithStoppedInEachMode) {
    const size_t nTotal = 256u << 20;
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker}) {
        SCOPED_TRACE(ModeName(mode));
        callback.reset(new RecordingCallBack);
        kztest::ScriptedServer server(ServeEndless(nTotal));
        KZDownloadHttp* pDownload = NewDownload();
        callback->onProgress = [pDownload](size_t nIndex, const KZ_HTTP::DownloadProgressInfo&) {
            if (nIndex == 0) pDownload->Stop();
        };
        const fs::path target = dir.Path() / (std::string("stop-") + ModeName(mode));
        ASSERT_EQ(1, Start(pDownload, mode, server.url(), target));
        ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
        if (mode == Mode::kWorker) download.reset();

        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[0].nState);
        EXPECT_EQ(1u, callback->ProgressCount()) << "no progress after Stop";
        EXPECT_EQ(1u, finals[0].nProgressBefore);
        EXPECT_LT(fs::file_size(target), 64u * 1024u);
    }
}

TEST_F(DownloadScripted, StopFromAnotherThreadWhileAPieceIsReported) {
    kztest::ScriptedServer server(ServeEndless(256u << 20));
    KZDownloadHttp* pDownload = NewDownload();
    std::mutex mutex;
    std::condition_variable changed;
    bool bStopped = false;
    // The first report holds the worker until the test thread has stopped.
    callback->onProgress = [&](size_t nIndex, const KZ_HTTP::DownloadProgressInfo&) {
        if (nIndex != 0) return;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return bStopped; });
    };
    ASSERT_EQ(1, Start(pDownload, Mode::kWorker, server.url(), dir.Path() / "stop-other"));
    ASSERT_TRUE(callback->WaitForProgress(1));
    EXPECT_EQ(1, pDownload->Stop());
    {
        std::lock_guard<std::mutex> lock(mutex);
        bStopped = true;
    }
    changed.notify_all();
    ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
    download.reset();
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[0].nState);
    EXPECT_EQ(1u, callback->ProgressCount());
}

TEST_F(DownloadScripted, ReleasingDuringAWorkerDownloadStopsItAndReportsTheStop) {
    kztest::ScriptedServer server(ServeEndless(256u << 20));
    KZDownloadHttp* pDownload = NewDownload();
    ASSERT_EQ(1, Start(pDownload, Mode::kWorker, server.url(), dir.Path() / "released"));
    ASSERT_TRUE(callback->WaitForProgress(1));
    download.reset();  // the destructor stops the transfer and waits for the worker
    // No wait: the stop was reported before Release returned.
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[0].nState);
    EXPECT_LT(fs::file_size(dir.Path() / "released"), 256u << 20);
}

// ---- The last reference released from the callback ------------------------

// Tells the test when, and on which thread, it was destroyed.
class EndingDownload : public KZDownloadHttp {
public:
    EndingDownload(KZ_HTTP::IKZHttpDownloadCallBack* pCallBack,
                   std::promise<std::thread::id>* pEnded)
        : KZDownloadHttp(pCallBack), m_pEnded(pEnded) {}

protected:
    ~EndingDownload() override { m_pEnded->set_value(std::this_thread::get_id()); }

private:
    std::promise<std::thread::id>* m_pEnded;
};

// Tells the test when the download gives its reference back (the last thing
// the download's destructor does with it).
class LetGoCallBack : public RecordingCallBack {
public:
    std::future<void> LetGo() { return m_letGo.get_future(); }
    uint32_t Release() override {
        uint32_t nCount = RecordingCallBack::Release();
        if (nCount == 1 && !m_bLetGo.exchange(true)) m_letGo.set_value();
        return nCount;
    }

private:
    std::promise<void> m_letGo;
    std::atomic<bool> m_bLetGo{false};
};

TEST_F(DownloadScripted, LastReleaseFromTheCallbackEndsTheObjectInEachMode) {
    const std::string body = kztest::PatternBody(50000);
    struct Case {
        const char* name;
        bool bDuringTransfer;  // at the first progress report, else at DOWNLOAD_FINISHED
    };
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker})
        for (const Case& c :
             {Case{"at the first progress report", true}, Case{"at DOWNLOAD_FINISHED", false}}) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name);
            LetGoCallBack* pCallBack = new LetGoCallBack;
            callback.reset(pCallBack);
            std::future<void> letGo = pCallBack->LetGo();
            kztest::ScriptedServer server(c.bDuringTransfer ? ServeEndless(16u << 20)
                                                            : ServeBody(body));
            std::promise<std::thread::id> ended;
            std::future<std::thread::id> endedFuture = ended.get_future();
            // The callback owns the creator's reference and drops it.
            KZDownloadHttp* pDownload = new EndingDownload(callback.get(), &ended);
            if (c.bDuringTransfer) {
                callback->onProgress = [pDownload](size_t nIndex,
                                                   const KZ_HTTP::DownloadProgressInfo&) {
                    if (nIndex == 0) pDownload->Release();
                };
            } else {
                callback->onFinal = [pDownload](int32_t nState) {
                    if (nState == KZ_HTTP::DOWNLOAD_FINISHED) pDownload->Release();
                };
            }
            const fs::path target = dir.Path() / (std::string("self-") + ModeName(mode));
            ASSERT_EQ(1, Start(pDownload, mode, server.url("/f"), target));  // may be gone now
            ASSERT_EQ(std::future_status::ready, endedFuture.wait_for(std::chrono::seconds(30)))
                << "the object never ended: " << callback->Summary();
            const std::thread::id endedOn = endedFuture.get();

            std::vector<kztest::FinalEvent> finals = callback->Finals();
            ASSERT_EQ(1u, finals.size()) << callback->Summary();
            // A blocking download stops when its last reference goes; the
            // asynchronous one is held by the transport until its end.
            const bool bStops = c.bDuringTransfer && mode != Mode::kAsync;
            EXPECT_EQ(bStops ? KZ_HTTP::DOWNLOAD_STOPPED : KZ_HTTP::DOWNLOAD_FINISHED,
                      finals[0].nState)
                << callback->Summary();
            if (bStops) {
                EXPECT_EQ(1u, callback->ProgressCount()) << "no progress after the Release";
                // The stopped transfer let its connection go.
                EXPECT_TRUE(server.WaitForFinishedConnections(1, std::chrono::seconds(30)));
            }
            if (!c.bDuringTransfer) {
                EXPECT_TRUE(kztest::ReadFile(target) == body);
            }
            // A blocking download ends the object on its own thread once it has
            // returned; the worker does too, unless the download was over before
            // DownLoadFileEx had returned (whose own reference then went last).
            if (mode == Mode::kBlocking) {
                EXPECT_EQ(std::this_thread::get_id(), endedOn);
            } else if (mode == Mode::kWorker) {
                EXPECT_TRUE(endedOn == finals[0].thread || endedOn == std::this_thread::get_id());
            }
            // The destructor went on to give the callback back.
            EXPECT_EQ(std::future_status::ready, letGo.wait_for(std::chrono::seconds(30)));
        }
}

// ---- A callback that throws -------------------------------------------------

// An exception from the callback is the application's fault: caught and
// logged, never let through (a transport thread runs the callback in
// asynchronous mode), it ends the download with step 230. After a progress
// report that threw, one DOWNLOAD_FAILED (230, 0) still ends it; after a
// final report that threw, nothing more comes.
TEST_F(DownloadScripted, CallbackThatThrowsEndsTheDownloadInEachMode) {
    const std::string body = kztest::PatternBody(200000);  // many pieces
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker})
        for (const bool bOnProgress : {true, false}) {
            SCOPED_TRACE(std::string(ModeName(mode)) + (bOnProgress
                                                            ? ", at the first progress report"
                                                            : ", at DOWNLOAD_FINISHED"));
            LetGoCallBack* pCallBack = new LetGoCallBack;
            callback.reset(pCallBack);
            std::future<void> letGo = pCallBack->LetGo();
            if (bOnProgress) {
                callback->onProgress = [](size_t nIndex, const KZ_HTTP::DownloadProgressInfo&) {
                    if (nIndex == 0) throw std::runtime_error("the application's own");
                };
            } else {
                callback->onFinal = [](int32_t) { throw 42; };
            }
            kztest::ScriptedServer server(ServeBody(body));
            kztest::LogCapture log;
            const fs::path target = dir.Path() / (std::string("throws-") + ModeName(mode));
            KZDownloadHttp* pDownload = NewDownload();
            EXPECT_EQ(mode == Mode::kBlocking ? 0 : 1,
                      Start(pDownload, mode, server.url("/f"), target));
            ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
            // The record is stored before the DOWNLOAD_FAILED it sends; after a
            // final report that threw, only a blocking call has surely stored it
            // by now (elsewhere the download's thread does so right after).
            if (bOnProgress || mode == Mode::kBlocking) {
                EXPECT_EQ(230u, pDownload->GetErrorCode().dwResult);
                EXPECT_EQ(0u, pDownload->GetErrorCode().dwError);
            }
            // Once the object has given the callback back, nothing more can come.
            download.reset();
            ASSERT_EQ(std::future_status::ready, letGo.wait_for(std::chrono::seconds(30)));

            std::vector<kztest::FinalEvent> finals = callback->Finals();
            ASSERT_EQ(1u, finals.size()) << callback->Summary();
            if (bOnProgress) {
                EXPECT_EQ(1u, callback->ProgressCount()) << "no progress after the throw";
                EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState) << callback->Summary();
                kztest::ErrorRecord record;
                ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
                EXPECT_EQ(230u, record.dwStage);
                EXPECT_EQ(0u, record.dwCode);
                // The file keeps what was written: a prefix of the body.
                const std::string written = kztest::ReadFile(target);
                EXPECT_LT(written.size(), body.size());
                EXPECT_TRUE(body.compare(0, written.size(), written) == 0);
            } else {
                EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState) << callback->Summary();
                EXPECT_TRUE(kztest::ReadFile(target) == body);
            }
            EXPECT_EQ(1u, log.Count("the callback threw an exception")) << log.Text();
        }
}

// ---- The object's own failures -------------------------------------------

TEST_F(DownloadScripted, NoCallbackFailsWithStep201AndOnlyLogs) {
    kztest::ScriptedServer server(ServeBody("x"));
    kztest::LogCapture capture;
    Ref<KZDownloadHttp> pDownload(new KZDownloadHttp(nullptr));
    const fs::path target = dir.Path() / "none.bin";
    for (bool bAsync : {false, true}) {
        SCOPED_TRACE(bAsync ? "async" : "blocking");
        capture.Clear();
        EXPECT_EQ(0, pDownload->DownLoadFile(Wide(server.url()).c_str(), GET,
                                             Wide(target.string()).c_str(), false, false, bAsync));
        EXPECT_EQ(201u, pDownload->GetErrorCode().dwResult);
        EXPECT_TRUE(capture.Contains("DownLoadFile failed, url = \"" + server.url() + "\""))
            << capture.Text();
    }
    EXPECT_EQ(0u, server.connection_count());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(DownloadScripted, EmptyUrlReportsStep201ToTheCallback) {
    const fs::path target = dir.Path() / "none.bin";
    EXPECT_EQ(0, NewDownload()->DownLoadFile(u"", GET, Wide(target.string()).c_str(), false, false,
                                             false));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    kztest::ErrorRecord record;
    ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
    EXPECT_EQ(201u, record.dwStage);
    EXPECT_EQ(201u, download->GetErrorCode().dwResult);
}

TEST_F(DownloadScripted, BareFileNameThatDoesNotExistReturnsZeroSilently) {
    kztest::ScriptedServer server(ServeBody("x"));
    const std::string name = "kzhttp-download-no-such-file.bin";
    ASSERT_FALSE(fs::exists(name));
    kztest::LogCapture capture;
    EXPECT_EQ(0, NewDownload()->DownLoadFile(Wide(server.url()).c_str(), GET, Wide(name).c_str(),
                                             false, false, false));
    EXPECT_TRUE(callback->Finals().empty()) << callback->Summary();
    EXPECT_FALSE(capture.Contains("DownLoadFile failed")) << capture.Text();
    EXPECT_EQ(0u, server.connection_count());
    EXPECT_FALSE(fs::exists(name));
}

TEST_F(DownloadScripted, DirectoryThatCannotBeCreatedFailsWithStep204) {
    // A regular file stands where a directory would have to be.
    kztest::WriteFile(dir.Path() / "blocker", "file");
    const fs::path target = dir.Path() / "blocker" / "sub" / "f.bin";
    kztest::ScriptedServer server(ServeBody("x"));
    EXPECT_EQ(0, Start(NewDownload(), Mode::kBlocking, server.url(), target));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    kztest::ErrorRecord record;
    ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
    EXPECT_EQ(204u, record.dwStage);
    EXPECT_NE(0u, record.dwCode);
    EXPECT_EQ(0u, server.connection_count());
}

TEST_F(DownloadScripted, PathsWithBothSeparatorsAndNonAsciiNames) {
    const std::string body = kztest::PatternBody(10000);
    kztest::ScriptedServer server(ServeBody(body));
    const std::string base = dir.Utf8();
    const std::vector<std::string> targets = {
        base + "\\win\\style\\f.bin",
        base +
            "/mixed\\\xE6\x96\xB0\xE5\xBB\xBA \xE7\x9B\xAE\xE5\xBD\x95/sub\\\xC3\xA9t\xC3\xA9.bin",
        base +
            "\\win\\style\\\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.bin",  // dir exists now
    };
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        ASSERT_EQ(1, Start(NewDownload(), Mode::kBlocking, server.url(), fs::u8path(target)));
        std::string posix = target;
        for (char& c : posix) {
            if (c == '\\') c = '/';
        }
        EXPECT_TRUE(kztest::ReadFile(posix) == body);
    }
}

// ---- Write failures --------------------------------------------------------

TEST_F(DownloadScripted, FullDeviceEndsWithFailed203And112InEachMode) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no full device like /dev/full";
#endif
    ASSERT_TRUE(fs::exists("/dev/full"));
    for (Mode mode : {Mode::kBlocking, Mode::kAsync, Mode::kWorker}) {
        SCOPED_TRACE(ModeName(mode));
        callback.reset(new RecordingCallBack);
        kztest::ScriptedServer server(ServeEndless(64u << 20));
        KZDownloadHttp* pDownload = NewDownload();
        int nResult = Start(pDownload, mode, server.url(), "/dev/full");
        ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
        // The transfer was stopped: the client closes the connection.
        ASSERT_TRUE(server.WaitForFinishedConnections(1, std::chrono::seconds(30)));
        if (mode == Mode::kWorker) download.reset();
        EXPECT_EQ(mode == Mode::kBlocking ? 0 : 1, nResult);

        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
        kztest::ErrorRecord record;
        ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
        EXPECT_EQ(203u, record.dwStage);
        EXPECT_EQ(112u, record.dwCode);
        // Pieces are gathered before they reach the system: at most one
        // gather buffer's worth is reported before the failure shows.
        EXPECT_LE(callback->ReceivedSum(), 64u * 1024u);
        if (mode != Mode::kWorker) {
            EXPECT_EQ(203u, pDownload->GetErrorCode().dwResult);
            EXPECT_EQ(112u, pDownload->GetErrorCode().dwError);
        }
    }
}

TEST_F(DownloadScripted, FileSystemFillingUpEndsWithFailedNeverFinished) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows: a small file system is mounted with the Linux shell only";
#endif
    if (std::system("test \"$(id -u)\" = 0") != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path mount = dir.Path() / "small-fs";
    fs::create_directory(mount);
    const std::string strMount = "mount -t tmpfs -o size=256k tmpfs '" + mount.string() + "'";
    if (std::system(strMount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string cmd;
        ~Unmount() { (void)std::system(cmd.c_str()); }
    } unmount{"umount '" + mount.string() + "'"};

    struct Case {
        const char* name;
        size_t nBody;
    };
    for (const Case& c :
         {Case{"full midway", 1u << 20}, Case{"full at the last bytes", (256u << 10) + 1000}}) {
        SCOPED_TRACE(c.name);
        callback.reset(new RecordingCallBack);
        const fs::path target = mount / "big.bin";
        fs::remove(target);
        const std::string body = kztest::PatternBody(c.nBody);
        kztest::ScriptedServer server(ServeBody(body));
        EXPECT_EQ(0, Start(NewDownload(), Mode::kBlocking, server.url(), target));
        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState) << callback->Summary();
        kztest::ErrorRecord record;
        ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
        EXPECT_EQ(203u, record.dwStage);
        EXPECT_EQ(112u, record.dwCode);
        EXPECT_GT(callback->ProgressCount(), 0u) << "the first pieces fit";
        EXPECT_LT(fs::file_size(target), body.size());
        EXPECT_LE(fs::file_size(target), callback->ReceivedSum() + 8192);
    }
}

// ---- Transport failures -------------------------------------------------------

TEST_F(DownloadScripted, CutOffBodyIsReportedOnceWithTheTransportRecord) {
    KZTEST_SKIP_UNDER_WINE(
        "a body cut short of its length (closed, reset, or without its last chunk) ends cleanly instead of failing with 12030");
    kztest::ScriptedServer server([](kztest::Connection& conn) {
        std::string request;
        if (!conn.ReadRequest(request)) return;
        conn.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "100000"}},
                                       kztest::PatternBody(5000)));
        conn.Reset();
    });
    kztest::LogCapture capture;
    const fs::path target = dir.Path() / "cut.bin";
    EXPECT_EQ(0, Start(NewDownload(), Mode::kBlocking, server.url(), target));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    kztest::ErrorRecord record;
    ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record)) << callback->Summary();
    EXPECT_NE(0u, record.dwStage);
    EXPECT_EQ(0u, download->GetErrorCode().dwResult) << "not a step of the object";
    EXPECT_TRUE(capture.Contains("DownLoadFile failed, url = \"")) << capture.Text();
}

// A body that only the connection's close ends (neither a length nor
// chunked) fails as the transport reports a streamed response it abandons.
// (Chunked bodies are written: download_answers_test.cpp.)
TEST_F(DownloadScripted, BodyWithoutAnySizeFailsWithTheClosedHandle) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::RawResponse(200, "OK", {{"Connection", "close"}}, kztest::PatternBody(20000))));
    EXPECT_EQ(0, Start(NewDownload(), Mode::kBlocking, server.url(), dir.Path() / "nosize.bin"));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    kztest::ErrorRecord record;
    ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
    EXPECT_EQ(3u, record.dwStage);
    EXPECT_EQ(660u, record.dwCode);
    EXPECT_EQ(0u, callback->ProgressCount());
    EXPECT_EQ(0u, download->GetErrorCode().dwResult) << "not a step of the object";
}

TEST_F(DownloadScripted, RefusedConnectionIsReportedOnce) {
    const std::string url = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/";
    EXPECT_EQ(0, Start(NewDownload(), Mode::kBlocking, url, dir.Path() / "refused.bin"));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    EXPECT_EQ(8u, finals[0].strPayload.size());
}

// ---- Request headers -------------------------------------------------------------

TEST_F(DownloadScripted, HeaderLinesGoOnTheWire) {
    kztest::ScriptedServer server(ServeBody("abc"));
    KZDownloadHttp* pDownload = NewDownload();
    EXPECT_EQ(0, pDownload->AddRequestHeader(u"X-Empty", u""));
    EXPECT_EQ(0, pDownload->AddRequestHeader(std::u16string()));
    EXPECT_EQ(1, pDownload->AddRequestHeader(u"X-Test", u"one"));
    const std::u16string strPath = Wide((dir.Path() / "h.bin").string());
    ASSERT_EQ(1, pDownload->DownLoadFile(Wide(server.url()).c_str(), GET, strPath.c_str(), false,
                                         true, false));
    const std::string request = server.request(0);
    EXPECT_EQ(std::optional<std::string>("one"), kztest::HeaderValue(request, "X-Test"));
    EXPECT_EQ(std::optional<std::string>(
                  "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR 1.1.4322)"),
              kztest::HeaderValue(request, "User-Agent"));
    EXPECT_FALSE(kztest::HeaderValue(request, "X-Empty").has_value());
}

// A streamed body is stored as it arrives, so a download asks for no content
// coding: identity is added to the default lines, or to the caller's lines
// unless they name a coding themselves.
TEST_F(DownloadScripted, AsksForTheIdentityCodingUnlessTheCallerNamesOne) {
    struct Case {
        const char16_t* pszHeaders;  // the object's header text, or null
        const char* pszEncoding;     // Accept-Encoding expected on the wire
        bool bDefaults;              // the transport's other default lines too
    };
    const Case cases[] = {
        {nullptr, "identity", true},
        {u"X-Test: one\r\n", "identity", false},
        {u"accept-encoding: gzip\r\n", "gzip", false},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(ServeBody("abc"));
        KZDownloadHttp* pDownload = NewDownload();
        if (c.pszHeaders) {
            ASSERT_EQ(1, pDownload->AddRequestHeader(std::u16string(c.pszHeaders)));
        }
        const std::u16string strPath = Wide((dir.Path() / "enc.bin").string());
        ASSERT_EQ(1, pDownload->DownLoadFile(Wide(server.url()).c_str(), GET, strPath.c_str(),
                                             false, false, false));
        const std::string request = server.request(0);
        EXPECT_EQ(std::optional<std::string>(c.pszEncoding),
                  kztest::HeaderValue(request, "Accept-Encoding"))
            << request;
        size_t nEncodingLines = 0;
        for (const std::string& line : kztest::HeaderLines(request))
            if (strncasecmp(line.c_str(), "accept-encoding:", 16) == 0) ++nEncodingLines;
        EXPECT_EQ(1u, nEncodingLines) << request;
        EXPECT_EQ(c.bDefaults, kztest::HeaderValue(request, "Accept-Language").has_value())
            << request;
        EXPECT_EQ(c.bDefaults, kztest::HeaderValue(request, "Accept-Charset").has_value())
            << request;
    }
}

// ---- The object -------------------------------------------------------------------

TEST(DownloadObject, QueryInterfaceAcceptsAnyIdentifier) {
    Ref<KZDownloadHttp> download(new KZDownloadHttp(nullptr));
    EXPECT_EQ(E_POINTER, download->QueryInterface(KZ_HTTP::IID_IOBuffer, nullptr));
    void* pv = nullptr;
    EXPECT_EQ(S_OK, download->QueryInterface(KZ_HTTP::IID_IOBuffer, &pv));
    EXPECT_EQ(static_cast<KZ_HTTP::IChannelSink*>(download.get()), pv);
    EXPECT_EQ(1u, download->Release()) << "QueryInterface added one reference";
    EXPECT_FALSE(download->OnReceived(nullptr));
}

TEST(DownloadObject, HoldsItsCallbackUntilDestroyed) {
    Ref<RecordingCallBack> callback(new RecordingCallBack);
    KZDownloadHttp* pDownload = new KZDownloadHttp(callback.get());
    EXPECT_EQ(3u, callback->AddRef());
    EXPECT_EQ(2u, callback->Release());
    kztest::LogCapture capture;
    EXPECT_EQ(0u, pDownload->Release());
    EXPECT_EQ(2u, callback->AddRef());
    EXPECT_EQ(1u, callback->Release());
    // An object that never started a worker says so when it goes.
    EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(ThreadHandle_)")) << capture.Text();
    EXPECT_TRUE(capture.Contains("Thread::Destroy")) << capture.Text();
}

}  // namespace
