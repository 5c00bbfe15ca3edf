// Ctrl-C during a download, turned into a call made on an ordinary thread.
//
// POSIX: the SIGINT handler only writes a byte to a pipe (async-signal-safe)
// and is then reset to the default, so a second Ctrl-C ends kzget at once; a
// thread of this object reads the pipe and runs the action. Windows: the
// console's control handler runs on a thread of the system's, where the
// action runs directly (a second Ctrl-C is left to the default).
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kzget {

class InterruptWatch {
public:
    // Installs the handler. on_interrupt runs at most once, on a thread that
    // is not the one the signal arrived on; it must be safe on any thread.
    explicit InterruptWatch(std::function<void()> on_interrupt);
    // Restores the previous handling and waits for the thread (and for an
    // action under way).
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // True once Ctrl-C has come (the action has been started).
    bool interrupted() const { return interrupted_.load(); }

private:
    void Run();

    std::function<void()> on_interrupt_;
    std::atomic<bool> interrupted_{false};
    bool installed_ = false;
    std::thread thread_;  // POSIX only
};

}  // namespace kzget
