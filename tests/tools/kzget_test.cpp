// kzget run as a user runs it: the built binary in a child process, its
// standard output, standard error and exit status, against the scripted
// loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pattern_body.h"
#include "tests/tools/kzget_test_util.h"
#include "tests/common/wine.h"

namespace {

using namespace kzget_test;
namespace fs = std::filesystem;

// ---- printing -----------------------------------------------------------

TEST_F(Kzget, PrintsGbkPageAsUtf8) {
    std::string page = "<html><body>" + kChineseGbk + "</body></html>";
    ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/html; charset=gbk"}}, page)));
    ChildResult r = Run({server.url("/gbk.html")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ(r.out, "<html><body>" + kChineseUtf8 + "</body></html>");
    EXPECT_EQ(r.err, "");
}

TEST_F(Kzget, PrintsBodyOfUnknownCharsetByteForByte) {
    // No charset, binary: the library does not decode it, kzget prints it
    // as received, from a single request.
    std::string body = BinaryBody(5000);
    ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "application/octet-stream"}}, body)));
    ChildResult r = Run({server.url("/blob")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_TRUE(r.out == body) << "stdout differs, " << r.out.size() << " bytes";
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Kzget, EmptyBodyPrintsNothingAndSucceeds) {
    ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "")));
    ChildResult r = Run({server.url("/empty")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ(r.out, "");
}

TEST_F(Kzget, HeadPrintsTheResponseHeaders) {
    ScriptedServer server(kztest::FixedResponse(kztest::RawResponse(
        200, "OK",
        {{"Content-Type", "text/plain"}, {"X-Custom", "yes: really"}, {"Content-Length", "42"}},
        "")));
    ChildResult r = Run({"-I", server.url("/file.txt")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(kztest::RequestLine(server.request(0)), "HEAD /file.txt HTTP/1.1");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("X-Custom: yes: really\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Content-Length: 42\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "\r\n\r\n") << r.out;
}

TEST_F(Kzget, IncludePrintsHeadersThenBody) {
    ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "body text")));
    ChildResult r = Run({"-i", server.url("/")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    size_t blank = r.out.find("\r\n\r\n");
    ASSERT_NE(blank, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(blank + 4), "body text");
}

// ---- request bodies, verbs and headers ----------------------------------

TEST_F(Kzget, SendsBodiesExactly) {
    std::string binary = BinaryBody(3000);
    WriteFile(dir / "body.bin", binary);
    WriteFile(dir / "form.txt", "a=1\r\nb=2\n");
    struct Case {
        std::vector<std::string> args;
        std::string verb;
        std::string sent;
    } cases[] = {
        {{"-d", "name=kz&x=1"}, "POST", "name=kz&x=1"},
        {{"-d", "a=1", "-d", "b=2"}, "POST", "a=1&b=2"},
        {{"--data-binary", "@" + (dir / "body.bin").string()}, "POST", binary},
        {{"-d", "@" + (dir / "form.txt").string()}, "POST", "a=1b=2"},
        {{"-X", "PUT", "-d", "put body"}, "PUT", "put body"},
        {{"-X", "delete", "-d", "x"}, "DELETE", "x"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(kztest::EchoBody());
        std::vector<std::string> args = c.args;
        args.push_back(server.url("/echo"));
        std::string shown = c.args[0] + " " + c.args[1];
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kOk) << shown << "\n" << Describe(r);
        ASSERT_TRUE(server.WaitForRequests(1)) << shown;
        EXPECT_EQ(kztest::RequestLine(server.request(0)), c.verb + " /echo HTTP/1.1") << shown;
        EXPECT_TRUE(kztest::RequestBody(server.request(0)) == c.sent) << shown;
        // The echo comes back as application/octet-stream: printed raw.
        EXPECT_TRUE(r.out == c.sent) << shown << ": stdout " << r.out.size() << " bytes";
    }
}

TEST_F(Kzget, SendsEveryHeaderGiven) {
    ScriptedServer server(kztest::EchoBody());
    ChildResult r = Run(
        {"-H", "X-One: 1", "-H", "X-Two:two words", "-H", "Accept: text/plain", server.url("/h")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    ASSERT_TRUE(server.WaitForRequests(1));
    std::string request = server.request(0);
    EXPECT_EQ(kztest::HeaderValue(request, "X-One").value_or("-"), "1") << request;
    EXPECT_EQ(kztest::HeaderValue(request, "X-Two").value_or("-"), "two words") << request;
    EXPECT_EQ(kztest::HeaderValue(request, "Accept").value_or("-"), "text/plain") << request;
}

// ---- status refusals ----------------------------------------------------

TEST_F(Kzget, NotFoundIsRefusedUnlessAnyStatus) {
    ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/html; charset=utf-8"}},
                         "<html>no such page</html>")));
    ChildResult refused = Run({server.url("/missing")});
    EXPECT_EQ(refused.exit_code, kStatus) << Describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("404 Not Found"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--any-status"), std::string::npos) << refused.err;

    ChildResult accepted = Run({"--any-status", server.url("/missing")});
    EXPECT_EQ(accepted.exit_code, kOk) << Describe(accepted);
    EXPECT_EQ(accepted.out, "<html>no such page</html>");

    // Saving: no file without --any-status, the error page with it.
    ChildResult not_saved = Run({"-s", "-o", (dir / "page.html").string(), server.url("/missing")});
    EXPECT_EQ(not_saved.exit_code, kStatus) << Describe(not_saved);
    EXPECT_NE(not_saved.err.find("step 214"), std::string::npos) << not_saved.err;
    EXPECT_FALSE(fs::exists(dir / "page.html"));
    ChildResult saved = Run(
        {"-s", "--any-status", "-o", (dir / "page.html").string(), server.url("/missing")});
    EXPECT_EQ(saved.exit_code, kOk) << Describe(saved);
    EXPECT_EQ(ReadFile(dir / "page.html"), "<html>no such page</html>");
}

// ---- transport failures -------------------------------------------------

TEST_F(Kzget, UnreachablePortIsATransportFailure) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    for (std::vector<std::string> args : {std::vector<std::string>{url},
                                          {"-o", (dir / "x").string(), url},
                                          {"--stream", "-o", (dir / "y").string(), url}}) {
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kTransport) << args[0] << "\n" << Describe(r);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("12029 (cannot connect)"), std::string::npos) << args[0] << "\n"
                                                                           << r.err;
        EXPECT_NE(r.err.find("transport stage"), std::string::npos) << args[0] << "\n" << r.err;
    }
}

TEST_F(Kzget, LogGoesToFilesAndVerboseToStandardError) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    ChildResult verbose = Run({"-v", url});
    EXPECT_EQ(verbose.exit_code, kTransport) << Describe(verbose);
    EXPECT_NE(verbose.err.find("<ERROR:"), std::string::npos) << verbose.err;
    EXPECT_EQ(verbose.out, "");

    ChildResult logged = Run({"--log", (dir / "logs").string(), url});
    EXPECT_EQ(logged.exit_code, kTransport) << Describe(logged);
    EXPECT_EQ(logged.err.find("<ERROR:"), std::string::npos) << logged.err;
    std::string records;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir / "logs" / "kzget", ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->path().extension() == ".log") records += ReadFile(it->path());
    EXPECT_NE(records.find("<ERROR:"), std::string::npos) << "log files: " << records;
}

// ---- usage --------------------------------------------------------------

TEST_F(Kzget, UsageErrorsExitWithTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "http://127.0.0.1/"},
        {"-X", "PATCH", "http://127.0.0.1/"},
        {"-X"},
        {"-H", "NoColon", "http://127.0.0.1/"},
        {"-H", "Empty:", "http://127.0.0.1/"},
        {"--stream", "http://127.0.0.1/"},
        {"-C", "http://127.0.0.1/"},
        {"-I", "-o", "f", "http://127.0.0.1/"},
        {"--stream", "--async", "-o", "f", "http://127.0.0.1/"},
        {"--stream", "-d", "x", "-o", "f", "http://127.0.0.1/"},
        {"-d", "x", "-O", "http://127.0.0.1/f"},
        {"--timeout", "soon", "http://127.0.0.1/"},
        {"--timeout", "0", "http://127.0.0.1/"},
        {"http://127.0.0.1/a", "http://127.0.0.1/b"},
        {"--proxy"},
        {"--proxy", "", "http://127.0.0.1/"},
        {"--proxy", "two words:1", "http://127.0.0.1/"},
        {"--proxy", "127.0.0.1:1", "--noproxy", "http://127.0.0.1/"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kUsage) << "kzget " << shown << "\n" << Describe(r);
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_NE(r.err.find("Try 'kzget --help'."), std::string::npos) << shown << "\n" << r.err;
    }
}

// JSON and text without a charset print as UTF-8 text, whatever charset a
// byte-order mark names; -v shows the status.
TEST_F(Kzget, JsonPrintsAsTextAndVerboseShowsTheStatus) {
    const std::string utf8 = "{\"name\":\"" + kChineseUtf8 + "\"}";
    const std::string utf16 = std::string("\xFF\xFE{\0}\0\x2D\x4E", 8);  // BOM, "{}中"
    struct Case {
        std::string response;
        std::string out;
        std::string status;
    };
    const Case cases[] = {
        {kztest::Response(200, "OK", {{"Content-Type", "application/json"}}, utf8), utf8,
         "kzget: status 200 OK"},
        {kztest::Response(200, "OK", {{"Content-Type", "application/json"}}, utf16),
         "{}\xE4\xB8\xAD", "kzget: status 200 OK"},
        {kztest::Response(201, "Created", {{"Content-Type", "application/vnd.api+json"}},
                          "\xEF\xBB\xBF[1]"),
         "[1]", "kzget: status 201 Created"},
    };
    for (const Case& c : cases) {
        ScriptedServer server(kztest::FixedResponse(c.response));
        ChildResult r = Run({"-v", "--any-status", server.url("/j")});
        EXPECT_EQ(r.exit_code, kOk) << Describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_NE(r.err.find(c.status + "\n"), std::string::npos) << r.err;
    }
    // Saving and a refused status show it too.
    ScriptedServer missing(kztest::KeepAliveResponses(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/plain"}}, "no")));
    ChildResult refused = Run({"-v", missing.url("/m")});
    EXPECT_EQ(refused.exit_code, kStatus) << Describe(refused);
    EXPECT_NE(refused.err.find("kzget: status 404 Not Found\n"), std::string::npos) << refused.err;
    ChildResult saved = Run(
        {"-v", "-s", "--any-status", "-o", (dir / "m.txt").string(), missing.url("/m")});
    EXPECT_EQ(saved.exit_code, kOk) << Describe(saved);
    EXPECT_NE(saved.err.find("kzget: status 404 Not Found\n"), std::string::npos) << saved.err;
}

// Every way kzget fetches goes through --proxy; --noproxy goes direct.
TEST_F(Kzget, ProxyCarriesEveryModeAndNoProxyGoesDirect) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    const std::string body = BinaryBody(20000);
    ScriptedServer proxy(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "application/octet-stream"}}, body)));
    const std::string name = "127.0.0.1:" + std::to_string(proxy.port());
    const std::string target = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/f.bin";
    const std::vector<std::vector<std::string>> modes = {
        {},
        {"-o", (dir / "saved.bin").string()},
        {"--stream", "-o", (dir / "streamed.bin").string()},
        {"--async", "-o", (dir / "async.bin").string()},
        {"--thread", "-o", (dir / "thread.bin").string()},
    };
    for (const auto& mode : modes) {
        std::vector<std::string> args = {"-s", "--proxy", name};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back(target);
        std::string shown;
        for (const std::string& a : args) shown += a + " ";
        const size_t before = proxy.request_count();
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, kOk) << shown << "\n" << Describe(r);
        if (mode.empty()) {
            EXPECT_TRUE(r.out == body) << shown;
        } else {
            EXPECT_TRUE(ReadFile(mode.back()) == body) << shown;
        }
        ASSERT_TRUE(proxy.WaitForRequests(before + 1)) << shown;
        EXPECT_EQ(kztest::RequestLine(proxy.request(before)), "GET " + target + " HTTP/1.1")
            << shown;
    }

    ScriptedServer origin(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "application/octet-stream"}}, "direct")));
    const size_t before = proxy.request_count();
    ChildResult direct = Run({"--noproxy", origin.url("/d")});
    EXPECT_EQ(direct.exit_code, kOk) << Describe(direct);
    EXPECT_EQ(direct.out, "direct");
    EXPECT_EQ(proxy.request_count(), before);
}

TEST_F(Kzget, MissingBodyFileIsAFileError) {
    ChildResult r = Run(
        {"--data-binary", "@" + (dir / "absent.bin").string(), "http://127.0.0.1/"});
    EXPECT_EQ(r.exit_code, kFile) << Describe(r);
    EXPECT_NE(r.err.find("absent.bin"), std::string::npos) << r.err;
}

// The version is the project's (CMake's project() call), not a copy of it.
TEST_F(Kzget, VersionIsTheProjects) {
    for (const char* option : {"-V", "--version"}) {
        ChildResult r = Run({option});
        EXPECT_EQ(r.exit_code, kOk) << Describe(r);
        EXPECT_EQ(r.out, std::string("kzget (kzhttp) ") + KZTEST_PROJECT_VERSION + "\n") << option;
    }
}

TEST_F(Kzget, HelpReadsLikeAManPage) {
    ChildResult r = Run({"--help"});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    for (const char* part : {"NAME", "SYNOPSIS", "OPTIONS", "EXIT STATUS", "--any-status", "-C,"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

// ---- saving and downloads -----------------------------------------------

TEST_F(Kzget, DownloadsShowPlainProgressWithoutATerminal) {
    std::string body = BinaryBody(200 * 1024 + 17);
    ScriptedServer server(RangeServer(body));
    for (const char* mode : {"--stream", "--async", "--thread"}) {
        fs::path target = dir / (std::string("sub") + mode) / "file.bin";
        ChildResult r = Run({mode, "-o", target.string(), server.url("/file.bin")});
        EXPECT_EQ(r.exit_code, kOk) << mode << "\n" << Describe(r);
        EXPECT_TRUE(ReadFile(target) == body) << mode << ": file differs";
        // No terminal: whole lines, no carriage returns or escapes, and the
        // last progress line shows the whole file.
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << mode << "\n" << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << mode << "\n" << r.err;
        EXPECT_NE(r.err.find("100% 200.0 KiB / 200.0 KiB"), std::string::npos) << mode << "\n"
                                                                               << r.err;
        EXPECT_NE(r.err.find("kzget: saved " + target.string()), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    ChildResult silent = Run(
        {"-s", "--stream", "-o", (dir / "quiet.bin").string(), server.url("/f")});
    EXPECT_EQ(silent.exit_code, kOk) << Describe(silent);
    EXPECT_EQ(silent.err, "");
}

TEST_F(Kzget, DownloadsDrawABarOnATerminal) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no pseudo-terminal whose raw bytes a test can read back";
#endif
    // About a second of body in 4 KiB pieces: some 50 reports, at most ten
    // redraws a second.
    std::string body = BinaryBody(200 * 1024);
    ScriptedServer server([body](Connection& c) {
        std::string request;
        if (!c.ReadRequest(request)) return;
        if (!c.Write(kztest::RawResponse(200, "OK",
                                         {{"Content-Length", std::to_string(body.size())}}, "")))
            return;
        for (size_t at = 0; at < body.size(); at += 4096)
            if (!c.Delay(kztest::Millis(20)) || !c.Write(body.substr(at, 4096))) return;
    });
    fs::path target = dir / "tty.bin";
    std::vector<std::string> args = {KZGET_PATH, "--stream", "-o", target.string(),
                                     server.url("/t")};
    auto started = std::chrono::steady_clock::now();
    ChildResult r = kztest::RunChild(args, "", std::chrono::seconds(60), true);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_TRUE(ReadFile(target) == body);
    // Redrawn in place: carriage returns, a bar, the whole size at the end.
    size_t redraws = std::count(r.err.begin(), r.err.end(), '\r');
    EXPECT_GE(redraws, 2u) << r.err;
    EXPECT_LE(redraws, (size_t)(seconds * 10) + 3) << seconds << " s\n" << r.err;
    EXPECT_NE(r.err.find("100% [########################] 200.0 KiB / 200.0 KiB"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("left\x1b[K\n"), std::string::npos) << r.err;
}

TEST_F(Kzget, SavesWithDownLoadFileAndRemoteName) {
    std::string body = BinaryBody(70000);
    ScriptedServer server(RangeServer(body));
    ChildResult r = Run({"-o", (dir / "a" / "b" / "out.bin").string(), server.url("/x")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_TRUE(ReadFile(dir / "a" / "b" / "out.bin") == body);

    // -O: the URL's file name, in the current directory, in both paths.
    ChildResult remote = Run({"-O", server.url("/files/report.bin?v=2")}, dir.Path().string());
    EXPECT_EQ(remote.exit_code, kOk) << Describe(remote);
    EXPECT_TRUE(ReadFile(dir / "report.bin") == body);
    ChildResult streamed = Run({"-O", "--stream", server.url("/files/streamed.bin")},
                               dir.Path().string());
    EXPECT_EQ(streamed.exit_code, kOk) << Describe(streamed);
    EXPECT_TRUE(ReadFile(dir / "streamed.bin") == body);
}

TEST_F(Kzget, ResumesACutFileWithARange) {
    std::string body = BinaryBody(100000);
    ScriptedServer server(RangeServer(body));
    fs::path target = dir / "cut.bin";
    WriteFile(target, body.substr(0, 30000));
    ChildResult r = Run({"-C", "-o", target.string(), server.url("/cut.bin")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_TRUE(ReadFile(target) == body) << "resumed file differs";
    ASSERT_GE(server.request_count(), 1u);
    EXPECT_EQ(kztest::HeaderValue(server.request(0), "Range").value_or("-"), "bytes=30000-");
    // The progress counts the part the file had: it ends at the whole size.
    EXPECT_NE(r.err.find("100% 97.7 KiB / 97.7 KiB"), std::string::npos) << r.err;

    // Already complete: the server answers 416 and the file stays.
    ChildResult again = Run({"-C", "-o", target.string(), server.url("/cut.bin")});
    EXPECT_EQ(again.exit_code, kOk) << Describe(again);
    EXPECT_TRUE(ReadFile(target) == body);
}

TEST_F(Kzget, AnswersThatAreNotSavedLeaveTheFile) {
    struct Case {
        const char* name;
        std::string response;
        bool resume;
        int exit_code;
        const char* said;
    };
    const std::string page = "<html>missing</html>";
    const Case cases[] = {
        {"404", kztest::Response(404, "Not Found", {}, page), false, kStatus,
         "(step 218, status 404)"},
        {"a range elsewhere",
         kztest::Response(206, "Partial Content", {{"Content-Range", "bytes 0-9/20"}},
                          "0123456789"),
         true, kDownload, "(step 219, the range does not start at the file's size)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(kztest::FixedResponse(c.response));
        fs::path target = dir / "kept.bin";
        WriteFile(target, "0123456789");
        std::vector<std::string> args = {c.resume ? "-C" : "--stream", "-o", target.string(),
                                         server.url("/f")};
        ChildResult r = Run(args);
        EXPECT_EQ(r.exit_code, c.exit_code) << Describe(r);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("the file was left as it was"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFile(target), "0123456789");
    }
}

// Ctrl-C while the body arrives: kzget stops the download through Stop,
// says so, exits with 130 and keeps what it received, which -C then resumes.
TEST_F(Kzget, CtrlCStopsADownloadThatDashCResumes) {
#if defined(_WIN32)
    GTEST_SKIP() << "the child runner sends no console control event";
#endif
    constexpr uint64_t kTotal = 64ull << 20;
    constexpr uint64_t kBeforeInterrupt = 24ull << 20;
    for (const char* mode : {"--stream", "--thread", "--async"}) {
        SCOPED_TRACE(mode);
        // The body's first part at full speed, then (the test knows the
        // download runs) the rest slowly, so that it cannot end first.
        auto pRunning = std::make_shared<std::promise<void>>();
        std::future<void> running = pRunning->get_future();
        ScriptedServer first([pRunning](Connection& c) {
            std::string request;
            if (!c.ReadRequest(request)) return;
            if (!c.Write(kztest::RawResponse(200, "OK",
                                             {{"Content-Length", std::to_string(kTotal)}}, "")))
                return;
            std::string piece(256 << 10, '\0');
            uint64_t at = 0;
            for (; at < kBeforeInterrupt; at += piece.size()) {
                kztest::FillPattern(at, &piece[0], piece.size());
                if (!c.Write(piece)) return;
            }
            pRunning->set_value();
            piece.resize(16 << 10);
            for (; at < kTotal; at += piece.size()) {
                kztest::FillPattern(at, &piece[0], piece.size());
                if (!c.Write(piece) || !c.Delay(std::chrono::milliseconds(10))) return;
            }
        });
        fs::path target = dir / "interrupted.bin";
        fs::remove(target);

        std::promise<long> pid;
        std::future<long> pidFuture = pid.get_future();
        bool sent = false;
        std::thread interrupter([&] {
            if (pidFuture.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            sent = kztest::InterruptChild(pidFuture.get());
        });
        ChildResult r = kztest::RunChild({KZGET_PATH, mode, "-o", target.string(), first.url("/f")},
                                         "", std::chrono::seconds(60), false,
                                         [&pid](long p) { pid.set_value(p); });
        interrupter.join();
        ASSERT_TRUE(sent) << "the download never ran far enough: " << Describe(r);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 130) << Describe(r);
        EXPECT_NE(r.err.find("interrupted;"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("-C again to resume"), std::string::npos) << r.err;
        ASSERT_TRUE(fs::exists(target));
        const std::string part = ReadFile(target);
        EXPECT_GT(part.size(), 0u);
        EXPECT_LT(part.size(), kTotal);
        EXPECT_EQ(part.size(), kztest::PatternMismatch(0, part.data(), part.size()))
            << "the kept part is not the body's start";
        EXPECT_NE(r.err.find(std::to_string(part.size()) + " bytes"), std::string::npos) << r.err;

        ScriptedServer second(kztest::ServePattern(kTotal));
        ChildResult resumed = Run({"-C", "-o", target.string(), second.url("/f")});
        EXPECT_EQ(resumed.exit_code, kOk) << Describe(resumed);
        ASSERT_GE(second.request_count(), 1u);
        EXPECT_EQ(kztest::HeaderValue(second.request(0), "Range").value_or("-"),
                  "bytes=" + std::to_string(part.size()) + "-");
        const std::string whole = ReadFile(target);
        EXPECT_EQ(kTotal, whole.size());
        EXPECT_EQ(whole.size(), kztest::PatternMismatch(0, whole.data(), whole.size()));
    }
}

// A target written with '\\' only, absolute, from another directory: the
// library splits at '\\' as at '/', and kzget must not make it relative by
// putting "./" before it (C:\\dir\\file.bin once became ./C:\\dir\\file.bin).
TEST_F(Kzget, BackslashedAbsoluteTargetIsSavedWhereItNames) {
    std::string body = BinaryBody(30000);
    ScriptedServer server(RangeServer(body));
    fs::create_directory(dir / "elsewhere");
    fs::create_directory(dir / "saved");
    std::string target = (dir / "saved" / "file.bin").string();
    std::replace(target.begin(), target.end(), '/', '\\');
    ChildResult r = Run({"--stream", "-o", target, server.url("/file.bin")},
                        (dir / "elsewhere").string());
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_TRUE(ReadFile(dir / "saved" / "file.bin") == body) << target;
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(Kzget, ResumeRefusedByTheServerLeavesTheFile) {
    std::string body = BinaryBody(50000);
    // Answers every request with the whole body: no ranges.
    ScriptedServer server([body](Connection& c) {
        std::string request;
        if (!c.ReadRequest(request)) return;
        bool head = kztest::RequestLine(request).rfind("HEAD ", 0) == 0;
        c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", std::to_string(body.size())}},
                                    head ? "" : body));
    });
    fs::path target = dir / "partial.bin";
    WriteFile(target, body.substr(0, 1000));
    ChildResult r = Run({"-C", "-o", target.string(), server.url("/p")});
    EXPECT_EQ(r.exit_code, kDownload) << Describe(r);
    EXPECT_NE(r.err.find("did not send the missing range"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadFile(target) == body.substr(0, 1000));
}

}  // namespace
