// The message shapes every layer logs in.
//
// A function that logs names itself once with KZ_FUNCTION("KZ_HTTP::Class::Name");
// the macros below then print that name after the source line.
//
//   process error:       "LOG_PROCESS_ERROR(%s) at line %d in %s\n"   (level 3)
//   message with number: "%s(%d) at line %d in %s.\r\n"
//   message:             "%s at line %d in %s\r\n"
#pragma once

#include <new>
#include <string>

#include <kzhttp/log.h>

#include "foundation/log.h"

#define KZ_FUNCTION(name) static constexpr const char* kzFunctionName_ = name

// Logs a process error with the given expression text.
#define KZ_LOG_PROCESS_ERROR_TEXT(text)                                                      \
    LogPrintf(LOG_LEVEL_ERROR, "LOG_PROCESS_ERROR(%s) at line %d in %s\n", (text), __LINE__, \
              kzFunctionName_)

// True, after logging the condition's text as a process error, when the
// condition does not hold: `if (KZ_PROCESS_FAILED(pBuffer)) goto Exit0;`
#define KZ_PROCESS_FAILED(cond) (!(cond) && (KZ_LOG_PROCESS_ERROR_TEXT(#cond), true))

#define KZ_LOG_NUMBER(level, text, number)                                              \
    LogPrintf((level), "%s(%d) at line %d in %s.\r\n", (text), (int)(number), __LINE__, \
              kzFunctionName_)

#define KZ_LOG_MESSAGE(level, text) \
    LogPrintf((level), "%s at line %d in %s\r\n", (text), __LINE__, kzFunctionName_)

// The same two shapes for trace lines whose text costs work to compose (a
// URL masked and converted): the text expression (a std::string) is built
// only when the record would be kept. A trace is never worth a failure:
// one whose text cannot be allocated is left out.
#define KZ_TRACE_NUMBER(level, text, number)                                 \
    do {                                                                     \
        if (::KZ_HTTP::LogWouldRecord(level)) {                              \
            try {                                                            \
                KZ_LOG_NUMBER((level), std::string(text).c_str(), (number)); \
            } catch (const std::bad_alloc&) {                                \
            }                                                                \
        }                                                                    \
    } while (0)

#define KZ_TRACE_MESSAGE(level, text)                               \
    do {                                                            \
        if (::KZ_HTTP::LogWouldRecord(level)) {                     \
            try {                                                   \
                KZ_LOG_MESSAGE((level), std::string(text).c_str()); \
            } catch (const std::bad_alloc&) {                       \
            }                                                       \
        }                                                           \
    } while (0)
