// The buffered body of the blocking exchange: the maximum decoded size, the
// memory it takes, and the cause a failed body leaves in the error record.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#if !defined(_WIN32)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "foundation/io_buffer.h"
#include "transport/response_body.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/transport/transport_test_util.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::httpClient_impl;
using KZ_HTTP::IOBuffer;
using kztest::Ref;
using namespace std::chrono_literals;

// windowBits: 31 gzip, -15 raw deflate. Streams nBytes of zeros, so a bomb
// of any size costs little memory here.
std::string CompressZeros(size_t nBytes, int nWindowBits) {
    z_stream s = {};
    EXPECT_EQ(Z_OK,
              deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, nWindowBits, 9, Z_DEFAULT_STRATEGY));
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char piece[1 << 16];
    size_t nLeft = nBytes;
    int nFlush = Z_NO_FLUSH;
    do {
        const size_t nIn = std::min(nLeft, zeros.size());
        nLeft -= nIn;
        nFlush = nLeft == 0 ? Z_FINISH : Z_NO_FLUSH;
        s.next_in = const_cast<Bytef*>(
            reinterpret_cast<const Bytef*>(zeros.data()));  // zlib only reads it
        s.avail_in = (uInt)nIn;
        do {
            s.next_out = (Bytef*)piece;
            s.avail_out = sizeof(piece);
            deflate(&s, nFlush);
            out.append(piece, sizeof(piece) - s.avail_out);
        } while (s.avail_out == 0);
    } while (nFlush != Z_FINISH);
    deflateEnd(&s);
    return out;
}

struct Outcome {
    bool bResponse = false;
    kztest::UnpackedResponse r;
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
    uint32_t dwCapacity = 0;  // the response buffer's block
    std::string strLog;
};

Outcome Fetch(kztest::Handler handler, int32_t nMaxBody) {
    kztest::ScriptedServer server(std::move(handler));
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/body"), {{7, nMaxBody}}));
    EXPECT_TRUE(client->Open(nullptr));
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    kztest::LogCapture capture;
    Ref<IOBuffer> response(client->Request(request.get()));
    Outcome o;
    o.strLog = capture.Text();
    o.bResponse = (bool)response;
    if (response) {
        o.r = kztest::Unpack(response.get());
        o.dwCapacity = static_cast<KZ_HTTP::IOBuffer_impl*>(response.get())->Capacity();
    }
    client->GetWinHttpError(&o.dwStage, &o.dwCode);
    return o;
}

// Writes the head, then as much of the body as the client takes.
kztest::Handler Serve(std::string head, std::string body) {
    return [head, body](kztest::Connection& c) {
        std::string r;
        if (!c.ReadRequest(r)) return;
        if (!c.Write(head)) return;
        c.Write(body, 5s);
    };
}

TEST(ResponseBody, MaximumDecodedSize) {
    const int32_t kMax = 1 << 20;
    const std::string exactly(kMax, 'm');
    const std::string gzBomb = CompressZeros(64u << 20, 31);
    const std::string rawBomb = CompressZeros(64u << 20, -15);
    const std::string gzExact = CompressZeros(kMax, 31);
    ASSERT_LT(gzBomb.size(), (size_t)kMax / 4);
    const struct {
        const char* name;
        std::string head;
        std::string body;
        bool ok;
    } cases[] = {
        {"plain, exactly the maximum",
         kztest::RawResponse(200, "OK", {{"Content-Length", std::to_string(kMax)}}, ""), exactly,
         true},
        {"plain, one byte more",
         kztest::Response(200, "OK", {{"Content-Length", std::to_string(kMax + 1)}}), exactly + "x",
         false},
        {"plain, chunked beyond", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         kztest::ChunkedBody({exactly, "beyond"}), false},
        {"plain, closed beyond", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", exactly + exactly,
         false},
        {"gzip, exactly the maximum",
         kztest::Response(200, "OK",
                          {{"Content-Encoding", "gzip"},
                           {"Content-Length", std::to_string(gzExact.size())}}),
         gzExact, true},
        {"gzip bomb",
         kztest::Response(200, "OK",
                          {{"Content-Encoding", "gzip"},
                           {"Content-Length", std::to_string(gzBomb.size())}}),
         gzBomb, false},
        {"raw deflate bomb",
         kztest::Response(200, "OK",
                          {{"Content-Encoding", "deflate"},
                           {"Content-Length", std::to_string(rawBomb.size())}}),
         rawBomb, false},
    };
    for (const auto& c : cases) {
        Outcome o = Fetch(Serve(c.head, c.body), kMax);
        ASSERT_TRUE(o.bResponse) << c.name << o.strLog;
        EXPECT_EQ(200, o.r.nStatus) << c.name;
        // Never more than the maximum in memory, however large the body.
        const uint64_t qwFront = 21 + 2 * KZ_HTTP::FromUtf8(o.r.strHeaders).size();
        EXPECT_LE(o.dwCapacity, 4 + qwFront + kMax + 1) << c.name;
        if (c.ok) {
            EXPECT_EQ('1', o.r.cFlag) << c.name;
            EXPECT_EQ((size_t)kMax, o.r.strBody.size()) << c.name;
            EXPECT_EQ(0u, o.dwStage) << c.name;
        } else {
            EXPECT_EQ('0', o.r.cFlag) << c.name;
            EXPECT_TRUE(o.r.strBody.empty()) << c.name;
            EXPECT_EQ(115u, o.dwStage) << c.name;
            EXPECT_EQ(0u, o.dwCode) << c.name;
            EXPECT_NE(std::string::npos,
                      o.strLog.find("response body larger than the maximum(1048576)"))
                << c.name << o.strLog;
        }
    }
}

// A stated length beyond the maximum fails before any of the body is read:
// this server would make a reading client wait for its 10 s time-out.
TEST(ResponseBody, StatedLengthBeyondTheMaximumIsNotRead) {
    const auto start = std::chrono::steady_clock::now();
    Outcome o = Fetch(
        [](kztest::Connection& c) {
            std::string r;
            if (!c.ReadRequest(r)) return;
            c.Write(
                kztest::RawResponse(200, "OK", {{"Content-Length", "10737418240"}}, "a little"));
            c.Silence(20s);
        },
        1000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(o.bResponse) << o.strLog;
    EXPECT_EQ('0', o.r.cFlag);
    EXPECT_TRUE(o.r.strBody.empty());
    EXPECT_EQ(115u, o.dwStage);
}

// An answer that has no body (a HEAD's, a 304) is not judged or sized by
// the Content-Length it carries: no refusal, no block of that size.
TEST(ResponseBody, AnswersWithoutABodyIgnoreTheirContentLength) {
    const struct {
        const char* name;
        int32_t nVerb;
        int nStatus;
    } cases[] = {
        {"HEAD", KZ_HTTP::KZE_HTTP_HEAD, 200},
        {"304", KZ_HTTP::KZE_HTTP_GET, 304},
        {"204", KZ_HTTP::KZE_HTTP_GET, 204},
    };
    for (const auto& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(
            kztest::RawResponse(c.nStatus, "X", {{"Content-Length", "10737418240"}}, "")));
        Ref<httpClient_impl> client(kztest::MakeClient(server.url("/none"), {{7, 1000}}));
        ASSERT_TRUE(client->Open(nullptr));
        Ref<IOBuffer> request(kztest::MakeRequest(c.nVerb));
        Ref<IOBuffer> response(client->Request(request.get()));
        ASSERT_TRUE(response) << c.name;
        const kztest::UnpackedResponse r = kztest::Unpack(response.get());
        EXPECT_EQ(c.nStatus, r.nStatus) << c.name;
        EXPECT_EQ('1', r.cFlag) << c.name;
        EXPECT_TRUE(r.strBody.empty()) << c.name;
        uint32_t dwStage = 0, dwCode = 0;
        client->GetWinHttpError(&dwStage, &dwCode);
        EXPECT_EQ(0u, dwStage) << c.name;
        EXPECT_LT(static_cast<KZ_HTTP::IOBuffer_impl*>(response.get())->Capacity(), 64u * 1024)
            << c.name;
    }
}

// The length that frames a body: Content-Length, unless a Transfer-Encoding
// frames it instead.
TEST(ResponseBody, FramedLengthOfTheRawBlock) {
    const struct {
        std::u16string block;
        uint64_t length;
    } cases[] = {
        {u"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", 1234},
        {u"HTTP/1.1 200 OK\r\ncontent-length:7\r\n\r\n", 7},
        {u"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: \t10737418240\r\n\r\n", 10737418240ull},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
        {u"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n", 0},
        {u"HTTP/1.1 200 OK\r\n\r\n", 0},
        // Read as GetContentLength reads it (a platform that lets such a
        // head through frames the body by the whole value or not at all).
        {u"HTTP/1.1 200 OK\r\nContent-Length: 42, 42\r\n\r\n", 42},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 12 \r\n\r\n", 12},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", 0},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0},
        // A Transfer-Encoding after the length still wins; the first of two
        // lengths frames; a CR inside a line does not end it; no CR LF at
        // the end of the last line.
        {u"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n", 0},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 5},
        {u"HTTP/1.1 200 OK\r\nX-A: b\rContent-Length: 5\r\n\r\n", 0},
        {u"HTTP/1.1 200 OK\r\nX-A: b\r\rContent-Length: 5\r\n", 0},
        {u"HTTP/1.1 200 OK\r\nContent-Length: 5", 5},
        {u"Content-Length:", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.length, KZ_HTTP::FramedLength(c.block)) << KZ_HTTP::ToUtf8(c.block);
    }
}

// A body that ends short of its framing length is a cut body (3, 12030),
// whatever the layer below made of it; one framed otherwise is not judged so.
TEST(ResponseBody, BodyEndingShortOfItsLengthIsCut) {
    const std::string gz = CompressZeros(1000, 31);
    const struct {
        const char* name;
        KZ_HTTP::CompressionKind kind;
        std::string bytes;
        uint64_t framed;
        bool ok;
    } cases[] = {
        {"plain, short", KZ_HTTP::COMPRESSION_NONE, "short", 1000, false},
        {"plain, exact", KZ_HTTP::COMPRESSION_NONE, "exact", 5, true},
        {"plain, not framed by length", KZ_HTTP::COMPRESSION_NONE, "short", 0, true},
        {"plain, nothing came", KZ_HTTP::COMPRESSION_NONE, "", 10, false},
        {"gzip ended, but short of its length", KZ_HTTP::COMPRESSION_GZIP, gz, gz.size() + 10,
         false},
        {"gzip, exact", KZ_HTTP::COMPRESSION_GZIP, gz, gz.size(), true},
    };
    for (const auto& c : cases) {
        KZ_HTTP::ResponseBody body;
        ASSERT_TRUE(body.Begin(200, u"HTTP/1.1 200 OK\r\n\r\n", c.kind, c.framed, 1u << 20))
            << c.name;
        if (!c.bytes.empty()) {
            DWORD dwRoom = 0;
            unsigned char* pRoom = body.ReadRoom(&dwRoom);
            ASSERT_TRUE(pRoom && dwRoom >= c.bytes.size()) << c.name;
            std::memcpy(pRoom, c.bytes.data(), c.bytes.size());
            ASSERT_TRUE(body.Took((DWORD)c.bytes.size())) << c.name;
        }
        EXPECT_EQ(c.ok, body.End()) << c.name;
        if (!c.ok) {
            EXPECT_EQ(3u, body.Stage()) << c.name;
            EXPECT_EQ(12030u, body.Code()) << c.name;
        }
    }
}

// A body of known length takes one block of exactly its size (and the byte
// for the read that finds the end); one of unknown length grows by doubling.
TEST(ResponseBody, BufferIsSizedOnceFromContentLength) {
    const std::string body(3 << 20, 'b');
    Outcome known = Fetch(kztest::FixedResponse(kztest::Response(200, "OK", {}, body)),
                          KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE);
    ASSERT_TRUE(known.bResponse);
    EXPECT_EQ('1', known.r.cFlag);
    EXPECT_TRUE(known.r.strBody == body);
    const uint64_t qwFront = 21 + 2 * KZ_HTTP::FromUtf8(known.r.strHeaders).size();
    EXPECT_EQ(4 + qwFront + body.size() + 1, known.dwCapacity);

    std::vector<std::string> pieces(48, std::string(body.size() / 48, 'c'));
    Outcome chunked = Fetch(kztest::FixedResponse(kztest::ChunkedResponse(200, "OK", {}, pieces)),
                            KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE);
    ASSERT_TRUE(chunked.bResponse);
    EXPECT_EQ('1', chunked.r.cFlag);
    EXPECT_EQ(body.size(), chunked.r.strBody.size());
    EXPECT_LE(chunked.dwCapacity, 2 * body.size() + 64 * 1024);
}

#if !defined(_WIN32)
// Bytes of [p, p + n) that are resident, counted by whole pages.
size_t ResidentBytes(const unsigned char* p, size_t n) {
    const uintptr_t uPage = (uintptr_t)getpagesize();
    const uintptr_t uFirst = ((uintptr_t)p + uPage - 1) & ~(uPage - 1);
    const uintptr_t uEnd = ((uintptr_t)p + n) & ~(uPage - 1);
    std::vector<unsigned char> flags((uEnd - uFirst) / uPage);
    EXPECT_EQ(0, mincore((void*)uFirst, uEnd - uFirst, flags.data()));
    size_t nResident = 0;
    for (unsigned char f : flags) nResident += (f & 1) ? uPage : 0;
    return nResident;
}
#endif

// A large plain body is read a window of a few MiB at a time, each mapped
// just before its bytes come (platform/memory_hint.h): a long stated length
// takes no memory ahead of its bytes, and the windows add up to the body.
TEST(ResponseBody, LargeRoomIsOfferedAWindowAtATime) {
    const uint32_t kStated = 64u << 20;
    KZ_HTTP::ResponseBody body;
    ASSERT_TRUE(body.Begin(200, u"HTTP/1.1 200 OK\r\n\r\n", KZ_HTTP::COMPRESSION_NONE, kStated,
                           KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE));
    DWORD dwRoom = 0;
    unsigned char* pFirst = body.ReadRoom(&dwRoom);
    ASSERT_NE(nullptr, pFirst);
    EXPECT_GE(dwRoom, 256u * 1024);
    EXPECT_LE(dwRoom, 8u << 20);
#if !defined(_WIN32)
    // Nothing beyond the first window is mapped yet (the block is fresh).
    EXPECT_LE(ResidentBytes(pFirst, kStated), (size_t)8 << 20);
#endif
    uint32_t dwTaken = 0;
    unsigned char cFill = 0;
    for (unsigned char* p = pFirst; p && dwRoom; p = body.ReadRoom(&dwRoom)) {
        const DWORD dwRead = std::min<DWORD>(dwRoom, kStated - dwTaken);
        if (dwRead == 0) break;  // the read that would find the end
        std::memset(p, 'a' + (cFill++ % 26), dwRead);
        ASSERT_TRUE(body.Took(dwRead));
        dwTaken += dwRead;
    }
    EXPECT_EQ(kStated, dwTaken);
    EXPECT_GT(cFill, 8);  // read in windows, not at once
    ASSERT_TRUE(body.End());
    Ref<IOBuffer> response(body.TakeResponse('1', true));
    ASSERT_TRUE(response);
    const kztest::UnpackedResponse r = kztest::Unpack(response.get());
    ASSERT_EQ((size_t)kStated, r.strBody.size());
    EXPECT_EQ('a', r.strBody.front());
}

// A body that fails part-way keeps the transport's cause (stage 3 and the
// read's error) instead of leaving a blank record.
TEST(ResponseBody, FailedReadKeepsItsCause) {
    if (kztest::UnderWine()) GTEST_SKIP() << "Wine: " << kztest::kWineCutBodyEndsCleanly;
    Outcome o = Fetch(
        [](kztest::Connection& c) {
            std::string r;
            if (!c.ReadRequest(r)) return;
            c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "100000"}},
                                        std::string(20000, 'r')));
            c.Reset();
        },
        KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE);
    ASSERT_TRUE(o.bResponse);
    EXPECT_EQ('0', o.r.cFlag);
    EXPECT_EQ(3u, o.dwStage);
    EXPECT_EQ(12030u, o.dwCode);
}

}  // namespace
