// bench_stream: the transport's streamed and asynchronous exchanges under
// load, through the exported factories only (kzhttp/transport.h).
//
//   bench_stream stream_download URL OUTFILE [--curl]
//       one blocking streamed exchange (slot 9) whose sink writes every piece
//       to OUTFILE; with --curl, then `curl -s -o OUTFILE.curl URL` on the
//       same file system, and the ratio of the two rates
//   bench_stream async_exchange URL COUNT [--curl]
//       COUNT asynchronous exchanges (slot 7) started at once; waits for every
//       sink to be released; with --curl, then the same COUNT transfers with
//       `curl --parallel --parallel-max 64`, and the ratio of the two rates
//
// Prints one line: "<row> ... ratio=R" (ratio = kzhttp rate / curl rate, >= 1
// means kzhttp is at least as fast). Exit status 0 when every exchange
// succeeded.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <kzhttp/iobuffer.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

#include "tests/common/process_stats.h"
#include "tests/common/recording_callback.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}


// Runs a shell command and returns its wall time, or -1 when it failed.
double TimeCommand(const std::string& strCommand) {
    Clock::time_point start = Clock::now();
    int rc = std::system(strCommand.c_str());
    double s = Seconds(start);
    return rc == 0 ? s : -1.0;
}

// A GET request for the client's own URL (count 1, owned by the caller).
KZ_HTTP::IOBuffer* MakeGet() {
    KZ_HTTP::IOBuffer* pBuffer = CreateIOBuffer(0);
    if (!pBuffer) return nullptr;
    KZ_HTTP::IHttpSerialization* pSer = GetSerializaionFactory()->CreateSerialization(pBuffer);
    if (!pSer || !pSer->AddRequestLine(KZ_HTTP::KZE_HTTP_GET, u"")) {
        delete pSer;
        pBuffer->Release();
        return nullptr;
    }
    delete pSer;
    return pBuffer;
}

KZ_HTTP::IHttpClient* MakeClient(const std::string& strUrl, bool bAsync, bool bStream) {
    KZ_HTTP::URL url;
    url.strScheme = "http";
    url.strHost = strUrl;
    if (bAsync) url.mapOptions[KZ_HTTP::URL_OPTION_ASYNC] = 1;
    if (bStream) url.mapOptions[KZ_HTTP::URL_OPTION_STREAM_BODY] = 1;
    KZ_HTTP::IHttpClient* pClient = GetTransporterFactory()->CreateTransporter(url, nullptr);
    if (pClient && !pClient->Open(nullptr)) {
        pClient->Release();
        return nullptr;
    }
    return pClient;
}

// Base of the benchmark's sinks: a watched reference count; each lives on
// the benchmark's stack and outlives the exchanges that hold it.
class SinkBase : public kztest::Watched<KZ_HTTP::IChannelSink> {
public:
    bool OnReceived(KZ_HTTP::IOBuffer*) override { return true; }

protected:
    ~SinkBase() = default;
};

// Writes every piece to a file; lives on the benchmark's stack.
class FileSink final : public SinkBase {
public:
    explicit FileSink(std::FILE* pFile) : m_pFile(pFile) {}
    bool OnEvent(KZ_HTTP::CHANNEL_EVENT eEvent, KZ_HTTP::IOBuffer* pBuffer) override {
        if (eEvent == KZ_HTTP::CHANNEL_EVENT_DATA &&
            pBuffer->GetSize() == sizeof(KZ_HTTP::ReadCompleteInfo)) {
            KZ_HTTP::ReadCompleteInfo info;
            std::memcpy(&info, pBuffer->GetData(), sizeof(info));
            if (info.dwDataLength == 0) {
                m_bEnded = true;
            } else if (std::fwrite(info.strData, 1, info.dwDataLength, m_pFile) !=
                       info.dwDataLength) {
                m_bFailed = true;
            }
            m_nBytes += info.dwDataLength;
        } else {
            m_bFailed = true;
        }
        return true;
    }
    bool Ok() const { return m_bEnded && !m_bFailed; }
    uint64_t Bytes() const { return m_nBytes; }

private:
    std::FILE* m_pFile;
    uint64_t m_nBytes = 0;
    bool m_bEnded = false;
    bool m_bFailed = false;
};

int StreamDownload(const std::string& strUrl, const std::string& strOut, bool bCurl) {
    std::FILE* pFile = std::fopen(strOut.c_str(), "wb");
    if (!pFile) {
        std::fprintf(stderr, "cannot open %s\n", strOut.c_str());
        return 1;
    }
    // Pieces are 8 KiB; write them in 64 KiB blocks, as the download class
    // does. glibc ignores the size unless the buffer is given.
    static char s_acFileBuffer[64 * 1024];
    std::setvbuf(pFile, s_acFileBuffer, _IOFBF, sizeof(s_acFileBuffer));
    FileSink sink(pFile);
    Clock::time_point start = Clock::now();
    KZ_HTTP::IHttpClient* pClient = MakeClient(strUrl, false, true);
    KZ_HTTP::IOBuffer* pRequest = MakeGet();
    bool bResult = pClient && pRequest && pClient->Request(pRequest, &sink);
    if (pRequest) pRequest->Release();
    if (pClient) pClient->Release();
    bResult = std::fclose(pFile) == 0 && bResult && sink.Ok();
    double s = Seconds(start);
    double mib = (double)sink.Bytes() / (1024.0 * 1024.0);
    std::printf("stream_download bytes=%llu seconds=%.3f mibps=%.1f peak_rss_mib=%.1f",
                (unsigned long long)sink.Bytes(), s, mib / s,
                (double)kztest::PeakRssKib() / 1024.0);
    if (bCurl) {
        double cs = TimeCommand("curl -s -o '" + strOut + ".curl' '" + strUrl + "'");
        if (cs > 0)
            std::printf(" curl_seconds=%.3f curl_mibps=%.1f ratio=%.2f", cs, mib / cs, cs / s);
        std::remove((strOut + ".curl").c_str());
    }
    std::printf(" ok=%d\n", bResult ? 1 : 0);
    return bResult ? 0 : 1;
}

// Counts exchanges that ended well; every sink of the run is this one object,
// which lives on the benchmark's stack, each exchange holding a reference.
class CountingSink final : public SinkBase {
public:
    bool OnReceived(KZ_HTTP::IOBuffer*) override {
        ++m_nOk;
        return true;
    }
    bool OnEvent(KZ_HTTP::CHANNEL_EVENT, KZ_HTTP::IOBuffer*) override { return true; }
    bool WaitIdle(std::chrono::seconds bound) { return WaitHeldBelow(1, bound); }
    int Ok() const { return m_nOk.load(); }

private:
    std::atomic<int> m_nOk{0};
};

int AsyncExchange(const std::string& strUrl, int nCount, bool bCurl) {
    CountingSink sink;
    KZ_HTTP::IOBuffer* pRequest = MakeGet();
    if (!pRequest) return 1;
    int nSent = 0;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < nCount; ++i) {
        KZ_HTTP::IHttpClient* pClient = MakeClient(strUrl, true, false);
        if (!pClient) continue;
        if (pClient->Send(pRequest, &sink)) ++nSent;
        pClient->Release();  // the exchange keeps the client alive
    }
    bool bIdle = sink.WaitIdle(std::chrono::seconds(600));
    double s = Seconds(start);
    pRequest->Release();
    std::printf("async_exchange requests=%d ok=%d seconds=%.3f rps=%.0f", nCount, sink.Ok(), s,
                nCount / s);
    if (bCurl) {
        const std::string strConfig = "/tmp/bench_stream_curl.cfg";
        {
            std::ofstream config(strConfig);
            for (int i = 0; i < nCount; ++i) {
                config << "url = \"" << strUrl << "\"\noutput = \"/dev/null\"\n";
            }
        }
        double cs = TimeCommand("curl -s --parallel --parallel-max 64 -K " + strConfig +
                                " 2>/dev/null");
        if (cs > 0)
            std::printf(" curl_seconds=%.3f curl_rps=%.0f ratio=%.2f", cs, nCount / cs, cs / s);
        std::remove(strConfig.c_str());
    }
    bool bOk = bIdle && nSent == nCount && sink.Ok() == nCount;
    std::printf(" ok=%d\n", bOk ? 1 : 0);
    return bOk ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    bool bCurl = argc > 4 && std::strcmp(argv[4], "--curl") == 0;
    if (argc >= 4 && std::strcmp(argv[1], "stream_download") == 0) {
        return StreamDownload(argv[2], argv[3], bCurl);
    }
    if (argc >= 4 && std::strcmp(argv[1], "async_exchange") == 0) {
        return AsyncExchange(argv[2], std::atoi(argv[3]), bCurl);
    }
    std::fprintf(stderr,
                 "usage: bench_stream stream_download URL OUTFILE [--curl]\n"
                 "       bench_stream async_exchange URL COUNT [--curl]\n");
    return 2;
}
