// Legacy code pages through glibc iconv.
//
// Descriptors are opened once per thread and code set and kept in a
// thread-local cache (an iconv_t holds conversion state and must not be used
// by two threads at once); they are closed when the thread ends. So no lock
// is taken on the conversion path.
#pragma once

#include <cstddef>
#include <string>

namespace kzplatform {

// Decodes nIn bytes of the code set into UTF-16. A byte that starts no valid
// sequence becomes U+FFFD and decoding goes on after it; a sequence cut short
// at the end becomes one U+FFFD. False only when the code set is unknown.
bool IconvToUtf16(const char* pszCodeset, const char* pIn, size_t nIn, std::u16string& strOut);

// Encodes UTF-16 into the code set. A character the code set cannot hold, or a
// lone surrogate, becomes cDefault and sets *pbUsedDefault (when not null).
// False only when the code set is unknown.
bool IconvFromUtf16(const char* pszCodeset, const char16_t* pIn, size_t nIn, char cDefault,
                    std::string& strOut, bool* pbUsedDefault);

}  // namespace kzplatform
