#include "platform/winhttp_handles.h"

#include <algorithm>

namespace kzwinhttp {

HandleRegistry& HandleRegistry::Instance() {
    // At process exit the map's objects are simply destroyed (no Close: the
    // engines may be gone by then); their easy handles are out of every
    // multi, since the engines release theirs when they stop.
    static HandleRegistry s_registry;
    return s_registry;
}

HINTERNET HandleRegistry::Add(const std::shared_ptr<InternetHandle>& object) {
    // Values are never reused, so a stale handle can never name a new object.
    const uintptr_t value = m_next.fetch_add(16, std::memory_order_relaxed);
    object->m_value = reinterpret_cast<HINTERNET>(value);
    Shard& shard = ShardOf(value);
    MutexLock lock(shard.mutex);
    shard.open.emplace(value, object);
    return object->m_value;
}

std::shared_ptr<InternetHandle> HandleRegistry::Find(HINTERNET handle) const {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    const Shard& shard = ShardOf(value);
    MutexLock lock(shard.mutex);
    auto it = shard.open.find(value);
    return it == shard.open.end() ? nullptr : it->second;
}

std::shared_ptr<InternetHandle> HandleRegistry::Remove(HINTERNET handle) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    Shard& shard = ShardOf(value);
    std::shared_ptr<InternetHandle> object;
    {
        MutexLock lock(shard.mutex);
        auto it = shard.open.find(value);
        if (it == shard.open.end()) return nullptr;
        object = std::move(it->second);
        shard.open.erase(it);
    }
    return object;
}

size_t HandleRegistry::open_count() const {
    size_t count = 0;
    for (const Shard& shard : m_shards) {
        MutexLock lock(shard.mutex);
        count += shard.open.size();
    }
    return count;
}

void HandleRegistry::CloseAll() {
    std::vector<HINTERNET> values;
    for (Shard& shard : m_shards) {
        MutexLock lock(shard.mutex);
        for (auto& entry : shard.open) values.push_back(entry.second->value());
    }
    for (HINTERNET value : values) CloseHandleValue(value);
}

bool CloseHandleValue(HINTERNET value) {
    std::shared_ptr<InternetHandle> object = HandleRegistry::Instance().Remove(value);
    if (!object) return false;
    object->Close();
    return true;
}

bool ChildList::Adopt(const std::shared_ptr<InternetHandle>& child) {
    if (m_closed) return false;
    // Pruning closed children when the list has doubled keeps adding O(1).
    const size_t n = m_children.size();
    if (n >= 16 && (n & (n - 1)) == 0)
        m_children.erase(std::remove_if(m_children.begin(), m_children.end(),
                                        [](const std::weak_ptr<InternetHandle>& w) {
                                            return w.expired();
                                        }),
                         m_children.end());
    m_children.push_back(child);
    return true;
}

std::vector<std::weak_ptr<InternetHandle>> ChildList::TakeAll() {
    m_closed = true;
    std::vector<std::weak_ptr<InternetHandle>> children;
    children.swap(m_children);
    return children;
}

void CloseEach(const std::vector<std::weak_ptr<InternetHandle>>& children) {
    for (const auto& weak : children) {
        std::shared_ptr<InternetHandle> child = weak.lock();
        if (child) CloseHandleValue(child->value());
    }
}

void Session::Close() { CloseChildren(*this); }

void Connect::Close() { CloseChildren(*this); }

}  // namespace kzwinhttp
