// The callback pool's hand-over: a worker that has just run a strand spins a
// little before it parks, and the pool wakes only workers that sleep. An
// item posted just as the spinner gives up, or while every worker parks,
// must still run at once: a lost wake-up would leave it waiting for the
// engine's stall watch (up to its one-second poll).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/winhttp_callback_pool.h"

using namespace std::chrono_literals;
using kzwinhttp::Strand;
using kzwinhttp::StrandItem;

namespace {

// Far below the stall watch that would rescue a strand nobody was woken for.
constexpr auto kRunBound = 900ms;

// A strand whose items count their runs and note the thread of the last
// one. Items are taken back from the strand's free list once they ran, as a
// request does with its notification nodes.
struct Flow {
    struct Item final : StrandItem {
        Flow* flow = nullptr;
        void Run() override {
            std::lock_guard<std::mutex> lock(flow->mutex);
            ++flow->runs;
            flow->thread = std::this_thread::get_id();
            flow->ran.notify_all();
        }
    };

    std::vector<std::unique_ptr<Item>> items;  // the poster's thread
    Strand strand;                             // after its items: destroyed first
    std::mutex mutex;
    std::condition_variable ran;
    int runs = 0;  // guarded
    std::thread::id thread;

    // Posts an item the way a request posts a completion.
    static void Post(const std::shared_ptr<Flow>& flow) {
        StrandItem* item = flow->strand.TakeFree();
        if (!item) {
            flow->items.push_back(std::make_unique<Item>());
            flow->items.back()->flow = flow.get();
            item = flow->items.back().get();
        }
        if (flow->strand.Push(item)) Strand::Schedule(std::shared_ptr<Strand>(flow, &flow->strand));
    }
    bool WaitRuns(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return ran.wait_for(lock, kRunBound, [&] { return runs >= n; });
    }
    std::thread::id LastThread() {
        std::lock_guard<std::mutex> lock(mutex);
        return thread;
    }
};

// Busy for `gap` on this thread: the time a server takes to answer.
void BusyFor(std::chrono::microseconds gap) {
    const auto until = std::chrono::steady_clock::now() + gap;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Gaps around the worker's spin (a quarter of a millisecond) and the
// engine's (tens of microseconds), and past both, so that posts land while
// a worker spins, just as it stops, and while every worker sleeps; repeated
// misses also make the spin back off and come back.
const std::vector<std::chrono::microseconds> kGaps = {0us,   5us,   30us,  100us,  240us,
                                                      250us, 260us, 400us, 1000us, 3000us};

}  // namespace

TEST(CallbackPool, EveryPostRunsAtOnceWhateverTheGap) {
    auto flow = std::make_shared<Flow>();
    int posted = 0;
    for (int round = 0; round < 20; ++round) {
        for (auto gap : kGaps) {
            BusyFor(gap);
            Flow::Post(flow);
            ++posted;
            ASSERT_TRUE(flow->WaitRuns(posted))
                << "post " << posted << " after a gap of " << gap.count() << " us";
            EXPECT_NE(flow->LastThread(), std::this_thread::get_id());
        }
    }
}

// Several posters at once, each with its own strand and its own rhythm: the
// spinner takes one strand and the others must still wake sleepers.
TEST(CallbackPool, PostsFromSeveralThreadsAllRun) {
    constexpr int kPosters = 6;
    constexpr int kPostsEach = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([t, &failures] {
            auto flow = std::make_shared<Flow>();
            for (int i = 1; i <= kPostsEach; ++i) {
                BusyFor(kGaps[size_t(i * (t + 1)) % kGaps.size()]);
                Flow::Post(flow);
                if (!flow->WaitRuns(i)) ++failures;
            }
        });
    }
    for (auto& p : posters) p.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

// Stands in for the engines' count of transfers in flight: a worker about to
// park asks it whether to spin (few in flight) or to park at once (many).
struct InFlight {
    static std::atomic<size_t> count;
    static std::atomic<int> asked;
    static size_t Hook(void*) {
        ++asked;
        return count.load();
    }
};
std::atomic<size_t> InFlight::count{0};
std::atomic<int> InFlight::asked{0};

}  // namespace

// A worker that parks because many transfers are in flight, or spins because
// few are, and one that changes its mind between two posts: every post must
// still run at once, whichever way the worker waited for it.
TEST(CallbackPool, PostsRunAtOnceWhetherTheWorkerSpinsOrParks) {
    auto& pool = kzwinhttp::CallbackPool::Instance();
    pool.SetInFlightHook(&InFlight::Hook, nullptr);
    const std::vector<size_t> counts = {0, 1, 2, 3, 64, 1000};
    auto flow = std::make_shared<Flow>();
    int posted = 0;
    for (int round = 0; round < 6; ++round) {
        for (size_t i = 0; i < kGaps.size(); ++i) {
            // The count changes while the worker may be asking for it.
            InFlight::count = counts[(i + size_t(round)) % counts.size()];
            BusyFor(kGaps[i]);
            Flow::Post(flow);
            ++posted;
            ASSERT_TRUE(flow->WaitRuns(posted))
                << "post " << posted << " after " << kGaps[i].count() << " us with "
                << InFlight::count.load() << " in flight";
        }
    }
    pool.SetInFlightHook(nullptr, nullptr);
    // The workers did ask: the posts above went through the choice.
    EXPECT_GT(InFlight::asked.load(), 0);
}
