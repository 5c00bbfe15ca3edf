// Header text helpers of the public classes: appending the standard lines to
// an object's header text without letting it grow call after call, and
// reading the parts of a response's status line.
#pragma once

#include <string>

#include <kzhttp/serialization.h>

namespace KZ_HTTP {

// Appends each line of strLines ("Name: value\r\n" lines) to strText, except
// a line that the text's last line of the same name (names compared without
// case) already is, character for character. The transport adds a header
// block line by line with add-or-replace semantics (a name keeps the place
// of its first line and takes the value of its last), so such a line would
// change nothing on the wire, now or after later additions; leaving it out
// keeps the text from growing when the same lines are added on every call.
void AppendHeaderLines(std::u16string& strText, const std::u16string& strLines);

// The reason phrase of a header block's first line ("HTTP/1.1 404 Not Found"
// gives "Not Found"); "" when the line has none.
std::u16string StatusReason(const std::u16string& strHeaderBlock);

// What WinHTTP's query levels 18 to 22 give for a header block: the status
// line's version, code and reason (18, 19, 20), the lines each ending in a
// NUL and one more NUL (21), the block as it is (22). False, strValue
// untouched, for any other identifier or a block without a status line.
bool StatusLinePart(const std::u16string& strHeaderBlock, HTTP_RESPONSE_HEADER eHeader,
                    std::u16string& strValue);

}  // namespace KZ_HTTP
