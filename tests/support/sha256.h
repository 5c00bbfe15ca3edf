// The lower-case hex SHA-256 of some bytes or of a file (read in constant
// memory), from the system's own implementation (OpenSSL's libcrypto on
// Linux, CNG's bcrypt on Windows). "" when it cannot be computed.
#pragma once

#include <filesystem>
#include <string>

namespace kztest {

std::string Sha256Hex(const std::string& strData);
std::string Sha256OfFile(const std::filesystem::path& path);

}  // namespace kztest
