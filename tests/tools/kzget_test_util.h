// Helpers of the kzget tests: running the built binary, temporary
// directories, files, and a ranged loopback server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"
#include "tests/support/scripted_server.h"
#include "tests/tools/child_process.h"

namespace kzget_test {

namespace fs = std::filesystem;
using kztest::ChildResult;
using kztest::ClosedPort;
using kztest::Connection;
using kztest::ReadFile;
using kztest::ScriptedServer;
using kztest::TempDir;
using kztest::WriteFile;

// kzget's exit statuses (see kzget --help).
enum Exit { kOk = 0, kUsage = 2, kTransport = 3, kStatus = 4, kFile = 6, kDownload = 7 };

// "中文" in GBK and in UTF-8.
inline const std::string kChineseGbk = "\xD6\xD0\xCE\xC4";
inline const std::string kChineseUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";

// Compares two files piece by piece (constant memory).
inline bool SameFiles(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (true) {
        fa.read(ba.data(), (std::streamsize)ba.size());
        fb.read(bb.data(), (std::streamsize)bb.size());
        if (fa.gcount() != fb.gcount()) return false;
        if (!std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
        if (fa.gcount() == 0 || !fa) return !fb || fb.peek() == EOF;
    }
}

// Bytes 0..255 repeated: every byte value, NUL and CR LF included.
inline std::string BinaryBody(size_t size) {
    std::string body(size, '\0');
    for (size_t i = 0; i < size; ++i) body[i] = (char)((i * 7 + i / 251) & 0xFF);
    return body;
}

// Serves `body` with ranges: 206 for "Range: bytes=N-", 416 past the end,
// 200 otherwise; a HEAD gets the head only. Keep-alive.
inline kztest::Handler RangeServer(std::string body) {
    return [body](Connection& c) {
        std::string request;
        while (c.ReadRequest(request)) {
            bool head = kztest::RequestLine(request).rfind("HEAD ", 0) == 0;
            auto range = kztest::HeaderValue(request, "Range");
            request.clear();
            int status = 200;
            std::string reason = "OK", part = body;
            kztest::Headers headers = {{"Content-Type", "application/octet-stream"}};
            if (range && range->rfind("bytes=", 0) == 0) {
                size_t from = std::stoul(range->substr(6));
                if (from >= body.size()) {
                    status = 416, reason = "Range Not Satisfiable", part.clear();
                    headers.push_back({"Content-Range", "bytes */" + std::to_string(body.size())});
                } else {
                    status = 206, reason = "Partial Content", part = body.substr(from);
                    headers.push_back({"Content-Range", "bytes " + std::to_string(from) + "-" +
                                                            std::to_string(body.size() - 1) + "/" +
                                                            std::to_string(body.size())});
                }
            }
            headers.push_back({"Content-Length", std::to_string(part.size())});
            if (!c.Write(kztest::RawResponse(status, reason, headers, head ? "" : part))) return;
        }
    };
}

// Each test runs kzget in its own temporary directory.
class Kzget : public ::testing::Test {
protected:
    // Runs kzget with the arguments; every run is bounded.
    ChildResult Run(std::vector<std::string> args, const std::string& cwd = "") {
        args.insert(args.begin(), KZGET_PATH);
        ChildResult r = kztest::RunChild(args, cwd, std::chrono::seconds(60));
        EXPECT_TRUE(r.started) << "cannot start " << KZGET_PATH;
        EXPECT_FALSE(r.timed_out) << "kzget did not end within the bound";
        return r;
    }

    static std::string Describe(const ChildResult& r) {
        return "exit " + std::to_string(r.exit_code) + "\n--- stdout:\n" + r.out.substr(0, 2000) +
               "\n--- stderr:\n" + r.err.substr(0, 2000);
    }

    TempDir dir;
};

}  // namespace kzget_test
