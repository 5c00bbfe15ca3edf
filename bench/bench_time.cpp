// bench_time: runs one shell command and measures it, for bench/run.sh.
//
//   bench_time OUTFILE COMMAND
//
// Runs `/bin/sh -c COMMAND` with its standard output and error going to
// OUTFILE.log, waits for it, and writes one line to OUTFILE:
//   wall=SECONDS cpu=SECONDS maxrss_kib=N status=S
// wall is the monotonic time from fork to reaping; cpu is user + system time
// of the command and every descendant it waited for; maxrss_kib is the
// largest resident set among them. Exits with the command's status (or 128 +
// signal), 70 when it cannot run the command at all.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_time OUTFILE COMMAND\n");
        return 64;
    }
    const std::string strOut = argv[1];
    const std::string strLog = strOut + ".log";
    const int fdLog = open(strLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fdLog < 0) {
        std::perror(strLog.c_str());
        return 70;
    }
    const double dStart = Now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 70;
    }
    if (pid == 0) {
        dup2(fdLog, STDOUT_FILENO);
        dup2(fdLog, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", argv[2], static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fdLog);
    int nStatus = 0;
    rusage usage{};
    while (wait4(pid, &nStatus, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::perror("wait4");
            return 70;
        }
    }
    const double dWall = Now() - dStart;
    const int nExit = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
    std::FILE* pFile = std::fopen(strOut.c_str(), "w");
    if (!pFile) {
        std::perror(strOut.c_str());
        return 70;
    }
    std::fprintf(pFile, "wall=%.6f cpu=%.6f maxrss_kib=%ld status=%d\n", dWall,
                 Seconds(usage.ru_utime) + Seconds(usage.ru_stime), usage.ru_maxrss, nExit);
    return std::fclose(pFile) == 0 ? nExit : 70;
}
