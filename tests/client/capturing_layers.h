// Test seams for KZSmartHttp: wrappers around the real transporter and
// serialization factories that record what the public class hands down and
// can make one chosen step fail.
//
//   kztest::CapturingLayers layers;        // installs the wrappers
//   layers.fail_open = true;               // optional fault
//   ... KZSmartHttp requests ...
//   layers.ConnectTimeouts()               // what the real client computed
//
// The wrappers forward every call to the real objects, so requests still go
// over the network unless a fault stops them. One CapturingLayers at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

namespace kztest {

class CapturingLayers {
public:
    CapturingLayers();
    ~CapturingLayers();
    CapturingLayers(const CapturingLayers&) = delete;
    CapturingLayers& operator=(const CapturingLayers&) = delete;

    // Faults, read when the step runs.
    std::atomic<bool> null_factory{false};       // no transporter factory
    std::atomic<bool> null_client{false};        // CreateTransporter returns null
    std::atomic<bool> fail_open{false};          // Open returns false (after the real Open)
    std::atomic<bool> fail_send{false};          // asynchronous Send returns false, unsent
    std::atomic<bool> fail_add_header{false};    // serializer's AddRequestHeader false
    std::atomic<bool> fail_add_body{false};      // serializer's AddRequestBody false
    std::atomic<bool> null_serializer{false};    // no serializer for the request buffer
    std::atomic<bool> null_deserializer{false};  // no serializer for a response buffer

    // strHost of every URL record handed to CreateTransporter.
    std::vector<std::string> Hosts() const;
    std::vector<int32_t> Options(size_t i) const;  // keys with value 1 of record i
    // The real client's connect time-out (ms) after each Open.
    std::vector<int32_t> ConnectTimeouts() const;
    // Its send and receive time-outs (ms), after each Open.
    std::vector<int32_t> SendTimeouts() const;
    std::vector<int32_t> ReceiveTimeouts() const;
    // The serialized request of each Request / Send, as bytes.
    std::vector<std::string> Requests() const;

    // Fields of a serialized request.
    static int32_t VerbOf(const std::string& strMessage);
    static std::u16string HeaderTextOf(const std::string& strMessage);

    // Used by the wrappers.
    void RecordHost(const KZ_HTTP::URL& url);
    void RecordTimeouts(int32_t nConnectMs, int32_t nSendMs, int32_t nReceiveMs);
    void RecordRequest(KZ_HTTP::IOBuffer* pBuffer);

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_hosts;
    std::vector<std::vector<int32_t>> m_options;
    std::vector<int32_t> m_timeouts;
    std::vector<int32_t> m_sendTimeouts;
    std::vector<int32_t> m_receiveTimeouts;
    std::vector<std::string> m_requests;
};

}  // namespace kztest
