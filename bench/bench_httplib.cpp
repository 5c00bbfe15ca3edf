// bench_httplib: cpp-httplib's blocking client as a second ceiling for
// sequential requests and for large bodies read into memory.
//
//   bench_httplib seq PORT PATH N   N GETs of http://127.0.0.1:PORT/PATH one
//                                   after another on one keep-alive client
//   bench_httplib body PORT PATH    one GET, the whole body kept in a string
//
// Prints one line "<mode> requests=N ok=K bytes=B" and exits 0 when every
// response had status 200 and a non-empty body.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const bool bSeq = argc == 5 && std::strcmp(argv[1], "seq") == 0;
    const bool bBody = argc == 4 && std::strcmp(argv[1], "body") == 0;
    if (!bSeq && !bBody) {
        std::fprintf(stderr, "usage: bench_httplib seq PORT PATH N | body PORT PATH\n");
        return 64;
    }
    const int nPort = std::atoi(argv[2]);
    const char* pszPath = argv[3];
    const long nCount = bSeq ? std::atol(argv[4]) : 1;
    httplib::Client client("127.0.0.1", nPort);
    client.set_keep_alive(true);
    client.set_decompress(false);  // the benchmark's files are served uncompressed
    long nOk = 0;
    unsigned long long ullBytes = 0;
    for (long i = 0; i < nCount; ++i) {
        httplib::Result result = client.Get(pszPath);
        if (result && result->status == 200 && !result->body.empty()) {
            ++nOk;
            ullBytes += result->body.size();
        }
    }
    std::printf("%s requests=%ld ok=%ld bytes=%llu\n", argv[1], nCount, nOk, ullBytes);
    return nOk == nCount ? 0 : 1;
}
