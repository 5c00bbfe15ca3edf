#include "transport/response_body.h"

#include <algorithm>
#include <new>

#include <kzhttp/serialization.h>

#include "foundation/io_buffer.h"
#include "platform/memory_hint.h"
#include "platform/winhttp.h"
#include "serialization/http_serialization.h"

namespace KZ_HTTP {

namespace {

// A body of unknown size starts with this much room, then doubles.
constexpr uint32_t kFirstRoom = 16 * 1024;
// Compressed bytes wait here on their way to the inflater.
constexpr DWORD kScratchSize = 64 * 1024;
// A compressed body is first given room for this many times its stated size.
constexpr uint64_t kExpectedRatio = 4;
// Large room is mapped this much at a time, just ahead of the bytes that
// fill it (kzplatform::PrefaultForWriting); a read or an inflate call goes
// no further than what is mapped, so a large stated length is never memory
// taken before its bytes come. Smaller room takes its few faults as it fills.
constexpr uint32_t kPrefaultWindow = 4 * 1024 * 1024;
constexpr uint32_t kPrefaultMinRoom = 256 * 1024;

}  // namespace

ResponseBody::ResponseBody() = default;

ResponseBody::~ResponseBody() { FreeResponse(); }

void ResponseBody::FreeResponse() {
    m_pSer.Reset();  // before the buffer it packs into
    m_pBuffer.Reset();
    m_pScratch.reset();
}

void ResponseBody::Fail(DWORD dwStage, DWORD dwCode) {
    if (m_dwStage != 0) return;  // the first cause stays
    m_dwStage = dwStage;
    m_dwCode = dwCode;
}

bool ResponseBody::Begin(int32_t nStatus, const std::u16string& strRawHeaders,
                         CompressionKind eKind, uint64_t qwContentLength, uint32_t dwMaxBody) {
    if (m_pBuffer || Failed()) return false;
    m_eKind = eKind;
    m_dwMaxBody = dwMaxBody;
    m_qwFramed = qwContentLength;
    // A plain body that says it is too large is refused before it is read.
    if (eKind == COMPRESSION_NONE && qwContentLength > dwMaxBody) {
        Fail(TRANSPORT_STAGE_BODY_TOO_LARGE, 0);
        return false;
    }
    // Plain: the stated size and a byte for the read that finds the end.
    // Compressed: a guess from the stated size, corrected by growth.
    uint64_t qwRoom = kFirstRoom;
    if (eKind == COMPRESSION_NONE && qwContentLength > 0) {
        qwRoom = qwContentLength + 1;
    } else if (eKind != COMPRESSION_NONE) {
        qwRoom = std::max<uint64_t>(kFirstRoom, qwContentLength * kExpectedRatio);
    }
    qwRoom = std::min<uint64_t>(qwRoom, (uint64_t)dwMaxBody + 1);
    const uint64_t qwFront = HttpSerilazation::FrontSize(std::u16string(), strRawHeaders);

    bool bReady = false;
    try {
        if (qwFront + qwRoom <= UINT32_MAX - IOBuffer_impl::kLengthWordSize) {
            m_pBuffer.Reset(CreateIOBufferImpl((uint32_t)(qwFront + qwRoom)));
        }
        if (m_pBuffer) m_pSer.Reset(new (std::nothrow) HttpSerilazation(m_pBuffer.Get()));
        bReady = m_pSer && m_pSer->BeginResponse(nStatus, strRawHeaders);
    } catch (const std::bad_alloc&) {
        m_pSer.Reset();
    }
    if (bReady && eKind != COMPRESSION_NONE) {
        m_pScratch.reset(new (std::nothrow) unsigned char[kScratchSize]);
        bReady = m_pScratch && m_inflate.Begin(InflateFormatOf(eKind), dwMaxBody, this);
    }
    if (!bReady) {
        FreeResponse();
        Fail(TRANSPORT_STAGE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

uint32_t ResponseBody::Grow(uint32_t dwAllowed) {
    if (m_pBuffer->Room() == 0) {
        // Doubling, so a long body costs a few reallocations; never past
        // what the maximum allows.
        uint32_t dwGrow = std::max(m_dwLength, kFirstRoom);
        dwGrow = std::min(dwGrow, dwAllowed);
        if (dwGrow == 0 || !m_pBuffer->Reserve(dwGrow)) return 0;
    }
    return std::min(m_pBuffer->Room(), dwAllowed);
}

uint32_t ResponseBody::Prefault(uint32_t dwRoom) {
    if (dwRoom < kPrefaultMinRoom) return dwRoom;
    // Offsets in the block: a block that has grown (moved) is mapped afresh.
    if (m_pBuffer->GetRawBuffer() != m_pPrefaulted) {
        m_pPrefaulted = m_pBuffer->GetRawBuffer();
        m_dwPrefaultedEnd = 0;
    }
    const uint32_t dwAt = m_pBuffer->GetSize();
    // The next window once this one is (nearly) filled: no read of a few bytes.
    if (dwAt >= m_dwPrefaultedEnd || m_dwPrefaultedEnd - dwAt < kPrefaultMinRoom) {
        const uint32_t dwWindow = std::min(dwRoom, kPrefaultWindow);
        kzplatform::PrefaultForWriting(m_pBuffer->GetData() + dwAt, dwWindow);
        m_dwPrefaultedEnd = dwAt + dwWindow;
    }
    return std::min(dwRoom, m_dwPrefaultedEnd - dwAt);
}

unsigned char* ResponseBody::ReadRoom(DWORD* pdwRoom) {
    *pdwRoom = 0;
    if (!m_pBuffer) Fail(TRANSPORT_STAGE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    if (Failed()) return nullptr;
    if (m_eKind != COMPRESSION_NONE) {
        *pdwRoom = kScratchSize;
        return m_pScratch.get();
    }
    // One byte beyond the maximum may come in: it tells a body that is too large.
    const uint32_t dwRoom = Grow(m_dwMaxBody + 1 - m_dwLength);
    if (dwRoom == 0) {
        Fail(TRANSPORT_STAGE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *pdwRoom = Prefault(dwRoom);
    return m_pBuffer->GetData() + m_pBuffer->GetSize();
}

bool ResponseBody::Took(DWORD dwRead) {
    if (!m_pBuffer || Failed()) return false;
    m_qwReceived += dwRead;
    if (m_eKind == COMPRESSION_NONE) {
        Commit(dwRead);
        if (m_dwLength > m_dwMaxBody) Fail(TRANSPORT_STAGE_BODY_TOO_LARGE, 0);
        return !Failed();
    }
    m_inflate.Feed(m_pScratch.get(), dwRead);
    switch (m_inflate.GetState()) {
        case InflateStream::STATE_RUNNING:
        case InflateStream::STATE_ENDED:  // what follows the stream is ignored
            break;
        case InflateStream::STATE_TOO_LARGE: Fail(TRANSPORT_STAGE_BODY_TOO_LARGE, 0); break;
        case InflateStream::STATE_NO_MEMORY:
        case InflateStream::STATE_IDLE:
            Fail(TRANSPORT_STAGE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
            break;
        case InflateStream::STATE_CORRUPT:
            Fail(TRANSPORT_STAGE_BODY_UNDECODABLE, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
            break;
    }
    return !Failed();
}

bool ResponseBody::End() {
    if (!m_pBuffer || Failed()) return false;
    // A WinHTTP that ends a length-framed body short as if it were whole
    // (the platform here reports the cut itself) still gives a cut body.
    if (CutShort()) {
        Fail(TRANSPORT_STAGE_READ_DATA, ERROR_WINHTTP_CONNECTION_ERROR);
        return false;
    }
    if (m_eKind != COMPRESSION_NONE && !m_inflate.Finish()) {
        Fail(TRANSPORT_STAGE_BODY_UNDECODABLE, ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    }
    return !Failed();
}

unsigned char* ResponseBody::Room(uint32_t dwWant, uint32_t* pdwRoom) {
    uint32_t dwRoom = Grow(dwWant);
    if (dwRoom) dwRoom = Prefault(dwRoom);
    *pdwRoom = dwRoom;
    return dwRoom ? m_pBuffer->GetData() + m_pBuffer->GetSize() : nullptr;
}

bool ResponseBody::Commit(uint32_t dwCount) {
    // Only what fits the room offered counts.
    dwCount = std::min(dwCount, m_pBuffer->Room());
    m_pBuffer->Commit(dwCount);
    m_dwLength += dwCount;
    return true;
}

IOBuffer* ResponseBody::TakeResponse(char cFlag, bool bWithBody) {
    if (!m_pSer) return nullptr;
    if (!bWithBody) {
        m_pBuffer->Truncate(
            (uint32_t)HttpSerilazation::FrontSize(m_pSer->m_strURI, m_pSer->m_strHeaders));
    }
    IOBuffer* pResponse = nullptr;
    if (m_pSer->EndResponse(cFlag)) pResponse = m_pBuffer.Detach();  // the caller's reference
    FreeResponse();
    return pResponse;
}

}  // namespace KZ_HTTP
