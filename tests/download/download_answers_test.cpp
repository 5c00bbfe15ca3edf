// KZDownloadHttp against answers it must not store or must check: statuses
// other than 200 (fresh) and a matching 206 (resume), resumed answers whose
// Content-Range does not continue the file, chunked bodies and bodies that
// only the connection's close ends. In every mode: the outcome reported, the
// call's result, and the file left exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <kzhttp/download_http.h>

#include "tests/common/wine.h"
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

constexpr Mode kModes[] = {Mode::kBlocking, Mode::kAsync, Mode::kWorker};

// What a download should end with.
struct Expected {
    enum Kind { kFinished, kOwnStep, kTransport } eKind;
    uint32_t dwFirst = 0;   // step (kOwnStep) or stage (kTransport)
    uint32_t dwSecond = 0;  // the record's second field
};
Expected Finished() { return {Expected::kFinished}; }
Expected OwnStep(uint32_t dwStep, uint32_t dwSecond) {
    return {Expected::kOwnStep, dwStep, dwSecond};
}
Expected Transport(uint32_t dwStage, uint32_t dwCode) {
    return {Expected::kTransport, dwStage, dwCode};
}

// The head as given (no length added) and the bytes after it; the connection
// then closes.
std::string Raw(int nStatus, const char* pszReason, const kztest::Headers& headers,
                const std::string& strBody) {
    return kztest::RawResponse(nStatus, pszReason, headers, strBody);
}

class DownloadAnswers : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }

    // Runs one download to its end (the worker joined) and checks the
    // outcome against `expected`. `local`: the file's bytes before, or
    // nullopt for no file.
    void RunAndCheck(Mode mode, const std::string& response, bool bResume,
                     const std::optional<std::string>& local, const Expected& expected,
                     bool bAllowUntilClose = false) {
        callback.reset(new RecordingCallBack);
        kztest::ScriptedServer server(kztest::FixedResponse(response));
        const fs::path target = dir.Path() / "target.bin";
        fs::remove(target);
        if (local) kztest::WriteFile(target, *local);

        Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
        if (bAllowUntilClose) download->AllowCloseDelimitedBody(true);
        const int nResult = kztest::Start(download.get(), mode, server.url("/f.bin"), target,
                                          bResume);
        ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
        const KZDownloadHttp::WINHTTP_ASYNC_RESULT error = download->GetErrorCode();
        if (mode == Mode::kWorker) download.reset();  // joins the worker

        std::vector<kztest::FinalEvent> finals = callback->Finals();
        ASSERT_EQ(1u, finals.size()) << callback->Summary();
        ASSERT_TRUE(server.WaitForRequests(1));
        if (bResume && local) {
            EXPECT_EQ(std::optional<std::string>("bytes=" + std::to_string(local->size()) + "-"),
                      kztest::HeaderValue(server.request(0), "Range"));
        }

        if (expected.eKind == Expected::kFinished) {
            EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState) << callback->Summary();
            EXPECT_EQ(1, nResult);
            return;
        }
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState) << callback->Summary();
        kztest::ErrorRecord record;
        ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record)) << callback->Summary();
        EXPECT_EQ(expected.dwFirst, record.dwStage);
        EXPECT_EQ(expected.dwSecond, record.dwCode);
        EXPECT_EQ(mode == Mode::kBlocking ? 0 : 1, nResult);
        if (mode != Mode::kWorker) {
            // The object's own steps are kept; the transport's are not.
            const uint32_t dwStep = expected.eKind == Expected::kOwnStep ? expected.dwFirst : 0;
            EXPECT_EQ(dwStep, error.dwResult);
            if (dwStep != 0) {
                EXPECT_EQ(expected.dwSecond, error.dwError);
            }
        }
    }

    // The target's bytes, or nullopt when there is none.
    std::optional<std::string> Target() {
        const fs::path target = dir.Path() / "target.bin";
        if (!fs::exists(target)) return std::nullopt;
        return kztest::ReadFile(target);
    }

    kztest::TempDir dir;
    Ref<RecordingCallBack> callback{new RecordingCallBack};
};

// ---- Statuses that are not stored ------------------------------------------

TEST_F(DownloadAnswers, StatusesThatAreNotStoredFailWith218AndLeaveTheFile) {
    const std::string page = "<html>not the file</html>" + kztest::PatternBody(20000);
    const std::string local = kztest::PatternBody(3000);
    struct Case {
        const char* name;
        std::string response;
        bool bResume;
        uint32_t dwStatus;
    };
    const Case cases[] = {
        {"404", kztest::Response(404, "Not Found", {}, page), false, 404},
        {"500, chunked", kztest::ChunkedResponse(500, "Internal Server Error", {}, {page}), false,
         500},
        {"503, until close", Raw(503, "Service Unavailable", {}, page), false, 503},
        {"206 to a download that asked for no range",
         kztest::Response(206, "Partial Content", {{"Content-Range", "bytes 0-99/20000"}},
                          page.substr(0, 100)),
         false, 206},
        {"204", kztest::Response(204, "No Content", {}, ""), false, 204},
        {"302", kztest::Response(302, "Found", {{"Location", "/elsewhere"}}, page), false, 302},
        {"404 to a resume", kztest::Response(404, "Not Found", {}, page), true, 404},
        {"500 to a resume, until close", Raw(500, "Internal Server Error", {}, page), true, 500},
    };
    for (Mode mode : kModes)
        for (const Case& c : cases)
            for (bool bExisting : {true, false}) {
                if (c.bResume && !bExisting) continue;  // a resume of no file is a fresh download
                SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name +
                             (bExisting ? ", existing file" : ", no file"));
                const std::optional<std::string> before = bExisting
                                                              ? std::optional<std::string>(local)
                                                              : std::nullopt;
                RunAndCheck(mode, c.response, c.bResume, before, OwnStep(218, c.dwStatus));
                EXPECT_EQ(0u, callback->ProgressCount());
                EXPECT_TRUE(Target() == before) << "the file must stay as it was (or not be made)";
            }
}

// ---- A resumed answer must continue the file ----------------------------------

TEST_F(DownloadAnswers, ResumedAnswerMustContinueTheFile) {
    const std::string body = kztest::PatternBody(3000);
    const std::string local = body.substr(0, 1000);
    const std::string rest = body.substr(1000);
    auto Partial = [](const char* pszRange, const std::string& strPart) {
        return kztest::Response(206, "Partial Content", {{"Content-Range", pszRange}}, strPart);
    };
    struct Case {
        const char* name;
        std::string response;
        Expected expected;
        std::string after;  // the file afterwards
    };
    const Case cases[] = {
        {"continues the file", Partial("bytes 1000-2999/3000", rest), Finished(), body},
        {"total unknown", Partial("bytes 1000-2999/*", rest), Finished(), body},
        {"no length: the range frames it",
         Raw(206, "Partial Content", {{"Content-Range", "bytes 1000-2999/3000"}}, rest), Finished(),
         body},
        {"from the start", Partial("bytes 0-1999/3000", body.substr(0, 2000)), OwnStep(219, 3),
         local},
        {"from further on", Partial("bytes 1500-2999/3000", body.substr(1500)), OwnStep(219, 3),
         local},
        {"no Content-Range", kztest::Response(206, "Partial Content", {}, rest), OwnStep(219, 1),
         local},
        {"no total", Partial("bytes 1000-2999", rest), OwnStep(219, 2), local},
        {"first after last", Partial("bytes 2999-1000/3000", rest), OwnStep(219, 2), local},
        {"unsatisfied form", Partial("bytes */3000", rest), OwnStep(219, 2), local},
        {"length contradicts the range",
         kztest::Response(206, "Partial Content", {{"Content-Range", "bytes 1000-2999/3000"}},
                          rest.substr(0, 100)),
         OwnStep(219, 2), local},
        {"stops before the end", Partial("bytes 1000-1999/3000", rest.substr(0, 1000)),
         OwnStep(219, 4), local},
        // Cut off as any body can be: what arrived stays, and a later resume
        // goes on from there.
        {"no length, cut before the range's end",
         Raw(206, "Partial Content", {{"Content-Range", "bytes 1000-2999/3000"}},
             rest.substr(0, 500)),
         Transport(3, 12030), body.substr(0, 1500)},
    };
    for (Mode mode : kModes)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name);
            RunAndCheck(mode, c.response, true, local, c.expected);
            EXPECT_TRUE(Target() == c.after)
                << "file of " << (Target() ? Target()->size() : 0) << " bytes";
            if (c.expected.eKind == Expected::kOwnStep) {
                EXPECT_EQ(0u, callback->ProgressCount());
            }
        }
}

// The resume check after an answer without a body (a 416 of no length): its
// verdict, then the stop, as after any answer that did not send the range.
TEST_F(DownloadAnswers, ResumeCheckAfterAnEmptyAnswerStillEndsWithTheStop) {
    const std::string local = kztest::PatternBody(5000);
    for (Mode mode : kModes)
        for (size_t nServerSize : {local.size(), local.size() + 1}) {
            const bool bComplete = nServerSize == local.size();
            SCOPED_TRACE(std::string(ModeName(mode)) +
                         (bComplete ? ", complete" : ", not complete"));
            callback.reset(new RecordingCallBack);
            const std::string strSize = std::to_string(nServerSize);
            kztest::ScriptedServer server([strSize](kztest::Connection& conn) {
                std::string request;
                while (conn.ReadRequest(request)) {
                    const bool bHead = kztest::RequestLine(request).rfind("HEAD ", 0) == 0;
                    request.clear();
                    const std::string answer =
                        bHead ? kztest::RawResponse(200, "OK", {{"Content-Length", strSize}}, "")
                              : kztest::Response(416, "Range Not Satisfiable",
                                                 {{"Content-Range", "bytes */" + strSize}}, "");
                    if (!conn.Write(answer)) return;
                }
            });
            const fs::path target = dir.Path() / "target.bin";
            kztest::WriteFile(target, local);
            Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
            EXPECT_EQ(1, kztest::Start(download.get(), mode, server.url("/f"), target, true));
            ASSERT_TRUE(callback->WaitForFinals(2)) << callback->Summary();
            if (mode == Mode::kWorker) download.reset();
            std::vector<kztest::FinalEvent> finals = callback->Finals();
            ASSERT_EQ(2u, finals.size()) << callback->Summary();
            EXPECT_EQ(bComplete ? KZ_HTTP::DOWNLOAD_FINISHED : KZ_HTTP::DOWNLOAD_FAILED,
                      finals[0].nState);
            EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[1].nState);
            EXPECT_TRUE(kztest::ReadFile(target) == local);
        }
}

// ---- How the body ends -----------------------------------------------------------

TEST_F(DownloadAnswers, ChunkedAndCloseDelimitedBodies) {
    const std::string body = kztest::PatternBody(100000);
    const std::string local = "an older file";
    std::vector<std::string> chunks;
    for (size_t i = 0; i < body.size(); i += 7000) chunks.push_back(body.substr(i, 7000));
    std::string chunkedCut =
        kztest::RawResponse(200, "OK", {{"Transfer-Encoding", "chunked"}}, "") + "4000\r\n" +
        body.substr(0, 0x4000) + "\r\n4000\r\n" + body.substr(0x4000, 100);
    struct Case {
        const char* name;
        std::string response;
        bool bAllowUntilClose;
        Expected expected;
        std::optional<std::string> after;  // nullopt: as before
        // Where the platform's WinHTTP lets the transport tell the cut (the
        // chunks are decoded below it): ours does, Wine's ends such a body
        // as if it were whole.
        bool bNotUnderWine = false;
    };
    const Case cases[] = {
        {"chunked", kztest::ChunkedResponse(200, "OK", {}, chunks), false, Finished(), body},
        {"chunked, cut before its last chunk", chunkedCut, false, Transport(3, 12030),
         body.substr(0, 0x4000 + 100), true},
        {"until close", Raw(200, "OK", {}, body), false, Transport(3, 660), std::nullopt},
        {"until close, allowed", Raw(200, "OK", {}, body), true, Finished(), body},
        {"Content-Length 0", kztest::Response(200, "OK", {}, ""), false, Finished(), std::string()},
    };
    for (Mode mode : kModes)
        for (const Case& c : cases)
            for (bool bExisting : {true, false}) {
                if (c.bNotUnderWine && kztest::UnderWine()) continue;
                SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name +
                             (bExisting ? ", existing file" : ", no file"));
                if (c.expected.dwSecond == 12030 &&
                    kztest::SkipRowUnderWine(c.name, kztest::kWineCutBodyEndsCleanly)) {
                    continue;
                }
                const std::optional<std::string> before = bExisting
                                                              ? std::optional<std::string>(local)
                                                              : std::nullopt;
                RunAndCheck(mode, c.response, false, before, c.expected, c.bAllowUntilClose);
                const std::optional<std::string> after = c.after ? c.after : before;
                EXPECT_TRUE(Target() == after)
                    << "file of " << (Target() ? Target()->size() : 0) << " bytes";
                if (c.expected.eKind == Expected::kFinished) {
                    EXPECT_EQ(body.size() * (c.after->empty() ? 0 : 1), callback->ReceivedSum());
                }
            }
}

// A failure before any answer leaves an existing file as it was (it is
// emptied only once an answer that is written has come).
TEST_F(DownloadAnswers, NoAnswerLeavesAnExistingFile) {
    const std::string url = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/";
    const fs::path target = dir.Path() / "kept.bin";
    kztest::WriteFile(target, "keep me");
    for (Mode mode : kModes) {
        SCOPED_TRACE(ModeName(mode));
        callback.reset(new RecordingCallBack);
        Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
        kztest::Start(download.get(), mode, url, target);
        ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, callback->Finals()[0].nState);
        download.reset();
        EXPECT_EQ("keep me", kztest::ReadFile(target));
    }
}

}  // namespace
