// The gigabyte gzip bomb (1 MiB on the wire) through every public call,
// each in a child process under a 2 GiB address-space limit, as a 32-bit
// process has, with the library's default maximum body size: the child
// must neither abort (an allocation failure escaping the library) nor come
// near the limit, and must end with the sound outcome.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/common/temp_dir.h"
#include "tests/hostile/hostile_rows.h"
#include "tests/hostile/hostile_run.h"
#include "tests/tools/child_process.h"

namespace {

using namespace kzhostile;

constexpr unsigned long long kAddressSpace = 2ull << 30;
// Peak resident memory allowed: the in-memory calls hold at most the
// maximum decoded body (256 MiB by default) and a little more; the file
// calls keep their memory flat.
constexpr unsigned long long kInMemoryPeak = 512ull << 20;
constexpr unsigned long long kStreamingPeak = 128ull << 20;

unsigned long long PeakOf(const std::string& out) {
    const size_t at = out.find("peak_rss_bytes=");
    return at == std::string::npos ? 0 : std::strtoull(out.c_str() + at + 15, nullptr, 10);
}

class HostileBomb : public ::testing::TestWithParam<Api> {};

TEST_P(HostileBomb, NeitherAbortsNorComesNearTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    const Api api = GetParam();
    const Row row = GigabyteBombRow();
    const Pending* pending = FindPending(row.name, api);
    if (pending && pending->bSkip)
        GTEST_SKIP() << "pending on " << pending->pszOwner << ": " << pending->pszWhat;

    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    kztest::ScriptedServer server(row.serve());
    const kztest::ChildResult child = kztest::RunChild({KZHOSTILE_BOMB_CHILD, ApiName(api),
                                                        RowUrl(row, server), dir.Path().string(),
                                                        std::to_string(kAddressSpace)},
                                                       "", std::chrono::seconds(120));
    ASSERT_TRUE(child.started);
    const bool bInMemory = api == Api::kPostHttpRequest || api == Api::kPostHttpAsync;
    const unsigned long long peak = PeakOf(child.out);
    const bool bSound = !child.timed_out && child.exit_code == 0 && peak != 0 &&
                        peak < (bInMemory ? kInMemoryPeak : kStreamingPeak);
    const std::string shown = "exit " + std::to_string(child.exit_code) +
                              (child.timed_out ? " (timed out)" : "") + "\n" + child.out +
                              child.err;
    std::printf("[ peak     ] %s: %llu MiB resident at the peak\n", ApiName(api), peak >> 20);
    if (pending)
        GTEST_SKIP() << "pending on " << pending->pszOwner << ": " << pending->pszWhat << "; "
                     << shown;
    EXPECT_TRUE(bSound) << shown;
}

INSTANTIATE_TEST_SUITE_P(Bomb, HostileBomb, ::testing::ValuesIn(kApis),
                         [](const ::testing::TestParamInfo<Api>& info) {
                             return std::string(ApiName(info.param));
                         });

}  // namespace
