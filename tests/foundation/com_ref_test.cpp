// ComRef<T> and ComObject<>: who takes a reference and who gives it back.
#include "foundation/com_ref.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include <kzhttp/iobuffer.h>

#include "foundation/com_object.h"

namespace {

using KZ_HTTP::ComObject;
using KZ_HTTP::ComRef;
using KZ_HTTP::IKZUnknown;

// {5A1E7C3D-0B2F-4E61-9C48-7D3E2A1B0F66}
constexpr GUID IID_ITestThing = {
    0x5A1E7C3D, 0x0B2F, 0x4E61, {0x9C, 0x48, 0x7D, 0x3E, 0x2A, 0x1B, 0x0F, 0x66}};

class ITestThing : public IKZUnknown {
public:
    virtual int Value() = 0;

protected:
    ~ITestThing() = default;
};

// Counts what its holders do; says when the last Release destroyed it.
struct Watch {
    int nDestroyed = 0;
};

class Thing final : public ComObject<Thing, ITestThing, IID_ITestThing> {
public:
    explicit Thing(Watch& watch) : m_watch(watch) {}
    int Value() override { return 7; }

private:
    friend class ComObject<Thing, ITestThing, IID_ITestThing>;
    ~Thing() { ++m_watch.nDestroyed; }
    Watch& m_watch;
};

// One row: what is done with holders of a new Thing (count 1, the row's own
// reference, given back after the steps unless the row hands it on), then
// the count left and whether the object is gone.
struct Row {
    const char* name;
    std::function<void(Thing* p)> steps;  // p: the row's reference, released after
    long lCountAfter;                     // before the row's own Release
};

TEST(ComRef, TakesAndGivesBackExactlyOnce) {
    const Row rows[] = {
        {"empty holder does nothing",
         [](Thing*) {
             ComRef<ITestThing> r;
             EXPECT_FALSE(r);
         },
         1},
        {"borrowed pointer: AddRef in, Release out",
         [](Thing* p) {
             ComRef<ITestThing> r(p);
             EXPECT_EQ(2, p->RefCount());
             EXPECT_EQ(7, r->Value());
         },
         1},
        {"adopted reference: no AddRef, one Release",
         [](Thing* p) {
             p->AddRef();  // a reference for the holder to take over
             auto r = ComRef<ITestThing>::Adopt(p);
             EXPECT_EQ(2, p->RefCount());
         },
         1},
        {"move construction moves the one reference",
         [](Thing* p) {
             ComRef<ITestThing> a(p);
             ComRef<ITestThing> b(std::move(a));
             EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from is empty
             EXPECT_EQ(p, b.Get());
             EXPECT_EQ(2, p->RefCount());
         },
         1},
        {"move assignment releases what the target held",
         [](Thing* p) {
             ComRef<ITestThing> a(p);
             ComRef<ITestThing> b(p);
             EXPECT_EQ(3, p->RefCount());
             b = std::move(a);
             EXPECT_EQ(2, p->RefCount());
         },
         1},
        {"self move assignment keeps the reference",
         [](Thing* p) {
             ComRef<ITestThing> a(p);
             ComRef<ITestThing>& same = a;
             a = std::move(same);
             EXPECT_EQ(p, a.Get());
             EXPECT_EQ(2, p->RefCount());
         },
         1},
        {"Reset releases at once and empties",
         [](Thing* p) {
             ComRef<ITestThing> a(p);
             a.Reset();
             EXPECT_FALSE(a);
             EXPECT_EQ(1, p->RefCount());
             a.Reset();  // no second Release
         },
         1},
        {"Reset(p) adopts the new one and releases the old",
         [](Thing* p) {
             ComRef<ITestThing> a(p);
             p->AddRef();
             a.Reset(p);  // same object: the old one goes, the adopted one stays
             EXPECT_EQ(2, p->RefCount());
         },
         1},
        {"Detach hands the reference on without Release",
         [](Thing* p) {
             ITestThing* pOut = nullptr;
             {
                 ComRef<ITestThing> a(p);
                 pOut = a.Detach();
                 EXPECT_FALSE(a);
             }
             EXPECT_EQ(2, p->RefCount());
             pOut->Release();  // the one who took it gives it back
         },
         1},
        {"QueryInterface into a holder",
         [](Thing* p) {
             void* pv = nullptr;
             ASSERT_EQ(S_OK, p->QueryInterface(IID_ITestThing, &pv));
             auto r = ComRef<ITestThing>::Adopt(static_cast<ITestThing*>(pv));
             EXPECT_EQ(2, p->RefCount());
             EXPECT_EQ(E_NOINTERFACE, p->QueryInterface(KZ_HTTP::IID_IOBuffer, &pv));
             EXPECT_EQ(nullptr, pv);
             EXPECT_EQ(E_POINTER, p->QueryInterface(IID_ITestThing, nullptr));
         },
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Watch watch;
        Thing* p = new Thing(watch);
        row.steps(p);
        EXPECT_EQ(row.lCountAfter, p->RefCount());
        EXPECT_EQ(0, watch.nDestroyed);
        EXPECT_EQ(0u, p->Release());
        EXPECT_EQ(1, watch.nDestroyed);  // the last Release destroyed it, once
    }
}

TEST(ComRef, LastReferenceInAHolderDestroysOnTheWayOut) {
    Watch watch;
    {
        auto r = ComRef<ITestThing>::Adopt(new Thing(watch));
        ComRef<ITestThing> moved = std::move(r);
        EXPECT_EQ(0, watch.nDestroyed);
    }
    EXPECT_EQ(1, watch.nDestroyed);
}

TEST(ComRef, ReleaseThatReentersTheHolderFindsItEmpty) {
    // A destructor that looks at the holder it is released from (a sink that
    // clears its owner's member) must not see itself there.
    class Reentrant final : public ComObject<Reentrant, ITestThing, IID_ITestThing> {
    public:
        explicit Reentrant(ComRef<ITestThing>* pHolder) : m_pHolder(pHolder) {}
        int Value() override { return 1; }
        bool* pSawEmpty = nullptr;

    private:
        friend class ComObject<Reentrant, ITestThing, IID_ITestThing>;
        ~Reentrant() { *pSawEmpty = !*m_pHolder; }
        ComRef<ITestThing>* m_pHolder;
    };
    bool bSawEmpty = false;
    ComRef<ITestThing> holder;
    auto* p = new Reentrant(&holder);
    p->pSawEmpty = &bSawEmpty;
    holder.Reset(p);
    holder.Reset();
    EXPECT_TRUE(bSawEmpty);
}

}  // namespace
