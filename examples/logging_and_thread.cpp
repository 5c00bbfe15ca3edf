// The library's logger (LogInit, LogPrintf, LogUnInit) and its Thread: a
// request runs on a worker thread and both threads log to one file.
// Usage: logging_and_thread [URL] [LOG DIRECTORY]
#include <cstdio>
#include <cstring>
#include <string>

#include <kzhttp/log.h>
#include <kzhttp/smart_http.h>
#include <kzhttp/thread.h>

#include "utf8.h"

using KZ_HTTP::KZSmartHttp;

struct Job {
    std::u16string url;
    int result = 0;
};

// Runs on the worker thread; main reads the job only once the thread has ended.
void Fetch(void* argument) {
    Job* job = static_cast<Job*>(argument);
    std::u16string body;
    KZSmartHttp http;
    job->result = http.PostHttpRequest(job->url, &body, KZSmartHttp::KZE_HTTP_GET, 0, 1);
    LogPrintf(LOG_LEVEL_INFO, "worker %08X: result %d, %zu characters\n", Thread_GetSelfId(),
              job->result, body.size());
}

int main(int argc, char** argv) {
    LOG_CONFIG config;
    std::memset(&config, 0, sizeof config);
    config.nFlags = LOG_TO_FILE | LOG_TO_STDERR;
    std::snprintf(config.szPath, sizeof config.szPath, "%s", argc > 2 ? argv[2] : "./logs/");
    std::snprintf(config.szName, sizeof config.szName, "example");  // ./logs/example/<day>/...
    LogInit(&config);
    LogPrintf(LOG_LEVEL_INFO, "main %08X: starting\n", Thread_GetSelfId());

    Job job;
    job.url = ToUtf16(argc > 1 ? argv[1] : "http://127.0.0.1:8080/index.html");
    {
        Thread worker;  // its destructor waits for Fetch to return
        if (!worker.Create(&Fetch, &job)) {
            LogPrintf(LOG_LEVEL_ERROR, "no worker thread\n");
            LogUnInit();
            return 1;
        }
    }
    LogPrintf(LOG_LEVEL_INFO, "main: the worker is done\n");
    LogUnInit();  // closes the file
    return job.result == 1 ? 0 : 1;
}
