// kztest::alloc: running out of memory at a chosen allocation. A test binary
// that compiles tests/common/alloc_failure.cpp replaces the global operator
// new (every form), so that while armed the n-th allocation fails with
// std::bad_alloc (a nothrow form returns null), for every n in turn:
//
//   long n = 0, nCount = 0;
//   do {
//       kztest::alloc::ArmThisThread(++n);     // or ArmAllThreads
//       ... the calls under test ...
//       nCount = kztest::alloc::Disarm();
//       ... check the outcome ...
//   } while (n < nCount);
//
// ArmThisThread counts the calling thread's allocations only (a scripted
// server's threads, say, never fail); ArmAllThreads counts those of every
// thread of the process from then on (the library's engine, callback and
// worker threads), so the peer must be another process (nginx). Either way
// exactly one allocation fails: the n-th counted. A thread may set an
// Unarmed scope around work of its own (a test's bookkeeping) that must not
// be counted or failed. To see where the n-th allocation is made, run the
// test under a debugger with KZTEST_ALLOC_TRAP=n: it traps there.
#pragma once

namespace kztest {
namespace alloc {

// From now on the n-th counted allocation (from 1) fails; 0 fails none.
void ArmThisThread(long nFailAt);
void ArmAllThreads(long nFailAt);
// Stops counting; the number of allocations counted since the arming.
long Disarm();
// True when the armed allocation has been reached (and failed).
bool Reached();

// Allocations of the calling thread inside the scope are neither counted
// nor failed. Nests.
class Unarmed {
public:
    Unarmed();
    ~Unarmed();
    Unarmed(const Unarmed&) = delete;
    Unarmed& operator=(const Unarmed&) = delete;
};

}  // namespace alloc
}  // namespace kztest
