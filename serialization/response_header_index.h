// ResponseHeaderIndex: a response's header lines by lower-case name, made in
// one pass over the raw block without a string per name or value.
//
// It holds its own copy of the block and, per line with a colon, where the
// name and the value lie in it. A lookup compares the lower-cased names in
// place; of several lines with one name the last one's value is found, as a
// map filled line by line would keep it. Keys and values read exactly as
// HttpSerilazation's map always held them: the name before the first colon
// lower-cased by HttpSerilazation::ToLower (A-Z, up to a NUL), the value
// the text after that colon, unchanged.
//
// Threads: none of its own; one party reads it (as its serializer).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace KZ_HTTP {

class ResponseHeaderIndex {
public:
    // Indexes the lines of strBlock that end in CR LF and hold a colon (a
    // last line without CR LF is not one). What was indexed before goes.
    // May throw std::bad_alloc (then the index is empty).
    void Build(const std::u16string& strBlock);

    // True when no line had a colon.
    bool empty() const { return m_entries.empty(); }

    // The value of the last line whose name, lower-cased, is strKey (which
    // the caller has lower-cased) into strValue; false when there is none,
    // with strValue left alone. May throw std::bad_alloc (the copy).
    bool Find(std::u16string_view strKey, std::u16string& strValue) const;

    // Every name (lower-case) with the value it finds: what the map of
    // names to values would hold.
    std::map<std::u16string, std::u16string> ToMap() const;

private:
    struct Entry {
        uint32_t nName;  // offsets and lengths in code units, within m_strText
        uint32_t nNameLength;
        uint32_t nValue;
        uint32_t nValueLength;
    };
    // True when the entry's name, lower-cased, is strKey.
    bool NameIs(const Entry& entry, std::u16string_view strKey) const;

    std::u16string m_strText;
    std::vector<Entry> m_entries;  // in the order of the lines
};

}  // namespace KZ_HTTP
