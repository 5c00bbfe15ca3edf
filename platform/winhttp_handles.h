// The objects behind HINTERNET values (sessions, connections, requests) and
// the registry that maps handle values to them.
//
// A handle value is a number the registry hands out once and never again, so
// a closed or unknown value is always recognised (ERROR_INVALID_HANDLE) and
// never reaches freed memory. Objects are shared: the registry holds one
// reference while the handle is open; a call in progress, a child handle, an
// engine that drives a request and every queued callback hold their own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/winhttp.h"

namespace kzwinhttp {

enum class HandleKind { Session, Connect, Request };

// Time-outs in milliseconds; 0 or less means none.
struct Timeouts {
    int resolve = 0;
    int connect = 60000;
    int send = 30000;
    int receive = 30000;
};

class InternetHandle {
public:
    explicit InternetHandle(HandleKind kind) : m_kind(kind) {}
    virtual ~InternetHandle() = default;
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;

    HandleKind kind() const { return m_kind; }
    HINTERNET value() const { return m_value; }

    // Runs once, from WinHttpCloseHandle or from the parent's close, after
    // the registry has dropped the handle. Any thread.
    virtual void Close() = 0;

private:
    friend class HandleRegistry;
    const HandleKind m_kind;
    HINTERNET m_value = nullptr;  // set once by the registry
};

class HandleRegistry {
public:
    static HandleRegistry& Instance();

    // Registers the object and returns its new handle value.
    HINTERNET Add(const std::shared_ptr<InternetHandle>& object);
    // The open object of that value, or null (also for another kind).
    std::shared_ptr<InternetHandle> Find(HINTERNET value) const;
    // Removes and returns the object; null when it was not open.
    std::shared_ptr<InternetHandle> Remove(HINTERNET value);
    size_t open_count() const;

    // Closes every handle still open (process exit).
    void CloseAll();

private:
    HandleRegistry() = default;
    // Every WinHTTP call looks its handle up: the map is split by value so
    // callback threads working on different requests rarely meet on a lock.
    static constexpr size_t kShards = 16;
    struct Shard {
        mutable Mutex mutex;
        std::unordered_map<uintptr_t, std::shared_ptr<InternetHandle>> open GUARDED_BY(mutex);
    };
    Shard& ShardOf(uintptr_t value) { return m_shards[(value >> 4) % kShards]; }
    const Shard& ShardOf(uintptr_t value) const { return m_shards[(value >> 4) % kShards]; }

    Shard m_shards[kShards];
    std::atomic<uintptr_t> m_next{0x10000};  // handle values step by 16
};

// Closes a handle as WinHttpCloseHandle does; false when it was not open.
bool CloseHandleValue(HINTERNET value);

// The handles a Session or a Connect closes with itself, and whether it has
// been closed. Not locked itself: the parent's mutex guards it.
class ChildList {
public:
    // Adds a child, pruning the dead entries now and then; false once the
    // list was taken (a child added later would never be closed).
    bool Adopt(const std::shared_ptr<InternetHandle>& child);
    // The children to close; from now on Adopt refuses.
    std::vector<std::weak_ptr<InternetHandle>> TakeAll();
    size_t size() const { return m_children.size(); }

private:
    std::vector<std::weak_ptr<InternetHandle>> m_children;
    bool m_closed = false;
};

// Closes the children that are still open (each exactly once: only the
// caller that takes a handle out of the registry closes it).
void CloseEach(const std::vector<std::weak_ptr<InternetHandle>>& children);

class Session : public InternetHandle {
public:
    Session(std::string agent, DWORD accessType, std::string proxy, std::string proxyBypass,
            bool async)
        : InternetHandle(HandleKind::Session),
          m_agent(std::move(agent)),
          m_accessType(accessType),
          m_proxy(std::move(proxy)),
          m_proxyBypass(std::move(proxyBypass)),
          m_async(async) {}

    void Close() override;

    // Fixed at WinHttpOpen.
    const std::string m_agent;  // UTF-8; empty: no User-Agent line
    const DWORD m_accessType;
    const std::string m_proxy;        // named proxy, UTF-8
    const std::string m_proxyBypass;  // libcurl's NOPROXY list
    const bool m_async;

    // The status callback and time-outs, and the children to close with the session.
    Mutex m_mutex;
    WINHTTP_STATUS_CALLBACK m_callback GUARDED_BY(m_mutex) = nullptr;
    DWORD m_notificationFlags GUARDED_BY(m_mutex) = 0;
    Timeouts m_timeouts GUARDED_BY(m_mutex);  // defaults for new requests
    ChildList m_children GUARDED_BY(m_mutex);
};

class Connect : public InternetHandle {
public:
    Connect(std::shared_ptr<Session> session, std::string host, INTERNET_PORT port)
        : InternetHandle(HandleKind::Connect),
          m_session(std::move(session)),
          m_host(std::move(host)),
          m_port(port) {}

    void Close() override;

    const std::shared_ptr<Session> m_session;
    const std::string m_host;    // UTF-8
    const INTERNET_PORT m_port;  // 0: the scheme's default

    Mutex m_mutex;
    ChildList m_children GUARDED_BY(m_mutex);
};

// Adds a child to a parent's list (a Session's or a Connect's); false when
// the parent was closed meanwhile.
template <class Parent>
bool AdoptChild(Parent& parent, const std::shared_ptr<InternetHandle>& child)
    EXCLUDES(parent.m_mutex) {
    MutexLock lock(parent.m_mutex);
    return parent.m_children.Adopt(child);
}

// Closes a parent's children once (each parent's Close).
template <class Parent>
void CloseChildren(Parent& parent) EXCLUDES(parent.m_mutex) {
    std::vector<std::weak_ptr<InternetHandle>> children;
    {
        MutexLock lock(parent.m_mutex);
        children = parent.m_children.TakeAll();
    }
    CloseEach(children);
}

}  // namespace kzwinhttp
