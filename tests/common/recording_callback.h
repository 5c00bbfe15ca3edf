// The test's own objects behind the library's callback and sink interfaces:
// one watched reference count and one record of the calls, for every test
// folder and the benchmarks.
//
//   kztest::Watched<Interface>            counts the references others hold
//   kztest::Recording<Interface, Report>  that, and one Report per call
//
//   class Recorder final : public kztest::Recording<KZ_HTTP::IKZHttpCallBack, Report> {
//       void OnCompleted(...) override { Add(Report{...}); }
//       ...
//   };
//   Recorder callback;                               // lives in the test
//   http.PostHttpAsync(url, verb, &callback, 0, 0);  // the library takes its own
//   ASSERT_TRUE(callback.WaitSettled(1));            // the report came, every reference is back
//
// The object belongs to whoever made it (a stack object, a member, a
// unique_ptr): the count starts at 1, the owner's, and Release never deletes.
// So an owner must not destroy it while others still hold a reference: wait
// until they have given theirs back, or (a case that has failed anyway) let
// it leak. QueryInterface answers every identifier with the object itself.
// Any thread may call it; every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <kzhttp/kz_types.h>

namespace kztest {

template <class Interface>
class Watched : public Interface {
public:
    HRESULT QueryInterface(const GUID& /*riid*/, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nAddRefs;
        return (uint32_t)(++m_nRef);
    }
    uint32_t Release() override {
        // Notified under the lock: a waiter that sees the count drop may
        // destroy the object at once, so nothing here may touch it after
        // the lock is given back.
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nReleases;
        int n = --m_nRef;
        m_changed.notify_all();
        return (uint32_t)n;
    }

    // The whole count, the owner's 1 included.
    int Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nRef;
    }
    int AddRefs() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nAddRefs;
    }
    int Releases() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nReleases;
    }
    // Waits until others hold fewer than n references (n = 1: none at all).
    bool WaitHeldBelow(int n, std::chrono::milliseconds bound) const {
        return WaitUntil([&] { return m_nRef - 1 < n; }, bound);
    }

protected:
    Watched() = default;
    ~Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // References held by others; call with the lock held (in Read, Change
    // or a WaitUntil predicate).
    int HeldLocked() const { return m_nRef - 1; }
    // Runs f under the object's lock: what a derived object records is read
    // together with the count.
    template <class F>
    void Read(F f) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        f();
    }
    // Runs f under the object's lock and wakes every waiter before the lock
    // is given back (see Release).
    template <class F>
    void Change(F f) {
        std::lock_guard<std::mutex> lock(m_mutex);
        f();
        m_changed.notify_all();
    }
    // Waits until pred (run under the lock) holds, at most for the bound.
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds bound) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, pred);
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_nRef = 1;  // the owner's
    int m_nAddRefs = 0;
    int m_nReleases = 0;
};

template <class Interface, class Report>
class Recording : public Watched<Interface> {
public:
    // Waits until n reports have come and every reference others took has
    // been given back.
    bool WaitSettled(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const {
        return this->WaitUntil([&] { return m_reports.size() >= n && this->HeldLocked() == 0; },
                               bound);
    }
    std::vector<Report> Reports() const {
        std::vector<Report> reports;
        this->Read([&] { reports = m_reports; });
        return reports;
    }
    // Calls that came while nobody but the owner held a reference.
    int CallsUnreferenced() const {
        int n = 0;
        this->Read([&] { n = m_nUnreferenced; });
        return n;
    }

protected:
    Recording() = default;
    ~Recording() = default;

    // Keeps one call's report (from the call itself, on the library's thread).
    void Add(Report report) {
        this->Change([&] {
            if (this->HeldLocked() <= 0) ++m_nUnreferenced;
            m_reports.push_back(std::move(report));
        });
    }

private:
    std::vector<Report> m_reports;
    int m_nUnreferenced = 0;
};

}  // namespace kztest
