// Response body decoding through the whole synchronous exchange: the
// scripted server sends the bytes with the given labels, Request inflates.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include <zlib.h>

#include "serialization/http_serialization.h"
#include "tests/common/compress.h"
#include "tests/common/log_capture.h"
#include "tests/serialization/message_bytes.h"
#include "tests/support/scripted_server.h"
#include "tests/transport/transport_test_util.h"
#include "transport/inflate_stream.h"

namespace {

using KZ_HTTP::httpClient_impl;
using KZ_HTTP::IOBuffer;
using kztest::Ref;

// windowBits: 31 gzip, 15 zlib, -15 raw deflate; as tightly as zlib can.
std::string Compress(const std::string& strData, int nWindowBits) {
    const std::string strOut = kztest::Deflated(strData, nWindowBits, Z_BEST_COMPRESSION);
    EXPECT_FALSE(strOut.empty());
    return strOut;
}
std::string Gzip(const std::string& s) { return Compress(s, 31); }
std::string Zlib(const std::string& s) { return Compress(s, 15); }
std::string RawDeflate(const std::string& s) { return Compress(s, -15); }

// Text that compresses well but not absurdly (a few hundred distinct words).
std::string Text(size_t nBytes) {
    std::mt19937 rng(7);
    std::string s;
    while (s.size() < nBytes) s += "word" + std::to_string(rng() % 500) + (rng() % 9 ? " " : "\n");
    s.resize(nBytes);
    return s;
}

// Four letters at random: about 2 bits a byte, so deflate shrinks it about
// four times: more than the first block's 3x, less than the doubled 6x.
std::string FourLetters(size_t nBytes) {
    std::mt19937 rng(11);
    std::string s(nBytes, 'a');
    for (char& c : s) c = "acgt"[rng() % 4];
    return s;
}

struct Labels {
    const char* encoding;  // Content-Encoding, or null
    const char* type;      // Content-Type, or null
};

struct Result {
    bool bResponse = false;
    kztest::UnpackedResponse r;
    std::string strLog;
    size_t nDecodeFailures = 0;
};

Result Fetch(const Labels& labels, const std::string& strBody) {
    kztest::Headers headers;
    if (labels.type) headers.push_back({"Content-Type", labels.type});
    if (labels.encoding) headers.push_back({"Content-Encoding", labels.encoding});
    kztest::ScriptedServer server(
        kztest::FixedResponse(kztest::Response(200, "OK", headers, strBody)));
    Result result;
    kztest::LogCapture capture;
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/body")));
    EXPECT_TRUE(client->Open(nullptr));
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    Ref<IOBuffer> response(client->Request(request.get()));
    result.bResponse = (bool)response;
    if (response) result.r = kztest::Unpack(response.get());
    result.strLog = capture.Text();
    result.nDecodeFailures = capture.Count(
        " in KZ_HTTP::httpClient_impl::UnCompressResponseData\n");
    return result;
}

struct DecodeCase {
    const char* name;
    Labels labels;
    std::string body;
    bool ok;               // flag '1'
    std::string expected;  // decoded body when ok
};

TEST(Decode, ByLabelsTable) {
    const std::string text = Text(50000);
    const std::string gz = Gzip(text);
    const std::string four = FourLetters(200000);
    const std::string zfour = Zlib(four);
    ASSERT_GT(four.size(), 3 * zfour.size());
    ASSERT_LT(four.size(), 6 * zfour.size());
    const std::string rawfour = RawDeflate(four);
    const std::string aaaa(100000, 'a');

    const DecodeCase cases[] = {
        {"none", {nullptr, "text/plain"}, text, true, text},
        {"none empty", {nullptr, nullptr}, "", true, ""},
        {"none binary",
         {nullptr, nullptr},
         std::string("\0\x1f\x8b\0", 4),
         true,
         std::string("\0\x1f\x8b\0", 4)},
        {"gzip", {"gzip", "text/plain"}, gz, true, text},
        {"gzip empty", {"gzip", nullptr}, "", true, ""},
        {"zlib data labelled gzip", {"gzip", nullptr}, Zlib(text), true, text},
        {"x-gzip content type", {nullptr, "application/x-gzip"}, gz, true, text},
        {"x-gzip encoding", {"x-gzip", nullptr}, gz, true, text},
        {"deflate, gzip", {"deflate, gzip", nullptr}, gz, true, text},
        {"GZIP is not recognised", {"GZIP", nullptr}, gz, true, gz},
        {"identity", {"identity", nullptr}, text, true, text},
        {"zlib deflate", {"deflate", nullptr}, Zlib(text), true, text},
        {"raw deflate", {"deflate", nullptr}, RawDeflate(text), true, text},
        {"bytes after the gzip end", {"gzip", nullptr}, gz + "TRAILING GARBAGE", true, text},
        {"zlib above 3x", {"deflate", nullptr}, zfour, true, four},
        {"raw above 3x", {"deflate", nullptr}, rawfour, true, four},
        {"corrupt gzip", {"gzip", nullptr}, "definitely not gzip data", false, ""},
        {"corrupt deflate",
         {"deflate", nullptr},
         std::string("\xff\xff\xff\xff garbage", 12),
         false,
         ""},
        {"empty deflate", {"deflate", nullptr}, "", false, ""},
        {"zlib above 6x", {"deflate", nullptr}, Zlib(aaaa), true, aaaa},
        {"raw above 6x", {"deflate", nullptr}, RawDeflate(aaaa), true, aaaa},
        {"cut-off zlib", {"deflate", nullptr}, Zlib(text).substr(0, 1000), false, ""},
        {"cut-off raw deflate", {"deflate", nullptr}, RawDeflate(text).substr(0, 1000), false, ""},
        {"cut-off gzip", {"gzip", nullptr}, gz.substr(0, gz.size() / 2), false, ""},
        {"gzip without its trailer", {"gzip", nullptr}, gz.substr(0, gz.size() - 8), false, ""},
    };
    for (const DecodeCase& c : cases) {
        Result res = Fetch(c.labels, c.body);
        ASSERT_TRUE(res.bResponse) << c.name << res.strLog;
        EXPECT_EQ(200, res.r.nStatus) << c.name;
        EXPECT_FALSE(res.r.strHeaders.empty()) << c.name;
        EXPECT_EQ(c.ok ? '1' : '0', res.r.cFlag) << c.name;
        if (c.ok) {
            EXPECT_TRUE(res.r.strBody == c.expected) << c.name << ": " << res.r.strBody.size()
                                                     << " bytes, expected " << c.expected.size();
            EXPECT_EQ(0u, res.nDecodeFailures) << c.name << res.strLog;
        } else {
            EXPECT_TRUE(res.r.strBody.empty()) << c.name;
            // Logged once: a failed run is retried at most once, never looped.
            EXPECT_EQ(1u, res.nDecodeFailures) << c.name << res.strLog;
        }
    }
}

// A compressed body cut off before its end fails like a cut-off plain body:
// no part of it passes for the page, and the error record says why.
TEST(Decode, CutOffCompressedBodyFailsWithStage116) {
    const std::string text = Text(200000);
    const std::string gz = Gzip(text);
    const std::string z = Zlib(text);
    const struct {
        const char* encoding;
        std::string body;
    } cases[] = {
        {"gzip", gz.substr(0, gz.size() / 3)},
        {"gzip", gz.substr(0, gz.size() - 1)},
        {"deflate", z.substr(0, z.size() / 3)},
        {"deflate", RawDeflate(text).substr(0, 5000)},
    };
    for (const auto& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(
            kztest::Response(200, "OK", {{"Content-Encoding", c.encoding}}, c.body)));
        Ref<httpClient_impl> client(kztest::MakeClient(server.url("/cut")));
        ASSERT_TRUE(client->Open(nullptr));
        Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
        Ref<IOBuffer> response(client->Request(request.get()));
        ASSERT_TRUE(response) << c.encoding << " " << c.body.size();
        kztest::UnpackedResponse r = kztest::Unpack(response.get());
        EXPECT_EQ('0', r.cFlag) << c.encoding << " " << c.body.size();
        EXPECT_TRUE(r.strBody.empty()) << c.encoding << " " << c.body.size();
        uint32_t dwStage = 0, dwCode = 0;
        client->GetWinHttpError(&dwStage, &dwCode);
        EXPECT_EQ(116u, dwStage) << c.encoding << " " << c.body.size();
        EXPECT_EQ(12152u, dwCode) << c.encoding << " " << c.body.size();
    }
}

// Decoding on a live request handle, called directly.
class DecodeDirect : public ::testing::Test {
protected:
    void Open(const char* pszEncoding) {
        m_server.reset(new kztest::ScriptedServer(kztest::FixedResponse(
            kztest::Response(200, "OK", {{"Content-Encoding", pszEncoding}}, ""))));
        m_client.reset(kztest::MakeClient(m_server->url("/d")));
        ASSERT_TRUE(m_client->Open(nullptr));
        ASSERT_TRUE(m_client->SendRequest(u"GET", u"/d", 1, nullptr, 0));
    }
    std::unique_ptr<kztest::ScriptedServer> m_server;
    Ref<httpClient_impl> m_client;
};

TEST_F(DecodeDirect, FailureLeavesTheOutputUntouched) {
    const char* encodings[] = {"gzip", "deflate"};
    for (const char* enc : encodings) {
        Open(enc);
        std::string strOut = "keep";
        std::string strBad = "\x01\x02\x03 not compressed";
        kztest::LogCapture capture;
        EXPECT_EQ(0, m_client->UnCompressResponseData((const unsigned char*)strBad.data(),
                                                      (DWORD)strBad.size(), strOut))
            << enc;
        EXPECT_EQ("keep", strOut) << enc;
        EXPECT_EQ(1u, capture.Count("LOG_PROCESS_ERROR(false) at line ")) << enc << capture.Text();
        EXPECT_EQ(1u, capture.Count(" in KZ_HTTP::httpClient_impl::UnCompressResponseData\n"))
            << enc << capture.Text();
    }
}

TEST_F(DecodeDirect, SuccessReplacesTheOutput) {
    Open("deflate");
    const std::string text = Text(3000);
    const std::string z = Zlib(text);
    std::string strOut = "previous content";
    EXPECT_EQ(1, m_client->UnCompressResponseData((const unsigned char*)z.data(), (DWORD)z.size(),
                                                  strOut));
    EXPECT_EQ(text, strOut);
}

// A large gzip body reaches the client in many reads and is inflated while it
// arrives; whatever the bytes, the outcome must be the one the whole-body
// decoder gives the same bytes.
TEST_F(DecodeDirect, ArrivingGzipMatchesTheWholeBodyDecoder) {
    const std::string text = Text(6 << 20);
    const std::string gz = Gzip(text);
    ASSERT_GT(gz.size(), 1u << 20);  // several reads
    auto corrupt = [&](size_t nAt) {
        std::string s = gz;
        for (size_t i = nAt; i < std::min(nAt + 16, s.size()); ++i) s[i] = (char)~s[i];
        return s;
    };
    std::string second = Gzip("second member");
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"whole", gz},
        {"cut at a third", gz.substr(0, gz.size() / 3)},
        {"trailer cut", gz.substr(0, gz.size() - 3)},
        {"corrupt early", corrupt(100)},
        {"corrupt late", corrupt(gz.size() - 200)},
        {"bad check", corrupt(gz.size() - 8)},
        {"two members", gz + second},
        {"zlib labelled gzip", Zlib(text)},
    };
    for (const auto& c : cases) {
        Result arriving = Fetch({"gzip", nullptr}, c.body);
        ASSERT_TRUE(arriving.bResponse) << c.name;

        Open("gzip");
        std::string strWhole;
        kztest::LogCapture capture;
        bool bWhole = m_client->UnCompressResponseData((const unsigned char*)c.body.data(),
                                                       (DWORD)c.body.size(), strWhole) == 1;
        EXPECT_EQ(bWhole ? '1' : '0', arriving.r.cFlag) << c.name;
        EXPECT_TRUE(arriving.r.strBody == (bWhole ? strWhole : std::string()))
            << c.name << ": " << arriving.r.strBody.size() << " bytes, whole-body decoder "
            << strWhole.size();
        EXPECT_EQ(capture.Count(" in KZ_HTTP::httpClient_impl::UnCompressResponseData\n"),
                  arriving.nDecodeFailures)
            << c.name << arriving.strLog;
    }
}

// A gzip body inflated while it arrives is packed straight into the response:
// the buffer must hold exactly the message a plain body of the decoded bytes
// makes with the same status and headers, however the body was cut.
TEST(Decode, ArrivingGzipPacksTheBytesOfThePlainMessage) {
    const std::string text = Text(5 << 20);
    const std::string gz = Gzip(text);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < gz.size(); i += 40000) pieces.push_back(gz.substr(i, 40000));
    ASSERT_GT(pieces.size(), 10u);
    const kztest::Headers headers = {{"Content-Encoding", "gzip"}};
    const struct {
        const char* name;
        std::string response;
    } cases[] = {
        {"chunked pieces", kztest::ChunkedResponse(200, "OK", headers, pieces)},
        {"content length", kztest::Response(200, "OK", headers, gz)},
    };
    for (const auto& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        Ref<httpClient_impl> client(kztest::MakeClient(server.url("/gz")));
        ASSERT_TRUE(client->Open(nullptr)) << c.name;
        Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
        kztest::LogCapture capture;
        Ref<IOBuffer> response(client->Request(request.get()));
        ASSERT_TRUE(response) << c.name;
        KZ_HTTP::HttpSerilazation reader(response.get());
        ASSERT_FALSE(reader.m_strHeaders.empty()) << c.name;
        const kztest::Bytes expected = kztest::MessageBytes('1', 200, KZ_HTTP::KZE_HTTP_GET, u"",
                                                            reader.m_strHeaders, text);
        const kztest::Bytes actual(response->GetData(), response->GetData() + response->GetSize());
        EXPECT_TRUE(expected == actual)
            << c.name << ": " << actual.size() << " bytes, expected " << expected.size();
        EXPECT_EQ(1u, capture.Count("Serialize.URI: ; size(" + std::to_string(text.size()) + ")"))
            << c.name << capture.Text();
    }
}

// Many reads into one growing block: every byte lands once, in order.
TEST(Decode, LargePlainBodyInManyReadsArrivesWhole) {
    const std::string text = FourLetters(5 << 20);
    Result res = Fetch({nullptr, "text/plain"}, text);
    ASSERT_TRUE(res.bResponse);
    EXPECT_EQ('1', res.r.cFlag);
    EXPECT_TRUE(res.r.strBody == text)
        << res.r.strBody.size() << " bytes, expected " << text.size();
}

// The piece-by-piece inflater on its own, fed in pieces of every size: the
// outcome never depends on where the body was cut into pieces.
TEST(InflateStream, EndsOnlyOnACleanStreamEndWhateverThePieces) {
    using KZ_HTTP::InflateStream;
    const std::string text = Text(300000);
    const std::string gz = Gzip(text);
    std::string bad = gz;
    bad[gz.size() / 2] = (char)~bad[gz.size() / 2];
    bad[gz.size() / 2 + 1] = (char)~bad[gz.size() / 2 + 1];
    const InflateStream::Format kGzip = InflateStream::FORMAT_GZIP;
    const InflateStream::Format kDeflate = InflateStream::FORMAT_DEFLATE;
    const struct {
        const char* name;
        InflateStream::Format format;
        std::string body;
        bool ended;
    } cases[] = {
        {"whole", kGzip, gz, true},
        {"trailing bytes", kGzip, gz + "garbage after the end", true},
        {"zlib", kGzip, Zlib(text), true},
        {"cut off", kGzip, gz.substr(0, gz.size() - 1), false},
        {"corrupt", kGzip, bad, false},
        {"not compressed", kGzip, text, false},
        {"deflate, zlib wrapper", kDeflate, Zlib(text), true},
        {"deflate, raw", kDeflate, RawDeflate(text), true},
        {"deflate, raw with trailing bytes", kDeflate, RawDeflate(text) + "tail", true},
        {"deflate, zlib cut before its check", kDeflate,
         Zlib(text).substr(0, Zlib(text).size() - 2), false},
        {"deflate, raw cut off", kDeflate, RawDeflate(text).substr(0, 3000), false},
        {"deflate, one byte", kDeflate, Zlib(text).substr(0, 1), false},
    };
    for (const auto& c : cases) {
        for (size_t nPiece : {(size_t)1, (size_t)7, (size_t)4096, c.body.size()}) {
            std::string strOut;
            InflateStream stream;
            ASSERT_TRUE(stream.Begin(c.format, 1u << 30, [&](const char* p, uint32_t n) {
                strOut.append(p, n);
                return true;
            }));
            for (size_t i = 0; i < c.body.size(); i += nPiece) {
                size_t n = std::min(nPiece, c.body.size() - i);
                stream.Feed((const unsigned char*)c.body.data() + i, (DWORD)n);
            }
            EXPECT_EQ(c.ended, stream.Finish()) << c.name << ", pieces of " << nPiece;
            EXPECT_EQ(c.ended, stream.Ended()) << c.name << ", pieces of " << nPiece;
            if (c.ended) {
                EXPECT_TRUE(strOut == text) << c.name << ", pieces of " << nPiece;
            } else {
                EXPECT_EQ(InflateStream::STATE_CORRUPT, stream.GetState())
                    << c.name << ", pieces of " << nPiece;
            }
        }
    }
}

// An empty body: gzip has nothing to inflate (a HEAD or a 204 labelled
// gzip), while deflate has never had a stream at all.
TEST(InflateStream, EmptyBody) {
    using KZ_HTTP::InflateStream;
    std::string strOut = "old";
    EXPECT_EQ(InflateStream::STATE_ENDED,
              KZ_HTTP::InflateWholeBody(InflateStream::FORMAT_GZIP, nullptr, 0, 100, strOut));
    EXPECT_TRUE(strOut.empty());
    strOut = "old";
    EXPECT_EQ(InflateStream::STATE_CORRUPT,
              KZ_HTTP::InflateWholeBody(InflateStream::FORMAT_DEFLATE, nullptr, 0, 100, strOut));
    EXPECT_EQ("old", strOut);
}

// The maximum bounds the output exactly: a stream of N bytes passes with a
// maximum of N, and fails as too large with N - 1, whatever the pieces.
TEST(InflateStream, MaximumIsExact) {
    using KZ_HTTP::InflateStream;
    const std::string text = Text(200000);
    for (InflateStream::Format format :
         {InflateStream::FORMAT_GZIP, InflateStream::FORMAT_DEFLATE}) {
        const std::string body = format == InflateStream::FORMAT_GZIP ? Gzip(text)
                                                                      : RawDeflate(text);
        for (uint64_t qwMax : {(uint64_t)text.size(), (uint64_t)text.size() - 1, (uint64_t)1000}) {
            for (size_t nPiece : {(size_t)13, body.size()}) {
                size_t nMost = 0;
                InflateStream stream;
                ASSERT_TRUE(stream.Begin(format, qwMax, [&](const char*, uint32_t n) {
                    nMost += n;
                    return true;
                }));
                for (size_t i = 0; i < body.size(); i += nPiece) {
                    stream.Feed((const unsigned char*)body.data() + i,
                                (DWORD)std::min(nPiece, body.size() - i));
                }
                const bool bFits = qwMax >= text.size();
                EXPECT_EQ(bFits, stream.Finish()) << qwMax << " " << nPiece;
                if (!bFits) {
                    EXPECT_EQ(InflateStream::STATE_TOO_LARGE, stream.GetState()) << qwMax;
                }
                EXPECT_LE(nMost, qwMax) << "never more than the maximum";
            }
        }
    }
}

// With a sink the pieces go there; a sink that refuses makes the stream give up.
TEST(InflateStream, SinkTakesThePiecesAndCanRefuse) {
    using KZ_HTTP::InflateStream;
    const std::string text = Text(700000);
    const std::string gz = Gzip(text);
    for (size_t nRefuseAfter : {(size_t)0, (size_t)2, (size_t)1000}) {
        std::string strSunk;
        size_t nCalls = 0;
        InflateStream stream;
        ASSERT_TRUE(
            stream.Begin(InflateStream::FORMAT_GZIP, 1u << 30, [&](const char* p, uint32_t n) {
                EXPECT_GT(n, 0u);
                if (++nCalls > nRefuseAfter) return false;
                strSunk.append(p, n);
                return true;
            }));
        for (size_t i = 0; i < gz.size(); i += 5000) {
            stream.Feed((const unsigned char*)gz.data() + i,
                        (DWORD)std::min<size_t>(5000, gz.size() - i));
        }
        const bool bAll = nRefuseAfter == 1000;
        EXPECT_EQ(bAll, stream.Finish()) << "refusing after " << nRefuseAfter;
        if (bAll)
            EXPECT_TRUE(strSunk == text) << strSunk.size() << " bytes";
        else {
            EXPECT_EQ(nRefuseAfter + 1, nCalls) << "no piece after a refusal";
            EXPECT_EQ(InflateStream::STATE_NO_MEMORY, stream.GetState());
        }
    }
}

TEST(Decode, WithoutARequestHandleBytesAreCopied) {
    Ref<httpClient_impl> client(kztest::MakeClient("http://127.0.0.1:1/"));
    const std::string gz = Gzip("abc");
    std::string strOut = "old";
    EXPECT_EQ(1, client->UnCompressResponseData((const unsigned char*)gz.data(), (DWORD)gz.size(),
                                                strOut));
    EXPECT_EQ(gz, strOut);
    EXPECT_EQ(1, client->UnCompressResponseData(nullptr, 0, strOut));
    EXPECT_TRUE(strOut.empty());
}

}  // namespace
