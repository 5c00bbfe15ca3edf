// Transport benchmarks over the public interface:
//
//   bench_transport gzip_get URL [REPEAT]
//       GETs URL (a large text body the server gzips) through one client's
//       Request, which reads and inflates it; prints the inflated MiB/s
//       (median of REPEAT runs, default 3).
//   bench_transport sync_request URL [COUNT]
//       COUNT (default 5000) sequential Request exchanges of URL, each on its
//       own client; prints exchanges per second.
//
// Output: one line "<name> <value> <unit>" on stdout; details on stderr.
// Exit status 0 when every exchange succeeded with status 200.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kzhttp/iobuffer.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

namespace {

using Clock = std::chrono::steady_clock;

uint32_t ReadLe32(const unsigned char* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// One exchange on a fresh client. Returns the body length of the serialized
// response (-1 on failure); *pnStatus receives the status.
int64_t Exchange(const std::string& strUrl, int32_t* pnStatus) {
    KZ_HTTP::URL url;
    url.strScheme = "http";
    url.strHost = strUrl;
    int64_t nBody = -1;
    KZ_HTTP::IOBuffer* pRequest = nullptr;
    KZ_HTTP::IOBuffer* pResponse = nullptr;
    KZ_HTTP::IHttpSerialization* pSer = nullptr;

    KZ_HTTP::IHttpClient* pClient = GetTransporterFactory()->CreateTransporter(url, nullptr);
    if (!pClient) return -1;
    if (!pClient->Open(nullptr)) goto Exit0;
    pRequest = CreateIOBuffer(0);
    if (!pRequest) goto Exit0;
    pSer = GetSerializaionFactory()->CreateSerialization(pRequest);
    if (!pSer || !pSer->AddRequestLine(KZ_HTTP::KZE_HTTP_GET, u"")) goto Exit0;
    pResponse = pClient->Request(pRequest);
    if (!pResponse || pResponse->GetSize() < 21) goto Exit0;
    // Serialized layout: flag(1) status(4) verb(4) U(4) H(4) B(4) ...
    *pnStatus = (int32_t)ReadLe32(pResponse->GetData() + 1);
    if (pResponse->GetData()[0] != '1') goto Exit0;
    nBody = ReadLe32(pResponse->GetData() + 17);
Exit0:
    delete pSer;
    if (pResponse) pResponse->Release();
    if (pRequest) pRequest->Release();
    pClient->Stop();
    pClient->Release();
    return nBody;
}

int GzipGet(const std::string& strUrl, int nRepeat) {
    std::vector<double> rates;
    for (int i = 0; i < nRepeat; ++i) {
        int32_t nStatus = 0;
        Clock::time_point start = Clock::now();
        int64_t nBody = Exchange(strUrl, &nStatus);
        double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (nBody <= 0 || nStatus != 200) {
            fprintf(stderr, "gzip_get: run %d failed (status %d)\n", i, nStatus);
            return 1;
        }
        double dRate = (double)nBody / (1024.0 * 1024.0) / dSeconds;
        fprintf(stderr, "gzip_get: run %d: %lld bytes in %.3f s, %.1f MiB/s\n", i, (long long)nBody,
                dSeconds, dRate);
        rates.push_back(dRate);
    }
    std::sort(rates.begin(), rates.end());
    printf("gzip_get %.1f MiB/s\n", rates[rates.size() / 2]);
    return 0;
}

int SyncRequest(const std::string& strUrl, int nCount) {
    int nFailed = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        int32_t nStatus = 0;
        if (Exchange(strUrl, &nStatus) < 0 || nStatus != 200) ++nFailed;
    }
    double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    fprintf(stderr, "sync_request: %d exchanges in %.3f s, %d failed\n", nCount, dSeconds, nFailed);
    printf("sync_request %.1f req/s\n", (double)nCount / dSeconds);
    return nFailed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s gzip_get URL [REPEAT] | sync_request URL [COUNT]\n", argv[0]);
        return 2;
    }
    std::string strName = argv[1];
    std::string strUrl = argv[2];
    int nArg = argc > 3 ? atoi(argv[3]) : 0;
    if (strName == "gzip_get") return GzipGet(strUrl, nArg > 0 ? nArg : 3);
    if (strName == "sync_request") return SyncRequest(strUrl, nArg > 0 ? nArg : 5000);
    fprintf(stderr, "unknown benchmark %s\n", strName.c_str());
    return 2;
}
