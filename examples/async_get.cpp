// KZSmartHttp::PostHttpAsync: the call returns once the request is sent; the
// outcome arrives on a library thread, and main waits for it with a
// condition variable. Usage: async_get [URL]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <kzhttp/smart_http.h>

#include "utf8.h"

using namespace KZ_HTTP;

// Reference-counted by KZHttpCallBackBase: main holds one reference, the
// request another until the library releases it.
class Waiter : public KZHttpCallBackBase {
public:
    void OnCompleted(uint32_t id, const char16_t*, const char16_t* body, const char16_t*,
                     const char16_t*) override {
        Finish("request " + std::to_string(id) + " completed:\n" + ToUtf8(body), true);
    }
    void OnFailed(uint32_t id, const char16_t*, int32_t status, const char16_t*) override {
        Finish("request " + std::to_string(id) + " failed, status " + std::to_string(status),
               false);
    }
    // True when the request succeeded within the bound.
    bool Wait(std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, bound, [this] { return finished_; }) && ok_;
    }

private:
    void Finish(const std::string& text, bool ok) {
        std::printf("%s\n", text.c_str());  // a library thread: print before waking main
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        ok_ = ok;
        done_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false, ok_ = false;
};

int main(int argc, char** argv) {
    std::u16string url = ToUtf16(argc > 1 ? argv[1] : "http://127.0.0.1:8080/index.html");
    Waiter* waiter = new Waiter;
    KZSmartHttp http;
    bool ok = http.PostHttpAsync(url, KZSmartHttp::KZE_HTTP_GET, waiter, 0, 1) == 1 &&
              waiter->Wait(std::chrono::seconds(60));
    waiter->Release();  // the library gives back its own reference when done
    return ok ? 0 : 1;
}
