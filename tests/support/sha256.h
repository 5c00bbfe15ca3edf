// Sha256Hex: the lower-case hex SHA-256 of some bytes, from the system's own
// implementation (OpenSSL's libcrypto on Linux, CNG's bcrypt on Windows).
#pragma once

#include <string>

namespace kztest {

std::string Sha256Hex(const std::string& strData);

}  // namespace kztest
