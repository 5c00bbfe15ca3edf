#include "platform/winhttp_text.h"

#include "platform/codepage_utf8.h"

namespace kzwinhttp {

namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

size_t WideLength(LPCWSTR text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

std::string WideToUtf8(std::u16string_view text) {
    // ASCII (host names, paths, most header lines) is a byte per unit,
    // copied in one pass.
    {
        std::string ascii(text.size(), '\0');
        size_t i = 0;
        while (i < text.size() && text[i] < 0x80) {
            ascii[i] = static_cast<char>(text[i]);
            ++i;
        }
        if (i == text.size()) return ascii;
    }
    // Measured, then written: the text is kept (header lines, names), so
    // it takes no more room than it needs.
    const size_t n = kzplatform::Utf16ToUtf8(text.data(), text.size(), nullptr, 0);
    std::string out(n, '\0');
    kzplatform::Utf16ToUtf8(text.data(), text.size(), reinterpret_cast<unsigned char*>(&out[0]), n);
    return out;
}

std::u16string BytesToWide(std::string_view bytes) {
    // One unit at most per byte.
    std::u16string out(bytes.size(), u'\0');
    out.resize(BytesToWideInto(bytes, &out[0], out.size()));
    return out;
}

size_t BytesToWideInto(std::string_view bytes, char16_t* out, size_t capacity) {
    return kzplatform::Utf8ToUtf16(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), out, capacity, kzplatform::Utf8Malformed::kLatin1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace kzwinhttp
