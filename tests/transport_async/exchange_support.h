// Helpers of the streamed and asynchronous exchange tests: a recording sink,
// an instrumented client, request packing and response unpacking.
//
// Threads: a sink is called on the exchange's thread (a WinHTTP callback
// thread for asynchronous exchanges); its Record is read by the test thread.
// Every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <kzhttp/iobuffer.h>
#include <kzhttp/transport.h>

#include "foundation/io_buffer.h"
#include "tests/common/compress.h"
#include "tests/common/process_stats.h"
#include "transport/http_client_impl.h"

namespace kztest {

using namespace std::chrono_literals;

// One call the transport made on a sink, copied while the call ran.
struct SinkEvent {
    bool bReceived = false;  // OnReceived (else OnEvent)
    KZ_HTTP::CHANNEL_EVENT eEvent = KZ_HTTP::CHANNEL_EVENT_RESERVED;
    uint32_t dwPayloadSize = 0;
    std::string strPayload;               // the payload buffer's data
    uint32_t dwBlockCapacity = 0;         // the payload buffer's whole block
    KZ_HTTP::ReadCompleteInfo info = {};  // DATA / STOPPED
    std::string strPiece;                 // the dwDataLength bytes of strData
    uint32_t dwStage = 0;                 // ERROR
    uint32_t dwCode = 0;
};

// What a sink saw, shared between the sink (which may die on a callback
// thread) and the test.
class SinkRecord {
public:
    void Add(SinkEvent event) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(std::move(event));
        }
        m_changed.notify_all();
    }
    // nBuffersLeft: kept payload buffers whose last Release did not reach 0.
    void MarkDestroyed(int nBuffersLeft) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nDestroyed;
            m_nBuffersLeft += nBuffersLeft;
        }
        m_changed.notify_all();
    }
    int BuffersLeft() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBuffersLeft;
    }
    std::vector<SinkEvent> Events() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events.size();
    }
    int Destroyed() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nDestroyed;
    }
    // True once the exchange has told its end: OnReceived, an error, a stop,
    // or an empty DATA piece.
    bool WaitEnded(std::chrono::milliseconds timeout = 20s) const {
        return WaitUntil([this] { return Ended(); }, timeout);
    }
    bool WaitCount(size_t n, std::chrono::milliseconds timeout = 20s) const {
        return WaitUntil([&] { return m_events.size() >= n; }, timeout);
    }
    bool WaitDestroyed(std::chrono::milliseconds timeout = 20s) const {
        return WaitUntil([this] { return m_nDestroyed > 0; }, timeout);
    }

private:
    bool Ended() const {
        for (const SinkEvent& e : m_events) {
            if (e.bReceived || e.eEvent == KZ_HTTP::CHANNEL_EVENT_ERROR ||
                e.eEvent == KZ_HTTP::CHANNEL_EVENT_STOPPED ||
                (e.eEvent == KZ_HTTP::CHANNEL_EVENT_DATA && e.info.dwDataLength == 0)) {
                return true;
            }
        }
        return false;
    }
    template <class Pred>
    bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, pred);
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<SinkEvent> m_events;
    int m_nDestroyed = 0;
    int m_nBuffersLeft = 0;
};

// A sink that records every call into a SinkRecord. The optional hook runs
// inside the call, after the event was recorded (to Stop a client, or block).
class RecordingSink final : public KZ_HTTP::IChannelSink {
public:
    using Hook = std::function<void(const SinkEvent&)>;

    // Count 1, owned by the caller.
    static RecordingSink* Create(std::shared_ptr<SinkRecord> record, Hook hook = nullptr) {
        return new RecordingSink(std::move(record), std::move(hook));
    }

    HRESULT QueryInterface(const GUID&, void** ppvObject) override {
        if (!ppvObject) return E_POINTER;
        *ppvObject = this;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override { return (uint32_t)++m_lRef; }
    uint32_t Release() override {
        LONG lRef = --m_lRef;
        if (lRef == 0) {
            // By now the transport has let go of every payload it passed.
            std::shared_ptr<SinkRecord> record = m_record;
            int nLeft = ReleaseKept();
            delete this;
            record->MarkDestroyed(nLeft);
        }
        return (uint32_t)lRef;
    }

    bool OnReceived(KZ_HTTP::IOBuffer* pBuffer) override {
        SinkEvent event;
        event.bReceived = true;
        CopyPayload(pBuffer, event);
        Keep(pBuffer);
        Deliver(event);
        return true;
    }

    bool OnEvent(KZ_HTTP::CHANNEL_EVENT eEvent, KZ_HTTP::IOBuffer* pBuffer) override {
        SinkEvent event;
        event.eEvent = eEvent;
        CopyPayload(pBuffer, event);
        if (eEvent == KZ_HTTP::CHANNEL_EVENT_ERROR && event.dwPayloadSize == 8) {
            const unsigned char* p = (const unsigned char*)event.strPayload.data();
            event.dwStage = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
            event.dwCode = p[4] | p[5] << 8 | p[6] << 16 | (uint32_t)p[7] << 24;
        } else if (event.dwPayloadSize == sizeof(KZ_HTTP::ReadCompleteInfo)) {
            // The buffer's data need not be aligned for the double: copy out.
            std::memcpy(&event.info, event.strPayload.data(), sizeof(event.info));
            if (event.info.strData && event.info.dwDataLength > 0) {
                event.strPiece.assign(event.info.strData, event.info.dwDataLength);
            }
        }
        Keep(pBuffer);
        Deliver(event);
        return true;
    }

    // Keep a reference on every payload buffer; ReleaseKept then proves that
    // the transport gave back its own (each Release must reach 0).
    void SetKeepBuffers(bool bKeep) { m_bKeep = bKeep; }
    // Number of kept buffers whose last Release did not reach 0.
    int ReleaseKept() {
        int nLeft = 0;
        std::vector<KZ_HTTP::IOBuffer*> kept;
        {
            std::lock_guard<std::mutex> lock(m_keptMutex);
            kept.swap(m_kept);
        }
        for (KZ_HTTP::IOBuffer* p : kept) {
            if (p->Release() != 0) ++nLeft;
        }
        return nLeft;
    }

    LONG RefCount() const { return m_lRef.load(); }

private:
    RecordingSink(std::shared_ptr<SinkRecord> record, Hook hook)
        : m_record(std::move(record)), m_hook(std::move(hook)) {}
    ~RecordingSink() = default;

    static void CopyPayload(KZ_HTTP::IOBuffer* pBuffer, SinkEvent& event) {
        if (!pBuffer) return;
        event.dwPayloadSize = pBuffer->GetSize();
        // Every buffer of the library is an IOBuffer_impl.
        event.dwBlockCapacity = static_cast<KZ_HTTP::IOBuffer_impl*>(pBuffer)->Capacity();
        event.strPayload.assign((const char*)pBuffer->GetData(), pBuffer->GetSize());
    }
    void Keep(KZ_HTTP::IOBuffer* pBuffer) {
        if (!m_bKeep || !pBuffer) return;
        pBuffer->AddRef();
        std::lock_guard<std::mutex> lock(m_keptMutex);
        m_kept.push_back(pBuffer);
    }
    void Deliver(const SinkEvent& event) {
        m_record->Add(event);
        if (m_hook) m_hook(event);
    }

    std::atomic<LONG> m_lRef{1};
    std::shared_ptr<SinkRecord> m_record;
    Hook m_hook;
    bool m_bKeep = false;
    std::mutex m_keptMutex;
    std::vector<KZ_HTTP::IOBuffer*> m_kept;
};

// Counts clients that have been freed (after the whole destructor ran).
class ClientCounter {
public:
    static ClientCounter& Instance() {
        static ClientCounter s_counter;
        return s_counter;
    }
    void Created() { ++m_nCreated; }
    void Freed() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_nFreed;
        }
        m_changed.notify_all();
    }
    int Live() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nCreated.load() - m_nFreed;
    }
    int FreedCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nFreed;
    }
    // Waits until no instrumented client is left.
    bool WaitNoneLive(std::chrono::milliseconds timeout = 30s) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_nCreated.load() == m_nFreed; });
    }
    bool WaitFreed(int n, std::chrono::milliseconds timeout = 30s) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_nFreed >= n; });
    }

private:
    std::atomic<int> m_nCreated{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    int m_nFreed = 0;
};

// httpClient_impl that counts its frees: operator delete runs after the
// whole destructor chain, so a freed client has closed all it held.
class CountedClient : public KZ_HTTP::httpClient_impl {
public:
    CountedClient(const std::string& strUrl, KZ_HTTP::IChannelSink* pSink = nullptr)
        : httpClient_impl(strUrl, 0, pSink) {
        ClientCounter::Instance().Created();
    }
    // The pair of the delete below. Not inlined: g++ would see the global
    // operator new inside and call the pair mismatched.
    __attribute__((noinline)) static void* operator new(size_t n) { return ::operator new(n); }
    static void operator delete(void* p) {
        ::operator delete(p);
        ClientCounter::Instance().Freed();
    }
};

enum class Mode { kSync, kAsync };

// A client for url (count 1, owned by the caller), opened; null if Open failed.
inline CountedClient* OpenClient(const std::string& strUrl, Mode mode, bool bStream) {
    CountedClient* pClient = new CountedClient(strUrl);
    if (mode == Mode::kAsync) pClient->SetOpenFlags(WINHTTP_FLAG_ASYNC);
    pClient->SetStreamBody(bStream);
    if (!pClient->Open(nullptr)) {
        pClient->Release();
        return nullptr;
    }
    return pClient;
}

inline void PutU32(std::string& s, uint32_t v) {
    for (int b = 0; b < 4; ++b) s.push_back((char)(v >> (8 * b)));
}
inline uint32_t GetU32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v |= (uint32_t)(unsigned char)s[at + b] << (8 * b);
    return v;
}
inline void PutWide(std::string& s, const std::u16string& w) {
    for (char16_t c : w) {
        s.push_back((char)(c & 0xFF));
        s.push_back((char)(c >> 8));
    }
}

// A serialized request in its own buffer (count 1, owned by the caller).
inline KZ_HTTP::IOBuffer* MakeRequest(int32_t nVerb = 1, const std::u16string& strURI = u"",
                                      const std::u16string& strHeaders = u"",
                                      const std::string& strBody = "") {
    std::string s;
    s.push_back('\0');  // flag
    PutU32(s, 0);       // status
    PutU32(s, (uint32_t)nVerb);
    PutU32(s, (uint32_t)(strURI.size() * 2));
    PutU32(s, (uint32_t)(strHeaders.size() * 2));
    PutU32(s, (uint32_t)strBody.size());
    PutWide(s, strURI);
    PutWide(s, strHeaders);
    s += strBody;
    KZ_HTTP::IOBuffer* pBuffer = CreateIOBuffer(0);
    if (pBuffer) pBuffer->Write(s.data(), (uint32_t)s.size());
    return pBuffer;
}

// A serialized response, unpacked by hand.
struct UnpackedResponse {
    bool bValid = false;
    char cFlag = 0;
    int32_t nStatus = 0;
    std::string strHeaders;  // the header block, narrowed (ASCII headers)
    std::string strBody;
};

inline UnpackedResponse Unpack(const std::string& s) {
    UnpackedResponse r;
    if (s.size() < 21) return r;
    r.cFlag = s[0];
    r.nStatus = (int32_t)GetU32(s, 1);
    uint32_t u = GetU32(s, 9), h = GetU32(s, 13), b = GetU32(s, 17);
    if ((uint64_t)21 + u + h + b != s.size()) return r;
    for (uint32_t i = 0; i + 1 < h; i += 2) r.strHeaders.push_back(s[21 + u + i]);
    r.strBody = s.substr(21 + u + h, b);
    r.bValid = true;
    return r;
}

// Bytes 0..n-1 in a pattern that shows reordering and loss.
inline std::string PatternBody(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = (char)('a' + (i * 7 + i / 251) % 26);
    return s;
}

// All DATA pieces joined.
inline std::string JoinPieces(const std::vector<SinkEvent>& events) {
    std::string s;
    for (const SinkEvent& e : events) {
        if (!e.bReceived && e.eEvent == KZ_HTTP::CHANNEL_EVENT_DATA) s += e.strPiece;
    }
    return s;
}

}  // namespace kztest
