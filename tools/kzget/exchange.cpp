#include "exchange.h"

#include <kzhttp/iobuffer.h>
#include <kzhttp/transport.h>

#include "text.h"

namespace kzget {

namespace {

using namespace KZ_HTTP;

// Holds the one reference a factory call returned and gives it back.
template <typename T>
class Owned {
public:
    explicit Owned(T* p = nullptr) : p_(p) {}
    ~Owned() {
        if (p_) p_->Release();
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    void reset(T* p) {
        if (p_) p_->Release();
        p_ = p;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T* p_;
};

// The client is stopped before it is released, as the library's own
// requests do.
class ClientHolder : public Owned<IHttpClient> {
public:
    using Owned::Owned;
    ~ClientHolder() {
        if (get()) get()->Stop();
    }
};

}  // namespace

bool RunExchange(const ExchangeRequest& request, ExchangeResult& result) {
    ITransporterFactory* transporters = GetTransporterFactory();
    ISerializationFactory* serializers = GetSerializaionFactory();
    // Declared first, released last: the serializers work on buffers they do
    // not own, so they go before the buffers.
    ClientHolder client;
    Owned<IOBuffer> request_buffer;
    Owned<IOBuffer> response_buffer;
    Owned<IHttpSerialization> writer;
    Owned<IHttpSerialization> reader;

    auto fail = [&](uint32_t step) {
        result.step = step;
        if (client) client->GetWinHttpError(&result.stage, &result.code);
        return false;
    };

    if (transporters == nullptr) return fail(205);
    // The record KZSmartHttp builds: the whole URL as the host text; the
    // factory puts "http://" in front when no scheme is given.
    URL url;
    url.strScheme = "http";
    url.strHost = Utf16ToUtf8(request.url);
    if (!request.proxy.empty()) url.mapProxy[URL_PROXY_NAMED] = request.proxy;
    if (request.no_proxy) url.mapProxy[URL_PROXY_NONE] = std::string();
    client.reset(transporters->CreateTransporter(url, nullptr));
    if (!client) return fail(206);

    struct timeval timeout;
    timeout.tv_sec = (long)request.timeout_seconds;
    timeout.tv_usec = (long)((request.timeout_seconds - (double)timeout.tv_sec) * 1e6);
    if (!client->Open(&timeout)) return fail(207);

    request_buffer.reset(CreateIOBuffer(0));
    if (!request_buffer) return fail(208);
    if (serializers) writer.reset(serializers->CreateSerialization(request_buffer.get()));
    if (!writer) return fail(216);
    // An empty URI: the client sends to the target it cracked from the URL.
    if (!writer->AddRequestLine(request.verb, std::u16string())) return fail(209);
    if (!request.headers.empty() && !writer->AddRequestHeader(request.headers)) return fail(210);
    if (!request.body.empty() &&
        !writer->AddRequestBody(request.body.data(), (uint32_t)request.body.size()))
        return fail(211);

    response_buffer.reset(client->Request(request_buffer.get()));
    if (!response_buffer) return fail(213);
    reader.reset(serializers->CreateSerialization(response_buffer.get()));
    if (!reader) return fail(216);

    result.status = reader->GetResponseResult();
    reader->GetResponseHeader(result.header_block);
    std::string body;
    std::u16string charset;
    // UTF-16LE when the library knows the charset; the bytes unchanged when not.
    result.decoded = reader->GetResponseBody(HTTP_ENCODING_UNICODE, body, charset);
    result.body = result.decoded ? Utf16ToUtf8(Utf16FromBytes(body)) : body;
    return true;
}

}  // namespace kzget
