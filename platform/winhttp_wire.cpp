// What goes on the wire: the easy handle's set-up for one request.
//
// libcurl is made to send exactly the request line, Host, the caller's
// header lines, User-Agent (the session's agent unless the caller has one)
// and Content-Length when there is a body: its own Accept, Expect and
// Content-Type lines are removed unless the caller set them.
#include <climits>
#include <new>
#include <string>

#include "platform/winhttp_request.h"
#include "platform/winhttp_sockets.h"
#include "platform/winhttp_text.h"

namespace kzwinhttp {

namespace {

constexpr long kReceiveBufferSize = 64L * 1024;

long ConnectBudgetMs(const Timeouts& t) {
    // libcurl has one bound for resolving and connecting (TLS included).
    if (t.connect <= 0) return LONG_MAX;
    long budget = t.connect;
    if (t.resolve > 0) budget += t.resolve;
    return budget;
}

// A WinHTTP proxy text ("host:port", "http=host:port;https=host:port",
// "http://host:port") as libcurl's CURLOPT_PROXY for this scheme.
std::string ProxyFor(const std::string& proxies, bool secure) {
    if (proxies.find('=') == std::string::npos) {
        const size_t end = proxies.find_first_of("; ");
        return proxies.substr(0, end);
    }
    std::string fallback;
    size_t pos = 0;
    while (pos < proxies.size()) {
        size_t end = proxies.find_first_of("; ", pos);
        if (end == std::string::npos) end = proxies.size();
        std::string entry = proxies.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (fallback.empty()) fallback = entry;
            continue;
        }
        const std::string scheme = entry.substr(0, eq);
        if (EqualsNoCase(scheme, secure ? "https" : "http")) return entry.substr(eq + 1);
    }
    return fallback;
}

}  // namespace

// Caller's thread, under the request's mutex: everything the transfer
// needs that is not the easy handle (URL, body copy, header list).
DWORD PrepareTransfer(Request& r, const void* body, DWORD bodyLength) REQUIRES(r.m_mutex) {
    const Connect& connect = *r.m_connect;
    const Session& session = *connect.m_session;

    const unsigned port = connect.m_port ? connect.m_port
                                         : (r.m_secure ? INTERNET_DEFAULT_HTTPS_PORT
                                                       : INTERNET_DEFAULT_HTTP_PORT);
    std::string host = connect.m_host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    const std::string portText = std::to_string(port);
    r.m_url.reserve(8 + host.size() + 1 + portText.size() + r.m_objectName.size());
    r.m_url.assign(r.m_secure ? "https://" : "http://").append(host).append(1, ':');
    r.m_url.append(portText).append(r.m_objectName);
    if (session.m_accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        r.m_proxyUrl = ProxyFor(session.m_proxy, r.m_secure);

    const bool head = r.m_verb == "HEAD";
    r.m_hasBody = !head && (bodyLength > 0 || r.m_verb == "POST" || r.m_verb == "PUT");
    if (r.m_hasBody) r.m_requestBody.assign(static_cast<const char*>(body), bodyLength);

    // Header lines.
    try {
        // (r.m_headers by name, not through a reference: clang 14's analysis
        // loses the mutex of a guarded member read through one.)
        CurlHeaderList& list = r.m_headerList;
        list.Clear();  // a send that failed before may have built one
        for (const auto& line : r.m_headers.lines()) {
            // "Name;" is libcurl's spelling of a header with an empty value.
            if (line.second.empty())
                list.Add(line.first, ";");
            else
                list.Add(line.first, ": ", line.second);
        }
        // The session's agent follows the caller's lines, unless one of them
        // is a User-Agent of its own.
        if (!r.m_headers.Has("User-Agent") && !session.m_agent.empty())
            list.Add("User-Agent: ", session.m_agent);
        if (!r.m_headers.Has("Accept")) list.Add("Accept:");
        if (!r.m_headers.Has("Expect")) list.Add("Expect:");
        if (r.m_hasBody && !r.m_headers.Has("Content-Type")) list.Add("Content-Type:");
        r.m_headerLines = list.Link();
    } catch (const std::bad_alloc&) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return 0;
}

// What every transfer of the layer shares, set once when an engine makes an
// easy handle; ApplyTransfer then changes only what differs per request.
CURL* NewConfiguredEasy(SocketTable& sockets) {
    EnsureCurlGlobal();
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP09_ALLOWED, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Chunked framing is removed; content coding stays for the library.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
    // The server's certificate chain and name are checked against the
    // system's CA store, always.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Request::HeaderCallback);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Request::WriteCallback);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Request::PrereqCallback);
    sockets.Watch(e);
    return e;
}

// The driving thread (or the caller's, before any driver has the request):
// points a configured easy handle at the prepared transfer. Every option a
// previous transfer may have set differently is set here again.
DWORD ApplyTransfer(Request& r, CURL* e) {
    const Session& session = *r.m_connect->m_session;
    bool ok = curl_easy_setopt(e, CURLOPT_URL, r.m_url.c_str()) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&r));
    curl_easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&r));
    curl_easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&r));
    curl_easy_setopt(e, CURLOPT_PREREQDATA, static_cast<void*>(&r));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     r.m_http10 ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));

    // Proxies: the named one, or none (libcurl would read proxy variables
    // from the environment unless CURLOPT_PROXY is set).
    if (session.m_accessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
        ok &= curl_easy_setopt(e, CURLOPT_PROXY, r.m_proxyUrl.c_str()) == CURLE_OK;
        ok &= curl_easy_setopt(e, CURLOPT_NOPROXY, session.m_proxyBypass.c_str()) == CURLE_OK;
    } else {
        ok &= curl_easy_setopt(e, CURLOPT_PROXY, "") == CURLE_OK;
        // An empty list rather than none: with none libcurl reads no_proxy
        // and NO_PROXY from the environment for every transfer, to no end
        // when no proxy is used.
        ok &= curl_easy_setopt(e, CURLOPT_NOPROXY, "") == CURLE_OK;
    }

    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ConnectBudgetMs(r.m_setUpTimeouts));

    // The verb and the body, byte for byte. POSTFIELDS makes the method POST
    // and HTTPGET makes it GET again (and clears NOBODY), so each branch
    // starts from a known method whatever the handle did before.
    const char* custom = nullptr;
    if (r.m_verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.m_hasBody) {
        curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.m_requestBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.m_requestBody.data());
        if (r.m_verb != "POST") custom = r.m_verb.c_str();
    } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(-1));
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (r.m_verb != "GET") custom = r.m_verb.c_str();
    }
    ok &= curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, custom) == CURLE_OK;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r.m_headerLines);
    return ok ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD Request::SetUpTransferLocked(const void* body, DWORD bodyLength) {
    m_setUpTimeouts = m_timeouts;
    const DWORD error = PrepareTransfer(*this, body, bodyLength);
    // The lines live on in the header list; freed here, on the thread that
    // most likely built them, rather than by whichever thread ends the
    // request. Kept when the send fails, for a retry.
    if (!error) m_headers = RequestHeaders();
    return error;  // the driver attaches an easy handle when it starts the transfer
}

DWORD Request::AttachEasy(CURL* easy) {
    m_easy.reset(easy);
    return ApplyTransfer(*this, easy);
}

}  // namespace kzwinhttp
