// httpClient_impl: inflating a whole response body (gzip or deflate, by the
// response's headers) and growing the raw receive buffer.
//
// Runs on the thread of the exchange that calls it; the zlib streams are
// local to each call and always ended before returning.
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "foundation/log_idiom.h"
#include "serialization/text_convert.h"
#include "transport/gzip_stream.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

enum DeflateOutcome { DEFLATE_SUCCESS, DEFLATE_TOO_SMALL, DEFLATE_FAILURE };

const uInt kGzipPieceSize = 1024;
// 15-bit window plus 32: recognise a gzip or a zlib header by itself.
const int kGzipWindowBits = 15 + 32;
// Deflate method, 32 KiB window, no dictionary, valid check bits: put in
// front of a raw deflate stream that arrived without its zlib wrapper.
const unsigned char kZlibHeader[2] = {0x78, 0x01};

// The size a single gzip member says it inflates to (its trailer's ISIZE),
// as a capacity hint only: capped by deflate's best ratio, 0 when the data
// does not look like gzip. A wrong hint costs memory, never correctness.
size_t GzipSizeHint(const unsigned char* pData, DWORD dwLength) {
    const uint64_t kMaxRatio = 1032;
    if (dwLength < 18 || pData[0] != 0x1f || pData[1] != 0x8b) return 0;
    const unsigned char* pTail = pData + dwLength - 4;
    uint64_t nSize = (uint64_t)pTail[0] | ((uint64_t)pTail[1] << 8) | ((uint64_t)pTail[2] << 16) |
                     ((uint64_t)pTail[3] << 24);
    return nSize <= kMaxRatio * dwLength ? (size_t)nSize : 0;
}

// gzip: inflate piece by piece into strOut. Input that ends before the
// stream does yields what was inflated; bytes after the stream are ignored.
bool InflateGzip(const unsigned char* pData, DWORD dwLength, std::string& strOut) {
    bool bResult = false;
    bool bStreamOpen = false;
    int nStatus = Z_OK;
    uLong uProducedBefore = 0;
    std::string strInflated;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    unsigned char* pPiece = (unsigned char*)malloc(kGzipPieceSize);
    if (!pPiece) goto Exit0;

    stream.next_in = (Bytef*)pData;
    stream.avail_in = dwLength;
    stream.next_out = pPiece;
    stream.avail_out = kGzipPieceSize;
    if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) goto Exit0;
    bStreamOpen = true;
    // One allocation for the common case instead of doubling a large body.
    strInflated.reserve(GzipSizeHint(pData, dwLength));

    while (stream.total_in < dwLength) {
        nStatus = inflate(&stream, Z_SYNC_FLUSH);
        if (nStatus != Z_OK && nStatus != Z_STREAM_END) goto Exit0;
        strInflated.append((const char*)pPiece, stream.total_out - uProducedBefore);
        if (nStatus == Z_STREAM_END) break;
        uProducedBefore = stream.total_out;
        stream.next_out = pPiece;
        stream.avail_out = kGzipPieceSize;
    }

    bStreamOpen = false;
    if (inflateEnd(&stream) != Z_OK) goto Exit0;
    strOut.swap(strInflated);
    bResult = true;
Exit0:
    if (bStreamOpen) inflateEnd(&stream);
    free(pPiece);
    return bResult;
}

// One run of the deflate decoder into a block of dwCapacity bytes.
DeflateOutcome InflateDeflateStep(const unsigned char* pData, DWORD dwLength, unsigned char* pBlock,
                                  uInt uCapacity, uLong* puProduced) {
    DeflateOutcome eOutcome = DEFLATE_FAILURE;
    bool bRetried = false;
    int nStatus = Z_OK;
    z_stream stream;
    memset(&stream, 0, sizeof(stream));
    stream.next_in = (Bytef*)pData;
    stream.avail_in = dwLength;
    if (inflateInit(&stream) != Z_OK) return DEFLATE_FAILURE;

    for (;;) {
        stream.next_out = pBlock;
        stream.avail_out = uCapacity;
        nStatus = inflate(&stream, Z_NO_FLUSH);
        if (nStatus == Z_STREAM_END) {
            *puProduced = stream.total_out;
            eOutcome = DEFLATE_SUCCESS;
            break;
        }
        if (nStatus == Z_OK) {
            // A full block may hold back more output: too small. Otherwise
            // all input was taken without reaching the zlib check: a raw
            // stream (after the retry) has none and is complete; a wrapped
            // stream that stops here was cut off.
            if (stream.avail_out == 0) {
                eOutcome = DEFLATE_TOO_SMALL;
            } else if (bRetried) {
                *puProduced = stream.total_out;
                eOutcome = DEFLATE_SUCCESS;
            }
            break;
        }
        if (nStatus == Z_BUF_ERROR) {
            eOutcome = DEFLATE_TOO_SMALL;
            break;
        }
        if (nStatus != Z_DATA_ERROR || bRetried) break;

        // Once: the body may be raw deflate without the zlib wrapper.
        bRetried = true;
        if (inflateReset(&stream) != Z_OK) break;
        stream.next_in = (Bytef*)kZlibHeader;
        stream.avail_in = sizeof(kZlibHeader);
        stream.next_out = pBlock;
        stream.avail_out = uCapacity;
        if (inflate(&stream, Z_NO_FLUSH) != Z_OK) break;
        stream.next_in = (Bytef*)pData;
        stream.avail_in = dwLength;
    }

    if (inflateEnd(&stream) != Z_OK && eOutcome == DEFLATE_SUCCESS) eOutcome = DEFLATE_FAILURE;
    return eOutcome;
}

// 3x the input, then 6x once; clamped to what zlib can address in one call.
uInt DeflateCapacity(DWORD dwLength, uint64_t nFactor) {
    uint64_t nCapacity = (uint64_t)dwLength * nFactor;
    return nCapacity > 0xFFFFFFFFull ? (uInt)0xFFFFFFFFu : (uInt)nCapacity;
}

}  // namespace

CompressionKind httpClient_impl::_ResponseCompression(bool bLog) {
    // Plain, case-sensitive substring searches.
    CompressionKind eKind = COMPRESSION_NONE;
    std::u16string strHeader;
    if (!m_hRequest) return eKind;
    if (QueryHeaderInfo(m_hRequest, WINHTTP_QUERY_CONTENT_ENCODING, strHeader, bLog)) {
        std::string strEncoding = ToUtf8(strHeader);
        if (strEncoding.find("gzip") != std::string::npos) {
            eKind = COMPRESSION_GZIP;
        } else if (strEncoding.find("deflate") != std::string::npos) {
            eKind = COMPRESSION_DEFLATE;
        }
    }
    strHeader.clear();
    if (eKind == COMPRESSION_NONE &&
        QueryHeaderInfo(m_hRequest, WINHTTP_QUERY_CONTENT_TYPE, strHeader, bLog) &&
        ToUtf8(strHeader).find("x-gzip") != std::string::npos) {
        eKind = COMPRESSION_GZIP;
    }
    return eKind;
}

int httpClient_impl::UnCompressResponseData(const unsigned char* pData, DWORD dwLength,
                                            std::string& strOut) {
    return _UnCompress(pData, dwLength, strOut, nullptr);
}

int httpClient_impl::_UnCompress(const unsigned char* pData, DWORD dwLength, std::string& strOut,
                                 GzipStream* pGzip) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::UnCompressResponseData");
    int nResult = 0;
    DeflateOutcome eOutcome = DEFLATE_FAILURE;
    uLong uProduced = 0;
    uInt uCapacity = 0;
    unsigned char* pBlock = nullptr;
    CompressionKind eKind = _ResponseCompression(true);

    switch (eKind) {
    case COMPRESSION_NONE:
        strOut.clear();
        if (dwLength > 0) strOut.append((const char*)pData, dwLength);
        nResult = 1;
        break;

    case COMPRESSION_GZIP:
        // A stream that ended cleanly while it arrived is exactly what
        // InflateGzip makes of the same bytes.
        if (pGzip && pGzip->Ended()) {
            strOut.swap(pGzip->Output());
        } else if (!InflateGzip(pData, dwLength, strOut)) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        nResult = 1;
        break;

    case COMPRESSION_DEFLATE:
        // One block sized in advance, so the common case needs one allocation.
        // At least one byte: zlib refuses a null output pointer.
        uCapacity = DeflateCapacity(dwLength, 3);
        pBlock = (unsigned char*)malloc(uCapacity > 0 ? uCapacity : 1);
        if (!pBlock) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        eOutcome = InflateDeflateStep(pData, dwLength, pBlock, uCapacity, &uProduced);
        if (eOutcome == DEFLATE_TOO_SMALL) {
            free(pBlock);
            uCapacity = DeflateCapacity(dwLength, 6);
            pBlock = (unsigned char*)malloc(uCapacity > 0 ? uCapacity : 1);
            if (!pBlock) {
                KZ_LOG_PROCESS_ERROR_TEXT("false");
                goto Exit0;
            }
            eOutcome = InflateDeflateStep(pData, dwLength, pBlock, uCapacity, &uProduced);
            if (eOutcome != DEFLATE_SUCCESS) {
                KZ_LOG_PROCESS_ERROR_TEXT("false");
                goto Exit0;
            }
        } else if (eOutcome != DEFLATE_SUCCESS) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        strOut.assign((const char*)pBlock, uProduced);
        nResult = 1;
        break;
    }

Exit0:
    free(pBlock);
    return nResult;
}

int httpClient_impl::AppendBufferSize(DWORD dwAdd, unsigned char** ppBlock, DWORD dwPresentSize) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::AppendBufferSize");
    if (!*ppBlock) {
        unsigned char* lpDst = (unsigned char*)malloc(dwAdd);
        if (KZ_PROCESS_FAILED(lpDst)) return 0;
        *ppBlock = lpDst;
        return 1;
    }
    // The new size must fit 32 bits; a wrapped sum would shrink the block.
    if (KZ_PROCESS_FAILED(dwAdd <= 0xFFFFFFFFu - dwPresentSize)) return 0;
    unsigned char* lptmp = (unsigned char*)realloc(*ppBlock, (size_t)dwPresentSize + dwAdd);
    if (KZ_PROCESS_FAILED(lptmp)) return 0;
    *ppBlock = lptmp;
    return 1;
}

}  // namespace KZ_HTTP
