#include "transport/body_framing.h"

namespace KZ_HTTP {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

ContentRange Malformed() {
    ContentRange range;
    range.eState = CONTENT_RANGE_MALFORMED;
    return range;
}

}  // namespace

ContentRange ParseContentRange(std::string_view value) {
    value = Trim(value);
    if (value.empty()) return ContentRange();
    const size_t nSpace = value.find_first_of(" \t");
    if (nSpace == std::string_view::npos || !EqualsNoCase(value.substr(0, nSpace), "bytes")) {
        return Malformed();
    }
    std::string_view rest = Trim(value.substr(nSpace));
    const size_t nSlash = rest.find('/');
    if (nSlash == std::string_view::npos) return Malformed();
    const std::string_view positions = rest.substr(0, nSlash);
    const std::string_view total = rest.substr(nSlash + 1);

    ContentRange range;
    const bool bTotalKnown = total != "*";
    if (bTotalKnown && !ParseSize(total, range.ullTotal)) return Malformed();
    if (positions == "*") {
        // The answer to an unsatisfiable range: only the whole size.
        if (!bTotalKnown) return Malformed();
        range.eState = CONTENT_RANGE_UNSATISFIED;
        return range;
    }
    const size_t nDash = positions.find('-');
    if (nDash == std::string_view::npos || !ParseSize(positions.substr(0, nDash), range.ullFirst) ||
        !ParseSize(positions.substr(nDash + 1), range.ullLast) || range.ullFirst > range.ullLast ||
        (bTotalKnown && range.ullLast >= range.ullTotal)) {
        return Malformed();
    }
    range.eState = CONTENT_RANGE_BYTES;
    return range;
}

bool EndsWithChunked(std::string_view value) {
    // Codings are listed in the order they were applied; parameters follow ';'.
    const size_t nComma = value.rfind(',');
    std::string_view last = nComma == std::string_view::npos ? value : value.substr(nComma + 1);
    const size_t nParameters = last.find(';');
    if (nParameters != std::string_view::npos) last = last.substr(0, nParameters);
    return EqualsNoCase(Trim(last), "chunked");
}

}  // namespace KZ_HTTP
