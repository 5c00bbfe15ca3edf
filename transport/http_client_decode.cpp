// httpClient_impl: the compression labels of a response, decoding a whole
// response body (gzip or deflate), and growing a C-heap block.
//
// Runs on the thread of the exchange that calls it; the zlib streams are
// local to each call and always ended before returning.
#include <cstdlib>
#include <new>

#include "foundation/log_idiom.h"
#include "serialization/text_convert.h"
#include "transport/http_client_impl.h"
#include "transport/inflate_stream.h"

namespace KZ_HTTP {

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
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::UnCompressResponseData");
    if (DecodeBody(_ResponseCompression(true), pData, dwLength, strOut, m_dwMaxBodySize)) return 1;
    KZ_LOG_PROCESS_ERROR_TEXT("false");
    return 0;
}

bool httpClient_impl::DecodeBody(CompressionKind eKind, const unsigned char* pData, DWORD dwLength,
                                 std::string& strOut, uint32_t dwMaxBody) {
    // The same inflater as a body that arrives in pieces, given the whole at once.
    switch (eKind) {
        case COMPRESSION_NONE:
            if (dwLength > dwMaxBody) return false;
            try {
                strOut.assign(dwLength > 0 ? (const char*)pData : "", dwLength);
            } catch (const std::bad_alloc&) {
                return false;
            }
            return true;
        case COMPRESSION_GZIP:
        case COMPRESSION_DEFLATE: break;
    }
    return InflateWholeBody(InflateFormatOf(eKind), pData, dwLength, dwMaxBody, strOut) ==
           InflateStream::STATE_ENDED;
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
