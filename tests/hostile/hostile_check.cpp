#include "tests/hostile/hostile_check.h"

#include <kzhttp/download_http.h>

#include <algorithm>
#include <sstream>

namespace kzhostile {

namespace {

bool Accepts(const Codes& codes, uint32_t value) {
    return codes.empty() || std::find(codes.begin(), codes.end(), value) != codes.end();
}

std::string List(const Codes& codes) {
    std::string s;
    for (uint32_t c : codes) s += (s.empty() ? "" : "|") + std::to_string(c);
    return s.empty() ? "any" : s;
}

void Require(Differences& out, bool ok, const std::string& what) {
    if (!ok) out.push_back(what);
}

template <class T>
void ExpectEq(Differences& out, const T& expected, const T& actual, const std::string& what) {
    if (expected == actual) return;
    std::ostringstream s;
    s << what << ": expected " << expected << ", got " << actual;
    out.push_back(s.str());
}

void ExpectCode(Differences& out, const Codes& codes, uint32_t actual, const std::string& what) {
    if (!Accepts(codes, actual))
        out.push_back(what + ": expected " + List(codes) + ", got " + std::to_string(actual));
}

std::string Shown(const std::string& bytes) {
    std::string s = bytes.size() > 48 ? bytes.substr(0, 48) + "..." : bytes;
    for (char& c : s)
        if ((unsigned char)c < 0x20 || (unsigned char)c > 0x7E) c = '.';
    return "\"" + s + "\" (" + std::to_string(bytes.size()) + " bytes)";
}

std::string Shown(const std::u16string& text) {
    std::string s;
    for (char16_t c : text.substr(0, 48)) {
        if (c >= 0x20 && c < 0x7F) {
            s += (char)c;
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04X", (unsigned)c);
            s += buf;
        }
    }
    return "\"" + s + (text.size() > 48 ? "...\"" : "\"") + " (" + std::to_string(text.size()) +
           " units)";
}

void CheckFile(Differences& out, const Row& row, FileIs file, const TargetFile& target,
               const std::string& before) {
    const std::string& content = target.content;
    if (!target.bExists) {
        out.push_back("target file: missing");
        return;
    }
    if (target.size > content.size() && !(file == FileIs::kEntity && row.zeroEntity)) {
        out.push_back("target file: " + std::to_string(target.size) +
                      " bytes, too large to compare");
        return;
    }
    switch (file) {
        case FileIs::kUnchanged:
            Require(out, content == before,
                    "target file: expected unchanged, holds " + Shown(content));
            break;
        case FileIs::kEntity:
            if (row.zeroEntity) {
                Require(out, target.size == row.zeroEntity && target.bAllZeros,
                        "target file: expected " + std::to_string(row.zeroEntity) +
                            " zero bytes, holds " + std::to_string(target.size) + " bytes" +
                            (target.bAllZeros ? "" : ", not all zero"));
                break;
            }
            Require(out, content == row.entity,
                    "target file: expected the body " + Shown(row.entity) + ", holds " +
                        Shown(content));
            break;
        case FileIs::kWire:
            Require(out, content == row.wire,
                    "target file: expected the wire bytes " + Shown(row.wire) + ", holds " +
                        Shown(content));
            break;
        case FileIs::kWirePrefix:
            Require(out, content == before || row.wire.compare(0, content.size(), content) == 0,
                    "target file: expected a prefix of " + Shown(row.wire) +
                        " or unchanged, holds " + Shown(content));
            break;
    }
}

const char* StateName(int32_t nState) {
    switch (nState) {
        case KZ_HTTP::DOWNLOAD_FINISHED: return "FINISHED";
        case KZ_HTTP::DOWNLOAD_FAILED: return "FAILED";
        case KZ_HTTP::DOWNLOAD_STOPPED: return "STOPPED";
        case KZ_HTTP::DOWNLOAD_PROGRESS: return "PROGRESS";
    }
    return "?";
}

std::string States(const std::vector<int32_t>& states) {
    std::string s;
    for (int32_t state : states) s += (s.empty() ? "" : ",") + std::string(StateName(state));
    return "{" + s + "}";
}

bool ParseRecord(const std::string& payload, uint32_t& first, uint32_t& second) {
    if (payload.size() != 8) return false;
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | (unsigned char)payload[at + i];
        return v;
    };
    first = u32(0);
    second = u32(4);
    return true;
}

}  // namespace

Differences CheckCall(const Row& row, const CallExpect& expect, const CallOutcome& outcome,
                      Api api) {
    Differences out;
    ExpectEq(out, expect.nResult, outcome.nResult, "result");
    ExpectEq(out, expect.dwStep, outcome.dwStep, "step code");
    if (expect.nResult == 0) {
        ExpectCode(out, expect.stages, outcome.dwStage, "transport stage");
        ExpectCode(out, expect.errors, outcome.dwError, "transport error");
    }
    if (api == Api::kPostHttpRequest && expect.nResult == 1 && outcome.nResult == 1) {
        const std::u16string& body = expect.body ? *expect.body : row.text;
        Require(out, outcome.body == body,
                "body: expected " + Shown(body) + ", got " + Shown(outcome.body));
        if (expect.cookieUnits)
            ExpectEq(out, *expect.cookieUnits, outcome.cookie.size(), "cookie length");
    }
    if (api == Api::kDownLoadFile) CheckFile(out, row, expect.file, outcome.file, kPreviousContent);
    return out;
}

Differences CheckAsync(const Row& row, const AsyncExpect& expect, const AsyncOutcome& outcome) {
    Differences out;
    ExpectEq(out, 1, outcome.nStart, "PostHttpAsync result");
    if (outcome.nReports == 0) return out;  // the invariants say so
    ExpectEq(out, std::string(expect.bCompleted ? "OnCompleted" : "OnFailed"),
             std::string(outcome.bCompleted ? "OnCompleted" : "OnFailed"), "callback");
    if (!expect.bCompleted) {
        ExpectEq(out, expect.nStatus, outcome.nStatus, "OnFailed status");
        ExpectEq(out, expect.bHasBody, outcome.bHasBody, "OnFailed has a body");
    }
    if (expect.bHasBody && outcome.bHasBody) {
        const std::u16string& body = expect.body ? *expect.body : row.text;
        Require(out, outcome.body == body,
                "body: expected " + Shown(body) + ", got " + Shown(outcome.body));
    }
    return out;
}

Differences CheckDownload(const Row& row, const DownloadExpect& expect,
                          const DownloadOutcome& outcome, bool bAsync) {
    Differences out;
    ExpectEq(out, States(expect.states), States(outcome.states), "download states");
    // Blocking: 0 exactly when the exchange failed; asynchronous: 1 once sent.
    const bool bFailed = !expect.states.empty() &&
                         expect.states.front() == KZ_HTTP::DOWNLOAD_FAILED &&
                         expect.states.size() == 1;
    ExpectEq(out, bAsync || !bFailed ? 1 : 0, outcome.nStart, "DownLoadFile result");
    for (size_t i = 0; i < outcome.states.size(); ++i) {
        if (outcome.states[i] != KZ_HTTP::DOWNLOAD_FAILED) continue;
        uint32_t first = 0, second = 0;
        if (!ParseRecord(outcome.payloads[i], first, second)) {
            if (!expect.first.empty() || !expect.second.empty())
                out.push_back("DOWNLOAD_FAILED without its 8-byte record (" +
                              std::to_string(outcome.payloads[i].size()) + " bytes)");
            continue;
        }
        ExpectCode(out, expect.first, first, "DOWNLOAD_FAILED record, first field");
        ExpectCode(out, expect.second, second, "DOWNLOAD_FAILED record, second field");
    }
    const std::string before = row.setup.resumeFrom ? *row.setup.resumeFrom : kPreviousContent;
    CheckFile(out, row, expect.file, outcome.file, before);
    return out;
}

Differences AsyncInvariants(const AsyncOutcome& outcome) {
    Differences out;
    Require(out, outcome.bSettled, "the library still holds the callback");
    ExpectEq(out, size_t(1), outcome.nReports, "callback calls");
    ExpectEq(out, outcome.nAddRefs, outcome.nReleases, "callback releases");
    ExpectEq(out, 0, outcome.nUnreferenced, "calls while unreferenced");
    return out;
}

Differences DownloadInvariants(const DownloadOutcome& outcome) {
    Differences out;
    Require(out, outcome.bSettled, "the download object is still alive");
    const std::vector<int32_t>& s = outcome.states;
    const bool bOne = s.size() == 1;
    const bool bPair = s.size() == 2 && s[1] == KZ_HTTP::DOWNLOAD_STOPPED &&
                       (s[0] == KZ_HTTP::DOWNLOAD_FINISHED || s[0] == KZ_HTTP::DOWNLOAD_FAILED);
    Require(out, bOne || bPair, "download outcome calls: " + States(s));
    return out;
}

CaseResult RunCase(const Row& row, Api api, const std::string& url, const std::string& dir) {
    CaseResult r;
    switch (api) {
        case Api::kPostHttpRequest: {
            const CallOutcome o = RunPostHttpRequest(row, url);
            r.described = Describe(o);
            r.differences = CheckCall(row, row.expect.request, o, api);
            break;
        }
        case Api::kPostHttpAsync: {
            const AsyncOutcome o = RunPostHttpAsync(row, url);
            r.described = Describe(o);
            r.broken = AsyncInvariants(o);
            r.differences = CheckAsync(row, row.expect.async, o);
            break;
        }
        case Api::kDownLoadFile: {
            const CallOutcome o = RunDownLoadFile(row, url, dir);
            r.described = Describe(o);
            r.differences = CheckCall(row, row.expect.downLoadFile, o, api);
            break;
        }
        case Api::kDownload:
        case Api::kDownloadAsync: {
            const bool bAsync = api == Api::kDownloadAsync;
            const DownloadOutcome o = RunDownload(row, url, dir, bAsync);
            r.described = Describe(o);
            r.broken = DownloadInvariants(o);
            r.differences = CheckDownload(row,
                                          bAsync ? row.expect.downloadAsync : row.expect.download,
                                          o, bAsync);
            break;
        }
    }
    return r;
}

std::string Describe(const CallOutcome& o) {
    std::ostringstream s;
    s << "result " << o.nResult << ", step " << o.dwStep << ", stage " << o.dwStage << ", error "
      << o.dwError << ", body " << Shown(o.body) << ", cookie " << o.cookie.size() << " units";
    if (o.file.bExists) s << ", file " << Shown(o.file.content);
    return s.str();
}

std::string Describe(const AsyncOutcome& o) {
    std::ostringstream s;
    s << "start " << o.nStart << ", settled " << o.bSettled << ", reports " << o.nReports << " ("
      << (o.bCompleted ? "OnCompleted" : "OnFailed") << " status " << o.nStatus << ", body "
      << (o.bHasBody ? Shown(o.body) : std::string("null")) << "), refs +" << o.nAddRefs << " -"
      << o.nReleases;
    return s.str();
}

std::string Describe(const DownloadOutcome& o) {
    std::ostringstream s;
    s << "start " << o.nStart << ", settled " << o.bSettled << ", states " << States(o.states)
      << ", progress " << o.nProgress;
    for (size_t i = 0; i < o.payloads.size(); ++i) {
        uint32_t a = 0, b = 0;
        if (ParseRecord(o.payloads[i], a, b)) s << ", record " << a << "/" << b;
    }
    if (o.file.bExists) s << ", file " << Shown(o.file.content);
    return s.str();
}

}  // namespace kzhostile
