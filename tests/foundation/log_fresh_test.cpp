// The logger before any LogInit: these run first in a process of their own.
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "tests/common/log_capture.h"

namespace {

TEST(LogFreshTest, ConcurrentFirstRecordsShareOneLogger) {
    // Nothing in this process has touched the logger yet.
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<const KZ_HTTP::CLog*>> results;
    for (int t = 0; t < 8; ++t) {
        results.push_back(std::async(std::launch::async, [go, t]() -> const KZ_HTTP::CLog* {
            go.wait();
            if (!LogPrintf(LOG_LEVEL_ERROR, "first use %d", t)) return nullptr;
            return &KZ_HTTP::CLog::Instance();
        }));
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    start.set_value();
    std::vector<const KZ_HTTP::CLog*> loggers;
    for (auto& r : results) {
        ASSERT_EQ(std::future_status::ready, r.wait_for(std::chrono::seconds(30)));
        loggers.push_back(r.get());
    }
    std::string strErr = testing::internal::GetCapturedStderr();
    std::string strOut = testing::internal::GetCapturedStdout();
    for (const KZ_HTTP::CLog* p : loggers) EXPECT_EQ(&KZ_HTTP::CLog::Instance(), p);
    // Before LogInit the flags are 0: records are dropped, sent nowhere.
    EXPECT_EQ("", strOut);
    EXPECT_EQ("", strErr);
}

TEST(LogFreshTest, ObserverSeesRecordsBeforeLogInit) {
    kztest::LogCapture capture;
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "seen %d", 1));
    EXPECT_EQ(1u, capture.Count(">: seen 1\n"));
}

TEST(LogFreshTest, WithoutObserverNothingIsSeenAndTheResultIsTheSame) {
    KZ_HTTP::LogObserverFn pfn = nullptr;
    void* pContext = nullptr;
    KZ_HTTP::LogGetObserverForTest(&pfn, &pContext);
    EXPECT_EQ(nullptr, pfn);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "unseen"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

// What callers test before composing a trace line's text: a record is kept
// only with an output or an observer, and only within the mask.
TEST(LogFreshTest, WouldRecordFollowsOutputsObserverAndMask) {
    EXPECT_FALSE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_ERROR));  // no LogInit, no observer
    {
        kztest::LogCapture capture;
        EXPECT_TRUE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_ERROR));
        EXPECT_TRUE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_RESR3));
        LogSetPriorityMask(LOG_LEVEL_ERROR);
        EXPECT_TRUE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_ERROR));
        EXPECT_FALSE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_RESR3));
        LogSetPriorityMask(255);  // the default: every level
    }
    EXPECT_FALSE(KZ_HTTP::LogWouldRecord(LOG_LEVEL_ERROR));
}

TEST(LogFreshTest, FlagsZeroMeansStdoutOnly) {
    LOG_CONFIG config = {};
    ASSERT_TRUE(LogInit(&config));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "to stdout"));
    std::string strErr = testing::internal::GetCapturedStderr();
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, strOut.find(">: to stdout\n")) << strOut;
    EXPECT_EQ(0u, strOut.find("\r\n")) << strOut;
    EXPECT_EQ("", strErr);
}

}  // namespace
