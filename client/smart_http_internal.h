// Helpers shared by the sources of KZSmartHttp, KZHttpResponse and
// KZDownloadHttp.
#pragma once

#include <string>

#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

namespace KZ_HTTP {

// A URL as it may appear in a log record: UTF-8, with the password of its
// user information masked. Every log line of this folder that prints a URL
// goes through it.
std::string UrlForLog(const std::string& strUtf8Url);
std::string UrlForLog(const std::u16string& strUrl);

// The header lines both public classes add on request: the standard lines
// (Accept-Language, Content-Type, Accept-Encoding) and the User-Agent line.
std::u16string StandardHeaderLines();
std::u16string UserAgentLine();

// The send and receive time-outs of both public classes unless set (ms).
constexpr int32_t kDefaultReceiveTimeOutMs = 10000;
constexpr int32_t kDefaultSendTimeOutMs = 30000;

// A time-out setter's timeval in milliseconds (clamped to 32 bits); false,
// nMs unchanged, when a field is negative.
bool TimeOutMilliseconds(const struct timeval& tvTimeOut, int32_t& nMs);
// And back, for handing a time-out to another object's setter.
struct timeval TimevalOfMilliseconds(int32_t nMs);

// A body extracted as UTF-16LE bytes, read as code units (an odd last byte
// is dropped).
std::u16string Utf16FromBytes(const std::string& strBytes);

// The factories the requests use: GetTransporterFactory() and
// GetSerializaionFactory(), unless a test has installed a getter of its own
// (null restores the default). Install only with no request in flight.
typedef ITransporterFactory* (*TransporterFactoryGetter)();
typedef ISerializationFactory* (*SerializationFactoryGetter)();
ITransporterFactory* SmartHttpTransporterFactory();
ISerializationFactory* SmartHttpSerializationFactory();
void SetSmartHttpTransporterFactoryForTest(TransporterFactoryGetter pfnGetter);
void SetSmartHttpSerializationFactoryForTest(SerializationFactoryGetter pfnGetter);

}  // namespace KZ_HTTP
