// kztest::LogCapture: collects the library's log records for a test.
//
//   kztest::LogCapture capture;            // installs the logger's observer
//   ... code under test ...
//   EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(pvBuffer) at line"));
//   EXPECT_EQ(1u, capture.Count("in KZ_HTTP::CreateIOBufferImpl"));
//   ASSERT_TRUE(capture.WaitFor("HANDLE_CLOSING", std::chrono::seconds(5)));
//
// Each record is kept whole, as the logger made it: CR LF, the header
// "YYYYMMDD-HHMMSS<LEVEL:TTTTTTTT>: ", the message and its line break. Every
// record that passes the priority mask is seen, whatever the output flags and
// also before LogInit. Records may come from any thread.
//
// Captures nest: a capture forwards to the one it replaced and restores it
// when it ends. End captures in reverse order of creation (scopes do that).
// Once the destructor returns, the observer is not running any more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace kztest {

class LogCapture {
public:
    LogCapture() {
        KZ_HTTP::LogGetObserverForTest(&m_pfnPrevious, &m_pPreviousContext);
        KZ_HTTP::LogSetObserverForTest(&LogCapture::Observe, this);
    }
    ~LogCapture() { KZ_HTTP::LogSetObserverForTest(m_pfnPrevious, m_pPreviousContext); }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // True when some record contains s.
    bool Contains(const std::string& s) const { return Count(s) > 0; }

    // The number of records that contain s (a record counts once).
    size_t Count(const std::string& s) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const std::string& r : m_records) {
            if (r.find(s) != std::string::npos) ++n;
        }
        return n;
    }

    // A copy of the records so far, oldest first.
    std::vector<std::string> Records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

    // All records joined, for failure messages.
    std::string Text() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        for (const std::string& r : m_records) all += r;
        return all;
    }

    // All records joined, each without its time ("YYYYMMDD-HHMMSS"), for
    // comparing the records of two runs that may fall in different seconds.
    std::string TextWithoutTimes() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        static const size_t kTimeEnd = 2 + 15;  // CR LF, then the time
        std::string all;
        for (const std::string& r : m_records) {
            all += r.size() >= kTimeEnd ? "\r\n" + r.substr(kTimeEnd) : r;
        }
        return all;
    }

    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

    // Waits until n records contain s, at most for the timeout.
    bool WaitForCount(const std::string& s, size_t n, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            size_t nFound = 0;
            for (const std::string& r : m_records) {
                if (r.find(s) != std::string::npos) ++nFound;
            }
            return nFound >= n;
        });
    }

    // Waits until some record contains s, at most for the timeout.
    bool WaitFor(const std::string& s, std::chrono::milliseconds timeout) const {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (const std::string& r : m_records) {
                if (r.find(s) != std::string::npos) return true;
            }
            return false;
        });
    }

private:
    static void Observe(const char* pRecord, size_t nLength, void* pContext) {
        LogCapture* self = static_cast<LogCapture*>(pContext);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_records.emplace_back(pRecord, nLength);
        }
        self->m_changed.notify_all();
        if (self->m_pfnPrevious) self->m_pfnPrevious(pRecord, nLength, self->m_pPreviousContext);
    }

    KZ_HTTP::LogObserverFn m_pfnPrevious = nullptr;
    void* m_pPreviousContext = nullptr;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_records;
};

}  // namespace kztest
