// The rows of the hostile-server matrix: how each server misbehaves and
// what a sound client makes of it, per public call.
#include "tests/hostile/hostile_rows.h"

#include <kzhttp/download_http.h>

#include <algorithm>
#include <string>
#include <utility>

#include "tests/hostile/hostile_bodies.h"

namespace kzhostile {

namespace {

using kztest::Connection;
using kztest::Handler;
using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr int32_t FINISHED = KZ_HTTP::DOWNLOAD_FINISHED;
constexpr int32_t FAILED = KZ_HTTP::DOWNLOAD_FAILED;
constexpr int32_t STOPPED = KZ_HTTP::DOWNLOAD_STOPPED;

// WinHTTP's errors as the calls report them.
constexpr uint32_t kTimeout = 12002;
constexpr uint32_t kConnectionError = 12030;
constexpr uint32_t kInvalidResponse = 12152;
constexpr uint32_t kSecureFailure = 12175;
constexpr uint32_t kHeaderOverflow = 12182;

// KZSmartHttp's step codes.
constexpr uint32_t kStepNoResponse = 213;
constexpr uint32_t kStepStatus = 214;
constexpr uint32_t kStepBody = 215;
constexpr uint32_t kStepTooLarge = 217;
// The transport's stages of a body it refused.
constexpr uint32_t kStageTooLarge = 115;
constexpr uint32_t kStageUndecodable = 116;
// KZDownloadHttp's.
constexpr uint32_t kStepStatusNotStored = 218;
constexpr uint32_t kStepRangeMismatch = 219;

const std::string kText = "hostile row: the body\n";
const kztest::Headers kTextType = {{"Content-Type", "text/plain; charset=utf-8"}};

std::u16string U16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ---- How the server ends its part --------------------------------------

enum class After {
    kClose,  // FIN once the bytes are out
    kReset,  // RST
    kHold,   // keeps the connection open, reading nothing, until the test ends
    kDrain,  // reads and drops whatever comes until the client closes
};

void End(Connection& conn, After after) {
    switch (after) {
        case After::kClose: conn.Close(); break;
        case After::kReset: conn.Reset(); break;
        case After::kHold: conn.Delay(60s); break;
        case After::kDrain: conn.Silence(30s); break;
    }
}

// Reads the request, writes `bytes`, ends as `after` says.
std::function<Handler()> Answer(std::string bytes, After after = After::kClose) {
    return [bytes = std::move(bytes), after] {
        return Handler([bytes, after](Connection& conn) {
            std::string request;
            if (!conn.ReadRequest(request)) return;
            if (!bytes.empty() && !conn.Write(bytes, 10s)) return;
            End(conn, after);
        });
    };
}

// Answer, with bytes made when the row runs (large answers cost nothing
// until then).
std::function<Handler()> AnswerMade(std::function<std::string()> make,
                                    After after = After::kClose) {
    return [make = std::move(make), after] { return Answer(make(), after)(); };
}

// Writes `bytes` at once, without reading anything.
std::function<Handler()> Blurt(std::string bytes, After after = After::kClose) {
    return [bytes = std::move(bytes), after] {
        return Handler([bytes, after](Connection& conn) {
            if (!conn.Write(bytes, 10s)) return;
            End(conn, after);
        });
    };
}

// Reads the request, writes `head`, then `piece` over and over until the
// client goes away (or `cap` bytes, a safety net).
std::function<Handler()> Endless(std::string head, std::string piece, uint64_t cap) {
    return [head = std::move(head), piece = std::move(piece), cap] {
        return Handler([head, piece, cap](Connection& conn) {
            std::string request;
            if (!conn.ReadRequest(request) || !conn.Write(head, 10s)) return;
            for (uint64_t sent = 0; sent < cap; sent += piece.size()) {
                if (!conn.Write(piece, 5s)) return;
            }
        });
    };
}

// Reads the request, writes `bytes` in pieces of `size` with `gap` between.
std::function<Handler()> Drip(std::string bytes, size_t size, Millis gap) {
    return [bytes = std::move(bytes), size, gap] {
        return Handler([bytes, size, gap](Connection& conn) {
            std::string request;
            if (!conn.ReadRequest(request)) return;
            for (size_t at = 0; at < bytes.size(); at += size) {
                if (!conn.Write(std::string_view(bytes).substr(at, size), 10s)) return;
                if (at + size < bytes.size() && !conn.Delay(gap)) return;
            }
            conn.Silence(10s);
        });
    };
}

// Answers HEAD with `head` (Content-Length of the whole file) and every
// other request with `answer`: the server of the resume rows.
std::function<Handler()> ResumeServer(std::string head, std::string answer) {
    return [head = std::move(head), answer = std::move(answer)] {
        return Handler([head, answer](Connection& conn) {
            std::string request;
            while (conn.ReadRequest(request)) {
                const bool bHead = kztest::RequestLine(request).rfind("HEAD ", 0) == 0;
                if (!conn.Write(bHead ? head : answer, 10s)) return;
            }
        });
    };
}

std::string TextResponse(const std::string& body, const kztest::Headers& extra = {}) {
    kztest::Headers headers = kTextType;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return kztest::Response(200, "OK", headers, body);
}

// "HTTP/1.1 200 OK", the text type, the given raw head lines (each ending
// CR LF), the empty line, then `body` as it is.
std::string RawHead(const std::string& lines, const std::string& body = kText) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + lines + "\r\n" + body;
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// ---- Outcomes ------------------------------------------------------------

// Every call succeeds with the row's body.
Expect Succeeds() {
    Expect e;
    e.downLoadFile.file = FileIs::kEntity;
    e.download.states = {FINISHED};
    e.download.file = FileIs::kWire;
    e.downloadAsync = e.download;
    return e;
}

// Where the transport fails before any of the body: sending the request
// (5) or receiving the response (1); which of the two depends on whether
// the request was seen out before the reply broke. The asynchronous
// download's record carries WinHTTP's API number, the same two values.
const Codes kHeadStages = {1, 5};
const Codes kSendStage = {5};

// The exchange fails in the transport before any of the body.
Expect TransportFails(Codes errors, Codes stages = kHeadStages) {
    Expect e;
    e.request.nResult = 0;
    e.request.dwStep = kStepNoResponse;
    e.request.stages = stages;
    e.request.errors = errors;
    e.async.bCompleted = false;
    e.async.nStatus = 0;
    e.async.bHasBody = false;
    e.downLoadFile = e.request;
    e.downLoadFile.file = FileIs::kUnchanged;
    e.download.states = {FAILED};
    e.download.first = stages;
    e.download.second = errors;
    e.download.file = FileIs::kUnchanged;
    e.downloadAsync = e.download;
    return e;
}

// The body fails part-way in the transport: its cause reaches the caller,
// reading the data (stage 3; API_READ_DATA for the asynchronous download).
Expect BodyFails(Codes errors) {
    Expect e = TransportFails(errors, {3});
    e.request.dwStep = kStepBody;
    e.downLoadFile.dwStep = kStepBody;
    e.download.first = {3};
    e.downloadAsync.first = {3};
    e.download.file = FileIs::kWirePrefix;
    e.downloadAsync.file = FileIs::kWirePrefix;
    return e;
}

// A status the calls do not take as success; the page reaches OnFailed.
Expect StatusRefused(int32_t nStatus) {
    Expect e;
    e.request.nResult = 0;
    e.request.dwStep = kStepStatus;
    e.async.bCompleted = false;
    e.async.nStatus = nStatus;
    e.downLoadFile = e.request;
    e.downLoadFile.file = FileIs::kUnchanged;
    e.download.states = {FAILED};
    e.download.first = {kStepStatusNotStored};
    e.download.second = {static_cast<uint32_t>(nStatus)};
    e.download.file = FileIs::kUnchanged;
    e.downloadAsync = e.download;
    return e;
}

// The bytes arrive whole but do not make text (or an in-memory body):
// the text calls fail with `step` (and the transport's stage and error,
// when it refused the body); the file calls store what came.
Expect TextFails(uint32_t step = kStepBody, Codes stages = {}, Codes errors = {}) {
    Expect e = Succeeds();
    e.request.nResult = 0;
    e.request.dwStep = step;
    e.request.stages = stages;
    e.request.errors = errors;
    e.async.bCompleted = false;
    e.async.nStatus = 200;
    e.async.bHasBody = false;
    return e;
}

// Answers with `body` in the given Content-Encoding.
std::function<Handler()> Coded(const std::string& coding, const std::string& body) {
    return Answer(kztest::Response(
        200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Encoding", coding}},
        body));
}

// A row whose body is `wire` on the wire and `entity` once decoded.
Row MakeRow(std::string name, std::function<Handler()> serve, Expect expect,
            std::string entity = kText, std::optional<std::string> wire = std::nullopt) {
    Row row;
    row.name = std::move(name);
    row.serve = std::move(serve);
    row.text = U16(entity);
    row.wire = wire ? *wire : entity;
    row.entity = std::move(entity);
    row.expect = std::move(expect);
    return row;
}

// ---- The table -----------------------------------------------------------

void AddStatusLineRows(std::vector<Row>& rows) {
    rows.push_back(MakeRow("garbage_status_line", Answer("FOO BAR BAZ\r\n\r\n" + kText),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("status_code_not_digits",
                           Answer("HTTP/1.1 2x0 OK\r\nContent-Length: 4\r\n\r\nbody"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("status_code_four_digits",
                           Answer("HTTP/1.1 2000 OK\r\nContent-Length: 4\r\n\r\nbody"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(
        MakeRow("http09_body_without_head", Answer(kText), TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("close_without_answer", Answer(""), TransportFails({kConnectionError})));
    rows.push_back(MakeRow("reset_without_answer", Answer("", After::kReset),
                           TransportFails({kConnectionError})));
    rows.push_back(MakeRow("head_cut_off", Answer("HTTP/1.1 200 OK\r\nContent-Le"),
                           TransportFails({kInvalidResponse, kConnectionError})));
    rows.push_back(MakeRow("nul_in_status_line",
                           Answer("HTTP/1.1 200 O\0K\r\nContent-Length: 22\r\n"
                                  "Content-Type: text/plain; charset=utf-8\r\n\r\n"s +
                                  kText),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("nul_in_header_value",
                           Answer(RawHead("X-Nul: a\0b\r\nContent-Length: 22\r\n"s)),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("nul_in_header_name",
                           Answer(RawHead("X-N\0l: ab\r\nContent-Length: 22\r\n"s)),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("lf_only_line_ends",
                           Answer("HTTP/1.1 200 OK\nContent-Type: text/plain; charset=utf-8\n"
                                  "Content-Length: 22\n\n" +
                                  kText),
                           Succeeds()));
    rows.push_back(MakeRow("folded_header_line",
                           Answer(RawHead("X-Folded: one\r\n  two\r\nContent-Length: 22\r\n")),
                           Succeeds()));
    rows.push_back(MakeRow("header_line_without_colon",
                           Answer(RawHead("No colon here\r\nContent-Length: 22\r\n")),
                           TransportFails({kInvalidResponse})));
}

void AddHeaderSizeRows(std::vector<Row>& rows) {
    rows.push_back(MakeRow("header_line_1mib", AnswerMade([] {
                               return RawHead("X-Big: " + std::string(1024 * 1024, 'a') +
                                              "\r\nContent-Length: 22\r\n");
                           }),
                           TransportFails({kHeaderOverflow})));
    rows.push_back(MakeRow("header_lines_100000", AnswerMade([] {
                               return RawHead(Repeat("X-Many: v\r\n", 100000) +
                                              "Content-Length: 22\r\n");
                           }),
                           TransportFails({kHeaderOverflow})));
    // Larger than a whole head may be, as with WinHTTP.
    rows.push_back(MakeRow("set_cookie_64kib", AnswerMade([] {
                               return RawHead("Set-Cookie: id=" + std::string(64 * 1024, 'c') +
                                              "\r\nContent-Length: 22\r\n");
                           }),
                           TransportFails({kHeaderOverflow})));
    {
        // Large but within bounds: the value comes back whole.
        Row row = MakeRow("set_cookie_32kib", AnswerMade([] {
                              return RawHead("Set-Cookie: id=" + std::string(32 * 1024, 'c') +
                                             "\r\nContent-Length: 22\r\n");
                          }),
                          Succeeds());
        row.expect.request.cookieUnits = 1 + 3 + 32 * 1024;  // " id=" and the value
        rows.push_back(std::move(row));
    }
    rows.push_back(MakeRow(
        "continue_100_times_then_200",
        Answer(Repeat("HTTP/1.1 100 Continue\r\n\r\n", 100) + TextResponse(kText)), Succeeds()));
    rows.push_back(MakeRow("interim_1xx_then_close",
                           Answer("HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"),
                           TransportFails({kInvalidResponse, kConnectionError})));
    {
        Row row = MakeRow(
            "interim_1xx_endless",
            Endless("", "HTTP/1.1 100 Continue\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\n",
                    256ull << 20),
            TransportFails({kHeaderOverflow}));
        row.bMix = false;
        rows.push_back(std::move(row));
    }
}

void AddLengthRows(std::vector<Row>& rows) {
    auto withLength = [](const std::string& lines) {
        return Answer(RawHead(lines), After::kClose);
    };
    rows.push_back(MakeRow("content_length_trailing_garbage",
                           withLength("Content-Length: 22abc\r\n"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("content_length_twice_differing",
                           withLength("Content-Length: 22\r\nContent-Length: 30\r\n"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("content_length_twice_same",
                           withLength("Content-Length: 22\r\nContent-Length: 22\r\n"), Succeeds()));
    rows.push_back(MakeRow("content_length_2_pow_63",
                           withLength("Content-Length: 9223372036854775808\r\n"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("content_length_20_digits",
                           withLength("Content-Length: 99999999999999999999\r\n"),
                           TransportFails({kInvalidResponse})));
    rows.push_back(MakeRow("content_length_negative", withLength("Content-Length: -1\r\n"),
                           TransportFails({kInvalidResponse})));
    {
        const std::string body(1000, 'b');
        rows.push_back(MakeRow("body_shorter_than_announced",
                               Answer(RawHead("Content-Length: 2000\r\n", body)),
                               BodyFails({kConnectionError}), body));
    }
    {
        const std::string body(100000, 'r');
        rows.push_back(MakeRow("reset_mid_body",
                               Answer(RawHead("Content-Length: 200000\r\n", body), After::kReset),
                               BodyFails({kConnectionError}), body));
    }
    rows.push_back(MakeRow("body_longer_than_announced",
                           Answer(RawHead("Content-Length: 22\r\n", kText + "trailing junk")),
                           Succeeds()));
    {
        // The body never comes; the receive time-out ends the wait.
        Row row = MakeRow("silent_after_head",
                          Answer(RawHead("Content-Length: 22\r\n", ""), After::kHold),
                          BodyFails({kTimeout}), "");
        row.setup.receiveTimeout = 300ms;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
}

void AddChunkRows(std::vector<Row>& rows) {
    auto chunked = [](const std::string& body, After after = After::kClose) {
        return Answer(RawHead("Transfer-Encoding: chunked\r\n", body), after);
    };
    // libcurl reports bad chunk framing as a receive error.
    const Codes kBadChunk = {kInvalidResponse, kConnectionError};
    rows.push_back(MakeRow("chunk_size_not_hex", chunked("zz\r\nhello\r\n0\r\n\r\n"),
                           BodyFails(kBadChunk), ""));
    rows.push_back(MakeRow("chunk_size_2_pow_64_minus_1",
                           chunked("ffffffffffffffff\r\nhello\r\n0\r\n\r\n"), BodyFails(kBadChunk),
                           ""));
    rows.push_back(MakeRow("chunk_size_17_hex_digits",
                           chunked("10000000000000000\r\nhello\r\n0\r\n\r\n"), BodyFails(kBadChunk),
                           ""));
    {
        const std::string body = kztest::ChunkedBody({kText});
        rows.push_back(MakeRow("chunked_cut_before_last_chunk",
                               chunked(body.substr(0, body.size() - 5)),
                               BodyFails({kConnectionError})));
    }
    {
        // Delimited by the close alone: the in-memory calls take it (as every
        // HTTP/1.0 peer needs), a download cannot tell it from a cut one.
        Row row = MakeRow(
            "body_delimited_by_close",
            Answer("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + kText),
            Succeeds());
        row.expect.download = TransportFails({660}, {3}).download;
        row.expect.downloadAsync = row.expect.download;
        rows.push_back(std::move(row));
    }
    rows.push_back(MakeRow("chunked_overrides_content_length",
                           Answer(RawHead("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
                                          kztest::ChunkedBody({"hostile row: ", "the body\n"}))),
                           Succeeds()));
    rows.push_back(MakeRow("chunk_extensions_and_trailers",
                           Answer(RawHead("Transfer-Encoding: chunked\r\n",
                                          "d;ext=1\r\nhostile row: \r\n9\r\nthe body\n\r\n0\r\n"
                                          "X-Trailer: t\r\n\r\n")),
                           Succeeds()));
    {
        // Chunks without end: the in-memory calls stop at their maximum body
        // size; a download runs until stopped.
        // (The server gives up after 32 MiB and closes, cutting the body.)
        Row row = MakeRow("chunks_endless",
                          Endless(RawHead("Transfer-Encoding: chunked\r\n", ""),
                                  "4000\r\n" + std::string(0x4000, 'e') + "\r\n", 32ull << 20),
                          TextFails(kStepTooLarge, {kStageTooLarge}), "",
                          std::string(2 << 20, 'e'));
        row.setup.maxBodySize = 4 << 20;
        row.expect.downLoadFile = BodyFails({kConnectionError}).downLoadFile;
        row.expect.download.states = {STOPPED};
        row.expect.download.file = FileIs::kWirePrefix;
        row.expect.download.bStopAtFirstProgress = true;
        row.expect.downloadAsync = row.expect.download;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
}

void AddCodingRows(std::vector<Row>& rows) {
    auto coded = [](const std::string& coding, const std::string& body) {
        return Coded(coding, body);
    };
    // About 64 KiB on the wire, 1000 times that inflated, past the maximum
    // the in-memory calls are given here.
    rows.push_back(BombRow("gzip_bomb", Coding::kGzip, 64ull << 20, 8 << 20));
    rows.push_back(BombRow("deflate_bomb", Coding::kZlib, 64ull << 20, 8 << 20));
    {
        std::string corrupt = Compress(kText, Coding::kGzip);
        for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] = static_cast<char>(0xA5 ^ i);
        Row row = MakeRow("gzip_corrupt", coded("gzip", corrupt),
                          TextFails(kStepBody, {kStageUndecodable}, {kInvalidResponse}), kText,
                          corrupt);
        row.expect.downLoadFile = row.expect.request;
        row.expect.downLoadFile.file = FileIs::kUnchanged;
        rows.push_back(std::move(row));
    }
    {
        const std::string text = Repeat("a line of text that compresses well\n", 300);
        const std::string gz = Compress(text, Coding::kGzip);
        const std::string cut = gz.substr(0, gz.size() / 3);
        Row row = MakeRow("gzip_truncated", coded("gzip", cut),
                          TextFails(kStepBody, {kStageUndecodable}, {kInvalidResponse}), text, cut);
        row.expect.downLoadFile = row.expect.request;
        row.expect.downLoadFile.file = FileIs::kUnchanged;
        rows.push_back(std::move(row));
    }
    {
        const std::string gz = Compress(kText, Coding::kGzip) + "garbage after the stream";
        rows.push_back(MakeRow("gzip_trailing_garbage", coded("gzip", gz), Succeeds(), kText, gz));
    }
    {
        const std::string raw = Compress(kText, Coding::kRawDeflate);
        rows.push_back(
            MakeRow("deflate_without_zlib_wrapper", coded("deflate", raw), Succeeds(), kText, raw));
    }
    {
        // An honest body that compresses 24:1 or better.
        std::string json = "[";
        for (int i = 0; i < 4000; ++i) json += "{\"id\":1,\"name\":\"same\",\"ok\":true},";
        json.back() = ']';
        const std::string z = Compress(json, Coding::kZlib);
        rows.push_back(MakeRow("deflate_ratio_above_24", coded("deflate", z), Succeeds(), json, z));
    }
}

void AddStatusRows(std::vector<Row>& rows) {
    const std::string page = "<html>error page</html>";
    auto refused = [&](int32_t nStatus, const char* pszReason, const kztest::Headers& extra) {
        kztest::Headers headers = {{"Content-Type", "text/html; charset=utf-8"}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        return Answer(kztest::Response(nStatus, pszReason, headers, page));
    };
    rows.push_back(
        MakeRow("status_404_to_download", refused(404, "Not Found", {}), StatusRefused(404), page));
    rows.push_back(MakeRow("status_500_to_download", refused(500, "Internal Server Error", {}),
                           StatusRefused(500), page));
    rows.push_back(MakeRow("partial_206_unasked",
                           refused(206, "Partial Content", {{"Content-Range", "bytes 0-22/100"}}),
                           StatusRefused(206), page));
    rows.push_back(MakeRow("redirect_to_itself",
                           refused(302, "Found", {{"Location", "/redirect_to_itself"}}),
                           StatusRefused(302), page));
}

void AddResumeRows(std::vector<Row>& rows) {
    const std::string file(3000, 'f');
    const std::string local(1000, 'f');
    const std::string head = kztest::Response(200, "OK", {{"Content-Length", "3000"}}, "");
    auto partial = [&](const std::string& range, const std::string& body) {
        kztest::Headers headers = {{"Content-Type", "application/octet-stream"}};
        if (!range.empty()) headers.push_back({"Content-Range", range});
        return kztest::Response(206, "Partial Content", headers, body);
    };
    auto resumeRow = [&](const char* pszName, const std::string& answer, Expect expect) {
        // Binary: OnFailed gets the status without a body.
        expect.async.bHasBody = false;
        Row row = MakeRow(pszName, ResumeServer(head, answer), std::move(expect),
                          file.substr(0, 2000));
        row.setup.resumeFrom = local;
        return row;
    };
    // The record's second field says why the range is refused.
    auto mismatch = [](uint32_t why) {
        Expect e = StatusRefused(206);
        e.download.first = {kStepRangeMismatch};
        e.download.second = {why};
        e.downloadAsync = e.download;
        return e;
    };
    rows.push_back(resumeRow("resume_range_starts_elsewhere",
                             partial("bytes 0-1999/3000", file.substr(0, 2000)), mismatch(3)));
    rows.push_back(
        resumeRow("resume_range_missing", partial("", file.substr(0, 2000)), mismatch(1)));
    rows.push_back(resumeRow("resume_range_ends_early",
                             partial("bytes 1000-1999/3000", file.substr(1000, 1000)),
                             mismatch(4)));
    rows.push_back(resumeRow("resume_range_malformed",
                             partial("bytes 1000-x/3000", file.substr(1000)), mismatch(2)));
    {
        Expect e = StatusRefused(206);
        e.download = Succeeds().download;
        e.downloadAsync = e.download;
        Row row = resumeRow("resume_range_matches",
                            partial("bytes 1000-2999/3000", file.substr(1000)), e);
        row.wire = file;  // the resumed file ends whole
        rows.push_back(std::move(row));
    }
}

void AddTextRows(std::vector<Row>& rows) {
    {
        const std::string type = "text/html; charset=" + std::string(10 * 1024, 'x');
        rows.push_back(MakeRow("charset_name_10kib",
                               Answer(kztest::Response(200, "OK", {{"Content-Type", type}}, kText)),
                               TextFails()));
    }
    {
        const std::string body =
            "ab\xC3(cd\xFF\xFE"
            "ef\xE4\xB8";
        Row row = MakeRow("invalid_utf8", Answer(kztest::Response(200, "OK", kTextType, body)),
                          Succeeds(), body);
        row.text = u"ab\uFFFD(cd\uFFFD\uFFFDef\uFFFD";
        rows.push_back(std::move(row));
    }
    {
        const std::string body = "\xD6\xD0\xCE";  // GBK "中" and half of "文"
        Row row = MakeRow("gbk_cut_in_a_character",
                          Answer(kztest::Response(
                              200, "OK", {{"Content-Type", "text/plain; charset=gbk"}}, body)),
                          Succeeds(), body);
        row.text = u"\u4e2d\uFFFD";
        rows.push_back(std::move(row));
    }
}

void AddConnectionRows(std::vector<Row>& rows) {
    {
        Row row = MakeRow("tls_garbage_on_https",
                          Blurt("\x16\x03\x01\x00\x05garbage, not a TLS server\r\n\r\n"),
                          TransportFails({kSecureFailure}, kSendStage));
        row.setup.bHttps = true;
        rows.push_back(std::move(row));
    }
    {
        Row row = MakeRow("plain_http_answer_on_https", Blurt(TextResponse(kText)),
                          TransportFails({kSecureFailure}, kSendStage));
        row.setup.bHttps = true;
        rows.push_back(std::move(row));
    }
    {
        // The server reads nothing: a large POST cannot be sent, a GET gets
        // no answer; the send or the receive time-out ends it.
        Row row = MakeRow(
            "post_never_read", [] { return Handler([](Connection& conn) { conn.Delay(60s); }); },
            TransportFails({kTimeout}));
        row.setup.bPost = true;
        row.setup.largeBody = 32u << 20;
        row.setup.sendTimeout = 500ms;
        row.setup.receiveTimeout = 500ms;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
    {
        // The server refuses a large POST before reading its body, then
        // lets the client finish; the refusal is the answer.
        const std::string page = "too large";
        Row row = MakeRow(
            "post_answered_before_read",
            [page] {
                return Handler([page](Connection& conn) {
                    std::string head;
                    while (head.find("\r\n\r\n") == std::string::npos) {
                        if (!conn.ReadSome(head)) return;
                    }
                    conn.Write(kztest::Response(413, "Payload Too Large", kTextType, page));
                    conn.Silence(10s);
                });
            },
            StatusRefused(413), page);
        row.setup.bPost = true;
        row.setup.largeBody = 32u << 20;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
}

void AddTimingRows(std::vector<Row>& rows) {
    {
        // Every gap is far below the receive time-out, the whole head far above it.
        Row row = MakeRow("head_slow_drip", Drip(TextResponse(kText), 4, 25ms), Succeeds());
        row.setup.receiveTimeout = 400ms;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
    {
        Row row = MakeRow("body_slow_drip", Drip(TextResponse(Repeat(kText, 4)), 8, 25ms),
                          Succeeds(), Repeat(kText, 4));
        row.setup.receiveTimeout = 400ms;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
    {
        Row row = MakeRow("head_never_ends", Answer("HTTP/1.1 200 OK\r\nX-A: b\r\n", After::kHold),
                          TransportFails({kTimeout}));
        row.setup.receiveTimeout = 300ms;
        row.bMix = false;
        rows.push_back(std::move(row));
    }
}

std::vector<Row> BuildRows() {
    std::vector<Row> rows;
    AddStatusLineRows(rows);
    AddHeaderSizeRows(rows);
    AddLengthRows(rows);
    AddChunkRows(rows);
    AddCodingRows(rows);
    AddStatusRows(rows);
    AddResumeRows(rows);
    AddTextRows(rows);
    AddConnectionRows(rows);
    AddTimingRows(rows);
    return rows;
}

}  // namespace

Row BombRow(std::string name, Coding coding, uint64_t inflated, uint64_t maxBodySize) {
    // The in-memory calls fail at their maximum; the file calls keep their
    // memory flat and write what it inflates to (DownLoadFile) or what came
    // (KZDownloadHttp).
    const std::string bomb = Bomb(inflated, coding);
    Row row = MakeRow(std::move(name), Coded(coding == Coding::kGzip ? "gzip" : "deflate", bomb),
                      TextFails(kStepTooLarge, {kStageTooLarge}), "", bomb);
    row.zeroEntity = inflated;
    row.setup.maxBodySize = maxBodySize;
    row.bMix = false;
    return row;
}

const char* ApiName(Api api) {
    switch (api) {
        case Api::kPostHttpRequest: return "PostHttpRequest";
        case Api::kPostHttpAsync: return "PostHttpAsync";
        case Api::kDownLoadFile: return "DownLoadFile";
        case Api::kDownload: return "KZDownloadHttp";
        case Api::kDownloadAsync: return "KZDownloadHttpAsync";
    }
    return "?";
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = BuildRows();
    return rows;
}

const Row* FindRow(const std::string& name) {
    for (const Row& row : Rows())
        if (row.name == name) return &row;
    return nullptr;
}

// ---- Pending -------------------------------------------------------------

const std::vector<Pending>& PendingList() {
    // Empty: every row's every call is checked. An entry names a row, the
    // calls, the owner of the change it waits for and that change.
    static const std::vector<Pending> pending = {};
    return pending;
}

const Pending* FindPending(const std::string& row, Api api) {
    for (const Pending& p : PendingList()) {
        if (row != p.pszRow) continue;
        if (p.apis.empty() || std::find(p.apis.begin(), p.apis.end(), api) != p.apis.end())
            return &p;
    }
    return nullptr;
}

bool ApiByName(const std::string& name, Api& api) {
    for (Api a : kApis) {
        if (name == ApiName(a)) {
            api = a;
            return true;
        }
    }
    return false;
}

}  // namespace kzhostile
