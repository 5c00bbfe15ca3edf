// The serialized message: unpacking any bytes, packing requests, and the two
// ways of packing a response.
//
// - Unpacking reads nothing past the data (the buffer holds exactly the
//   input), takes a well-formed message's fields from their offsets and
//   re-packs them into the same bytes; a malformed one leaves the defaults.
// - Every adding operation leaves the buffer holding the whole request as
//   built byte by byte, independently of the serializer; also on a message
//   unpacked from that same buffer.
// - A response packed piece by piece equals the one packed whole.
#include <cstring>
#include <memory>

#include "foundation/io_buffer.h"
#include "serialization/http_serialization.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using KZ_HTTP::IOBuffer;
using kztest::Bytes;

constexpr size_t kFixed = 21;

uint32_t Le32(const Bytes& b, size_t nAt) {
    return uint32_t(b[nAt]) | (uint32_t(b[nAt + 1]) << 8) | (uint32_t(b[nAt + 2]) << 16) |
           (uint32_t(b[nAt + 3]) << 24);
}

std::u16string Utf16At(const Bytes& b, size_t nAt, size_t nBytes) {
    std::u16string s;
    for (size_t i = 0; i + 1 < nBytes; i += 2)
        s.push_back(char16_t(b[nAt + i] | (b[nAt + i + 1] << 8)));
    return s;
}

Bytes Contents(IOBuffer* pBuffer) {
    const unsigned char* p = pBuffer->GetData();
    return Bytes(p, p + pBuffer->GetSize());
}

struct BufferRef {
    void operator()(IOBuffer* p) const { p->Release(); }
};
using BufferPtr = std::unique_ptr<IOBuffer, BufferRef>;
struct SerializerRef {
    void operator()(HttpSerilazation* p) const { p->Release(); }
};
using SerializerPtr = std::unique_ptr<HttpSerilazation, SerializerRef>;

BufferPtr NewBuffer() {
    BufferPtr p(KZ_HTTP::CreateIOBufferImpl(0));
    FUZZ_CHECK(p != nullptr);
    return p;
}

bool SameFields(const HttpSerilazation& a, const HttpSerilazation& b) {
    return a.m_cMessageFlag == b.m_cMessageFlag && a.m_nStatusCode == b.m_nStatusCode &&
           a.m_nVerb == b.m_nVerb && a.m_strURI == b.m_strURI && a.m_strHeaders == b.m_strHeaders &&
           a.Body() == b.Body() && a.m_mapHeaders.ToMap() == b.m_mapHeaders.ToMap();
}

// Any bytes as a received message.
void Unpack(const Bytes& input) {
    kztest::ExactBuffer buffer(input);
    SerializerPtr pSer(new HttpSerilazation(&buffer));

    bool bWellFormed = input.size() >= kFixed;
    uint32_t dwUri = 0, dwHeaders = 0, dwBody = 0;
    if (bWellFormed) {
        dwUri = Le32(input, 9);
        dwHeaders = Le32(input, 13);
        dwBody = Le32(input, 17);
        bWellFormed = dwUri % 2 == 0 && dwHeaders % 2 == 0 &&
                      kFixed + uint64_t(dwUri) + dwHeaders + dwBody <= input.size();
    }
    FUZZ_CHECK(buffer.RefCalls() == 0);  // the serializer never counts its buffer
    if (!bWellFormed) {
        FUZZ_CHECK(pSer->m_cMessageFlag == 0 && pSer->m_nStatusCode == 0 && pSer->m_nVerb == 1);
        FUZZ_CHECK(pSer->m_strURI.empty() && pSer->m_strHeaders.empty() && pSer->Body().empty());
        FUZZ_CHECK(pSer->m_mapHeaders.empty());
        return;
    }

    FUZZ_CHECK(pSer->m_cMessageFlag == char(input[0]));
    FUZZ_CHECK(pSer->m_nStatusCode == int32_t(Le32(input, 1)));
    FUZZ_CHECK(pSer->m_nVerb == int32_t(Le32(input, 5)));
    FUZZ_CHECK(pSer->m_strURI == Utf16At(input, kFixed, dwUri));
    FUZZ_CHECK(pSer->m_strHeaders == Utf16At(input, kFixed + dwUri, dwHeaders));
    // A response's body is read in place, a request's copied: the same bytes.
    FUZZ_CHECK(pSer->Body().size() == dwBody);
    FUZZ_CHECK(dwBody == 0 ||
               std::memcmp(pSer->Body().data(), &input[kFixed + dwUri + dwHeaders], dwBody) == 0);
    // Only a response has its headers cracked.
    if (input[0] == 0) FUZZ_CHECK(pSer->m_mapHeaders.empty());

    // Re-packed: the message's own bytes (what follows it is not part of it).
    BufferPtr pRepacked = NewBuffer();
    pSer->m_pIOBuffer = pRepacked.get();
    FUZZ_CHECK(pSer->Serialize());
    const Bytes repacked = Contents(pRepacked.get());
    FUZZ_CHECK(repacked ==
               Bytes(input.begin(), input.begin() + kFixed + dwUri + dwHeaders + dwBody));

    // And unpacked again: the same fields, the same cracked headers.
    SerializerPtr pAgain(new HttpSerilazation(pRepacked.get()));
    FUZZ_CHECK(SameFields(*pSer, *pAgain));
}

// The fields a packed message must show.
struct Fields {
    char cFlag = 0;
    int32_t nStatus = 0;
    int32_t nVerb = 1;
    std::u16string strUri, strHeaders;
    std::string strBody;
};

// Adding operations on a serializer over pBuffer: after each, the buffer
// holds the whole message with the fields so far. bPacked: whether the
// buffer holds the message already.
void AddAndCheck(kzfuzz::ByteReader& in, IOBuffer* pBuffer, HttpSerilazation* pSer, Fields f,
                 bool bPacked) {
    int32_t& nVerb = f.nVerb;
    std::u16string& strUri = f.strUri;
    std::u16string& strHeaders = f.strHeaders;
    std::string& strBody = f.strBody;
    bool bLargeDone = false;
    auto expectPacked = [&]() {
        if (!bPacked) {
            FUZZ_CHECK(pBuffer->GetSize() == 0);
            return;
        }
        FUZZ_CHECK(Contents(pBuffer) ==
                   kztest::MessageBytes(f.cFlag, f.nStatus, nVerb, strUri, strHeaders, strBody));
    };

    while (!in.Empty()) {
        switch (in.Byte() % 5) {
            case 0:
                nVerb = int32_t(in.U32());
                strUri = in.Units(in.Byte());
                FUZZ_CHECK(pSer->AddRequestLine(KZ_HTTP::KZE_HTTP_VERB(nVerb), strUri));
                bPacked = true;
                break;
            case 1: {
                const std::u16string strBlock = in.Units(in.Byte());
                FUZZ_CHECK(pSer->AddRequestHeader(strBlock) == !strBlock.empty());
                if (!strBlock.empty()) {
                    strHeaders = strBlock;
                    bPacked = true;
                }
                break;
            }
            case 2: {
                const std::u16string strName = in.Units(in.Byte() % 32);
                const std::u16string strValue = in.Units(in.Byte() % 64);
                const bool bAdded = !strName.empty() && !strValue.empty();
                FUZZ_CHECK(pSer->AddRequestHeader(strName, strValue) == bAdded);
                if (bAdded) {
                    strHeaders += strName + u": " + strValue + u"\r\n";
                    bPacked = true;
                }
                break;
            }
            case 3: {
                const std::string strPiece = in.MediumBytes();
                FUZZ_CHECK(pSer->AddRequestBody(strPiece.empty() ? nullptr : strPiece.data(),
                                                (uint32_t)strPiece.size()) == !strPiece.empty());
                strBody += strPiece;
                bPacked |= !strPiece.empty();
                break;
            }
            case 4: {
                // A body past the size from which it is packed without the
                // intermediate array, into a buffer that is not empty.
                const std::string strPiece = in.ShortBytes();
                if (strPiece.empty() || bLargeDone) break;
                bLargeDone = true;
                std::string strLarge;
                while (strLarge.size() < 70 * 1024) strLarge += strPiece;
                FUZZ_CHECK(pSer->AddRequestBody(strLarge.data(), (uint32_t)strLarge.size()));
                strBody += strLarge;
                bPacked = true;
                break;
            }
        }
        expectPacked();
    }
    FUZZ_CHECK(pSer->GetResponseResult() == f.nStatus);
}

// A request built through the adding operations.
void PackRequest(kzfuzz::ByteReader& in) {
    BufferPtr pBuffer = NewBuffer();
    SerializerPtr pSer(new HttpSerilazation(pBuffer.get()));
    // Nothing is packed before the first call that succeeds.
    AddAndCheck(in, pBuffer.get(), pSer.get(), Fields(), false);
}

// A message unpacked from a buffer and changed there: every adding
// operation packs it into the same buffer, whose block moves as it grows,
// while the unpacked body may still lie in it.
void Repack(kzfuzz::ByteReader& in) {
    Fields f;
    f.cFlag = char(in.Byte() % 3 == 0 ? 0 : '1');
    f.nStatus = f.cFlag ? int32_t(in.U16()) : 0;
    f.nVerb = int32_t(in.Byte());
    f.strUri = in.Units(in.Byte() % 16);
    f.strHeaders = u"HTTP/1.1 200 OK\r\n" + in.Units(in.Byte() % 64) + u"\r\nX: y\r\n\r\n";
    f.strBody = in.MediumBytes();
    const Bytes bytes = kztest::MessageBytes(f.cFlag, f.nStatus, f.nVerb, f.strUri, f.strHeaders,
                                             f.strBody);
    BufferPtr pBuffer = NewBuffer();
    pBuffer->Assign(bytes.data(), (uint32_t)bytes.size());
    SerializerPtr pSer(new HttpSerilazation(pBuffer.get()));
    FUZZ_CHECK(pSer->Body() == f.strBody);
    AddAndCheck(in, pBuffer.get(), pSer.get(), f, true);
}

// The transport's two ways of packing a response agree.
void PackResponse(kzfuzz::ByteReader& in) {
    const char cFlag = in.Bool() ? '1' : '0';
    const int32_t nStatus = int32_t(in.U32());
    const std::u16string strHeaders = in.Units(in.Byte());
    std::string strBody;

    BufferPtr pPieces = NewBuffer();
    SerializerPtr pPieceSer(new HttpSerilazation(pPieces.get()));
    pPieceSer->m_nStatusCode = nStatus;
    pPieceSer->m_strHeaders = strHeaders;
    FUZZ_CHECK(pPieceSer->BeginResponse());
    bool bLarge = in.Bool();  // one piece past the size packed without the array
    while (!in.Empty()) {
        std::string strPiece = in.MediumBytes();
        if (bLarge && !strPiece.empty()) {
            while (strPiece.size() < 70 * 1024) strPiece += strPiece;
            bLarge = false;
        }
        FUZZ_CHECK(pPieceSer->AppendResponseBody(strPiece.data(), (uint32_t)strPiece.size()));
        strBody += strPiece;
    }
    FUZZ_CHECK(pPieceSer->EndResponse(cFlag));
    FUZZ_CHECK(pPieceSer->m_strBody.empty());

    BufferPtr pWhole = NewBuffer();
    SerializerPtr pWholeSer(new HttpSerilazation(pWhole.get()));
    pWholeSer->m_cMessageFlag = cFlag;
    pWholeSer->m_nStatusCode = nStatus;
    pWholeSer->m_strHeaders = strHeaders;
    FUZZ_CHECK(pWholeSer->SetResponseBody(strBody) == !strBody.empty());
    FUZZ_CHECK(pWholeSer->ResponseSerialize());

    const Bytes whole = Contents(pWhole.get());
    FUZZ_CHECK(Contents(pPieces.get()) == whole);
    FUZZ_CHECK(whole == kztest::MessageBytes(cFlag, nStatus, 1, u"", strHeaders, strBody));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    switch (in.Byte() % 4) {
        case 0: {
            const std::string strRest = in.Rest();
            Unpack(Bytes(strRest.begin(), strRest.end()));
            break;
        }
        case 1: PackRequest(in); break;
        case 2: PackResponse(in); break;
        case 3: Repack(in); break;
    }
    return 0;
}
