// HttpSerilazation as an object and as the writer of the message layout:
// exact bytes, round trips, the adding operations, traces and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "foundation/io_buffer.h"
#include "serialization/http_serialization.h"
#include "tests/common/log_capture.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using kztest::Bytes;
using kztest::ExactBuffer;
using kztest::Hex;

// A real buffer owned by the test, released after the serializer is gone.
struct BufferHolder {
    BufferHolder() : p(KZ_HTTP::CreateIOBufferImpl(0)) {}
    ~BufferHolder() {
        if (p) p->Release();
    }
    Bytes Contents() const { return Bytes(p->GetData(), p->GetData() + p->GetSize()); }
    KZ_HTTP::IOBuffer* p;
};

class RequestSerializer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, m_buffer.p);
        m_pSerializer.reset(new HttpSerilazation(m_buffer.p));
    }
    BufferHolder m_buffer;
    std::unique_ptr<HttpSerilazation> m_pSerializer;
};

TEST_F(RequestSerializer, EmptyPostRequestIs21ZeroBytes) {
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_POST, u""));
    EXPECT_EQ(Hex(Bytes(21, 0)), Hex(m_buffer.Contents()));
}

TEST_F(RequestSerializer, HeaderBlockOfSixUnitsMakes33Bytes) {
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_POST, u""));
    ASSERT_TRUE(m_pSerializer->AddRequestHeader(std::u16string(u"A: B\r\n")));
    const Bytes expected = {0, 0, 0, 0, 0,   0, 0,   0, 0,   0, 0,   0, 0,    12, 0,    0, 0,
                            0, 0, 0, 0, 'A', 0, ':', 0, ' ', 0, 'B', 0, '\r', 0,  '\n', 0};
    EXPECT_EQ(Hex(expected), Hex(m_buffer.Contents()));
}

TEST_F(RequestSerializer, FieldsAreLittleEndianAtTheirOffsets) {
    m_pSerializer->m_nStatusCode = 0x01020304;
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_UNLINK, u"\u4E2D"));
    ASSERT_TRUE(m_pSerializer->AddRequestBody("xyz", 3));
    const Bytes expected = {0, 4, 3, 2, 1, 6, 0, 0, 0,    2,    0,   0,   0,
                            0, 0, 0, 0, 3, 0, 0, 0, 0x2D, 0x4E, 'x', 'y', 'z'};
    EXPECT_EQ(Hex(expected), Hex(m_buffer.Contents()));
}

TEST_F(RequestSerializer, NameValueHeaderIsAppendedWithoutDuplicateCheck) {
    ASSERT_TRUE(m_pSerializer->AddRequestHeader(u"X-A", u"1"));
    ASSERT_TRUE(m_pSerializer->AddRequestHeader(u"X-A", u"1"));
    EXPECT_EQ(u"X-A: 1\r\nX-A: 1\r\n", m_pSerializer->m_strHeaders);
    EXPECT_EQ(21u + 16u * 2, m_buffer.p->GetSize());
}

TEST_F(RequestSerializer, HeaderBlockReplacesThePreviousOne) {
    ASSERT_TRUE(m_pSerializer->AddRequestHeader(u"X-A", u"1"));
    ASSERT_TRUE(m_pSerializer->AddRequestHeader(std::u16string(u"Y: 2\r\n")));
    EXPECT_EQ(u"Y: 2\r\n", m_pSerializer->m_strHeaders);
}

TEST_F(RequestSerializer, EmptyArgumentsChangeNothingAndLogNothing) {
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_GET, u"/p"));
    const Bytes before = m_buffer.Contents();
    kztest::LogCapture capture;
    EXPECT_FALSE(m_pSerializer->AddRequestHeader(std::u16string()));
    EXPECT_FALSE(m_pSerializer->AddRequestHeader(u"", u"v"));
    EXPECT_FALSE(m_pSerializer->AddRequestHeader(u"n", u""));
    EXPECT_FALSE(m_pSerializer->AddRequestBody(nullptr, 3));
    EXPECT_FALSE(m_pSerializer->AddRequestBody("abc", 0));
    EXPECT_EQ(Hex(before), Hex(m_buffer.Contents()));
    EXPECT_TRUE(m_pSerializer->m_strHeaders.empty());
    EXPECT_TRUE(m_pSerializer->m_strBody.empty());
    EXPECT_EQ(0u, capture.Records().size()) << capture.Text();
}

TEST_F(RequestSerializer, TwoBodiesAppendAndEachTraceShowsItsOwnLength) {
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_POST, u"/a"));
    kztest::LogCapture capture;
    ASSERT_TRUE(m_pSerializer->AddRequestBody("k1", 2));
    ASSERT_TRUE(m_pSerializer->AddRequestBody("v2", 2));
    const Bytes data = m_buffer.Contents();
    ASSERT_EQ(21u + 4u + 4u, data.size());
    EXPECT_EQ(4, data[17]);
    EXPECT_EQ("k1v2", std::string(data.end() - 4, data.end()));

    const std::vector<std::string> records = capture.Records();
    std::vector<std::string> bodyTraces;
    for (const std::string& r : records) {
        if (r.find("AddRequestBody.URI: ") != std::string::npos) bodyTraces.push_back(r);
    }
    ASSERT_EQ(2u, bodyTraces.size()) << capture.Text();
    EXPECT_NE(std::string::npos, bodyTraces[1].find("AddRequestBody.URI: /a; size(2) at line "))
        << bodyTraces[1];
    EXPECT_NE(std::string::npos,
              bodyTraces[1].find(" in KZ_HTTP::HttpSerilazation::AddRequestBody.\r\n"))
        << bodyTraces[1];
    EXPECT_EQ(1u, capture.Count("Serialize.URI: /a; size(2) at line "));
    EXPECT_EQ(1u, capture.Count("Serialize.URI: /a; size(4) at line "));
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::HttpSerilazation::Serialize.\r\n"));
}

TEST_F(RequestSerializer, TracesAreErrorLevelAndNeverCarryTheBody) {
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_POST, u"/login"));
    kztest::LogCapture capture;
    const std::string strSecret = "password=HUNTER2";
    ASSERT_TRUE(m_pSerializer->AddRequestBody(strSecret.data(), (uint32_t)strSecret.size()));
    EXPECT_FALSE(capture.Contains("HUNTER2")) << capture.Text();
    EXPECT_EQ(2u, capture.Count("<ERROR:")) << capture.Text();

    std::unique_ptr<HttpSerilazation> pReader(new HttpSerilazation(m_buffer.p));
    EXPECT_TRUE(capture.Contains("Deserialize.URI: /login; size(16) at line "));
    EXPECT_TRUE(capture.Contains(" in KZ_HTTP::HttpSerilazation::Deserialize.\r\n"));
    EXPECT_FALSE(capture.Contains("HUNTER2")) << capture.Text();
}

TEST_F(RequestSerializer, TracesMaskAPasswordInTheUri) {
    kztest::LogCapture capture;
    ASSERT_TRUE(m_pSerializer->AddRequestLine(KZ_HTTP::KZE_HTTP_GET, u"http://u:secret@h/p"));
    ASSERT_TRUE(m_pSerializer->AddRequestBody("b", 1));
    std::unique_ptr<HttpSerilazation> pReader(new HttpSerilazation(m_buffer.p));
    EXPECT_EQ(u"http://u:secret@h/p", pReader->m_strURI);  // the message itself keeps it
    EXPECT_EQ(1u, capture.Count("Serialize.URI: http://u:***@h/p; size(0) at line "))
        << capture.Text();
    EXPECT_EQ(1u, capture.Count("AddRequestBody.URI: http://u:***@h/p; size(1) at line "))
        << capture.Text();
    EXPECT_EQ(1u, capture.Count("Deserialize.URI: http://u:***@h/p; size(1) at line "))
        << capture.Text();
    EXPECT_FALSE(capture.Contains("secret")) << capture.Text();
}

TEST(SerializerRoundTrip, RequestFieldsComeBack) {
    BufferHolder buffer;
    const std::string strBody(
        "b\0d\xFF"
        "e",
        5);
    {
        HttpSerilazation writer(buffer.p);
        ASSERT_TRUE(writer.AddRequestLine(KZ_HTTP::KZE_HTTP_PUT, u"/\u4E2Dx"));
        ASSERT_TRUE(writer.AddRequestHeader(std::u16string(u"K: \u6587\u00E9vwx\r\n")));
        ASSERT_TRUE(writer.AddRequestBody(strBody.data(), 5));
    }
    EXPECT_EQ(21u + 6u + 20u + 5u, buffer.p->GetSize());
    HttpSerilazation reader(buffer.p);
    EXPECT_EQ(0, reader.m_cMessageFlag);
    EXPECT_EQ(0, reader.m_nStatusCode);
    EXPECT_EQ(KZ_HTTP::KZE_HTTP_PUT, reader.m_nVerb);
    EXPECT_EQ(u"/\u4E2Dx", reader.m_strURI);
    EXPECT_EQ(u"K: \u6587\u00E9vwx\r\n", reader.m_strHeaders);
    EXPECT_EQ(strBody, reader.m_strBody);
    EXPECT_TRUE(reader.m_mapHeaders.empty());  // a request is not cracked
}

TEST(SerializerRoundTrip, ResponseAsTheTransportBuildsIt) {
    BufferHolder buffer;
    {
        HttpSerilazation writer(buffer.p);
        writer.m_cMessageFlag = '1';
        writer.m_nStatusCode = 206;
        writer.m_strHeaders = u"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-1/9\r\n\r\n";
        ASSERT_TRUE(writer.SetResponseBody("ab"));
        ASSERT_TRUE(writer.ResponseSerialize());
    }
    const Bytes data = buffer.Contents();
    ASSERT_GE(data.size(), 21u);
    EXPECT_EQ('1', data[0]);
    EXPECT_EQ(1, data[5]);  // the default verb travels in a response
    HttpSerilazation reader(buffer.p);
    EXPECT_EQ(206, reader.GetResponseResult());
    EXPECT_EQ("ab", reader.Body());  // read in place
    std::u16string strValue;
    EXPECT_TRUE(reader.GetResponseHeader(KZ_HTTP::HTTP_HEADER_CONTENT_RANGE, strValue));
    EXPECT_EQ(u" bytes 0-1/9", strValue);
}

// A large body packed into an empty buffer skips the intermediate array; the
// bytes must be those of the ordinary packing (a re-pack over a filled buffer).
TEST(SerializerRoundTrip, LargeBodyPacksToTheSameBytesEitherWay) {
    const std::u16string strHeaders = u"HTTP/1.1 200 OK\r\nContent-Length: 307207\r\n\r\n";
    std::string strBody(300 * 1024 + 7, '\0');
    for (size_t i = 0; i < strBody.size(); ++i) strBody[i] = static_cast<char>(i * 131 + 7);
    auto pack = [&](HttpSerilazation& writer) {
        writer.m_cMessageFlag = '1';
        writer.m_nStatusCode = 200;
        writer.m_strHeaders = strHeaders;
        ASSERT_TRUE(writer.SetResponseBody(strBody));
        ASSERT_TRUE(writer.ResponseSerialize());
    };
    BufferHolder fresh, filled;
    ASSERT_NE(nullptr, filled.p->Write("old contents", 12));
    {
        HttpSerilazation writer(fresh.p);
        pack(writer);
    }
    {
        HttpSerilazation writer(filled.p);
        pack(writer);
    }
    const Bytes direct = fresh.Contents();
    ASSERT_EQ(21u + 2u * strHeaders.size() + strBody.size(), direct.size());
    EXPECT_TRUE(direct == filled.Contents());
    HttpSerilazation reader(fresh.p);
    EXPECT_EQ(200, reader.GetResponseResult());
    EXPECT_TRUE(reader.Body() == strBody);
}

// A response packed piece by piece must be the bytes ResponseSerialize makes
// of the same fields and body, with the same trace line.
TEST(SerializerPieces, PackTheBytesOfResponseSerialize) {
    const std::u16string strHeaders = u"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n";
    std::string strLarge(300 * 1024 + 13, '\0');
    for (size_t i = 0; i < strLarge.size(); ++i) strLarge[i] = static_cast<char>(i * 131 + 7);
    const struct {
        const char* name;
        std::string body;
        size_t piece;
        char flag;
    } cases[] = {
        {"empty", "", 1, '1'},
        {"one byte", "x", 1, '1'},
        {"large in uneven pieces", strLarge, 4093, '1'},
        {"large in one piece", strLarge, strLarge.size(), '1'},
        {"flag zero", "abc", 2, '0'},
    };
    for (const auto& c : cases) {
        auto fields = [&](HttpSerilazation& writer) {
            writer.m_cMessageFlag = c.flag;
            writer.m_nStatusCode = 203;
            writer.m_strHeaders = strHeaders;
        };
        BufferHolder whole, pieces;
        std::string strWholeLog, strPiecesLog;
        {
            HttpSerilazation writer(whole.p);
            fields(writer);
            writer.m_strBody = c.body;
            kztest::LogCapture capture;
            ASSERT_TRUE(writer.ResponseSerialize()) << c.name;
            strWholeLog = capture.TextWithoutTimes();
        }
        {
            HttpSerilazation writer(pieces.p);
            fields(writer);
            writer.m_cMessageFlag = 'x';  // patched by EndResponse
            kztest::LogCapture capture;
            ASSERT_TRUE(writer.BeginResponse()) << c.name;
            for (size_t i = 0; i < c.body.size(); i += c.piece) {
                const uint32_t n = static_cast<uint32_t>(std::min(c.piece, c.body.size() - i));
                ASSERT_TRUE(writer.AppendResponseBody(c.body.data() + i, n)) << c.name;
            }
            ASSERT_TRUE(writer.AppendResponseBody(nullptr, 0)) << c.name;
            EXPECT_TRUE(writer.m_strBody.empty()) << c.name;
            ASSERT_TRUE(writer.EndResponse(c.flag)) << c.name;
            strPiecesLog = capture.TextWithoutTimes();
        }
        const Bytes expected = kztest::MessageBytes(c.flag, 203, 1, u"", strHeaders, c.body);
        EXPECT_TRUE(expected == whole.Contents()) << c.name;
        EXPECT_TRUE(expected == pieces.Contents()) << c.name;
        EXPECT_EQ(strWholeLog, strPiecesLog) << c.name;
    }
}

// The transport's packing calls take the head as arguments: the bytes and
// the trace are those of the fields set and packed by hand.
TEST(SerializerPieces, PackResponseAndBeginResponseTakeTheHeadGiven) {
    const struct {
        char flag;
        int32_t status;
        std::u16string headers;
        std::string body;  // BeginResponse only
    } cases[] = {
        {'1', 200, u"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abc"},
        {'0', 404, u"HTTP/1.1 404 Not Found\r\n\r\n", ""},
        {'0', -7, u"", "x"},
    };
    for (const auto& c : cases) {
        const std::string name = "status " + std::to_string(c.status);
        BufferHolder byHand, packed, begun;
        std::string strByHandLog, strPackedLog;
        {
            HttpSerilazation writer(byHand.p);
            writer.m_cMessageFlag = c.flag;
            writer.m_nStatusCode = c.status;
            writer.m_strHeaders = c.headers;
            kztest::LogCapture capture;
            ASSERT_TRUE(writer.ResponseSerialize()) << name;
            strByHandLog = capture.TextWithoutTimes();
        }
        {
            HttpSerilazation writer(packed.p);
            kztest::LogCapture capture;
            ASSERT_TRUE(writer.PackResponse(c.flag, c.status, c.headers)) << name;
            strPackedLog = capture.TextWithoutTimes();
        }
        {
            HttpSerilazation writer(begun.p);
            ASSERT_TRUE(writer.BeginResponse(c.status, c.headers)) << name;
            ASSERT_TRUE(
                writer.AppendResponseBody(c.body.data(), static_cast<uint32_t>(c.body.size())))
                << name;
            ASSERT_TRUE(writer.EndResponse(c.flag)) << name;
        }
        EXPECT_TRUE(kztest::MessageBytes(c.flag, c.status, 1, u"", c.headers, "") ==
                    packed.Contents())
            << name;
        EXPECT_TRUE(byHand.Contents() == packed.Contents()) << name;
        EXPECT_EQ(strByHandLog, strPackedLog) << name;
        EXPECT_TRUE(kztest::MessageBytes(c.flag, c.status, 1, u"", c.headers, c.body) ==
                    begun.Contents())
            << name;
    }
}

TEST(SerializerPieces, RefuseWithoutAnEmptyBufferOrABeginning) {
    HttpSerilazation none(nullptr);
    EXPECT_FALSE(none.BeginResponse());
    EXPECT_FALSE(none.AppendResponseBody("a", 1));
    EXPECT_FALSE(none.EndResponse('1'));

    BufferHolder filled;
    ASSERT_NE(nullptr, filled.p->Write("old", 3));
    HttpSerilazation writer(filled.p);
    EXPECT_FALSE(writer.BeginResponse());
    EXPECT_FALSE(writer.AppendResponseBody("a", 1));  // no fields packed before it
    EXPECT_FALSE(writer.EndResponse('1'));
    EXPECT_EQ(3u, filled.p->GetSize());

    BufferHolder empty;
    HttpSerilazation withBody(empty.p);
    withBody.m_strBody = "held";  // would be lost by a packing without it
    EXPECT_FALSE(withBody.BeginResponse());
    EXPECT_EQ(0u, empty.p->GetSize());
}

// A buffer that holds at most a given number of bytes: a write past it
// fails, as a growth that finds no memory does.
class CappedBuffer final : public KZ_HTTP::IOBuffer {
public:
    explicit CappedBuffer(size_t nCap) : m_nCap(nCap) {}
    HRESULT QueryInterface(const GUID&, void** ppv) override {
        if (ppv) *ppv = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    unsigned char* GetRawBuffer() override { return nullptr; }
    uint32_t GetRawSize() override { return (uint32_t)m_bytes.size() + 4; }
    unsigned char* GetData() override { return m_bytes.empty() ? nullptr : m_bytes.data(); }
    uint32_t GetSize() override { return (uint32_t)m_bytes.size(); }
    unsigned char* Write(const void* pSrc, uint32_t dwLength) override {
        if (m_bytes.size() + dwLength > m_nCap) return nullptr;
        const size_t nAt = m_bytes.size();
        const auto* p = static_cast<const unsigned char*>(pSrc);
        m_bytes.insert(m_bytes.end(), p, p + dwLength);
        m_bytes.reserve(m_nCap);  // never moves again: the pointer returned stays valid
        return m_bytes.data() + nAt;
    }
    uint32_t Read(void*, uint32_t) override { return 0; }
    void Skip(uint32_t) override {}
    unsigned char* Peek(uint32_t*) override { return nullptr; }
    void Assign(const void* pSrc, uint32_t dwLength) override {
        const auto* p = static_cast<const unsigned char*>(pSrc);
        m_bytes.assign(p, p + dwLength);
    }

private:
    size_t m_nCap;
    Bytes m_bytes;
};

// The front (fixed fields, URI, headers) goes into the buffer in parts: a
// buffer that cannot take all of it is left empty, whichever part failed,
// and the failure is logged as the write of the front; one that can holds
// the exact bytes.
TEST(SerializerPieces, BeginResponseWritesTheWholeFrontOrNothing) {
    const std::u16string strUri = u"/p\u4E2D?q=\u00E9";
    const std::u16string strHeaders = u"HTTP/1.1 200 OK\r\nX-T: \u6587\r\n\r\n";
    const Bytes expected = kztest::MessageBytes('1', 200, 1, strUri, strHeaders, "");
    const size_t nUriEnd = 21 + 2 * strUri.size();
    const struct {
        const char* name;
        size_t cap;
    } cases[] = {
        {"no room", 0},
        {"inside the fixed fields", 10},
        {"the fixed fields only", 21},
        {"inside the URI", 23},
        {"up to the end of the URI", nUriEnd},
        {"one byte short", expected.size() - 1},
        {"exactly the front", expected.size()},
    };
    for (const auto& c : cases) {
        CappedBuffer buffer(c.cap);
        HttpSerilazation writer(&buffer);
        writer.m_strURI = strUri;
        kztest::LogCapture capture;
        const bool bBegun = writer.BeginResponse(200, strHeaders);
        if (c.cap < expected.size()) {
            EXPECT_FALSE(bBegun) << c.name;
            EXPECT_EQ(0u, buffer.GetSize()) << c.name;
            EXPECT_TRUE(
                capture.Contains("LOG_PROCESS_ERROR(m_pIOBuffer->Write(pFront.get(), "
                                 "static_cast<uint32_t>(qwFront))) at line "))
                << c.name;
            EXPECT_TRUE(capture.Contains(" in KZ_HTTP::HttpSerilazation::BeginResponse\n"))
                << c.name;
            continue;
        }
        ASSERT_TRUE(bBegun) << c.name;
        const Bytes got(buffer.GetData(), buffer.GetData() + buffer.GetSize());
        EXPECT_TRUE(expected == got) << c.name << ": " << Hex(got);
    }
}

TEST(SerializerRoundTrip, ResponseFlagZeroIsCrackedToo) {
    ExactBuffer buffer(
        kztest::MessageBytes('0', 404, 1, u"", u"HTTP/1.1 404 NF\r\nA: 1\r\n\r\n", ""));
    HttpSerilazation reader(&buffer);
    std::u16string strValue;
    EXPECT_TRUE(reader.GetResponseHeader(u"a", strValue));
    EXPECT_EQ(u" 1", strValue);
    EXPECT_EQ(404, reader.GetResponseResult());
}

TEST(SerializerObject, SetResponseBodyRejectsEmpty) {
    HttpSerilazation s(nullptr);
    s.m_strBody = "old";
    EXPECT_FALSE(s.SetResponseBody(""));
    EXPECT_EQ("old", s.m_strBody);
    EXPECT_TRUE(s.SetResponseBody(std::string("n\0w", 3)));
    EXPECT_EQ(std::string("n\0w", 3), s.m_strBody);
}

TEST(SerializerObject, DefaultsBeforeAnyMessage) {
    BufferHolder buffer;
    HttpSerilazation s(buffer.p);
    EXPECT_EQ(1, s.RefCount());
    EXPECT_EQ(KZ_HTTP::KZE_HTTP_GET, s.m_nVerb);
    EXPECT_EQ(0, s.m_nStatusCode);
    EXPECT_EQ(0, s.m_cMessageFlag);
    EXPECT_EQ(buffer.p, s.m_pIOBuffer);
    EXPECT_EQ(0u, buffer.p->GetSize());  // an empty buffer is not unpacked or written
}

TEST(SerializerObject, NoBufferFailsUnderEveryFunctionName) {
    HttpSerilazation s(nullptr);
    kztest::LogCapture capture;
    EXPECT_FALSE(s.Serialize());
    EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(m_pIOBuffer) at line "));
    EXPECT_EQ(1u, capture.Count("in KZ_HTTP::HttpSerilazation::Serialize\n"));
    EXPECT_FALSE(s.Deserialize());
    EXPECT_EQ(1u, capture.Count("in KZ_HTTP::HttpSerilazation::Deserialize\n"));

    const struct {
        const char* function;
        bool result;
    } cases[] = {
        {"AddRequestLine", s.AddRequestLine(KZ_HTTP::KZE_HTTP_HEAD, u"/x")},
        {"AddRequestHeader", s.AddRequestHeader(u"N", u"V")},
        {"AddRequestBody", s.AddRequestBody("b", 1)},
        {"ResponseSerialize", s.ResponseSerialize()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.result) << c.function;
        const std::string strRecord = std::string("LOG_PROCESS_ERROR(Serialize()) at line ");
        const std::string strWhere = std::string(" in KZ_HTTP::HttpSerilazation::") + c.function +
                                     "\n";
        bool bFound = false;
        for (const std::string& r : capture.Records()) {
            if (r.find(strRecord) != std::string::npos && r.find(strWhere) != std::string::npos)
                bFound = true;
        }
        EXPECT_TRUE(bFound) << c.function << "\n" << capture.Text();
    }
    // The field changes stay in the object.
    EXPECT_EQ(KZ_HTTP::KZE_HTTP_HEAD, s.m_nVerb);
    EXPECT_EQ(u"/x", s.m_strURI);
    EXPECT_EQ(u"N: V\r\n", s.m_strHeaders);
    EXPECT_EQ("b", s.m_strBody);
}

TEST(SerializerObject, NeverTouchesTheBufferCount) {
    ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", "x"));
    {
        HttpSerilazation s(&buffer);
        ASSERT_TRUE(s.AddRequestBody("y", 1));
    }
    EXPECT_EQ(0, buffer.RefCalls());
}

TEST(SerializerObject, QueryInterfaceAcceptsItsOwnAndUnknownOnly) {
    BufferHolder buffer;
    HttpSerilazation* p = new HttpSerilazation(buffer.p);
    KZ_HTTP::IHttpSerialization* pInterface = p;
    void* pv = nullptr;
    EXPECT_EQ(S_OK, p->QueryInterface(KZ_HTTP::IID_IHttpSerialization, &pv));
    EXPECT_EQ(static_cast<void*>(pInterface), pv);
    EXPECT_EQ(2, p->RefCount());
    pv = nullptr;
    EXPECT_EQ(S_OK, p->QueryInterface(KZ_HTTP::IID_IKZUnknown, &pv));
    EXPECT_EQ(static_cast<void*>(pInterface), pv);
    EXPECT_EQ(3, p->RefCount());
    pv = p;
    EXPECT_EQ(E_NOINTERFACE, p->QueryInterface(KZ_HTTP::IID_IOBuffer, &pv));
    EXPECT_EQ(nullptr, pv);
    GUID nearMiss = KZ_HTTP::IID_IHttpSerialization;
    nearMiss.Data4[7] ^= 1;  // the last word counts too
    pv = p;
    EXPECT_EQ(E_NOINTERFACE, p->QueryInterface(nearMiss, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(E_POINTER, p->QueryInterface(KZ_HTTP::IID_IHttpSerialization, nullptr));
    EXPECT_EQ(3, p->RefCount());

    EXPECT_EQ(4u, p->AddRef());
    EXPECT_EQ(3u, p->Release());
    EXPECT_EQ(2u, p->Release());
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ(0u, pInterface->Release());  // deletes; the leak checker sees otherwise
}

TEST(SerializationFactory, OneStaticFactoryThatRefusesNull) {
    KZ_HTTP::ISerializationFactory* pFactory = GetSerializaionFactory();
    ASSERT_NE(nullptr, pFactory);
    EXPECT_EQ(pFactory, GetSerializaionFactory());
    EXPECT_EQ(nullptr, pFactory->CreateSerialization(nullptr));

    ExactBuffer buffer(kztest::ResponseBytes(u"HTTP/1.1 201 C\r\nA: 1\r\n\r\n", "x", 201));
    KZ_HTTP::IHttpSerialization* p = pFactory->CreateSerialization(&buffer);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(201, p->GetResponseResult());  // unpacked at creation
    delete p;  // the creator may end it through the virtual destructor
}

}  // namespace
