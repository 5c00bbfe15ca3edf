#include "interrupt.h"

#include <cstdio>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace kzget {

namespace {

// The one watch installed (kzget runs one download at a time).
InterruptWatch* g_watch = nullptr;

#if defined(_WIN32)

std::function<void()>* g_action = nullptr;
std::atomic<bool>* g_flag = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
    if (g_flag->exchange(true)) return FALSE;  // the second one ends kzget
    std::fprintf(stderr, "\nkzget: stopping (Ctrl-C again to quit at once)\n");
    (*g_action)();
    return TRUE;
}

#else

int g_pipe[2] = {-1, -1};  // [0] read by the watch's thread, [1] written by the handler
struct sigaction g_previous;

// Async-signal-safe: one write, errno kept.
void OnSigint(int) {
    const int saved = errno;
    const char byte = 'i';
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

#endif

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt)
    : on_interrupt_(std::move(on_interrupt)) {
    if (g_watch != nullptr) return;
#if defined(_WIN32)
    g_action = &on_interrupt_;
    g_flag = &interrupted_;
    installed_ = SetConsoleCtrlHandler(OnConsoleControl, TRUE) != 0;
#else
    if (pipe(g_pipe) != 0) return;
    for (int fd : g_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    thread_ = std::thread([this] { Run(); });
    struct sigaction action = {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    // Reset to the default after the first: a stop that does not take (a
    // server that sends nothing more) must not keep kzget from ending.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    installed_ = sigaction(SIGINT, &action, &g_previous) == 0;
#endif
    if (installed_) g_watch = this;
}

InterruptWatch::~InterruptWatch() {
#if defined(_WIN32)
    if (installed_) SetConsoleCtrlHandler(OnConsoleControl, FALSE);
#else
    if (installed_) sigaction(SIGINT, &g_previous, nullptr);
    if (thread_.joinable()) {
        // Any byte other than the handler's ends the thread.
        const char byte = 'q';
        ssize_t ignored = write(g_pipe[1], &byte, 1);
        (void)ignored;
        thread_.join();
    }
    for (int& fd : g_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
#endif
    if (g_watch == this) g_watch = nullptr;
}

void InterruptWatch::Run() {
#if !defined(_WIN32)
    for (;;) {
        char byte = 0;
        ssize_t n = read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || byte != 'i') return;
        if (interrupted_.exchange(true)) continue;
        std::fprintf(stderr, "\nkzget: stopping (Ctrl-C again to quit at once)\n");
        on_interrupt_();
    }
#endif
}

}  // namespace kzget
