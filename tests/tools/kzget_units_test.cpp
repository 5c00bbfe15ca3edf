// kzget's pure parts, compiled in: the progress line, the remote file name,
// the UTF-8 / UTF-16 conversions and the option rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/kzget/options.h"
#include "tools/kzget/progress.h"
#include "tools/kzget/text.h"

namespace {

using kzget::Progress;

TEST(KzgetProgress, LineShowsPercentBytesSpeedAndTimeLeft) {
    struct Case {
        uint64_t total, received;
        double speed;
        bool bar;
        std::string line;
    } cases[] = {
        {1000, 250, 0, false, " 25% 250 B / 1000 B  0 B/s  --:-- left"},
        {4 << 20, 1 << 20, 1 << 20, false, " 25% 1.0 MiB / 4.0 MiB  1.0 MiB/s  00:03 left"},
        {4 << 20, 1 << 20, 1 << 20, true,
         " 25% [######------------------] 1.0 MiB / 4.0 MiB  1.0 MiB/s  00:03 left"},
        {100, 100, 10, true, "100% [########################] 100 B / 100 B  10 B/s  00:00 left"},
        {100, 150, 10, false, "100% 150 B / 100 B  10 B/s  00:00 left"},  // never above 100%
        {7200ull * 1024, 0, 1024, false, "  0% 0 B / 7.0 MiB  1.0 KiB/s  2:00:00 left"},
        {0, 5000, 2048, true, "4.9 KiB  2.0 KiB/s"},  // size unknown: no percentage
    };
    for (const Case& c : cases)
        EXPECT_EQ(Progress::Line(c.total, c.received, c.speed, c.bar), c.line)
            << c.total << " " << c.received << " " << c.speed;
}

TEST(KzgetOptions, RemoteFileName) {
    struct Case {
        const char* url;
        const char* name;
    } cases[] = {
        {"http://h/dir/file.bin", "file.bin"},
        {"http://h/file.bin?x=1#y", "file.bin"},
        {"http://h/dir/", "index.html"},
        {"http://h", "index.html"},
        {"h/a/b.txt", "b.txt"},
        {"http://h/..", "index.html"},
        {"http://h/a%2Fb", "a%2Fb"},
    };
    for (const Case& c : cases) EXPECT_EQ(kzget::RemoteFileName(c.url), c.name) << c.url;
}

TEST(KzgetOptions, DownloadTargetPathPrefixesOnlyBareNames) {
    struct Case {
        const char* output;
        const char* target;
    } cases[] = {
        {"file.bin", "./file.bin"},
        {"dir/file.bin", "dir/file.bin"},
        {"/abs/file.bin", "/abs/file.bin"},
        {"dir\\file.bin", "dir\\file.bin"},
        {"C:\\dir\\file.bin", "C:\\dir\\file.bin"},  // was "./C:\dir\file.bin": relative
        {"\\\\server\\share\\f", "\\\\server\\share\\f"},
#if defined(_WIN32)
        {"C:file.bin", "C:file.bin"},  // relative to drive C's directory, not to "."
#else
        {"C:file.bin", "./C:file.bin"},  // a plain name with a colon
#endif
    };
    for (const Case& c : cases)
        EXPECT_EQ(kzget::DownloadTargetPath(c.output), c.target) << c.output;
}

TEST(KzgetText, Utf8RoundTripsAndRepairsMalformedInput) {
    std::string text = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, é, 中, 😀
    std::u16string wide = ToUtf16(text);
    EXPECT_EQ(wide, std::u16string(u"a\u00E9\u4E2D\U0001F600"));
    EXPECT_EQ(ToUtf8(wide), text);
    struct Case {
        std::string in;
        std::u16string out;
    } bad[] = {
        {"\xC3", u"\uFFFD"},              // cut short
        {"\xC0\xAF", u"\uFFFD\uFFFD"},    // overlong
        {"\xED\xA0\x80", u"\uFFFD"},      // a surrogate
        {"\xE4\xB8x", u"\uFFFD\uFFFDx"},  // bad continuation
    };
    for (const Case& c : bad) EXPECT_EQ(ToUtf16(c.in), c.out) << c.in.size();
    EXPECT_EQ(ToUtf8(std::u16string(1, (char16_t)0xD800)), "\xEF\xBF\xBD");
    EXPECT_EQ(kzget::Utf16FromBytes(std::string("A\0\x2D\x4E\x01", 5)), u"A\u4E2D");
}

kzget::ParseResult Parse(std::vector<std::string> args, kzget::Options& o) {
    args.insert(args.begin(), "kzget");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    std::string error;
    return kzget::ParseOptions((int)argv.size(), argv.data(), o, error);
}

TEST(KzgetOptions, ChoosesVerbAndAction) {
    using kzget::Action;
    struct Case {
        std::vector<std::string> args;
        std::string verb;
        Action action;
        std::string output;
    } cases[] = {
        {{"u"}, "GET", Action::kPrint, ""},
        {{"-d", "x", "u"}, "POST", Action::kPrint, ""},
        {{"-X", "put", "-d", "x", "u"}, "PUT", Action::kPrint, ""},
        {{"-I", "u"}, "HEAD", Action::kPrint, ""},
        {{"-o", "f", "u"}, "GET", Action::kSave, "f"},
        {{"-O", "http://h/a.zip"}, "GET", Action::kSave, "a.zip"},
        {{"-C", "-O", "http://h/a.zip"}, "GET", Action::kDownload, "a.zip"},
        {{"--thread", "-o", "f", "--", "-u"}, "GET", Action::kDownload, "f"},
    };
    for (const Case& c : cases) {
        kzget::Options o;
        ASSERT_EQ(Parse(c.args, o), kzget::ParseResult::kOk) << c.args[0];
        EXPECT_EQ(o.verb, c.verb) << c.args[0];
        EXPECT_EQ(o.action, c.action) << c.args[0];
        EXPECT_EQ(o.output, c.output) << c.args[0];
    }
}

}  // namespace
