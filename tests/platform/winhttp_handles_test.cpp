// The list of children a session or a connection closes with itself.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/winhttp_handles.h"

namespace {

using kzwinhttp::ChildList;
using kzwinhttp::HandleKind;
using kzwinhttp::HandleRegistry;
using kzwinhttp::InternetHandle;

// A handle that counts how often it is closed.
class Leaf final : public InternetHandle {
public:
    Leaf() : InternetHandle(HandleKind::Request) {}
    void Close() override { ++m_closes; }
    int m_closes = 0;
};

TEST(ChildList, DeadChildrenArePrunedAndLiveOnesKept) {
    ChildList list;
    std::vector<std::shared_ptr<Leaf>> kept;
    for (int i = 0; i < 1000; ++i) {
        auto child = std::make_shared<Leaf>();
        ASSERT_TRUE(list.Adopt(child)) << i;
        if (i % 100 == 0) kept.push_back(child);  // the others die here
    }
    // Without pruning the list would hold all 1000.
    EXPECT_LT(list.size(), size_t{64});
    std::vector<std::weak_ptr<InternetHandle>> children = list.TakeAll();
    std::vector<std::shared_ptr<InternetHandle>> live;
    for (const auto& weak : children)
        if (std::shared_ptr<InternetHandle> child = weak.lock()) live.push_back(child);
    ASSERT_EQ(kept.size(), live.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], live[i]) << i;
}

TEST(ChildList, TakenListRefusesNewChildrenAndClosesEachOnce) {
    ChildList list;
    auto open = std::make_shared<Leaf>();
    auto closedBefore = std::make_shared<Leaf>();
    HINTERNET hOpen = HandleRegistry::Instance().Add(open);
    HINTERNET hClosedBefore = HandleRegistry::Instance().Add(closedBefore);
    ASSERT_TRUE(list.Adopt(open));
    ASSERT_TRUE(list.Adopt(closedBefore));
    ASSERT_TRUE(kzwinhttp::CloseHandleValue(hClosedBefore));
    ASSERT_EQ(1, closedBefore->m_closes);

    kzwinhttp::CloseEach(list.TakeAll());
    EXPECT_EQ(1, open->m_closes);
    EXPECT_EQ(1, closedBefore->m_closes);  // closed by its own handle only
    EXPECT_FALSE(HandleRegistry::Instance().Find(hOpen));
    // A child that arrives after the parent's close would never be closed.
    EXPECT_FALSE(list.Adopt(std::make_shared<Leaf>()));
    EXPECT_EQ(size_t{0}, list.size());
    kzwinhttp::CloseEach(list.TakeAll());
    EXPECT_EQ(1, open->m_closes);
}

}  // namespace
