// Small helpers of the client tests: text conversion for assertions, gzip,
// a closed port, a recording asynchronous callback; temporary directories
// and files (tests/common).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kzhttp/smart_http.h>

#include "serialization/text_convert.h"
#include "tests/common/compress.h"
#include "tests/common/log_capture.h"
#include "tests/common/recording_callback.h"
#include "tests/common/temp_dir.h"
#include "tests/support/scripted_server.h"

namespace kztest {

inline std::u16string U16(const std::string& utf8) { return KZ_HTTP::FromUtf8(utf8); }
inline std::string U8(const std::u16string& s) { return KZ_HTTP::ToUtf8(s); }

// One report of an asynchronous request.
struct AsyncReport {
    bool bCompleted = false;
    uint32_t dwRequestID = 0;
    std::u16string strUrl;
    int32_t nStatus = 0;
    bool bHasBody = false;
    std::u16string strBody;
    bool bCookieNull = true;
    bool bAgentNull = true;
    std::u16string strCookie;
    std::u16string strUserAgent;
    std::thread::id thread;
};

// Records every callback; counts references so tests can check that the
// library gives back exactly what it took, and that Release comes last.
class RecordingCallBack : public Recording<KZ_HTTP::IKZHttpCallBack, AsyncReport> {
public:
    // Tests derive from it (a gate, a release of its own).
    virtual ~RecordingCallBack() = default;

    void OnCompleted(uint32_t dwRequestID, const char16_t* pszUrl, const char16_t* pszBody,
                     const char16_t* pszCookie, const char16_t* pszUserAgent) override {
        AsyncReport r;
        r.bCompleted = true;
        r.dwRequestID = dwRequestID;
        r.strUrl = pszUrl ? pszUrl : u"<null>";
        r.bHasBody = pszBody != nullptr;
        r.strBody = pszBody ? pszBody : u"";
        r.bCookieNull = pszCookie == nullptr;
        r.bAgentNull = pszUserAgent == nullptr;
        r.strCookie = pszCookie ? pszCookie : u"";
        r.strUserAgent = pszUserAgent ? pszUserAgent : u"";
        r.thread = std::this_thread::get_id();
        Add(std::move(r));
    }
    void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                  const char16_t* pszBody) override {
        AsyncReport r;
        r.dwRequestID = dwRequestID;
        r.strUrl = pszUrl ? pszUrl : u"<null>";
        r.nStatus = nStatus;
        r.bHasBody = pszBody != nullptr;
        r.strBody = pszBody ? pszBody : u"";
        r.thread = std::this_thread::get_id();
        Add(std::move(r));
    }
};

// An asynchronous request sent without a callback tells nobody when it has
// ended; its transport client logs its last WinHTTP callback. Waiting for n
// such lines (from a capture made before the sends) keeps a test from
// returning, and its process from exiting, with the exchanges in flight.
inline bool WaitForUnheardExchanges(const LogCapture& log, size_t n,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return log.WaitForCount("CALLBACK_STATUS_HANDLE_CLOSING", n, timeout);
}

}  // namespace kztest
