// Bounded busy waits, for a thread about to park when the work it waits for
// usually comes within microseconds: a futex or poll wake-up of a sleeping
// thread costs more than that (on a virtual machine most of all), in the
// waker's CPU as much as in the sleeper's latency.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace kzplatform {

// Tells the core this is a spin (lets a sibling hyper-thread run, saves power).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` until it returns true (true) or `bound` has passed (false).
// The clock is read, and the core offered to other threads, once every few
// polls only.
template <typename Ready>
bool SpinUntil(Ready&& ready, std::chrono::nanoseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) return true;
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) return ready();
        // Gives the core to any thread ready to run on it: on a machine with
        // every core busy the spin must not delay the thread that would
        // bring the work.
        std::this_thread::yield();
    }
}

// A spin that backs off when it keeps missing: after k misses in a row the
// next 2^k - 1 chances to spin (at most 63) are passed over, so a thread
// whose work comes rarely or late costs a spin now and then, not one per
// park. On a machine with one core a spin could only delay the thread that
// brings the work, so there it never spins. One owner thread.
class AdaptiveSpin {
public:
    explicit AdaptiveSpin(std::chrono::nanoseconds bound)
        : m_bound(bound), m_enabled(std::thread::hardware_concurrency() > 1) {}

    // Whether to spin at this chance: false while backing off (the chance
    // is used up).
    bool Take() {
        if (!m_enabled) return false;
        if (m_skip == 0) return true;
        --m_skip;
        return false;
    }
    // After Take: spins for `ready`; true when it came.
    template <typename Ready>
    bool Spin(Ready&& ready) {
        if (SpinUntil(ready, m_bound)) {
            m_misses = 0;
            return true;
        }
        if (m_misses < kMaxMisses) ++m_misses;
        m_skip = (uint32_t(1) << m_misses) - 1;
        return false;
    }

private:
    static constexpr uint32_t kMaxMisses = 6;
    const std::chrono::nanoseconds m_bound;
    const bool m_enabled;
    uint32_t m_misses = 0;
    uint32_t m_skip = 0;
};

}  // namespace kzplatform
