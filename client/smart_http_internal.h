// Helpers shared by the sources of KZSmartHttp, KZHttpResponse and
// KZDownloadHttp.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include <kzhttp/request_settings.h>
#include <kzhttp/serialization.h>
#include <kzhttp/smart_http.h>
#include <kzhttp/transport.h>

#include "foundation/no_throw.h"

namespace KZ_HTTP {

// A URL as it may appear in a log record: UTF-8, with the password of its
// user information masked. Every log line of this folder that prints a URL
// goes through it.
std::string UrlForLog(const std::string& strUtf8Url);
std::string UrlForLog(const std::u16string& strUrl);

// The User-Agent line both public classes add on request.
std::u16string UserAgentLine();

// The send and receive time-outs of both public classes unless set (ms).
constexpr int32_t kDefaultReceiveTimeOutMs = 10000;
constexpr int32_t kDefaultSendTimeOutMs = 30000;

// What the time-out and proxy setters of both public classes accept, before
// they store it under their object's lock. A time-out's timeval is kept in
// milliseconds (clamped to 32 bits), *pnMs; false, nothing to store, when a
// field is negative. A proxy name must be non-empty and free of control
// characters.
bool TimeOutMilliseconds(const struct timeval& tvTimeOut, int32_t* pnMs);
bool IsProxyName(const std::u16string& strProxy);
// A time-out in milliseconds as a timeval again, for another object's setter.
struct timeval TimevalOfMilliseconds(int32_t nMs);

// The log line of a callback that threw, with the request's URL.
void LogApplicationException(const std::u16string& strUrl) noexcept;

// Calls one of the application's callbacks for the request of strUrl.
// Whatever it throws (the application's fault) is caught and logged: the
// call ends there and the library goes on, false then. The request's owner
// decides what the throw means for the request.
template <typename Fn>
bool TellApplication(const std::u16string& strUrl, Fn&& fn) {
    if (ApplicationCallReturned(fn)) return true;
    LogApplicationException(strUrl);
    return false;
}
// A request's URL record takes the time-outs and the proxy of its settings.
void AddSettingsToRecord(URL& url, const KZRequestSettings& settings);

// A request's URL record as the public classes make it: the scheme "http"
// (put in front only when the URL names none) and the whole URL as UTF-8.
URL RequestRecord(const std::u16string& strUrl);

// The values of a response header map (the keys chosen by the caller): each
// header the response has, else the part of the status line that WinHTTP's
// query level of the same number gives (18 to 22), else "".
void FillHeaderMap(IHttpSerialization* pResponse, const std::u16string& strHeaderBlock,
                   std::map<HTTP_RESPONSE_HEADER, std::u16string>& mapHeaders);

// A body extracted as UTF-16LE bytes, read as code units (an odd last byte
// is dropped).
std::u16string Utf16FromBytes(const std::string& strBytes);

// A directory in the form SHCreateDirectory takes on Windows: a full path
// with '\' separators (the shell refuses relative paths there and does not
// split at '/'). Callers may give '/' and relative paths; the Linux layer
// takes either form. The path as given when it cannot be made absolute.
std::u16string ShellDirectoryPath(const std::u16string& strDir);

// The factories the requests use: GetTransporterFactory() and
// GetSerializaionFactory(), unless a test has installed a getter of its own
// (null restores the default). Install only with no request in flight.
typedef ITransporterFactory* (*TransporterFactoryGetter)();
typedef ISerializationFactory* (*SerializationFactoryGetter)();
ITransporterFactory* SmartHttpTransporterFactory();
ISerializationFactory* SmartHttpSerializationFactory();
void SetSmartHttpTransporterFactoryForTest(TransporterFactoryGetter pfnGetter);
void SetSmartHttpSerializationFactoryForTest(SerializationFactoryGetter pfnGetter);

template <typename Fn>
int KZSmartHttp::GuardedForm(Fn&& fn) {
    uint32_t dwStep = STEP_REQUEST_HEADERS;
    return NoThrow(
        0, [&] { return fn(dwStep); }, [&] { RecordPreparationOutOfMemory(dwStep); });
}

}  // namespace KZ_HTTP
