// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace kztest {

class TempDir {
public:
    TempDir() {
        std::random_device random;
        std::error_code ec;
        for (int i = 0; i < 100 && m_path.empty(); ++i) {
            std::filesystem::path candidate = std::filesystem::temp_directory_path(ec) /
                                              ("kzhttp-foundation-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate, ec)) m_path = candidate;
        }
    }
    ~TempDir() {
        std::error_code ec;
        if (!m_path.empty()) {
            // Make every directory writable again so removal cannot fail on permissions.
            for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (it->is_directory(ec) && !it->is_symlink(ec))
                    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                 std::filesystem::perm_options::add, ec);
            }
            std::filesystem::remove_all(m_path, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool Ok() const { return !m_path.empty(); }
    const std::filesystem::path& Path() const { return m_path; }
    // The directory as text, with a trailing slash.
    std::string Slashed() const { return m_path.string() + "/"; }

private:
    std::filesystem::path m_path;
};

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace kztest
