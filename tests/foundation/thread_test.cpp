#include <kzhttp/thread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/win_kernel.h"
#include "tests/common/log_capture.h"

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// What a thread function saw, and a gate it waits on before it ends.
struct Probe {
    std::atomic<int> nCalls{0};
    std::atomic<uint32_t> dwThreadId{0};
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> gateFuture{gate.get_future().share()};
    bool bWaitForGate = false;
};

void RunProbe(void* pArgument) {
    Probe* pProbe = static_cast<Probe*>(pArgument);
    pProbe->dwThreadId = Thread_GetSelfId();
    if (pProbe->nCalls.fetch_add(1) == 0) pProbe->started.set_value();
    if (pProbe->bWaitForGate) pProbe->gateFuture.wait_for(kBound);
}

void CountOther(void* pArgument) { static_cast<std::atomic<int>*>(pArgument)->fetch_add(1); }

// The handle is the object's first field.
HANDLE HandleOf(const Thread& thread) {
    HANDLE h;
    std::memcpy(&h, &thread, sizeof(h));
    return h;
}

TEST(ThreadTest, RunsTheFunctionWithItsArgumentOnAnotherThread) {
    Probe probe;
    Thread thread;
    ASSERT_EQ(1, thread.Create(&RunProbe, &probe));
    auto started = probe.started.get_future();
    ASSERT_EQ(std::future_status::ready, started.wait_for(kBound));
    EXPECT_EQ(1, thread.Destroy());
    EXPECT_EQ(1, probe.nCalls.load());
    EXPECT_NE(0u, probe.dwThreadId.load());
    EXPECT_NE(Thread_GetSelfId(), probe.dwThreadId.load());
    EXPECT_EQ(GetCurrentThreadId(), Thread_GetSelfId());
}

TEST(ThreadTest, SecondCreateFailsAndKeepsFunctionAndArgument) {
    Probe probe;
    probe.bWaitForGate = true;
    std::atomic<int> nOther{0};
    Thread thread;
    ASSERT_EQ(1, thread.Create(&RunProbe, &probe));
    EXPECT_EQ(0, thread.Create(&CountOther, &nOther));
    probe.gate.set_value();
    EXPECT_EQ(1, thread.Destroy());
    EXPECT_EQ(0, nOther.load());
    // Run calls what the first Create stored.
    thread.Run();
    EXPECT_EQ(2, probe.nCalls.load());
    EXPECT_EQ(0, nOther.load());
}

TEST(ThreadTest, CreateDestroyCreateRunsTwoThreads) {
    std::atomic<int> nCount{0};
    Thread thread;
    ASSERT_EQ(1, thread.Create(&CountOther, &nCount));
    EXPECT_EQ(1, thread.Destroy());
    EXPECT_EQ(1, nCount.load());
    ASSERT_EQ(1, thread.Create(&CountOther, &nCount));
    EXPECT_EQ(1, thread.Destroy());
    EXPECT_EQ(2, nCount.load());
}

TEST(ThreadTest, DestroyWithoutAThreadReturnsZeroAndLogs) {
    kztest::LogCapture capture;
    {
        Thread thread;
        EXPECT_EQ(0, thread.Destroy());
        std::vector<std::string> records = capture.Records();
        ASSERT_EQ(1u, records.size());
        const std::string& r = records[0];
        EXPECT_NE(std::string::npos, r.find("<ERROR:")) << r;
        EXPECT_NE(std::string::npos, r.find(">: LOG_PROCESS_ERROR(ThreadHandle_) at line ")) << r;
        const std::string strTail = " in Thread::Destroy\n";
        EXPECT_EQ(strTail, r.substr(r.size() - strTail.size())) << r;
    }
    // The destructor destroyed once more, with nothing to destroy.
    EXPECT_EQ(2u, capture.Count("LOG_PROCESS_ERROR(ThreadHandle_)"));
}

TEST(ThreadTest, DestroyAfterTheFunctionReturnedEndsAtOnce) {
    Probe probe;
    Thread thread;
    ASSERT_EQ(1, thread.Create(&RunProbe, &probe));
    auto started = probe.started.get_future();
    ASSERT_EQ(std::future_status::ready, started.wait_for(kBound));
    // The function has run; its thread ends on its own.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(HandleOf(thread), 30000));
    EXPECT_EQ(1, thread.Destroy());
    EXPECT_EQ(nullptr, HandleOf(thread));
}

TEST(ThreadTest, ExitCodeIsZero) {
    Probe probe;
    Thread thread;
    ASSERT_EQ(1, thread.Create(&RunProbe, &probe));
    HANDLE h = HandleOf(thread);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    DWORD dwExit = 12345;
    ASSERT_TRUE(GetExitCodeThread(h, &dwExit));
    EXPECT_EQ(0u, dwExit);
    EXPECT_EQ(1, thread.Destroy());
}

TEST(ThreadTest, DestructorWaitsForTheThread) {
    Probe probe;
    probe.bWaitForGate = true;
    {
        Thread thread;
        ASSERT_EQ(1, thread.Create(&RunProbe, &probe));
        auto started = probe.started.get_future();
        ASSERT_EQ(std::future_status::ready, started.wait_for(kBound));
        probe.gate.set_value();
    }
    EXPECT_EQ(1, probe.nCalls.load());
}

void Throw(void* pArgument) {
    static_cast<std::atomic<int>*>(pArgument)->fetch_add(1);
    throw std::runtime_error("the application's own");
}

// An exception the function throws ends the function only: on the thread
// (whose start routine would otherwise end the process) and through Run.
TEST(ThreadTest, FunctionThatThrowsEndsItselfOnly) {
    kztest::LogCapture log;
    std::atomic<int> nCalls{0};
    Thread thread;
    ASSERT_EQ(1, thread.Create(&Throw, &nCalls));
    EXPECT_EQ(1, thread.Destroy());  // the thread ended; the process goes on
    thread.Run();                    // on this thread: nothing reaches the caller
    EXPECT_EQ(2, nCalls.load());
    EXPECT_EQ(2u, log.Count("the thread's function threw an exception")) << log.Text();
}

TEST(ThreadTest, RunWithoutAFunctionDoesNothing) {
    Thread thread;
    thread.Run();
    kztest::LogCapture capture;
    EXPECT_EQ(0, thread.Destroy());
    EXPECT_EQ(1u, capture.Count("ThreadHandle_"));
}

TEST(ThreadTest, AssignmentCopiesTheWorkButNotTheHandle) {
    Probe probe;
    probe.bWaitForGate = true;
    Thread running;
    ASSERT_EQ(1, running.Create(&RunProbe, &probe));
    Thread copy;
    copy = running;
    EXPECT_EQ(nullptr, HandleOf(copy));
    {
        kztest::LogCapture capture;
        EXPECT_EQ(0, copy.Destroy());  // the copy owns no thread
    }
    probe.gate.set_value();
    copy.Run();  // the copied function and argument
    EXPECT_EQ(1, running.Destroy());
    EXPECT_EQ(2, probe.nCalls.load());

    // Assigning onto an object that holds a thread keeps its own handle. (Its
    // thread has ended: the thread reads the fields it would overwrite.)
    std::atomic<int> nOther{0};
    Thread other;
    ASSERT_EQ(1, other.Create(&CountOther, &nOther));
    HANDLE hOwn = HandleOf(other);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hOwn, 30000));
    Thread idle;
    other = idle;
    EXPECT_EQ(hOwn, HandleOf(other));
    EXPECT_EQ(1, other.Destroy());
    EXPECT_EQ(1, nOther.load());
}

// The thread ends the object that owns it: Detach instead of a Destroy that
// would wait for itself.
struct SelfEnding {
    Thread* pThread = nullptr;
    std::promise<void> go;
    std::promise<int> detached;
};

void EndOwnerOnItsThread(void* pArgument) {
    SelfEnding* pState = static_cast<SelfEnding*>(pArgument);
    pState->go.get_future().wait_for(kBound);
    int nDetached = pState->pThread->Detach();
    delete pState->pThread;  // its destructor finds no handle: no wait
    pState->detached.set_value(nDetached);
}

TEST(ThreadTest, DetachLetsTheThreadEndItsOwnObject) {
    SelfEnding state;
    state.pThread = new Thread;
    auto detached = state.detached.get_future();
    ASSERT_EQ(1, state.pThread->Create(&EndOwnerOnItsThread, &state));
    state.go.set_value();
    ASSERT_EQ(std::future_status::ready, detached.wait_for(kBound))
        << "the thread waited for itself";
    EXPECT_EQ(1, detached.get());
}

TEST(ThreadTest, DetachWithoutAThreadReturnsZeroQuietly) {
    Thread thread;
    kztest::LogCapture capture;
    EXPECT_EQ(0, thread.Detach());
    EXPECT_EQ(0u, capture.Count("ThreadHandle_"));
    EXPECT_EQ(0, thread.Destroy());
}

}  // namespace
