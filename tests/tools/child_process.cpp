#include "tests/tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>

extern char** environ;

namespace kztest {

namespace {

// Closes the descriptors it holds.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    bool Open() { return pipe2(fd, O_CLOEXEC) == 0; }
};

}  // namespace

// A pseudo-terminal: fd[0] the master (read here), fd[1] the child's side.
bool OpenTerminal(Pipe& p) {
    p.fd[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (p.fd[0] < 0 || grantpt(p.fd[0]) != 0 || unlockpt(p.fd[0]) != 0) return false;
    const char* name = ptsname(p.fd[0]);
    if (name == nullptr) return false;
    p.fd[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    struct termios mode;
    if (p.fd[1] < 0 || tcgetattr(p.fd[1], &mode) != 0) return false;
    cfmakeraw(&mode);
    return tcsetattr(p.fd[1], TCSANOW, &mode) == 0;
}

bool InterruptChild(long pid) { return kill((pid_t)pid, SIGINT) == 0; }

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& cwd,
                     std::chrono::milliseconds bound, bool stderr_terminal,
                     const std::function<void(long)>& on_started) {
    ChildResult result;
    Pipe out, err;
    if (!out.Open() || !(stderr_terminal ? OpenTerminal(err) : err.Open())) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return result;
    result.started = true;
    if (on_started) on_started((long)pid);
    // Only the child writes now: end-of-file comes when it exits.
    close(out.fd[1]);
    out.fd[1] = -1;
    // A terminal's master reports a hang-up until some process holds the
    // other side: keep it open until the child has exited.
    if (!stderr_terminal) {
        close(err.fd[1]);
        err.fd[1] = -1;
    }

    auto deadline = std::chrono::steady_clock::now() + bound;
    struct pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    // With a terminal, the end of standard output stands for the child's exit.
    while (stderr_terminal ? fds[0].fd >= 0 : open_pipes > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int ready = poll(fds, 2, (int)left.count());
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;  // the Pipe still closes it
                --open_pipes;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stderr_terminal && !result.timed_out) {
        // Drain what the terminal still holds; with its last writer gone the
        // master ends with EIO.
        close(err.fd[1]);
        err.fd[1] = -1;
        fcntl(err.fd[0], F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t n;
        while ((n = read(err.fd[0], buf, sizeof buf)) > 0) result.err.append(buf, (size_t)n);
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace kztest
