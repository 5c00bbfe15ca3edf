#include "platform/winhttp_headers.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/decimal.h"
#include "platform/winhttp_text.h"

namespace kzwinhttp {

namespace {

// Header names of the query levels, indexed by level; null where the level
// is not a header line (status, raw blocks, the request method).
constexpr const char* kLevelNames[] = {"Mime-Version",
                                       "Content-Type",
                                       "Content-Transfer-Encoding",
                                       "Content-ID",
                                       "Content-Description",
                                       "Content-Length",
                                       "Content-Language",
                                       "Allow",
                                       "Public",
                                       "Date",
                                       "Expires",
                                       "Last-Modified",
                                       "Message-ID",
                                       "URI",
                                       "Derived-From",
                                       "Cost",
                                       "Link",
                                       "Pragma",
                                       nullptr /* VERSION */,
                                       nullptr /* STATUS_CODE */,
                                       nullptr /* STATUS_TEXT */,
                                       nullptr /* RAW_HEADERS */,
                                       nullptr /* RAW_HEADERS_CRLF */,
                                       "Connection",
                                       "Accept",
                                       "Accept-Charset",
                                       "Accept-Encoding",
                                       "Accept-Language",
                                       "Authorization",
                                       "Content-Encoding",
                                       "Forwarded",
                                       "From",
                                       "If-Modified-Since",
                                       "Location",
                                       "Orig-Uri",
                                       "Referer",
                                       "Retry-After",
                                       "Server",
                                       "Title",
                                       "User-Agent",
                                       "WWW-Authenticate",
                                       "Proxy-Authenticate",
                                       "Accept-Ranges",
                                       "Set-Cookie",
                                       "Cookie",
                                       nullptr /* REQUEST_METHOD */,
                                       "Refresh",
                                       "Content-Disposition",
                                       "Age",
                                       "Cache-Control",
                                       "Content-Base",
                                       "Content-Location",
                                       "Content-MD5",
                                       "Content-Range",
                                       "ETag",
                                       "Host",
                                       "If-Match",
                                       "If-None-Match",
                                       "If-Range",
                                       "If-Unmodified-Since",
                                       "Max-Forwards",
                                       "Proxy-Authorization",
                                       "Range",
                                       "Transfer-Encoding",
                                       "Upgrade",
                                       "Vary",
                                       "Via",
                                       "Warning",
                                       "Expect",
                                       "Proxy-Connection",
                                       "Unless-Modified-Since"};
static_assert(std::size(kLevelNames) == WINHTTP_QUERY_UNLESS_MODIFIED_SINCE + 1,
              "one name per query level");

bool IsTokenChar(char c) { return c > 0x20 && c < 0x7F && c != ':'; }

}  // namespace

// ---- RequestHeaders -----------------------------------------------------

DWORD RequestHeaders::Apply(std::u16string_view block, DWORD modifiers) {
    const bool add = (modifiers & WINHTTP_ADDREQ_FLAG_ADD) != 0;
    const bool addIfNew = (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) != 0;
    const bool replace = (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0;

    const std::string text = WideToUtf8(block);
    // Room for every line of the block up front: a block of n lines grows
    // the copy once, not log2(n) times.
    std::vector<std::pair<std::string, std::string>> lines;
    lines.reserve(m_lines.size() + size_t(std::count(text.begin(), text.end(), '\n')) + 1);
    lines.assign(m_lines.begin(), m_lines.end());
    bool any = false;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return ERROR_INVALID_PARAMETER;
        std::string_view name = line.substr(0, colon);
        for (char c : name)
            if (!IsTokenChar(c)) return ERROR_INVALID_PARAMETER;
        const std::string_view value = TrimSpaces(line.substr(colon + 1));
        any = true;

        auto found = lines.end();
        for (auto it = lines.begin(); it != lines.end(); ++it)
            if (EqualsNoCase(it->first, name)) {
                found = it;
                break;
            }
        if (replace) {
            if (found != lines.end()) {
                if (value.empty()) {
                    lines.erase(found);
                } else {
                    found->first.assign(name);
                    found->second.assign(value);
                }
            } else if (add) {
                if (!value.empty()) lines.emplace_back(std::string(name), std::string(value));
            } else {
                return ERROR_WINHTTP_HEADER_NOT_FOUND;
            }
        } else if (addIfNew) {
            if (found != lines.end()) return ERROR_WINHTTP_HEADER_ALREADY_EXISTS;
            lines.emplace_back(std::string(name), std::string(value));
        } else {
            lines.emplace_back(std::string(name), std::string(value));
        }
    }
    if (!any) return ERROR_INVALID_PARAMETER;
    m_lines = std::move(lines);
    return 0;
}

bool RequestHeaders::Has(std::string_view name) const {
    for (const auto& line : m_lines)
        if (EqualsNoCase(line.first, name)) return true;
    return false;
}

// ---- ResponseHeaders ----------------------------------------------------

ResponseHeaders::ResponseHeaders() {
    // A typical block, made on the thread that opens the request (which
    // usually is the one that frees it) rather than on the engine thread
    // that fills it; clearing for a new block keeps the room.
    m_lines.reserve(16);
    m_raw.reserve(512);
    m_values.reserve(256);
}

bool ResponseHeaders::AddLine(std::string_view line) {
    if (m_complete || m_malformed) return false;  // trailers after the body are not headers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (StartsWithNoCase(line, "HTTP/")) {
        m_statusLine.assign(line);
        m_lines.clear();
        m_raw.clear();
        m_values.clear();
        m_status = 0;
        const size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            // Past three digits the code is no status anyway: stop growing it
            // (a long run of digits would overflow the int).
            for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
                if (m_status <= 999) m_status = m_status * 10 + (line[i] - '0');
        }
        return false;
    }
    if (line.empty()) {
        if (m_statusLine.empty()) return false;
        if (m_status >= 100 && m_status < 200) return false;  // interim; the final block follows
        if (!ContentLengthValid()) {
            m_malformed = true;
            return false;
        }
        m_complete = true;
        return true;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !m_lines.empty()) {
        // obsolete line folding: continues the previous value (the last
        // line's raw text and value are at the ends of their stores)
        Line& last = m_lines.back();
        m_values += ' ';
        m_values.append(TrimSpaces(line));
        last.valueLength = uint32_t(m_values.size() - last.valueOffset);
        m_raw.append("\r\n").append(line);
        last.rawLength = uint32_t(m_raw.size() - last.rawOffset);
        return false;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = TrimSpaces(line.substr(0, colon));
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    Line l;
    l.rawOffset = uint32_t(m_raw.size());
    l.rawLength = uint32_t(line.size());
    l.nameOffset = l.rawOffset + uint32_t(name.data() - line.data());
    l.nameLength = uint32_t(name.size());
    l.valueOffset = uint32_t(m_values.size());
    l.valueLength = uint32_t(value.size());
    m_raw.append(line);
    m_values.append(value);
    m_lines.push_back(l);
    return false;
}

bool ResponseHeaders::ContentLengthValid() const {
    for (const Line& line : m_lines) {
        if (EqualsNoCase(Name(line), "Transfer-Encoding")) return true;
    }
    // Every Content-Length line gives one and the same number.
    bool seen = false;
    uint64_t length = 0;
    for (const Line& line : m_lines) {
        if (!EqualsNoCase(Name(line), "Content-Length")) continue;
        uint64_t value = 0;
        if (!kzplatform::ParseContentLength(Value(line), value)) return false;
        if (seen && value != length) return false;
        seen = true;
        length = value;
    }
    return true;
}

bool ResponseHeaders::WouldOverflow(size_t length) {
    if (m_complete) return false;
    if (length > kMaxHeadSize - m_headBytes) return true;
    m_headBytes += length;
    return false;
}

const char* ResponseHeaders::NameOfLevel(DWORD level) {
    return level < std::size(kLevelNames) ? kLevelNames[level] : nullptr;
}

bool ResponseHeaders::Query(DWORD level, std::string_view customName, DWORD index,
                            std::string& out) const {
    switch (level) {
        case WINHTTP_QUERY_RAW_HEADERS_CRLF:
        case WINHTTP_QUERY_RAW_HEADERS: {
            if (index != 0) return false;
            const char* sep = level == WINHTTP_QUERY_RAW_HEADERS_CRLF ? "\r\n" : "";
            const size_t sepLen = level == WINHTTP_QUERY_RAW_HEADERS_CRLF ? 2 : 1;
            // Sized first: the block is made in one allocation, not grown
            // line by line.
            size_t size = m_statusLine.size() + 2 * sepLen;
            for (const Line& line : m_lines) size += Raw(line).size() + sepLen;
            out.clear();
            out.reserve(size);
            out.assign(m_statusLine).append(sep, sepLen);
            for (const Line& line : m_lines) out.append(Raw(line)).append(sep, sepLen);
            out.append(sep, sepLen);
            return true;
        }
        case WINHTTP_QUERY_STATUS_CODE: {
            if (index != 0 || m_statusLine.empty()) return false;
            out = std::to_string(m_status);
            return true;
        }
        case WINHTTP_QUERY_VERSION:
        case WINHTTP_QUERY_STATUS_TEXT: {
            if (index != 0 || m_statusLine.empty()) return false;
            std::string_view s = m_statusLine;
            const size_t sp1 = s.find(' ');
            if (level == WINHTTP_QUERY_VERSION) {
                out.assign(s.substr(0, sp1));
                return true;
            }
            if (sp1 == std::string_view::npos) return false;
            const size_t sp2 = s.find(' ', sp1 + 1);
            out.assign(sp2 == std::string_view::npos ? std::string_view() : s.substr(sp2 + 1));
            return true;
        }
        default: break;
    }
    std::string_view name = customName;
    if (level != WINHTTP_QUERY_CUSTOM) {
        const char* levelName = NameOfLevel(level);
        if (levelName == nullptr) return false;
        name = levelName;
    }
    DWORD seen = 0;
    for (const Line& line : m_lines) {
        if (!EqualsNoCase(Name(line), name)) continue;
        if (seen++ == index) {
            out.assign(Value(line));
            return true;
        }
    }
    return false;
}

}  // namespace kzwinhttp
