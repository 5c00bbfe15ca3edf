// 200 hostile rows at once through PostHttpAsync: every request ends with
// exactly one callback call (the outcome its row states), every reference
// comes back, and the callback pool shrinks back to its own size.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/hostile/hostile_check.h"
#include "tests/hostile/hostile_rows.h"
#include "tests/hostile/hostile_run.h"
#include "tests/support/scripted_server.h"

#if !defined(_WIN32)
#include "platform/winhttp_internal.h"
#endif

namespace {

using namespace kzhostile;

constexpr size_t kRequests = 200;
// Every kGatedEvery-th request has a callback that blocks (8 in all).
constexpr size_t kGatedEvery = 25;

TEST(HostileMix, TwoHundredRowsAtOnceEachEndOnceAndThePoolShrinksBack) {
    std::vector<const Row*> mix;
    for (const Row& row : Rows()) {
        const Pending* pending = FindPending(row.name, Api::kPostHttpAsync);
        if (row.bMix && !(pending && pending->bSkip)) mix.push_back(&row);
    }
    ASSERT_GE(mix.size(), 30u);
#if !defined(_WIN32)
    const size_t nHandlesBefore = kzwinhttp::OpenHandleCount();
#endif

    // One server per row; each serves its share of the requests.
    std::vector<std::unique_ptr<kztest::ScriptedServer>> servers;
    for (const Row* row : mix)
        servers.push_back(std::make_unique<kztest::ScriptedServer>(row->serve()));

    // A few callbacks block until the rest are done, as a slow application's
    // would: more of them than the pool keeps, so it has to add workers.
    Gate gate;
    std::vector<AsyncOutcome> outcomes;
    {
        AsyncBatch batch;
        for (size_t i = 0; i < kRequests; ++i) {
            const size_t r = i % mix.size();
            batch.Start(*mix[r], RowUrl(*mix[r], *servers[r]),
                        i % kGatedEvery == 0 ? &gate : nullptr);
        }
        for (size_t i = 0; i < kRequests; ++i) {
            if (i % kGatedEvery != 0) {
                EXPECT_TRUE(batch.Wait(i, Millis(60000))) << "request " << i;
            }
        }
#if !defined(_WIN32)
        EXPECT_GT(kzwinhttp::CallbackThreadCount(), kzwinhttp::CallbackThreadBase());
#endif
        gate.Open();
        for (size_t i = 0; i < kRequests; ++i) {
            EXPECT_TRUE(batch.Wait(i, Millis(60000))) << "request " << i;
            outcomes.push_back(batch.Outcome(i));
        }
    }

    for (size_t i = 0; i < kRequests; ++i) {
        const Row& row = *mix[i % mix.size()];
        for (const std::string& b : AsyncInvariants(outcomes[i]))
            ADD_FAILURE() << row.name << ": " << b;
        if (FindPending(row.name, Api::kPostHttpAsync)) continue;
        for (const std::string& d : CheckAsync(row, row.expect.async, outcomes[i]))
            ADD_FAILURE() << row.name << " (request " << i << "): " << d;
    }

#if !defined(_WIN32)
    // Extra callback workers leave after a few idle seconds.
    EXPECT_TRUE(
        kzwinhttp::WaitCallbackThreadsAtMost(kzwinhttp::CallbackThreadBase(), Millis(30000)))
        << kzwinhttp::CallbackThreadCount() << " callback threads, the pool keeps "
        << kzwinhttp::CallbackThreadBase();
    EXPECT_EQ(nHandlesBefore, kzwinhttp::OpenHandleCount());
#endif
}

}  // namespace
