// Request header lines as WinHttpAddRequestHeaders builds them, and the
// response header block that WinHttpQueryHeaders reads.
//
// Not thread-safe: the owning request's mutex guards both.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/winhttp.h"

namespace kzwinhttp {

class RequestHeaders {
public:
    // Applies one CR LF separated block with the WinHttpAddRequestHeaders
    // modifiers. Returns 0 or the error code; on error nothing changes.
    DWORD Apply(std::u16string_view block, DWORD modifiers);

    bool Has(std::string_view name) const;
    // "Name: value" per line, in order; names keep the caller's spelling.
    const std::vector<std::pair<std::string, std::string>>& lines() const { return m_lines; }

private:
    std::vector<std::pair<std::string, std::string>> m_lines;
};

class ResponseHeaders {
public:
    ResponseHeaders();

    // The most bytes a response head may take, interim (1xx) blocks
    // included: WinHTTP's default WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE.
    // Past it the request fails with ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, so
    // neither huge header lines nor an endless stream of interim responses
    // can hold memory or the request for ever.
    static constexpr size_t kMaxHeadSize = size_t{64} * 1024;

    // Feeds one header line as libcurl delivers it (CR LF included). Each
    // status line starts a new block, so a final response replaces any 1xx
    // interim block. Returns true when this line ended a final block.
    bool AddLine(std::string_view line);

    // True when `length` more head bytes would pass kMaxHeadSize; counts
    // them otherwise. Lines after the final block (trailers) are not head.
    bool WouldOverflow(size_t length);

    // True once the final response's header block is complete.
    bool complete() const { return m_complete; }
    // True when the final block ended with framing that cannot be trusted
    // (a malformed Content-Length); such a block never becomes complete.
    bool malformed() const { return m_malformed; }
    int status() const { return m_status; }

    // The text for a query level (the low 16 bits of dwInfoLevel); custom
    // names go with WINHTTP_QUERY_CUSTOM. `index` picks among repeated
    // headers. False when absent.
    bool Query(DWORD level, std::string_view customName, DWORD index, std::string& out) const;

    // The header name of a query level, or null for levels that name none.
    static const char* NameOfLevel(DWORD level);

private:
    // One header line: its raw text (folded continuations included) in
    // m_raw, its trimmed name inside that, its value in m_values. A block
    // is three allocations however many lines it has.
    struct Line {
        uint32_t rawOffset, rawLength;
        uint32_t nameOffset, nameLength;    // within m_raw
        uint32_t valueOffset, valueLength;  // within m_values
    };
    std::string_view Raw(const Line& l) const { return {m_raw.data() + l.rawOffset, l.rawLength}; }
    std::string_view Name(const Line& l) const {
        return {m_raw.data() + l.nameOffset, l.nameLength};
    }
    std::string_view Value(const Line& l) const {
        return {m_values.data() + l.valueOffset, l.valueLength};
    }
    // Content-Length as RFC 9112 section 6.3 reads it: ignored under a
    // Transfer-Encoding, else every value (repeated or listed) the same
    // decimal number below 2^63.
    bool ContentLengthValid() const;

    std::string m_statusLine;  // without CR LF
    std::string m_raw;         // the lines as received, no CR LF between them
    std::string m_values;
    std::vector<Line> m_lines;
    int m_status = 0;
    bool m_complete = false;
    bool m_malformed = false;
    size_t m_headBytes = 0;  // every block's lines so far, CR LF included
};

}  // namespace kzwinhttp
