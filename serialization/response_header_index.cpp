// ResponseHeaderIndex: indexing a raw header block and the lookups.
#include "serialization/response_header_index.h"

#include <cstdint>

#include "serialization/http_serialization.h"

namespace KZ_HTTP {

namespace {

// Most responses have fewer lines than this: the table is allocated once.
constexpr size_t kTypicalLines = 16;

// Where the line at nPos ends: its CR LF, or nSize - 1 or more when it has
// none. *pnColon: its first colon, when there is one before the end.
size_t LineEnd(const char16_t* pText, size_t nSize, size_t nPos, size_t* pnColon) {
    size_t i = nPos;
    for (; i + 1 < nSize; ++i) {
        if (pText[i] == u':') {
            *pnColon = i;
            break;
        }
        if (pText[i] == u'\r' && pText[i + 1] == u'\n') return i;
    }
    // After the colon only the line's end is looked for.
    for (; i + 1 < nSize; ++i) {
        if (pText[i] == u'\r' && pText[i + 1] == u'\n') return i;
    }
    return i;
}

}  // namespace

void ResponseHeaderIndex::Build(const std::u16string& strBlock) {
    m_entries.clear();
    m_strText.clear();
    // Offsets are 32-bit: a block the serialized message can carry (its
    // length field is 32-bit, in bytes) always fits.
    if (strBlock.size() > UINT32_MAX) return;
    try {
        m_strText = strBlock;
        m_entries.reserve(kTypicalLines);
        const char16_t* const pText = m_strText.data();
        const size_t nSize = m_strText.size();
        size_t nPos = 0;
        for (;;) {
            // One scan finds the line's first colon, then its end (CR LF).
            // Lines without a colon: the status line and the closing empty line.
            size_t nColon = std::u16string::npos;
            size_t nEnd = LineEnd(pText, nSize, nPos, &nColon);
            if (nEnd + 1 >= nSize) break;  // an unterminated last line yields nothing
            if (nColon != std::u16string::npos) {
                m_entries.push_back(
                    {static_cast<uint32_t>(nPos), static_cast<uint32_t>(nColon - nPos),
                     static_cast<uint32_t>(nColon + 1), static_cast<uint32_t>(nEnd - nColon - 1)});
            }
            nPos = nEnd + 2;
        }
    } catch (...) {
        m_entries.clear();
        m_strText.clear();
        throw;
    }
}

bool ResponseHeaderIndex::NameIs(const Entry& entry, std::u16string_view strKey) const {
    if (entry.nNameLength != strKey.size()) return false;
    const char16_t* const pName = m_strText.data() + entry.nName;
    // HttpSerilazation::ToLower's rule: A-Z lower-cased up to the first NUL.
    bool bLowering = true;
    for (size_t i = 0; i < strKey.size(); ++i) {
        char16_t c = pName[i];
        if (c == u'\0') bLowering = false;
        if (bLowering && c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
        if (c != strKey[i]) return false;
    }
    return true;
}

bool ResponseHeaderIndex::Find(std::u16string_view strKey, std::u16string& strValue) const {
    // From the last line back: the last line of a name wins.
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (!NameIs(*it, strKey)) continue;
        strValue.assign(m_strText, it->nValue, it->nValueLength);
        return true;
    }
    return false;
}

std::map<std::u16string, std::u16string> ResponseHeaderIndex::ToMap() const {
    std::map<std::u16string, std::u16string> map;
    for (const Entry& entry : m_entries) {
        std::u16string strName(m_strText, entry.nName, entry.nNameLength);
        HttpSerilazation::ToLower(strName);
        map.insert_or_assign(std::move(strName),
                             std::u16string(m_strText, entry.nValue, entry.nValueLength));
    }
    return map;
}

}  // namespace KZ_HTTP
