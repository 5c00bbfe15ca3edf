// kzget against nginx: encoded pages, HEAD, 404, an empty file, and
// resuming a cut copy of a large file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/wine.h"
#include "tests/support/nginx_peer.h"
#include "tests/tools/kzget_test_util.h"

namespace {

using namespace kzget_test;
namespace fs = std::filesystem;

// ---- nginx --------------------------------------------------------------

class KzgetNginx : public Kzget {
protected:
    void SetUp() override { KZTEST_REQUIRE_NGINX(nginx); }
    void ExpectPrintedAsUtf8(const char* page) {
        ChildResult r = Run({nginx.HttpUrl(page)});
        EXPECT_EQ(r.exit_code, kOk) << page << "\n" << Describe(r);
        EXPECT_EQ(r.out, ReadFile(nginx.ExpectedUtf8Path(page))) << page;
    }
    kztest::NginxPeer nginx;
};

TEST_F(KzgetNginx, PrintsEncodedPagesAsUtf8) {
    for (const char* page : {"gbk.html", "big5.txt", "utf8.html"}) ExpectPrintedAsUtf8(page);
}

TEST_F(KzgetNginx, PrintsAGb18030PageAsUtf8) {
    KZTEST_SKIP_UNDER_WINE("code page 54936 (GB18030) is missing");
    ExpectPrintedAsUtf8("gb18030.txt");
}

TEST_F(KzgetNginx, HeadShowsSizeAndRanges) {
    // A binary file: nginx gzips text for the library's default
    // Accept-Encoding, and a gzipped answer names no length.
    ChildResult r = Run({"-I", nginx.HttpUrl("file_1g.bin")});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Content-Length: " + std::to_string(nginx.FileSize("file_1g.bin")) +
                         "\r\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Accept-Ranges: bytes\r\n"), std::string::npos) << r.out;
}

TEST_F(KzgetNginx, NotFoundAndEmptyFile) {
    ChildResult missing = Run({nginx.HttpUrl("no-such-file.txt")});
    EXPECT_EQ(missing.exit_code, kStatus) << Describe(missing);
    EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;
    ChildResult shown = Run({"--any-status", nginx.HttpUrl("no-such-file.txt")});
    EXPECT_EQ(shown.exit_code, kOk) << Describe(shown);
    EXPECT_NE(shown.out.find("404"), std::string::npos) << shown.out;

    // An empty body is stored as an empty file.
    ChildResult empty = Run({"-s", "-o", (dir / "empty.txt").string(), nginx.HttpUrl("empty.txt")});
    EXPECT_EQ(empty.exit_code, kOk) << Describe(empty);
    EXPECT_TRUE(fs::exists(dir / "empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

TEST_F(KzgetNginx, ResumesACutCopyOfALargeFile) {
    const std::string name = "file_100m.txt";
    fs::path source = nginx.FilePath(name);
    int64_t size = nginx.FileSize(name);
    ASSERT_GT(size, 8 << 20);
    fs::path target = dir / name;
    {
        // The first part of the file, as an interrupted download leaves it.
        std::ifstream in(source, std::ios::binary);
        std::ofstream out(target, std::ios::binary);
        std::vector<char> buf(1 << 20);
        for (int64_t left = size - (6 << 20); left > 0;) {
            in.read(buf.data(), (std::streamsize)std::min<int64_t>(left, (int64_t)buf.size()));
            out.write(buf.data(), in.gcount());
            left -= in.gcount();
        }
    }
    ChildResult r = Run({"-C", "-o", target.string(), nginx.HttpUrl(name)});
    EXPECT_EQ(r.exit_code, kOk) << Describe(r);
    EXPECT_EQ((int64_t)fs::file_size(target), size);
    EXPECT_TRUE(SameFiles(target, source)) << "resumed copy differs from " << source;
    EXPECT_NE(r.err.find("100% 100.0 MiB / 100.0 MiB"), std::string::npos) << r.err;
}

}  // namespace
