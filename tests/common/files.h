// Whole files as bytes, for the tests' assertions and fixtures.
//
// A path given as text is UTF-8, as the library's path arguments are (on
// Windows a narrow std::filesystem::path would be read in the ANSI code
// page). A file that cannot be read reads as empty.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kztest {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline std::string ReadFile(const std::string& utf8Path) {
    return ReadFile(std::filesystem::u8path(utf8Path));
}
inline std::string ReadFile(const char* utf8Path) { return ReadFile(std::string(utf8Path)); }

// Replaces the file's content with the bytes (creating it).
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}
inline void WriteFile(const std::string& utf8Path, const std::string& bytes) {
    WriteFile(std::filesystem::u8path(utf8Path), bytes);
}
inline void WriteFile(const char* utf8Path, const std::string& bytes) {
    WriteFile(std::string(utf8Path), bytes);
}

}  // namespace kztest
