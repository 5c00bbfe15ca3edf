// The stages of the transport client's error record (GetWinHttpError): where
// an exchange failed. 1 to 5 follow WinHTTP's own numbering of the call that
// failed (WINHTTP_ASYNC_RESULT::dwResult); from 101 on, the library's steps.
#pragma once

#include "platform/win_types.h"

namespace KZ_HTTP {

constexpr DWORD kStageReceiveResponse = 1;  // receiving the response
constexpr DWORD kStageReadData = 3;         // reading the body (660: the request was closed)
constexpr DWORD kStageEventBuffer = 4;      // no memory for the body or an event buffer
constexpr DWORD kStageNotDelivered = 102;   // streamed: a piece was not delivered
constexpr DWORD kStageNoRequest = 103;      // streamed: no request buffer
constexpr DWORD kStageNoRequestSerializer = 104;  // streamed: no serializer over the request
constexpr DWORD kStageRetarget = 105;       // streamed: the request URI did not crack
constexpr DWORD kStageHeaders = 110;        // the raw response headers unreadable
constexpr DWORD kStageNoHeaders = 111;      // asynchronous end: no raw headers (code 0)
constexpr DWORD kStageNoStatus = 112;       // asynchronous end: no status code (code 0)
constexpr DWORD kStageNoSerializer = 113;   // asynchronous end: no serializer (code 0)
constexpr DWORD kStageSerialize = 114;      // asynchronous end: packing failed (code 0)
constexpr DWORD kStageBodyTooLarge = 115;   // the decoded body would pass the maximum (code 0)
constexpr DWORD kStageBodyUndecodable = 116;  // a gzip/deflate body corrupt, or cut off
                                              // before its end (code 12152)

}  // namespace KZ_HTTP
