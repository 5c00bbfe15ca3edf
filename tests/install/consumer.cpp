// A program outside the build tree that uses the installed kzhttp.
#include <kzhttp/kzhttp.h>

#include <cstdio>
#include <cstring>

int main() {
    KZ_HTTP::IOBuffer* buffer = CreateIOBuffer(16);
    if (!buffer) {
        std::fprintf(stderr, "CreateIOBuffer failed\n");
        return 1;
    }
    const char data[] = "kzhttp";
    bool written = buffer->Write(data, 6) != nullptr && buffer->GetSize() == 6 &&
                   std::memcmp(buffer->GetData(), data, 6) == 0;
    buffer->Release();
    if (!written) {
        std::fprintf(stderr, "IOBuffer write failed\n");
        return 2;
    }

    LOG_CONFIG config{};
    config.nFlags = LOG_TO_STDOUT;
    if (!LogInit(&config) || !LogPrintf(LOG_LEVEL_INFO, "installed consumer %d", 1)) {
        std::fprintf(stderr, "logging failed\n");
        return 3;
    }
    LogUnInit();

    if (Thread_GetSelfId() == 0) {
        std::fprintf(stderr, "Thread_GetSelfId returned 0\n");
        return 4;
    }
    // Reaching the factories pulls the transport (and libcurl) into a static link.
    if (!GetTransporterFactory() || !GetSerializaionFactory()) {
        std::fprintf(stderr, "a factory is missing\n");
        return 5;
    }
    std::printf("\nconsumer ok\n");
    return 0;
}
