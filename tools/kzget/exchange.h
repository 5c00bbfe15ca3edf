// One buffered HTTP exchange built from the library's public building blocks
// (transporter factory, IOBuffer, serializer), for kzget's printing path.
//
// Why not KZSmartHttp::PostHttpRequest: it drops a body whose charset it does
// not decode (text/plain without a charset, JSON, binary: step 215) and gives
// only the headers it knows by number. Fetching the bytes again would send
// the request twice, which a POST, PUT or DELETE must never do. Going one
// level down gives, from a single request, the status, the header block as
// the server sent it, and the body decoded by the library when it can be,
// raw otherwise. The steps are KZSmartHttp's own, and failures carry the
// same step numbers (205 to 216).
#pragma once

#include <cstdint>
#include <string>

#include <kzhttp/serialization.h>

namespace kzget {

struct ExchangeRequest {
    std::u16string url;
    KZ_HTTP::KZE_HTTP_VERB verb = KZ_HTTP::KZE_HTTP_GET;
    std::u16string headers;      // "Name: value\r\n" lines; empty: the library's defaults
    std::string body;            // sent byte for byte
    double timeout_seconds = 32;  // connect time-out
    std::string proxy;            // "host:port", or empty
    bool no_proxy = false;
};

struct ExchangeResult {
    // Success.
    int32_t status = 0;
    std::u16string header_block;  // status line and header lines, CR LF each, as received
    std::string body;             // UTF-8 when decoded, else the bytes as received
    bool decoded = false;         // the library knew the charset and converted the body
    // Failure: the step that failed and the transport client's error record.
    uint32_t step = 0;
    uint32_t stage = 0;
    uint32_t code = 0;
};

// Runs the exchange on the calling thread. True when a response came back
// (whatever its status); false with step, stage and code filled otherwise.
bool RunExchange(const ExchangeRequest& request, ExchangeResult& result);

}  // namespace kzget
