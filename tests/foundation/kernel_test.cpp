#include "platform/win_kernel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "platform/win_crt.h"
#if !defined(_WIN32)
#include "platform/win_errno.h"  // the Linux layer's errno table
#endif
#include "tests/common/temp_dir.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr DWORD kStillActive = 259;

TEST(KernelTest, LastErrorIsPerThread) {
    SetLastError(5);
    DWORD dwSeen = 99;
    std::thread([&] {
        dwSeen = GetLastError();
        SetLastError(7);
    }).join();
    EXPECT_EQ(0u, dwSeen);
    EXPECT_EQ(5u, GetLastError());
}

TEST(KernelTest, InterlockedCallsReturnTheNewValue) {
    volatile LONG l = 1;
    EXPECT_EQ(2, InterlockedIncrement(&l));
    EXPECT_EQ(1, InterlockedDecrement(&l));
    EXPECT_EQ(1, InterlockedExchange(&l, 9));
    EXPECT_EQ(9, InterlockedCompareExchange(&l, 3, 9));
    EXPECT_EQ(3, InterlockedCompareExchange(&l, 4, 9));  // no match: unchanged
    EXPECT_EQ(3, l);
}

TEST(KernelTest, CriticalSectionIsRecursiveAndExcludes) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);  // the owner may enter again
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);

    long nCounter = 0;  // guarded by cs
    auto work = [&] {
        for (int i = 0; i < 50000; ++i) {
            EnterCriticalSection(&cs);
            ++nCounter;
            LeaveCriticalSection(&cs);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_EQ(200000, nCounter);
    DeleteCriticalSection(&cs);
}

TEST(KernelTest, PerformanceCounterIsMonotonicNanoseconds) {
    LARGE_INTEGER liFrequency = {0};
    ASSERT_TRUE(QueryPerformanceFrequency(&liFrequency));
    EXPECT_EQ(1000000000, liFrequency.QuadPart);
    LARGE_INTEGER liFirst = {0}, liSecond = {0};
    ASSERT_TRUE(QueryPerformanceCounter(&liFirst));
    auto tStart = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - tStart < std::chrono::milliseconds(2)) {
    }
    ASSERT_TRUE(QueryPerformanceCounter(&liSecond));
    EXPECT_GE(liSecond.QuadPart - liFirst.QuadPart, 2000000);
    EXPECT_LT(liSecond.QuadPart - liFirst.QuadPart, 30000000000);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(KernelTest, ThreadIdsDifferBetweenThreadsAndStayWithin) {
    DWORD dwMain = GetCurrentThreadId();
    EXPECT_NE(0u, dwMain);
    EXPECT_EQ(dwMain, GetCurrentThreadId());
    DWORD dwOther = 0;
    std::thread([&] { dwOther = GetCurrentThreadId(); }).join();
    EXPECT_NE(0u, dwOther);
    EXPECT_NE(dwMain, dwOther);
}

struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened{open.get_future().share()};
    unsigned uResult = 0;
};

unsigned WINAPI WaitAtGate(void* p) {
    Gate* pGate = static_cast<Gate*>(p);
    pGate->opened.wait_for(kBound);
    return pGate->uResult;
}

TEST(KernelTest, BeginThreadExWaitExitCodeAndClose) {
    Gate gate;
    gate.uResult = 7;
    HANDLE h = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &WaitAtGate, &gate, 0, nullptr));
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(h, 0));
    DWORD dwExit = 0;
    ASSERT_TRUE(GetExitCodeThread(h, &dwExit));
    EXPECT_EQ(kStillActive, dwExit);
    gate.open.set_value();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, INFINITE));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 0));  // waiting again is fine
    ASSERT_TRUE(GetExitCodeThread(h, &dwExit));
    EXPECT_EQ(7u, dwExit);
    EXPECT_TRUE(CloseHandle(h));
}

struct GateAndSignal {
    Gate* pGate;
    std::promise<void>* pFinished;
};

unsigned WINAPI WaitThenSignal(void* p) {
    GateAndSignal* pArgs = static_cast<GateAndSignal*>(p);
    WaitAtGate(pArgs->pGate);
    pArgs->pFinished->set_value();
    return 0;
}

TEST(KernelTest, ClosingARunningThreadsHandleLetsItFinish) {
    Gate gate;
    std::promise<void> finished;
    GateAndSignal args{&gate, &finished};
    HANDLE h = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &WaitThenSignal, &args, 0, nullptr));
    ASSERT_NE(nullptr, h);
    EXPECT_TRUE(CloseHandle(h));
    gate.open.set_value();
    EXPECT_EQ(std::future_status::ready, finished.get_future().wait_for(kBound));
}

TEST(KernelTest, BadHandlesFailWithInvalidHandle) {
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(nullptr, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(0u, _beginthreadex(nullptr, 0, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

#if !defined(_WIN32)
TEST(KernelTest, ErrnoTableGivesWin32Codes) {
    struct Case {
        int nErrno;
        DWORD dwWin32;
    } const cases[] = {
        {0, 0},         {ENOENT, 2},   {ENOTDIR, 3},        {EACCES, 5},
        {EPERM, 5},     {EBADF, 6},    {ENOMEM, 8},         {EINVAL, 87},
        {ENOSPC, 112},  {EEXIST, 183}, {ENAMETOOLONG, 206}, {ENOTEMPTY, 145},
        {EILSEQ, 1113}, {99999, 31},
    };
    for (const Case& c : cases) EXPECT_EQ(c.dwWin32, KzWin32ErrorFromErrno(c.nErrno)) << c.nErrno;
}
#endif

TEST(CrtTest, MkdirOpenWriteClose) {
    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string strSub = dir.Slashed() + "sub";
    EXPECT_EQ(0, _mkdir(strSub.c_str()));
    EXPECT_EQ(-1, _mkdir(strSub.c_str()));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, _mkdir((dir.Slashed() + "a/b").c_str()));
    EXPECT_EQ(ENOENT, errno);

    const std::string strFile = strSub + "/f.log";
    for (int nRound = 0; nRound < 2; ++nRound) {  // the second round appends
        int nFile = -1;
        ASSERT_EQ(0, _sopen_s(&nFile, strFile.c_str(), _O_WRONLY | _O_BINARY | _O_CREAT | _O_APPEND,
                              _SH_DENYNO, _S_IREAD | _S_IWRITE));
        ASSERT_GE(nFile, 0);
        EXPECT_EQ(4, _write(nFile, "ab\r\n", 4));
        EXPECT_EQ(0, _close(nFile));
    }
    EXPECT_EQ("ab\r\nab\r\n", kztest::ReadFile(strFile));

    int nFile = 123;
    EXPECT_EQ(ENOENT, _sopen_s(&nFile, (dir.Slashed() + "none/f").c_str(), _O_WRONLY | _O_CREAT,
                               _SH_DENYNO, _S_IREAD | _S_IWRITE));
    EXPECT_EQ(-1, nFile);
}

TEST(CrtTest, LocalTimeAndErrorText) {
    struct tm tmExpected = {};
    tmExpected.tm_year = 123;
    tmExpected.tm_mon = 2;
    tmExpected.tm_mday = 7;
    tmExpected.tm_hour = 9;
    tmExpected.tm_min = 5;
    tmExpected.tm_sec = 2;
    tmExpected.tm_isdst = -1;
    time_t t = std::mktime(&tmExpected);
    struct tm tm = {};
    ASSERT_EQ(0, localtime_s(&tm, &t));
    EXPECT_EQ(123, tm.tm_year);
    EXPECT_EQ(2, tm.tm_mon);
    EXPECT_EQ(7, tm.tm_mday);
    EXPECT_EQ(9, tm.tm_hour);
    EXPECT_NE(0, localtime_s(&tm, nullptr));

    char sz[256];
    ASSERT_EQ(0, strerror_s(sz, sizeof(sz), ENOENT));
    EXPECT_STREQ(std::strerror(ENOENT), sz);
    char szSmall[4];
    ASSERT_EQ(0, strerror_s(szSmall, sizeof(szSmall), ENOENT));
    EXPECT_EQ(3u, std::strlen(szSmall));
    EXPECT_NE(0, strerror_s(nullptr, 0, ENOENT));
}

}  // namespace
