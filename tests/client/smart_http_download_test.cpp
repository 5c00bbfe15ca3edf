// KZSmartHttp::DownLoadFile: directories, replacement, failures that must
// leave files alone, write failures that must not look like success.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZSmartHttp;
using kztest::Gzip;
using kztest::ReadFile;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

std::string Page(const std::string& body, const std::string& type = "application/octet-stream") {
    return kztest::Response(200, "OK", {{"Content-Type", type}}, body);
}

class DownLoadFileTest : public ::testing::Test {
protected:
    kztest::TempDir dir;
};

TEST_F(DownLoadFileTest, CreatesMissingDirectoriesAndWritesTheBody) {
    std::string body("\x00\x01 binary \xFF", 11);
    kztest::ScriptedServer server(kztest::FixedResponse(Page(body)));
    std::string target = dir.Utf8("a/b/c/file.bin");
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url("/f")).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(body, ReadFile(target));
}

TEST_F(DownLoadFileTest, ExistingDirectoryAndFileAreReusedAndReplaced) {
    kztest::ScriptedServer server(kztest::FixedResponse(Page("new")));
    std::string target = dir.Utf8("old.txt");
    kztest::WriteFile(target, "old contents that are longer");
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ("new", ReadFile(target));
}

TEST_F(DownLoadFileTest, MixedSeparatorsAndNonAsciiNames) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("mixed")));
    const std::vector<std::string> targets = {
        dir.Utf8() + "\\win\\style\\f.txt",
        dir.Utf8() + "/mixed\\sub/\xE4\xB8\xAD\xE6\x96\x87\\\xC3\xA9t\xC3\xA9.txt",
    };
    for (const std::string& target : targets) {
        KZSmartHttp http;
        EXPECT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()))
            << target;
        std::string posix = target;
        for (char& c : posix) {
            if (c == '\\') c = '/';
        }
        EXPECT_EQ("mixed", ReadFile(posix)) << target;
    }
}

TEST_F(DownLoadFileTest, BareFileNameIsWrittenInTheCurrentDirectory) {
    kztest::ScriptedServer server(kztest::FixedResponse(Page("bare")));
    fs::path previous = fs::current_path();
    fs::current_path(dir.Path());
    KZSmartHttp http;
    int result = http.DownLoadFile(U16(server.url()).c_str(), GET, u"bare.txt");
    fs::current_path(previous);
    EXPECT_EQ(1, result);
    EXPECT_EQ("bare", ReadFile(dir.Utf8("bare.txt")));
}

TEST_F(DownLoadFileTest, TrailingSeparatorFailsWith203AndShowsTheDirectoryResult) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("x")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.Utf8("newdir\\"), ",CreateDirectory func return= 0 at line"},   // created now
        {dir.Utf8("newdir/"), ",CreateDirectory func return= 183 at line"},  // exists by then
    };
    for (const auto& c : cases) {
        kztest::LogCapture log;
        KZSmartHttp http;
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(c.first).c_str()))
            << c.first;
        EXPECT_EQ(203u, http.GetErrorCode().dwResult) << c.first;
        EXPECT_NE(0u, http.GetErrorCode().dwError) << c.first;
        EXPECT_TRUE(log.Contains("open file error, file= " + c.first + c.second)) << c.first << "\n"
                                                                                  << log.Text();
        EXPECT_TRUE(log.Contains("in KZ_HTTP::KZSmartHttp::DownLoadFile")) << log.Text();
        EXPECT_TRUE(fs::is_directory(dir / "newdir")) << c.first;
    }
}

TEST_F(DownLoadFileTest, FailedRequestsLeaveTheFileAlone) {
    struct Case {
        const char* name;
        std::string response;
        uint32_t step;
    };
    const Case cases[] = {
        {"404", kztest::Response(404, "Not Found", {{"Content-Type", "text/plain"}}, "gone"), 214},
        {"empty body", kztest::Response(200, "OK"), 215},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        std::string existing = dir.Utf8("keep.txt");
        std::string missing = dir.Utf8("sub/none.txt");
        kztest::WriteFile(existing, "precious");
        kztest::LogCapture log;
        KZSmartHttp http;
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url("/d")).c_str(), GET, U16(existing).c_str()))
            << c.name;
        EXPECT_EQ(c.step, http.GetErrorCode().dwResult) << c.name;
        EXPECT_EQ("precious", ReadFile(existing)) << c.name;
        EXPECT_TRUE(log.Contains("DownLoadFile error, url = \"" + server.url("/d") + "\" at line"))
            << c.name << "\n"
            << log.Text();
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url("/d")).c_str(), GET, U16(missing).c_str()))
            << c.name;
        EXPECT_FALSE(fs::exists(dir / "sub")) << c.name;
    }
}

TEST_F(DownLoadFileTest, NotFoundPageIsStoredWhenOtherStatusesAllowed) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/html"}}, "<p>404</p>")));
    KZSmartHttp http;
    http.AllowOkStatusOnly(false);
    std::string target = dir.Utf8("404.html");
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ("<p>404</p>", ReadFile(target));
}

TEST_F(DownLoadFileTest, UnreachableServerLeavesTheFileAlone) {
    const uint16_t port = kztest::ClosedPort();
    std::string target = dir.Utf8("keep.bin");
    kztest::WriteFile(target, "precious");
    KZSmartHttp http;
    std::string url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/";
    kztest::LogCapture log;
    EXPECT_EQ(0, http.DownLoadFile(U16(url).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    EXPECT_EQ("precious", ReadFile(target));
    EXPECT_TRUE(log.Contains("DownLoadFile error, url = \"http://user:***@127.0.0.1:"))
        << log.Text();
    EXPECT_FALSE(log.Contains(":pw@")) << log.Text();
}

TEST_F(DownLoadFileTest, GzipBodyIsStoredInflatedAndTextUnconverted) {
    std::string gbk = "<p>\xD6\xD0\xCE\xC4</p>";  // GBK bytes stay GBK in the file
    std::string text;
    for (int i = 0; i < 500; ++i) text += gbk + "\n";
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(
        200, "OK", {{"Content-Type", "text/html; charset=gbk"}, {"Content-Encoding", "gzip"}},
        Gzip(text))));
    KZSmartHttp http;
    std::string target = dir.Utf8("page.html");
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(text, ReadFile(target));
}

TEST_F(DownLoadFileTest, FullDeviceFailsWith203InsteadOfSuccess) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no full device like /dev/full";
#endif
    ASSERT_TRUE(fs::exists("/dev/full"));
    kztest::ScriptedServer server(kztest::FixedResponse(Page(std::string(100000, 'z'))));
    kztest::LogCapture log;
    KZSmartHttp http;
    EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, u"/dev/full"));
    EXPECT_EQ(203u, http.GetErrorCode().dwResult);
    EXPECT_EQ(112u, http.GetErrorCode().dwError);
    EXPECT_TRUE(log.Contains("write file error, file= /dev/full")) << log.Text();
    // A device is never removed.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A file-size limit makes the write stop part-way, as a full disk would.
TEST_F(DownLoadFileTest, PartlyWrittenFileIsRemoved) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no per-process file-size limit to cut a write short";
#else
    kztest::ScriptedServer server(kztest::FixedResponse(Page(std::string(200000, 'p'))));
    std::string target = dir.Utf8("partial.bin");
    struct rlimit previous;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &previous));
    void (*previousHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    kztest::LogCapture log;
    KZSmartHttp http;
    int result = http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str());
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(0, result);
    EXPECT_EQ(203u, http.GetErrorCode().dwResult);
    EXPECT_NE(0u, http.GetErrorCode().dwError);
    EXPECT_TRUE(log.Contains("write file error, file= " + target)) << log.Text();
    EXPECT_FALSE(fs::exists(target));
#endif
}

// What is left in the directory besides the named files: the temporary
// files of a download must never stay.
std::vector<std::string> Leftovers(const std::string& dir, const std::vector<std::string>& keep) {
    std::vector<std::string> extra;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) extra.push_back(name);
    }
    return extra;
}

// A body that fails part-way, after bytes went to the temporary file:
// the target keeps its old contents and nothing else stays behind.
TEST_F(DownLoadFileTest, BodyFailingPartWayLeavesTheTargetAsItWas) {
    const std::string text(300000, 't');
    const std::string gz = Gzip(text);
    struct Case {
        const char* name;
        kztest::Handler handler;
        uint32_t step;
    };
    const Case cases[] = {
        {"shorter than its length",
         [](kztest::Connection& c) {
             std::string r;
             if (c.ReadRequest(r))
                 c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "500000"}},
                                             std::string(200000, 'x')));
         },
         215},
        {"reset mid-body",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "500000"}},
                                         std::string(100000, 'x')));
             c.Reset();
         },
         215},
        {"chunked, cut before the last chunk",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK", {{"Transfer-Encoding", "chunked"}},
                                         "10000\r\n" + std::string(0x10000, 'c') + "\r\n"));
         },
         215},
        {"gzip cut short",
         [gz](kztest::Connection& c) {
             std::string r;
             if (c.ReadRequest(r))
                 c.Write(kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}},
                                          gz.substr(0, gz.size() - 10)));
         },
         215},
        {"gzip with a wrong check",
         [gz](kztest::Connection& c) {
             std::string r;
             std::string bad = gz;
             bad[bad.size() - 6] ^= 0x55;  // in the trailer's CRC-32
             if (c.ReadRequest(r))
                 c.Write(kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, bad));
         },
         215},
    };
    for (const Case& c : cases) {
        // The first three are cut short on the wire; the gzip ones end cleanly.
        if (&c < cases + 3 && kztest::SkipRowUnderWine(c.name, kztest::kWineCutBodyEndsCleanly)) {
            continue;
        }
        kztest::ScriptedServer server(c.handler);
        const std::string target = dir.Utf8("keep.bin");
        kztest::WriteFile(target, "precious");
        KZSmartHttp http;
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()))
            << c.name;
        EXPECT_EQ(c.step, http.GetErrorCode().dwResult) << c.name;
        uint32_t dwStage = 0, dwCode = 0;
        http.GetWinHttpError(dwStage, dwCode);
        EXPECT_NE(0u, dwStage) << c.name << ": the transport's cause is kept";
        EXPECT_TRUE(ReadFile(target) == "precious") << c.name;
        EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir.Utf8(), {"keep.bin"})) << c.name;
    }
}

// Every framing the response may use, and both codings, end up in the file
// as the body's bytes (inflated), with no temporary file left.
TEST_F(DownLoadFileTest, EveryFramingAndCodingIsStored) {
    const std::string text = [] {
        std::string t;
        for (int i = 0; i < 20000; ++i) t += "line " + std::to_string(i) + "\n";
        return t;
    }();
    std::vector<std::string> chunks;
    for (size_t i = 0; i < text.size(); i += 7000) chunks.push_back(text.substr(i, 7000));
    struct Case {
        const char* name;
        std::string response;
        bool bClose;  // the body ends with the connection
    };
    const Case cases[] = {
        {"length", kztest::Response(200, "OK", {}, text), false},
        {"chunked", kztest::ChunkedResponse(200, "OK", {}, chunks), false},
        {"until close", kztest::RawResponse(200, "OK", {{"Connection", "close"}}, text), true},
        {"gzip", kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, Gzip(text)), false},
        {"deflate, zlib",
         kztest::Response(200, "OK", {{"Content-Encoding", "deflate"}}, kztest::Deflated(text, 15)),
         false},
        {"deflate, raw",
         kztest::Response(200, "OK", {{"Content-Encoding", "deflate"}},
                          kztest::Deflated(text, -15)),
         false},
        {"gzip, chunked",
         kztest::ChunkedResponse(200, "OK", {{"Content-Encoding", "gzip"}}, {Gzip(text)}), false},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        const std::string target = dir.Utf8("out.txt");
        KZSmartHttp http;
        ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()))
            << c.name << " step " << http.GetErrorCode().dwResult;
        EXPECT_TRUE(ReadFile(target) == text) << c.name;
        EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir.Utf8(), {"out.txt"})) << c.name;
    }
}

// A symbolic link as the target: the file it names gets the body, the link
// stays a link.
TEST_F(DownLoadFileTest, LinkedTargetIsWrittenThroughTheLink) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows: a symbolic link needs a privilege (and mingw's std::filesystem "
                    "makes none)";
#endif
    kztest::ScriptedServer server(kztest::FixedResponse(Page("through the link")));
    const std::string real = dir.Utf8("real.txt");
    const std::string link = dir.Utf8("link.txt");
    kztest::WriteFile(real, "old");
    fs::create_symlink(real, link);
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(link).c_str()));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ("through the link", ReadFile(real));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir.Utf8(), {"real.txt", "link.txt"}));
}

TEST_F(DownLoadFileTest, InvalidVerbTouchesNothing) {
    std::string target = dir.Utf8("v/none.txt");
    KZSmartHttp http;
    EXPECT_EQ(0,
              http.DownLoadFile(u"http://127.0.0.1:9/", static_cast<KZSmartHttp::KZE_HTTP_VERB>(9),
                                U16(target).c_str()));
    EXPECT_EQ(209u, http.GetErrorCode().dwResult);
    EXPECT_FALSE(fs::exists(dir / "v"));
}

}  // namespace
