// SyncDriver: the synchronous engine, one per thread.
//
// Each thread that makes synchronous requests gets its own multi handle
// (created on first use, freed when the thread ends). Its connection cache is
// what lets sequential requests of the thread reuse a connection although each
// opens and closes its own session. Only the owning thread touches the multi
// and the easy handles in it; the blocking WinHTTP calls drive it on the
// caller's thread until their condition holds.
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/winhttp_request.h"
#include "platform/winhttp_easy_spares.h"
#include "platform/winhttp_sockets.h"

namespace kzwinhttp {

// What other threads may use of a driver: its owner and a wake-up.
struct SyncLink {
    std::thread::id owner;
    Mutex mutex;
    CURLM* multi GUARDED_BY(mutex) = nullptr;  // null once the driver is gone
    std::atomic<bool> sweep{false};            // a request of this driver was closed elsewhere
    void Wake();
};

class SyncDriver : public TransferDriver {
public:
    // The calling thread's driver; null when libcurl cannot make a multi.
    static SyncDriver* ForThisThread();

    ~SyncDriver() override;

    // Owner thread: gives the request one of the thread's easy handles and
    // puts it into the multi. On failure the transfer has ended with the error.
    DWORD Start(const std::shared_ptr<Request>& request);
    // Owner thread: drives until `op` is ready (0) or failed (the error).
    DWORD Wait(Request& request, Op op);
    // Owner thread: WinHttpReadData. Waits for some body bytes (or the end)
    // and moves up to `size` of them into `buffer`; 0 or the error.
    DWORD Read(Request& request, void* buffer, DWORD size, DWORD* read);
    // Owner thread: lets a paused transfer go on.
    void Unpause(Request& request);

    // Any thread, from Request::Close: on the owner thread the easy handle
    // leaves the multi at once; elsewhere the owner does it on its next call
    // (or at its end) and is woken if it is waiting.
    static void Release(const std::shared_ptr<Request>& request);

    // True when the calling thread may drive this request.
    static bool IsOwner(const Request& request);

    void NoteConnected(Request* request) override;

private:
    using ActiveMap = std::unordered_map<CURL*, std::shared_ptr<Request>>;

    SyncDriver(CurlMulti multi);
    void Remove(Request& request);
    ActiveMap::iterator RemoveAt(ActiveMap::iterator it);  // the next entry
    void Sweep();
    void DrivePass();
    void PollConnecting();

    SocketTable m_sockets;  // before m_multi: outlives its connections
    CurlMulti m_multi;
    // Easy handles of the thread's finished transfers, kept configured for
    // its next request: sequential requests reuse one.
    static constexpr size_t kMaxSpareEasy = 4;
    EasySpares m_spares{&m_sockets, kMaxSpareEasy};
    std::shared_ptr<SyncLink> m_link;
    ActiveMap m_active;  // in the multi
    // Connected, request not yet out; each of m_active at most once, with
    // room reserved for all of them, so adding never allocates.
    std::vector<Request*> m_connecting;
};

}  // namespace kzwinhttp
