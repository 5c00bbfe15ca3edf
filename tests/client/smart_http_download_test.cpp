// KZSmartHttp::DownLoadFile: directories, replacement, failures that must
// leave files alone, write failures that must not look like success.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/resource.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"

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
    kztest::ScratchDir dir;
};

TEST_F(DownLoadFileTest, CreatesMissingDirectoriesAndWritesTheBody) {
    std::string body("\x00\x01 binary \xFF", 11);
    kztest::ScriptedServer server(kztest::FixedResponse(Page(body)));
    std::string target = dir / "a/b/c/file.bin";
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url("/f")).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(body, ReadFile(target));
}

TEST_F(DownLoadFileTest, ExistingDirectoryAndFileAreReusedAndReplaced) {
    kztest::ScriptedServer server(kztest::FixedResponse(Page("new")));
    std::string target = dir / "old.txt";
    kztest::WriteTextFile(target, "old contents that are longer");
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ("new", ReadFile(target));
}

TEST_F(DownLoadFileTest, MixedSeparatorsAndNonAsciiNames) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("mixed")));
    const std::vector<std::string> targets = {
        dir.path() + "\\win\\style\\f.txt",
        dir.path() + "/mixed\\sub/\xE4\xB8\xAD\xE6\x96\x87\\\xC3\xA9t\xC3\xA9.txt",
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
    fs::current_path(dir.path());
    KZSmartHttp http;
    int result = http.DownLoadFile(U16(server.url()).c_str(), GET, u"bare.txt");
    fs::current_path(previous);
    EXPECT_EQ(1, result);
    EXPECT_EQ("bare", ReadFile(dir / "bare.txt"));
}

TEST_F(DownLoadFileTest, TrailingSeparatorFailsWith203AndShowsTheDirectoryResult) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("x")));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir / "newdir\\", ",CreateDirectory func return= 0 at line"},   // created now
        {dir / "newdir/", ",CreateDirectory func return= 183 at line"},  // exists by then
    };
    for (const auto& c : cases) {
        kztest::LogCapture log;
        KZSmartHttp http;
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(c.first).c_str()))
            << c.first;
        EXPECT_EQ(203u, http.GetErrorCode().dwResult) << c.first;
        EXPECT_NE(0u, http.GetErrorCode().dwError) << c.first;
        EXPECT_TRUE(log.Contains("open file error, file= " + c.first + c.second))
            << c.first << "\n" << log.Text();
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
        std::string existing = dir / "keep.txt";
        std::string missing = dir / "sub/none.txt";
        kztest::WriteTextFile(existing, "precious");
        kztest::LogCapture log;
        KZSmartHttp http;
        EXPECT_EQ(0, http.DownLoadFile(U16(server.url("/d")).c_str(), GET, U16(existing).c_str()))
            << c.name;
        EXPECT_EQ(c.step, http.GetErrorCode().dwResult) << c.name;
        EXPECT_EQ("precious", ReadFile(existing)) << c.name;
        EXPECT_TRUE(log.Contains("DownLoadFile error, url = \"" + server.url("/d") + "\" at line"))
            << c.name << "\n" << log.Text();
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
    std::string target = dir / "404.html";
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ("<p>404</p>", ReadFile(target));
}

TEST_F(DownLoadFileTest, UnreachableServerLeavesTheFileAlone) {
    const uint16_t port = kztest::ClosedPort();
    std::string target = dir / "keep.bin";
    kztest::WriteTextFile(target, "precious");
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
    std::string target = dir / "page.html";
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(text, ReadFile(target));
}

TEST_F(DownLoadFileTest, FullDeviceFailsWith203InsteadOfSuccess) {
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
    std::string target = dir / "partial.bin";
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

TEST_F(DownLoadFileTest, InvalidVerbTouchesNothing) {
    std::string target = dir / "v/none.txt";
    KZSmartHttp http;
    EXPECT_EQ(0, http.DownLoadFile(u"http://127.0.0.1:9/", static_cast<KZSmartHttp::KZE_HTTP_VERB>(9),
                                   U16(target).c_str()));
    EXPECT_EQ(209u, http.GetErrorCode().dwResult);
    EXPECT_FALSE(fs::exists(dir / "v"));
}

}  // namespace
