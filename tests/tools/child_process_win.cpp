// RunChild on Windows: CreateProcessW with NUL as standard input and a pipe
// for each of standard output and standard error, each drained by a thread
// of its own; at the bound the child is terminated. Windows has no
// pseudo-terminal whose raw bytes a test could read back (a console renders
// what it is given), so stderr_terminal is refused: started stays false.
#include "tests/tools/child_process.h"

#include <windows.h>

#include <thread>

namespace kztest {

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring wide(n > 0 ? (size_t)n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &wide[0], n);
    return wide;
}

// One argument quoted as the C runtime's parser reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled, the quote escaped.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Closes the handles it holds.
struct PipeHandles {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ~PipeHandles() {
        if (read) CloseHandle(read);
        if (write) CloseHandle(write);
    }
    // The write end is inherited by the child, the read end is not.
    bool Open() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        return CreatePipe(&read, &write, &inherit, 0) &&
               SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    }
};

void Drain(HANDLE pipe, std::string* sink) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) sink->append(buf, n);
}

}  // namespace

bool InterruptChild(long) {
    // A console control event reaches a whole console's process group, this
    // one's included: the runner does not send it.
    return false;
}

ChildResult RunChild(const std::vector<std::string>& argv, const std::string& cwd,
                     std::chrono::milliseconds bound, bool stderr_terminal,
                     const std::function<void(long)>& on_started) {
    ChildResult result;
    if (argv.empty() || stderr_terminal) return result;
    PipeHandles out, err;
    if (!out.Open() || !err.Open()) return result;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);
    if (input == INVALID_HANDLE_VALUE) return result;

    std::wstring line;
    for (const std::string& arg : argv) {
        if (!line.empty()) line += L' ';
        AppendQuoted(line, Widen(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out.write;
    startup.hStdError = err.write;
    PROCESS_INFORMATION process{};
    std::wstring directory = Widen(cwd);
    BOOL created = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                  nullptr, directory.empty() ? nullptr : directory.c_str(),
                                  &startup, &process);
    CloseHandle(input);
    if (!created) return result;
    result.started = true;
    if (on_started) on_started((long)process.dwProcessId);
    // Only the child writes now: end-of-file comes when it exits.
    CloseHandle(out.write);
    out.write = nullptr;
    CloseHandle(err.write);
    err.write = nullptr;

    std::thread outReader(Drain, out.read, &result.out);
    std::thread errReader(Drain, err.read, &result.err);
    DWORD ms = (DWORD)std::max<long long>(0, bound.count());
    if (WaitForSingleObject(process.hProcess, ms) != WAIT_OBJECT_0) {
        result.timed_out = true;
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    // A grandchild holding the pipes would keep the readers waiting: the
    // readers end when every writer has gone, which the child's end implies
    // for kzget (it starts no process of its own).
    outReader.join();
    errReader.join();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exit_code = result.timed_out ? -1 : (int)code;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

}  // namespace kztest
