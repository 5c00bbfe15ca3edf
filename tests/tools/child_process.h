// Runs a program as a user would and captures what it prints.
//
// The child gets /dev/null as standard input and a pipe for each of standard
// output and standard error, so it sees no terminal (unless asked to). Both pipes are drained
// together (no deadlock on a full pipe); when the bound passes the child is
// killed (SIGKILL) and reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kztest {

struct ChildResult {
    bool started = false;    // the program could be started
    bool timed_out = false;  // killed at the bound
    int exit_code = -1;      // exit status, or -1 when killed by a signal
    std::string out;         // standard output
    std::string err;         // standard error
};

// argv[0] is the program's path. `cwd` empty: the caller's directory.
// stderr_terminal: standard error is a pseudo-terminal (raw mode, so no line
// end translation) instead of a pipe; standard output stays a pipe.
// On Windows (child_process_win.cpp) there is no such terminal: a call
// asking for one returns with started false.
// on_started, when given, is called on this thread with the child's process
// id once it runs, before its output is read (it must not wait on the child).
ChildResult RunChild(const std::vector<std::string>& argv, const std::string& cwd = "",
                     std::chrono::milliseconds bound = std::chrono::seconds(30),
                     bool stderr_terminal = false,
                     const std::function<void(long)>& on_started = nullptr);

// Sends a running child what Ctrl-C sends it (SIGINT). False where the
// runner cannot (on Windows, a child without a console of its own).
bool InterruptChild(long pid);

}  // namespace kztest
