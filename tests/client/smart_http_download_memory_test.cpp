// DownLoadFile's memory: a 256 MiB body, plain and gzip coded, downloaded
// in a child process (download_memory_child) whose peak resident size may
// grow only by a small constant over its idle peak. The file must hold the
// body byte for byte. Not under the sanitizers, whose own bookkeeping
// (quarantined blocks, shadow memory) the figure would measure.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/tools/child_process.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kBodySize = 256ull << 20;
constexpr size_t kLine = 64;
// Allowed growth of the child's peak over its idle peak: the transport's
// read buffer, the inflater's window and output piece, the file writes.
constexpr long kMaxGrowthKiB = 48 * 1024;

// Line n of the body: 64 bytes of numbered text, so that gzip compresses it
// and a wrong offset shows.
void AppendLine(std::string& out, uint64_t n) {
    char line[kLine + 1];
    const int nLength = std::snprintf(
        line, sizeof(line), "%010llu the quick brown fox jumps over the lazy dog 01234567\n",
        (unsigned long long)n);
    out.append(line, nLength == (int)kLine ? kLine : 0);
}

// Lines [nFirst, nFirst + nCount) of the body.
std::string Lines(uint64_t nFirst, uint64_t nCount) {
    std::string out;
    out.reserve(nCount * kLine);
    for (uint64_t n = nFirst; n < nFirst + nCount; ++n) AppendLine(out, n);
    return out;
}

constexpr uint64_t kLinesPerBlock = 1024;  // 64 KiB
constexpr uint64_t kBlocks = kBodySize / (kLine * kLinesPerBlock);

// The gzip stream of the whole body, made once (a few MiB).
const std::string& GzipBody() {
    static const std::string s_body = [] {
        z_stream zs{};
        deflateInit2(&zs, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        std::string out;
        std::vector<unsigned char> piece(256 * 1024);
        for (uint64_t b = 0; b <= kBlocks; ++b) {
            const std::string block = b < kBlocks ? Lines(b * kLinesPerBlock, kLinesPerBlock) : "";
            zs.next_in = const_cast<Bytef*>(
                reinterpret_cast<const Bytef*>(block.data()));  // zlib only reads it
            zs.avail_in = (uInt)block.size();
            const int nFlush = b < kBlocks ? Z_NO_FLUSH : Z_FINISH;
            do {
                zs.next_out = piece.data();
                zs.avail_out = (uInt)piece.size();
                deflate(&zs, nFlush);
                out.append((const char*)piece.data(), piece.size() - zs.avail_out);
            } while (zs.avail_out == 0);
        }
        deflateEnd(&zs);
        return out;
    }();
    return s_body;
}

// /small: a short body; /plain: the body as it is; /gzip: gzip coded.
void Serve(kztest::Connection& c) {
    std::string request;
    while (c.ReadRequest(request)) {
        const std::string line = kztest::RequestLine(request);
        request.clear();
        if (line.rfind("GET /small ", 0) == 0) {
            if (!c.Write(kztest::Response(200, "OK", {}, "small"))) return;
        } else if (line.rfind("GET /plain ", 0) == 0) {
            if (!c.Write(kztest::RawResponse(200, "OK",
                                             {{"Content-Length", std::to_string(kBodySize)}}, "")))
                return;
            for (uint64_t b = 0; b < kBlocks; ++b) {
                if (!c.Write(Lines(b * kLinesPerBlock, kLinesPerBlock))) return;
            }
        } else {
            const std::string& gz = GzipBody();
            if (!c.Write(kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, gz))) return;
        }
    }
}

// Compares the file with the body block by block (constant memory).
bool FileHoldsTheBody(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string block(kLine * kLinesPerBlock, '\0');
    for (uint64_t b = 0; b < kBlocks; ++b) {
        if (!in.read(&block[0], (std::streamsize)block.size())) return false;
        if (block != Lines(b * kLinesPerBlock, kLinesPerBlock)) return false;
    }
    return in.peek() == EOF;
}

long Field(const std::string& text, const std::string& name) {
    const size_t nAt = text.find(name + "=");
    return nAt == std::string::npos ? -1 : std::stol(text.substr(nAt + name.size() + 1));
}

TEST(DownLoadFileMemory, LargeBodyTakesConstantMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "memory figures mean nothing under the sanitizers";
#endif
    (void)GzipBody();  // made before the server runs, outside any bound
    kztest::ScriptedServer server(&Serve);
    kztest::TempDir dir;
    for (const char* path : {"/plain", "/gzip"}) {
        const std::string target = dir.Utf8("large.bin");
        kztest::ChildResult r = kztest::RunChild({KZTEST_MEMORY_CHILD, server.url("/small"),
                                                  server.url(path), target},
                                                 "", std::chrono::seconds(240));
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timed_out) << path;
        ASSERT_EQ(0, r.exit_code) << path << "\n" << r.out << r.err;
        EXPECT_EQ(1, Field(r.out, "result")) << path << ": " << r.out;
        const long nIdle = Field(r.out, "idle_kib");
        const long nPeak = Field(r.out, "peak_kib");
        EXPECT_GT(nIdle, 0) << r.out;
        EXPECT_LT(nPeak - nIdle, kMaxGrowthKiB) << path << ": " << r.out;
        std::printf("DownLoadFile %s, 256 MiB: peak %ld KiB above idle\n", path, nPeak - nIdle);
        EXPECT_EQ(kBodySize, fs::file_size(target)) << path;
        EXPECT_TRUE(FileHoldsTheBody(target)) << path;
        fs::remove(target);
    }
}

}  // namespace
