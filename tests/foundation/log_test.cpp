#include "foundation/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_kernel.h"
#include "tests/common/log_capture.h"
#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::atomic<time_t> g_tClock{0};
time_t FakeClock() { return g_tClock.load(); }

time_t LocalTime(int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond) {
    struct tm tm = {};
    tm.tm_year = nYear - 1900;
    tm.tm_mon = nMonth - 1;
    tm.tm_mday = nDay;
    tm.tm_hour = nHour;
    tm.tm_min = nMinute;
    tm.tm_sec = nSecond;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

LOG_CONFIG Config(int32_t nFlags, const std::string& strPath, const std::string& strName,
                  int32_t nMaxRecords = 0) {
    LOG_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    config.nFlags = nFlags;
    std::snprintf(config.szPath, sizeof(config.szPath), "%s", strPath.c_str());
    std::snprintf(config.szName, sizeof(config.szName), "%s", strName.c_str());
    config.nMaxRecords = nMaxRecords;
    return config;
}

std::string Header(const char* pszLevel, const char* pszStamp = "20230307-090502") {
    char sz[64];
    std::snprintf(sz, sizeof(sz), "\r\n%s<%s:%08X>: ", pszStamp, pszLevel,
                  (unsigned)GetCurrentThreadId());
    return sz;
}

// Regular files below a directory, as paths relative to it, sorted.
std::vector<std::string> FilesBelow(const fs::path& dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec))
            files.push_back(fs::relative(it->path(), dir).generic_string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Each test starts with a fresh temporary directory, a clock fixed at
// 2023-03-07 09:05:02 local time, the default mask and no open file.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.Ok());
        g_tClock = LocalTime(2023, 3, 7, 9, 5, 2);
        KZ_HTTP::LogSetClockForTest(&FakeClock);
        LogSetPriorityMask(255);
        LogUnInit();
    }
    void TearDown() override {
        LogUnInit();
        KZ_HTTP::LogSetClockForTest(nullptr);
        LogSetPriorityMask(255);
        // Nothing may go on writing into the removed directory.
        LOG_CONFIG quiet = Config(LOG_TO_STDERR, "", "");
        LogInit(&quiet);
    }

    // Logs to files only, below <temp>/logs/ with the name "app".
    void InitFiles(int32_t nMaxRecords = 0) {
        LOG_CONFIG config = Config(LOG_TO_FILE, LogsDir(), "app", nMaxRecords);
        ASSERT_TRUE(LogInit(&config));
    }
    std::string LogsDir() const { return m_dir.Slashed() + "logs/"; }
    fs::path DayDir() const { return m_dir.Path() / "logs" / "app" / "2023_03_07"; }

    kztest::TempDir m_dir;
};

TEST_F(LogTest, FirstRecordBeginsTheDatedFileWithTheExactRecord) {
    InitFiles();
    EXPECT_FALSE(fs::exists(m_dir.Path() / "logs"));  // nothing on disk before a record
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "LOG_PROCESS_ERROR(%s) at line %d in %s\n", "pvBuffer",
                          75, "KZ_HTTP::CreateIOBufferImpl"));
    EXPECT_EQ(std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_09_05_02.log"},
              FilesBelow(m_dir.Path()));
    EXPECT_EQ(Header("ERROR") +
                  "LOG_PROCESS_ERROR(pvBuffer) at line 75 in KZ_HTTP::CreateIOBufferImpl\n",
              kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
}

TEST_F(LogTest, RecordLengthAndLineEndRules) {
    InitFiles();
    const std::string strHeader = Header("ERROR");
    const size_t nRoom = 1022 - strHeader.size();  // message characters that fit
    struct Case {
        const char* pszName;
        std::string strMessage;
        std::string strRecord;
    } const cases[] = {
        {"empty", "", strHeader + "\n"},
        {"plain", "abc", strHeader + "abc\n"},
        {"ends in LF", "abc\n", strHeader + "abc\n"},
        {"ends in CR LF", "abc\r\n", strHeader + "abc\r\n"},
        {"ends in CR", "abc\r", strHeader + "abc\r"},
        {"fills 1022", std::string(nRoom, 'y'), strHeader + std::string(nRoom, 'y') + "\n"},
        {"one too many", std::string(nRoom + 1, 'z'), strHeader + std::string(nRoom, 'z') + "\n"},
        {"2000 characters", std::string(2000, 'x'), strHeader + std::string(nRoom, 'x') + "\n"},
        {"cut before its own LF", std::string(nRoom, 'w') + "\n\n",
         strHeader + std::string(nRoom, 'w') + "\n"},
        {"1022 ending in LF", std::string(nRoom - 1, 'v') + "\n",
         strHeader + std::string(nRoom - 1, 'v') + "\n"},
    };
    for (const Case& c : cases) {
        kztest::LogCapture capture;
        ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "%s", c.strMessage.c_str())) << c.pszName;
        std::vector<std::string> records = capture.Records();
        ASSERT_EQ(1u, records.size()) << c.pszName;
        EXPECT_EQ(c.strRecord, records[0]) << c.pszName;
        EXPECT_LE(records[0].size(), 1023u) << c.pszName;
    }
    EXPECT_EQ(1023u, Header("ERROR").size() + nRoom + 1);
    // The file holds the same bytes, back to back.
    std::string strAll;
    for (const Case& c : cases) strAll += c.strRecord;
    EXPECT_EQ(strAll, kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
}

TEST_F(LogTest, LevelNamesComeFromTheLowestThreeBits) {
    struct Case {
        int32_t nLevel;
        const char* pszName;
    } const cases[] = {
        {0, "RESR0"},   {1, "RESR1"},  {2, "RESR2"},  {3, "ERROR"}, {4, "WARN "},
        {5, "RESR3"},   {6, "INFO"},   {7, "DEBUG"},  {8, "RESR0"}, {12, "WARN "},
        {255, "DEBUG"}, {-1, "DEBUG"}, {-5, "ERROR"},
    };
    for (const Case& c : cases) {
        kztest::LogCapture capture;
        ASSERT_TRUE(LogPrintf(c.nLevel, "level %d", c.nLevel)) << c.nLevel;
        ASSERT_EQ(1u, capture.Records().size()) << c.nLevel;
        EXPECT_EQ(Header(c.pszName) + "level " + std::to_string(c.nLevel) + "\n",
                  capture.Records()[0])
            << c.nLevel;
    }
}

TEST_F(LogTest, PriorityMaskDropsGreaterLevels) {
    InitFiles();
    struct Case {
        int32_t nMask;
        int32_t nLevel;
        bool bPasses;
    } const cases[] = {
        {5, 6, false},     {5, 5, true},   {5, 7, false},  {5, 0, true},   {255, 255, true},
        {255, 256, false}, {-1, 0, false}, {-1, 3, false}, {-1, -1, true}, {-1, -2, true},
    };
    for (const Case& c : cases) {
        LogSetPriorityMask(c.nMask);
        kztest::LogCapture capture;
        EXPECT_TRUE(LogPrintf(c.nLevel, "mask %d level %d", c.nMask, c.nLevel));
        EXPECT_EQ(c.bPasses ? 1u : 0u, capture.Records().size())
            << "mask " << c.nMask << " level " << c.nLevel;
    }
    LogSetPriorityMask(255);
    // Only the passing records reached the file.
    std::string strFile = kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log");
    EXPECT_NE(std::string::npos, strFile.find("mask 5 level 5\n"));
    EXPECT_EQ(std::string::npos, strFile.find("mask 5 level 6"));
    EXPECT_EQ(std::string::npos, strFile.find("mask -1 level 0"));
}

TEST_F(LogTest, OutputFlagsRouteTheEcho) {
    struct Case {
        int32_t nFlags;
        bool bStdout;
        bool bStderr;
        bool bFile;
    } const cases[] = {
        {0, true, false, false},
        {LOG_TO_STDOUT, true, false, false},
        {LOG_TO_STDERR, false, true, false},
        {LOG_TO_FILE | LOG_TO_STDERR, false, true, true},
        {LOG_TO_FILE | LOG_TO_STDOUT | LOG_TO_STDERR, true, true, true},
        {LOG_TO_FILE, false, false, true},
    };
    for (const Case& c : cases) {
        // Closed first: an open file cannot be removed on Windows.
        LogUnInit();
        std::error_code ec;
        fs::remove_all(m_dir.Path() / "logs", ec);
        LOG_CONFIG config = Config(c.nFlags, LogsDir(), "app");
        LogInit(&config);
        const std::string strRecord = Header("ERROR") + "routed " + std::to_string(c.nFlags) + "\n";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool bResult = LogPrintf(LOG_LEVEL_ERROR, "routed %d", c.nFlags);
        std::string strErr = testing::internal::GetCapturedStderr();
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(bResult) << c.nFlags;
        EXPECT_EQ(c.bStdout ? strRecord : "", strOut) << c.nFlags;
        EXPECT_EQ(c.bStderr ? strRecord : "", strErr) << c.nFlags;
        EXPECT_EQ(c.bFile, fs::exists(DayDir() / "app_2023_03_07_09_05_02.log")) << c.nFlags;
        if (c.bFile) {
            EXPECT_EQ(strRecord, kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"))
                << c.nFlags;
        }
    }
}

TEST_F(LogTest, BaseDirectoryRules) {
    struct Case {
        const char* pszPath;
        const char* pszName;
        const char* pszBaseDir;
    } const cases[] = {
        {"C:\\logs\\", "app\\", "C:\\logs/app/"}, {"D:/logs/", "app", "D:/logs/app/"},
        {"D:/logs", "app/", "D:/logs/app/"},      {"", "app", "/app/"},
        {"logs/", "app//", "logs/app//"},  // one slash is removed, no more
        {"logs\\\\", "app", "logs\\/app/"},
    };
    for (const Case& c : cases) {
        LOG_CONFIG config = Config(LOG_TO_FILE, c.pszPath, c.pszName);
        LogInit(&config);
        EXPECT_STREQ(c.pszBaseDir, KZ_HTTP::CLog::Instance().BaseDir())
            << "path \"" << c.pszPath << "\" name \"" << c.pszName << "\"";
    }
}

TEST_F(LogTest, BackslashesInPathAndNameStillFindTheFiles) {
    LOG_CONFIG config = Config(LOG_TO_FILE, m_dir.Path().string() + "/logs\\", "app\\");
    LogInit(&config);
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "x"));
    EXPECT_EQ(std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_09_05_02.log"},
              FilesBelow(m_dir.Path()));
}

TEST_F(LogTest, OverLongPathAndNameAreCutWithoutOverrun) {
    LOG_CONFIG config;
    std::memset(&config, 'a', sizeof(config));  // no terminators anywhere
    config.nFlags = LOG_TO_FILE;
    config.nMaxRecords = 3;
    const LOG_CONFIG original = config;
    ASSERT_TRUE(LogInit(&config));
    EXPECT_EQ(0,
              std::memcmp(&original, &config, sizeof(config)));  // the caller's record is untouched
    const char* pszBaseDir = KZ_HTTP::CLog::Instance().BaseDir();
    ASSERT_EQ(510u, strnlen(pszBaseDir, 512));
    EXPECT_EQ(std::string(510, 'a'), std::string(pszBaseDir));

    // The same with a directory of exactly 511 characters that ends in a slash.
    config.szPath[510] = '/';
    config.szName[0] = '\0';
    LogInit(&config);
    EXPECT_EQ(std::string(510, 'a'), std::string(KZ_HTTP::CLog::Instance().BaseDir()));
}

TEST_F(LogTest, FourthRecordWithinTheSameSecondContinuesTheSameFile) {
    InitFiles(3);
    for (int i = 1; i <= 4; ++i) ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "record %d", i));
    EXPECT_EQ(std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_09_05_02.log"},
              FilesBelow(m_dir.Path()));
    std::string strExpected;
    for (int i = 1; i <= 4; ++i)
        strExpected += Header("ERROR") + "record " + std::to_string(i) + "\n";
    EXPECT_EQ(strExpected, kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
}

TEST_F(LogTest, EveryMaxRecordsRecordsBeginANewFile) {
    InitFiles(3);
    for (int i = 1; i <= 7; ++i) {
        g_tClock = LocalTime(2023, 3, 7, 9, 5, 2 + (i - 1) / 3 * 10 + i);
        ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "record %d", i));
    }
    // Files begin at records 1 (second 3), 4 (second 16) and 7 (second 29).
    EXPECT_EQ((std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_09_05_03.log",
                                        "logs/app/2023_03_07/app_2023_03_07_09_05_16.log",
                                        "logs/app/2023_03_07/app_2023_03_07_09_05_29.log"}),
              FilesBelow(m_dir.Path()));
    std::string strSecond = kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_16.log");
    EXPECT_EQ(Header("ERROR", "20230307-090516") + "record 4\n" +
                  Header("ERROR", "20230307-090517") + "record 5\n" +
                  Header("ERROR", "20230307-090518") + "record 6\n",
              strSecond);
}

TEST_F(LogTest, ANewDayBeginsANewFileInItsOwnDirectory) {
    InitFiles();
    g_tClock = LocalTime(2023, 3, 7, 23, 59, 59);
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "late"));
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "later"));
    g_tClock = LocalTime(2023, 3, 8, 0, 0, 1);
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "early"));
    EXPECT_EQ((std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_23_59_59.log",
                                        "logs/app/2023_03_08/app_2023_03_08_00_00_01.log"}),
              FilesBelow(m_dir.Path()));
    EXPECT_EQ(Header("ERROR", "20230308-000001") + "early\n",
              kztest::ReadFile(m_dir.Path() / "logs/app/2023_03_08/app_2023_03_08_00_00_01.log"));
}

TEST_F(LogTest, LogUnInitThenARecordBeginsANewFile) {
    InitFiles();
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "before"));
    LogUnInit();
    g_tClock = LocalTime(2023, 3, 7, 9, 5, 7);
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "after"));
    EXPECT_EQ((std::vector<std::string>{"logs/app/2023_03_07/app_2023_03_07_09_05_02.log",
                                        "logs/app/2023_03_07/app_2023_03_07_09_05_07.log"}),
              FilesBelow(m_dir.Path()));
    EXPECT_EQ(Header("ERROR") + "before\n",
              kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
}

TEST_F(LogTest, MissingParentOfThePathFailsWithTheMkdirMessage) {
    // One record in a good file first, so that the count stands at 1.
    InitFiles();
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "good"));
    LogUnInit();

    const std::string strPath = m_dir.Slashed() + "missing/logs/";
    LOG_CONFIG config = Config(LOG_TO_FILE, strPath, "app", 2);
    LogInit(&config);
    testing::internal::CaptureStderr();
    bool bFirst = LogPrintf(LOG_LEVEL_ERROR, "first");
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bFirst);
    EXPECT_EQ("CLog: mkdir(\"" + strPath + "\") failed = " + std::strerror(ENOENT) + "\n", strErr);
    EXPECT_FALSE(fs::exists(m_dir.Path() / "missing"));

    // No file, but records go on being counted: the next try comes when the
    // count reaches nMaxRecords.
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "second"));
    fs::create_directory(m_dir.Path() / "missing");
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "third"));
    EXPECT_EQ(Header("ERROR") + "third\n",
              kztest::ReadFile(m_dir.Path() /
                               "missing/logs/app/2023_03_07/app_2023_03_07_09_05_02.log"));
}

// The errno a path through a plain file gives, and the one for opening a
// directory as a file: the C runtime of each system names them differently.
#if defined(_WIN32)
constexpr int kErrnoBelowAFile = ENOENT;
constexpr int kErrnoOpenDirectory = EACCES;
#else
constexpr int kErrnoBelowAFile = ENOTDIR;
constexpr int kErrnoOpenDirectory = EISDIR;
#endif

TEST_F(LogTest, DayDirectoryFailureIsReportedAndTheOpenStillTried) {
    // A plain file where the base directory should be: mkdir says it exists,
    // the day directory below it cannot be made, nor the file.
    fs::create_directories(m_dir.Path() / "logs");
    { std::ofstream(m_dir.Path() / "logs" / "app") << "not a directory"; }
    InitFiles();
    testing::internal::CaptureStderr();
    bool bResult = LogPrintf(LOG_LEVEL_ERROR, "x");
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bResult);
    const std::string strDay = LogsDir() + "app/2023_03_07/";
    EXPECT_EQ("CLog: mkdir(\"" + strDay + "\") failed = " + std::strerror(kErrnoBelowAFile) + "\n" +
                  "Log: open(\"" + strDay + "app_2023_03_07_09_05_02.log\") failed = " +
                  std::strerror(kErrnoBelowAFile) + "\n",
              strErr);
}

TEST_F(LogTest, UnopenableFileFailsWithTheOpenMessage) {
    fs::create_directories(DayDir() / "app_2023_03_07_09_05_02.log");  // a directory in its place
    InitFiles();
    testing::internal::CaptureStderr();
    bool bResult = LogPrintf(LOG_LEVEL_ERROR, "x");
    std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(bResult);
    EXPECT_EQ("Log: open(\"" + LogsDir() +
                  "app/2023_03_07/app_2023_03_07_09_05_02.log\") failed = " +
                  std::strerror(kErrnoOpenDirectory) + "\n",
              strErr);
}

TEST_F(LogTest, FailedWriteWarnsOnStdoutAndStillSucceeds) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    fs::create_directories(DayDir());
    fs::create_symlink("/dev/full", DayDir() / "app_2023_03_07_09_05_02.log");
    InitFiles();
    testing::internal::CaptureStdout();
    bool bResult = LogPrintf(LOG_LEVEL_ERROR, "x");
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bResult);
    EXPECT_EQ("warning : error on write log file, please check your hard disk!\n", strOut);
}

time_t BrokenClock() { return static_cast<time_t>(-1); }

TEST_F(LogTest, UnreadableClockDropsTheRecordEverywhere) {
    InitFiles();
    KZ_HTTP::LogSetClockForTest(&BrokenClock);
    kztest::LogCapture capture;
    EXPECT_FALSE(LogPrintf(LOG_LEVEL_ERROR, "lost"));
    EXPECT_EQ(0u, capture.Records().size());
    EXPECT_FALSE(fs::exists(m_dir.Path() / "logs"));
    // A dropped record does not begin a file.
    KZ_HTTP::LogSetClockForTest(&FakeClock);
    EXPECT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "kept"));
    EXPECT_EQ(Header("ERROR") + "kept\n",
              kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
}

TEST_F(LogTest, LogInitAgainKeepsTheOpenFile) {
    InitFiles();
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "one"));
    LOG_CONFIG config = Config(LOG_TO_FILE, LogsDir(), "other");
    LogInit(&config);
    ASSERT_TRUE(LogPrintf(LOG_LEVEL_ERROR, "two"));
    EXPECT_EQ(Header("ERROR") + "one\n" + Header("ERROR") + "two\n",
              kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log"));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "logs" / "other"));
}

TEST_F(LogTest, ConcurrentRecordsAreEachWrittenWhole) {
    InitFiles(100000);
    kztest::LogCapture capture;
    const int kThreads = 8;
    const int kRecords = 200;
    std::promise<void> start;
    std::shared_future<void> go = start.get_future().share();
    std::vector<std::future<int>> done;
    for (int t = 0; t < kThreads; ++t) {
        done.push_back(std::async(std::launch::async, [go, t] {
            go.wait();
            int nOk = 0;
            for (int i = 0; i < kRecords; ++i)
                nOk += LogPrintf(LOG_LEVEL_ERROR, "thread %d record %d", t, i);
            return nOk;
        }));
    }
    start.set_value();
    for (auto& f : done) {
        ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(kRecords, f.get());
    }
    std::vector<std::string> records = capture.Records();
    ASSERT_EQ(size_t(kThreads * kRecords), records.size());
    std::string strFile = kztest::ReadFile(DayDir() / "app_2023_03_07_09_05_02.log");
    size_t nTotal = 0;
    for (const std::string& r : records) {
        nTotal += r.size();
        EXPECT_NE(std::string::npos, strFile.find(r)) << r;
    }
    EXPECT_EQ(nTotal, strFile.size());
}

TEST_F(LogTest, CapturesNestAndSeeRecordsFromOtherThreads) {
    kztest::LogCapture outer;
    {
        kztest::LogCapture inner;
        std::thread([] { LogPrintf(LOG_LEVEL_RESR3, "from another thread"); }).join();
        EXPECT_TRUE(inner.Contains("from another thread"));
        EXPECT_TRUE(inner.WaitFor("another", std::chrono::milliseconds(1)));
    }
    LogPrintf(LOG_LEVEL_ERROR, "after inner");
    EXPECT_EQ(1u, outer.Count("from another thread"));
    EXPECT_EQ(1u, outer.Count("after inner"));
    EXPECT_EQ(2u, outer.Count("<"));
    EXPECT_FALSE(outer.Contains("never logged"));
}

TEST_F(LogTest, WaitForReturnsWhenTheRecordArrives) {
    kztest::LogCapture capture;
    EXPECT_FALSE(capture.WaitFor("late record", std::chrono::milliseconds(10)));
    std::thread writer([] { LogPrintf(LOG_LEVEL_ERROR, "late record"); });
    EXPECT_TRUE(capture.WaitFor("late record", std::chrono::seconds(30)));
    writer.join();
}

}  // namespace
