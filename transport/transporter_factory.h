// The transporter factory: the one process-wide ITransporterFactory behind
// GetTransporterFactory, and the rule that turns a URL record into the
// target text a client cracks.
#pragma once

#include <string>

#include <kzhttp/transport.h>

namespace KZ_HTTP {

// strHost and strPath joined by one "/" when neither side has it, prefixed
// with strScheme + "://" unless the text already begins with "http://" or
// "https://" (case-sensitive). UTF-8 in, UTF-8 out.
std::string ComposeTargetText(const URL& url);

// Stateless; any thread may call it.
class TransporterFactory final : public ITransporterFactory {
public:
    // A new httpClient_impl with count 1, owned by the caller, or null when
    // memory runs out. The record is read, not kept; the sink (may be null)
    // is AddRef'ed by the client.
    IHttpClient* CreateTransporter(const URL& url, IChannelSink* pSink) override;
};

}  // namespace KZ_HTTP
