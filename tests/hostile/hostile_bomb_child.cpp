// One decompression bomb through one public call, in a process of its own
// under an address-space limit (what a 32-bit process has), with the
// library's default maximum body size.
//
//   kzhttp_hostile_bomb_child CALL URL DIR LIMIT_BYTES
//
// Prints the outcome, every difference from the sound one, and the peak
// memory ("peak_rss_bytes=N"); exits 0 when the outcome was the sound one.
// An allocation failure that escaped the library aborts the process
// instead, which the parent sees.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/common/process_stats.h"
#include "tests/hostile/hostile_check.h"
#include "tests/hostile/hostile_rows.h"

int main(int argc, char** argv) {
    kzhostile::Api api;
    if (argc != 5 || !kzhostile::ApiByName(argv[1], api)) {
        std::fprintf(stderr, "usage: %s CALL URL DIR LIMIT_BYTES\n", argv[0]);
        return 2;
    }
    const rlim_t limit = std::strtoull(argv[4], nullptr, 10);
    const rlimit space{limit, limit};
    if (setrlimit(RLIMIT_AS, &space) != 0) {
        std::perror("setrlimit");
        return 2;
    }

    const kzhostile::Row row = kzhostile::GigabyteBombRow();
    const kzhostile::CaseResult result = kzhostile::RunCase(row, api, argv[2], argv[3]);
    std::printf("outcome: %s\n", result.described.c_str());
    for (const std::string& b : result.broken) std::printf("broken: %s\n", b.c_str());
    for (const std::string& d : result.differences) std::printf("difference: %s\n", d.c_str());
    std::printf("peak_rss_bytes=%llu\n",
                (unsigned long long)std::max(0L, kztest::PeakRssKib()) * 1024);
    std::fflush(stdout);
    return result.broken.empty() && result.differences.empty() ? 0 : 1;
}
