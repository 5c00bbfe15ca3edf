#include "transport/transporter_factory.h"

#include <new>

#include "platform/win_kernel.h"
#include "serialization/text_convert.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

bool StartsWith(const std::string& strText, const char* pszPrefix) {
    return strText.compare(0, std::char_traits<char>::length(pszPrefix), pszPrefix) == 0;
}

}  // namespace

std::string ComposeTargetText(const URL& url) {
    std::string strSeparator;
    if (!url.strHost.empty() && url.strHost.back() != '/' && !url.strPath.empty() &&
        url.strPath.front() != '/') {
        strSeparator = "/";
    }
    std::string strText = url.strHost + strSeparator + url.strPath;
    if (!StartsWith(strText, "http://") && !StartsWith(strText, "https://")) {
        strText = url.strScheme + "://" + strText;
    }
    return strText;
}

IHttpClient* TransporterFactory::CreateTransporter(const URL& url, IChannelSink* pSink) {
    ComRef<httpClient_impl> client;  // handed to the caller once configured
    // Allocation failures surface here as bad_alloc from the strings; none
    // crosses the interface.
    try {
        client.Reset(new (std::nothrow) httpClient_impl(ComposeTargetText(url), url.nPort, pSink));
        if (!client) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        httpClient_impl* pClient = client.Get();

        for (const auto& option : url.mapOptions) {
            if (option.first == URL_OPTION_ASYNC && option.second == 1) {
                pClient->SetOpenFlags(WINHTTP_FLAG_ASYNC);
            } else if (option.first == URL_OPTION_STREAM_BODY && option.second == 1) {
                pClient->SetStreamBody(true);
            } else if (option.first == URL_OPTION_STREAM_UNTIL_CLOSE && option.second == 1) {
                pClient->SetStreamUntilClose(true);
            } else if (option.first == URL_OPTION_STREAM_DECODED && option.second == 1) {
                pClient->SetStreamDecoded();
            } else if (option.first == URL_OPTION_REFUSED_BODY_AS_ERROR && option.second == 1) {
                pClient->SetRefusedBodyAsError(true);
            } else if (option.first == URL_OPTION_MAX_BODY_SIZE && option.second > 0) {
                pClient->SetMaxBodySize((uint32_t)option.second);
            } else if (option.first == URL_OPTION_RECEIVE_TIMEOUT && option.second >= 0) {
                pClient->SetReceiveTimeout(option.second);
            } else if (option.first == URL_OPTION_SEND_TIMEOUT && option.second >= 0) {
                pClient->SetSendTimeout(option.second);
            }
        }

        // Key order: with both present, the named proxy (3) comes last and wins.
        for (const auto& proxy : url.mapProxy) {
            if (proxy.first != (int32_t)WINHTTP_ACCESS_TYPE_NAMED_PROXY &&
                proxy.first != (int32_t)WINHTTP_ACCESS_TYPE_NO_PROXY) {
                continue;
            }
            pClient->SetAccessType((DWORD)proxy.first);
            if (!proxy.second.empty()) pClient->SetProxy(FromUtf8(proxy.second));
        }

        pClient->SetReserved(FromUtf8(url.strReserved1), FromUtf8(url.strReserved2));
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return client.Detach();
}

}  // namespace KZ_HTTP

extern "C" KZHTTP_API KZ_HTTP::ITransporterFactory* GetTransporterFactory() {
    static KZ_HTTP::TransporterFactory s_factory;
    return &s_factory;
}
