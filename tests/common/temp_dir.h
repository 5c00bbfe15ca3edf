// kztest::TempDir: a fresh directory under the system's temporary directory,
// removed with everything in it when the object goes.
//
//   kztest::TempDir dir;
//   ASSERT_TRUE(dir.Ok());
//   http.DownLoadFile(url, verb, U16(dir.Utf8("a/b.bin")).c_str());  // UTF-8 text
//   EXPECT_TRUE(fs::exists(dir / "a" / "b.bin"));                   // a path
#pragma once

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "tests/common/files.h"

namespace kztest {

class TempDir {
public:
    TempDir() {
        static std::atomic<int> s_nCount{0};
        std::random_device random;
        std::error_code ec;
        for (int i = 0; i < 100 && m_path.empty(); ++i) {
            const std::string name = "kzhttp-test-" + std::to_string(random()) + "-" +
                                     std::to_string(s_nCount++);
            std::filesystem::path candidate = std::filesystem::temp_directory_path(ec) / name;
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
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return m_path / rel; }
    // The directory as UTF-8 text; with rel, the text of rel below it ('/'
    // between, rel as given).
    std::string Utf8() const { return m_path.u8string(); }
    std::string Utf8(const std::string& rel) const { return Utf8() + "/" + rel; }
    // The directory as UTF-8 text, with a trailing slash.
    std::string Slashed() const { return Utf8() + "/"; }

private:
    std::filesystem::path m_path;
};

}  // namespace kztest
