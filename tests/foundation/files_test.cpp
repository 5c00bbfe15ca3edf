#include "platform/win_files.h"

#include "platform/wide_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/common/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::u16string Wide(const fs::path& path) { return path.u16string(); }

// (LARGE_INTEGER is a union on Windows.)
LARGE_INTEGER Distance(int64_t llDistance) {
    LARGE_INTEGER li;
    li.QuadPart = llDistance;
    return li;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.Ok()); }
    fs::path At(const std::string& strRelative) const { return m_dir.Path() / strRelative; }
    kztest::TempDir m_dir;
};

TEST_F(FilesTest, CreateDirectoryMakesEveryMissingParent) {
    EXPECT_EQ(0, SHCreateDirectory(nullptr, KzSysText(Wide(At("a/b/c")).c_str())));
    EXPECT_TRUE(fs::is_directory(At("a/b/c")));
    EXPECT_EQ(183, SHCreateDirectory(nullptr, KzSysText(Wide(At("a/b/c")).c_str())));
    EXPECT_EQ(183u, GetLastError());
    EXPECT_EQ(183, SHCreateDirectory(nullptr, KzSysText(Wide(At("a/b")).c_str())));
    // Backslashes separate as well; a trailing separator is fine.
    std::u16string strBackslashed = Wide(m_dir.Path()) + u"\\x\\y\\";
    EXPECT_EQ(0, SHCreateDirectory(nullptr, KzSysText(strBackslashed.c_str())));
    EXPECT_TRUE(fs::is_directory(At("x/y")));
}

TEST_F(FilesTest, CreateDirectoryBelowAFileIsPathNotFound) {
    { std::ofstream(At("file")) << "x"; }
    EXPECT_EQ(3, SHCreateDirectory(nullptr, KzSysText(Wide(At("file/sub/dir")).c_str())));
    EXPECT_EQ(3u, GetLastError());
    EXPECT_EQ(3, SHCreateDirectory(nullptr, KzSysText(u"")));
}

TEST_F(FilesTest, CreateDirectoryWithoutPermissionIsAccessDenied) {
    fs::create_directory(At("locked"));
    fs::permissions(At("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    std::error_code ec;
    if (!fs::create_directory(At("locked/probe"), ec)) {
        EXPECT_EQ(5, SHCreateDirectory(nullptr, KzSysText(Wide(At("locked/a/b")).c_str())));
        EXPECT_EQ(5u, GetLastError());
    } else if (fs::is_directory("/sys")) {
        // Permissions are not enforced for this user (root): /sys refuses anyone.
        EXPECT_EQ(5, SHCreateDirectory(nullptr, KzSysText(u"/sys/kzhttp-foundation-test/a")));
        EXPECT_EQ(5u, GetLastError());
    } else {
        GTEST_SKIP() << "no directory refuses this user";
    }
}

TEST(PathFindFileNameTest, LastComponentAfterEitherSeparator) {
    struct Case {
        const char16_t* pszPath;
        const char16_t* pszName;
    } const cases[] = {
        {u"C:\\dir\\file.txt", u"file.txt"},
        {u"/a/b/c.log", u"c.log"},
        {u"a/b\\c", u"c"},
        {u"a\\b/c", u"c"},
        {u"name", u"name"},
        {u"dir/", u"dir/"},
        {u"a\\b/", u"b/"},
        {u"/", u"/"},
        {u"", u""},
    };
    for (const Case& c : cases) {
        const char16_t* pName = KzLibText(PathFindFileNameW(KzSysText(c.pszPath)));
        ASSERT_NE(nullptr, pName);
        EXPECT_EQ(std::u16string(c.pszName), std::u16string(pName))
            << std::string(fs::path(c.pszPath).string());
        // The result points into the argument.
        EXPECT_EQ(std::u16string(c.pszPath).size() - std::u16string(c.pszName).size(),
                  size_t(pName - c.pszPath));
    }
    EXPECT_EQ(nullptr, PathFindFileNameW(nullptr));
}

TEST_F(FilesTest, ExistenceAndAttributes) {
    { std::ofstream(At("f.txt")) << "x"; }
    fs::create_directory(At("d"));
    EXPECT_TRUE(PathFileExistsW(KzSysText(Wide(At("f.txt")).c_str())));
    EXPECT_TRUE(PathFileExistsW(KzSysText(Wide(At("d")).c_str())));
    EXPECT_FALSE(PathFileExistsW(KzSysText(Wide(At("none.txt")).c_str())));
    EXPECT_EQ(2u, GetLastError());
    EXPECT_FALSE(PathFileExistsW(KzSysText(Wide(At("none/x.txt")).c_str())));
    EXPECT_EQ(3u, GetLastError());

    EXPECT_EQ(FILE_ATTRIBUTE_NORMAL, GetFileAttributesW(KzSysText(Wide(At("f.txt")).c_str())));
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(KzSysText(Wide(At("d")).c_str())));
    std::u16string strBackslashed = Wide(m_dir.Path()) + u"\\d";
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesW(KzSysText(strBackslashed.c_str())));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(KzSysText(Wide(At("none")).c_str())));
    EXPECT_EQ(2u, GetLastError());
}

// What DownLoadFile tells apart before it puts a file in place.
TEST_F(FilesTest, AttributesOfDevicesAndLinks) {
#if defined(_WIN32)
    GTEST_SKIP() << "devices and links of the Linux layer";
#else
    { std::ofstream(At("f.txt")) << "x"; }
    fs::create_directory(At("d"));
    fs::create_symlink(At("f.txt"), At("to_file"));
    fs::create_directory_symlink(At("d"), At("to_dir"));
    fs::create_symlink(At("gone"), At("dangling"));
    EXPECT_EQ(FILE_ATTRIBUTE_DEVICE, GetFileAttributesW(KzSysText(u"/dev/null")));
    EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT,
              GetFileAttributesW(KzSysText(Wide(At("to_file")).c_str())));
    EXPECT_EQ(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY,
              GetFileAttributesW(KzSysText(Wide(At("to_dir")).c_str())));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(KzSysText(Wide(At("dangling")).c_str())));
#endif
}

TEST_F(FilesTest, MoveFileReplacesOnlyWhenAsked) {
    { std::ofstream(At("a")) << "from a"; }
    { std::ofstream(At("b")) << "old b"; }
    const std::u16string a = Wide(At("a"));
    const std::u16string b = Wide(At("b"));
    EXPECT_FALSE(MoveFileExW(KzSysText(a.c_str()), KzSysText(b.c_str()), 0));
    EXPECT_EQ(183u, GetLastError());
#if !defined(_WIN32)
    // The Linux layer knows only MOVEFILE_REPLACE_EXISTING.
    EXPECT_FALSE(MoveFileExW(KzSysText(a.c_str()), KzSysText(b.c_str()), 0x8));
    EXPECT_EQ(87u, GetLastError());
#endif
    ASSERT_TRUE(MoveFileExW(KzSysText(a.c_str()), KzSysText(b.c_str()), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(fs::exists(At("a")));
    std::ifstream in(At("b"));
    std::string text;
    std::getline(in, text);
    EXPECT_EQ("from a", text);
    EXPECT_FALSE(
        MoveFileExW(KzSysText(a.c_str()), KzSysText(b.c_str()), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(2u, GetLastError());
    const std::u16string c = Wide(At("c"));
    EXPECT_TRUE(MoveFileExW(KzSysText(b.c_str()), KzSysText(c.c_str()), 0));
    EXPECT_TRUE(fs::exists(At("c")));
}

TEST_F(FilesTest, ReadFileReadsBackToTheEnd) {
    const std::string strBytes = std::string(70000, 'r') + std::string("\0tail", 5);
    { std::ofstream(At("r.bin"), std::ios::binary) << strBytes; }
    HANDLE h = CreateFileW(KzSysText(Wide(At("r.bin")).c_str()), GENERIC_READ, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    std::string strRead;
    char buffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(h, buffer, sizeof(buffer), &dwRead, nullptr) && dwRead > 0)
        strRead.append(buffer, dwRead);
    EXPECT_EQ(0u, dwRead);
    EXPECT_TRUE(strRead == strBytes);
    EXPECT_TRUE(CloseHandle(h));
}

TEST_F(FilesTest, CreateWriteSizeAndClose) {
    const std::u16string strPath = Wide(At("data.bin"));
    HANDLE h = CreateFileW(KzSysText(strPath.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_EQ(0u, GetLastError());
    std::string strBytes(12345, '\0');
    for (size_t i = 0; i < strBytes.size(); ++i) strBytes[i] = static_cast<char>(i * 7);
    DWORD dwWritten = 0;
    ASSERT_TRUE(
        WriteFile(h, strBytes.data(), static_cast<DWORD>(strBytes.size()), &dwWritten, nullptr));
    EXPECT_EQ(12345u, dwWritten);
    LARGE_INTEGER liSize{};
    ASSERT_TRUE(GetFileSizeEx(h, &liSize));
    EXPECT_EQ(12345, liSize.QuadPart);
    LARGE_INTEGER liPos{};
    ASSERT_TRUE(SetFilePointerEx(h, Distance(-5), &liPos, FILE_END));
    EXPECT_EQ(12340, liPos.QuadPart);
    EXPECT_FALSE(SetFilePointerEx(h, Distance(-1), nullptr, FILE_BEGIN));
    EXPECT_EQ(131u, GetLastError());
    EXPECT_TRUE(FlushFileBuffers(h));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(strBytes, kztest::ReadFile(At("data.bin")));

    // Opened for reading (or for nothing) it reports the same size.
    for (DWORD dwAccess : {(DWORD)GENERIC_READ, (DWORD)0}) {
        h = CreateFileW(KzSysText(strPath.c_str()), dwAccess, FILE_SHARE_READ, nullptr,
                        OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        ASSERT_TRUE(GetFileSizeEx(h, &liSize));
        EXPECT_EQ(12345, liSize.QuadPart);
        EXPECT_TRUE(CloseHandle(h));
    }
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(INVALID_HANDLE_VALUE, &liSize));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FilesTest, CreationDispositions) {
    const std::u16string strPath = Wide(At("f.txt"));
    struct Case {
        const char* pszName;
        bool bExistsBefore;
        DWORD dwDisposition;
        bool bOpens;
        DWORD dwLastError;
        const char* pszContentAfter;  // null: no file
    } const cases[] = {
        {"open missing", false, OPEN_EXISTING, false, 2, nullptr},
        {"open existing", true, OPEN_EXISTING, true, 0, "old"},
        {"create new", false, CREATE_NEW, true, 0, ""},
        {"create new over existing", true, CREATE_NEW, false, 80, "old"},
        {"create always over existing", true, CREATE_ALWAYS, true, 183, ""},
        {"open always missing", false, OPEN_ALWAYS, true, 0, ""},
        {"open always existing", true, OPEN_ALWAYS, true, 183, "old"},
        {"truncate existing", true, TRUNCATE_EXISTING, true, 0, ""},
        {"truncate missing", false, TRUNCATE_EXISTING, false, 2, nullptr},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        fs::remove(At("f.txt"), ec);
        if (c.bExistsBefore) std::ofstream(At("f.txt")) << "old";
        SetLastError(99);
        HANDLE h = CreateFileW(KzSysText(strPath.c_str()), GENERIC_WRITE, 0, nullptr,
                               c.dwDisposition, 0, nullptr);
        EXPECT_EQ(c.bOpens, h != INVALID_HANDLE_VALUE) << c.pszName;
        EXPECT_EQ(c.dwLastError, GetLastError()) << c.pszName;
        if (h != INVALID_HANDLE_VALUE) {
            EXPECT_TRUE(CloseHandle(h)) << c.pszName;
        }
        EXPECT_EQ(c.pszContentAfter != nullptr, fs::exists(At("f.txt"))) << c.pszName;
        if (c.pszContentAfter) {
            EXPECT_EQ(c.pszContentAfter, kztest::ReadFile(At("f.txt"))) << c.pszName;
        }
    }
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileW(KzSysText(Wide(At("none/f.txt")).c_str()), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, 0, nullptr));
    EXPECT_EQ(3u, GetLastError());
    fs::create_directory(At("dir"));
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(KzSysText(Wide(At("dir")).c_str()), GENERIC_READ, 0,
                                                nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(5u, GetLastError());
}

TEST_F(FilesTest, WideNamesBecomeUtf8OnDisk) {
    const std::u16string strPath = Wide(m_dir.Path()) + u"/\u65E5\u5FD7.txt";
    HANDLE h = CreateFileW(KzSysText(strPath.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(fs::exists(m_dir.Path() / "\xE6\x97\xA5\xE5\xBF\x97.txt"));
    EXPECT_TRUE(PathFileExistsW(KzSysText(strPath.c_str())));
    EXPECT_TRUE(DeleteFileW(KzSysText(strPath.c_str())));
    EXPECT_FALSE(DeleteFileW(KzSysText(strPath.c_str())));
    EXPECT_EQ(2u, GetLastError());
}

unsigned WINAPI ReturnAtOnce(void*) { return 0; }

TEST(FileHandleTest, AThreadHandleIsNotAFile) {
    HANDLE h = reinterpret_cast<HANDLE>(
        _beginthreadex(nullptr, 0, &ReturnAtOnce, nullptr, 0, nullptr));
    ASSERT_NE(nullptr, h);
    LARGE_INTEGER liSize{};
    SetLastError(0);
    EXPECT_FALSE(GetFileSizeEx(h, &liSize));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    DWORD dwWritten = 0;
    EXPECT_FALSE(WriteFile(h, "x", 1, &dwWritten, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h, 30000));
    EXPECT_TRUE(CloseHandle(h));
}

TEST(WriteFileTest, FullDeviceFailsWithDiskFull) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    HANDLE h = CreateFileW(KzSysText(u"/dev/full"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, h);
    DWORD dwWritten = 77;
    EXPECT_FALSE(WriteFile(h, "abc", 3, &dwWritten, nullptr));
    EXPECT_EQ(112u, GetLastError());
    EXPECT_EQ(0u, dwWritten);
    EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
