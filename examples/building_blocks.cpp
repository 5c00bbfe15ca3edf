// The exported building blocks: CreateIOBuffer, GetSerializaionFactory and
// GetTransporterFactory put together by hand into one GET, as the public
// classes do inside. Usage: building_blocks [URL]
#include <cstdio>

#include <kzhttp/iobuffer.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

#include "utf8.h"

using namespace KZ_HTTP;

int main(int argc, char** argv) {
    URL url;  // the whole URL goes into the host text
    url.strScheme = "http";
    url.strHost = argc > 1 ? argv[1] : "http://127.0.0.1:8080/index.html";

    int status = 0;
    std::u16string headers;
    std::string body;
    std::u16string charset;
    // Every object below comes with one reference, given back at the end.
    IHttpClient* client = GetTransporterFactory()->CreateTransporter(url, nullptr);
    IOBuffer* request = CreateIOBuffer(0);
    IHttpSerialization* writer = request ? GetSerializaionFactory()->CreateSerialization(request)
                                         : nullptr;
    IOBuffer* response = nullptr;
    IHttpSerialization* reader = nullptr;
    struct timeval timeout = {10, 0};
    if (client && writer && client->Open(&timeout) &&
        writer->AddRequestLine(KZE_HTTP_GET, u"") &&  // the URI comes from the URL record
        writer->AddRequestHeader(u"Accept", u"*/*")) {
        response = client->Request(request);  // blocking; the serialized response
        if (response) reader = GetSerializaionFactory()->CreateSerialization(response);
    }
    if (reader) {
        status = reader->GetResponseResult();
        reader->GetResponseHeader(headers);  // the whole header block
        reader->GetResponseBody(HTTP_ENCODING_RAW, body, charset);
        std::printf("%s%zu body bytes\n", ToUtf8(headers).c_str(), body.size());
    } else if (client) {
        uint32_t stage = 0, code = 0;
        client->GetWinHttpError(&stage, &code);
        std::fprintf(stderr, "exchange failed: stage %u, error %u\n", stage, code);
    }
    // Serializers before the buffers they read; the client last.
    if (reader) reader->Release();
    if (writer) writer->Release();
    if (response) response->Release();
    if (request) request->Release();
    if (client) {
        client->Stop();
        client->Release();
    }
    return status == 200 ? 0 : 1;
}
