// Masks secrets before text goes into a log record: the password of a URL's
// user information, and the values of credential-bearing request headers.
#pragma once

#include <string>

namespace KZ_HTTP {

// "http://user:secret@host/p" -> "http://user:***@host/p"; other text unchanged.
std::string MaskUrlCredentials(const std::string& strUrl);

// A CR LF header block with the values of Authorization, Proxy-Authorization
// and Cookie (names case-insensitive) replaced by "***".
std::string MaskHeaderSecrets(const std::string& strHeaders);

}  // namespace KZ_HTTP
