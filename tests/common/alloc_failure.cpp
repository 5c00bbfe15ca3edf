// The global operator new of an allocation-failure test binary (see
// alloc_failure.h). Allocations come from malloc, so AddressSanitizer still
// sees every block and its leaks.
#include "tests/common/alloc_failure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// This thread's counting (ArmThisThread), and its Unarmed scopes.
thread_local bool t_bArmed = false;
thread_local int t_nUnarmed = 0;
// Every thread's counting (ArmAllThreads).
std::atomic<bool> g_bArmedAll{false};
std::atomic<long> g_nCount{0};
std::atomic<long> g_nFailAt{0};
std::atomic<bool> g_bReached{false};

// True when this allocation is the one to fail.
bool CountAndDecide() {
    if (t_nUnarmed > 0) return false;
    if (!t_bArmed && !g_bArmedAll.load(std::memory_order_acquire)) return false;
    const long n = g_nCount.fetch_add(1) + 1;
    if (n != g_nFailAt.load()) return false;
    g_bReached = true;
    // KZTEST_ALLOC_TRAP=n stops a debugger at the n-th failure's allocation.
    if (const char* pszTrap = std::getenv("KZTEST_ALLOC_TRAP")) {
        if (std::atol(pszTrap) == n) __builtin_trap();
    }
    return true;
}

}  // namespace

namespace kztest {
namespace alloc {

void ArmThisThread(long nFailAt) {
    g_nCount = 0;
    g_nFailAt = nFailAt;
    g_bReached = false;
    t_bArmed = true;
}

void ArmAllThreads(long nFailAt) {
    g_nCount = 0;
    g_nFailAt = nFailAt;
    g_bReached = false;
    g_bArmedAll.store(true, std::memory_order_release);
}

long Disarm() {
    t_bArmed = false;
    g_bArmedAll.store(false, std::memory_order_release);
    return g_nCount.load();
}

bool Reached() { return g_bReached.load(); }

Unarmed::Unarmed() { ++t_nUnarmed; }
Unarmed::~Unarmed() { --t_nUnarmed; }

}  // namespace alloc
}  // namespace kztest

void* operator new(std::size_t n) {
    if (CountAndDecide()) throw std::bad_alloc();
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return operator new(n, std::nothrow);
}
// g++ takes the free() below for the pair of the standard operator new, not
// of the replacement above, and calls it mismatched where both are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
