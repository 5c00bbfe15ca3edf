// The readers of a body's size and framing: Content-Length in 64 bits,
// Content-Range and the last transfer coding, as tables of header values.
#include <gtest/gtest.h>

#include <string>

#include "transport/body_framing.h"

namespace {

using KZ_HTTP::ContentRange;

TEST(BodyFraming, ContentLength) {
    struct Case {
        const char* value;
        bool bValid;
        uint64_t ullLength;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"007", true, 7},
        {"4294967296", true, 4294967296ull},
        {"9223372036854775807", true, 9223372036854775807ull},
        {"9223372036854775808", false, 0},   // past 2^63 - 1
        {"18446744073709551616", false, 0},  // past 2^64
        {"42, 42", true, 42},
        {"42,42 , 42", true, 42},
        {"42, 43", false, 0},
        {"42,", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1 2", false, 0},
        {"5abc", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        uint64_t ullLength = 99;
        EXPECT_EQ(c.bValid, KZ_HTTP::ParseContentLength(c.value, ullLength))
            << '"' << c.value << '"';
        EXPECT_EQ(c.ullLength, ullLength) << '"' << c.value << '"';
    }
}

TEST(BodyFraming, ContentRange) {
    using KZ_HTTP::CONTENT_RANGE_ABSENT;
    using KZ_HTTP::CONTENT_RANGE_BYTES;
    using KZ_HTTP::CONTENT_RANGE_MALFORMED;
    using KZ_HTTP::CONTENT_RANGE_UNSATISFIED;
    struct Case {
        const char* value;
        KZ_HTTP::CONTENT_RANGE_STATE eState;
        uint64_t ullFirst, ullLast, ullTotal;
    } cases[] = {
        {"bytes 0-1999/3000", CONTENT_RANGE_BYTES, 0, 1999, 3000},
        {"bytes 1000-2999/3000", CONTENT_RANGE_BYTES, 1000, 2999, 3000},
        {"  Bytes\t5-5/6 ", CONTENT_RANGE_BYTES, 5, 5, 6},
        {"bytes 0-99/*", CONTENT_RANGE_BYTES, 0, 99, 0},
        {"bytes 4294967296-8589934591/8589934592", CONTENT_RANGE_BYTES, 4294967296ull,
         8589934591ull, 8589934592ull},
        {"bytes */3000", CONTENT_RANGE_UNSATISFIED, 0, 0, 3000},
        {"", CONTENT_RANGE_ABSENT, 0, 0, 0},
        {"bytes 5-4/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},   // first after last
        {"bytes 0-10/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},  // last past the total
        {"bytes */*", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes 0-9", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes -9/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes 0-/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes 0 - 9/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes 0-9/0x10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes=0-9/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"items 0-9/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"0-9/10", CONTENT_RANGE_MALFORMED, 0, 0, 0},
        {"bytes 0-99999999999999999999/*", CONTENT_RANGE_MALFORMED, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const ContentRange range = KZ_HTTP::ParseContentRange(c.value);
        EXPECT_EQ(c.eState, range.eState) << '"' << c.value << '"';
        EXPECT_EQ(c.ullFirst, range.ullFirst) << '"' << c.value << '"';
        EXPECT_EQ(c.ullLast, range.ullLast) << '"' << c.value << '"';
        EXPECT_EQ(c.ullTotal, range.ullTotal) << '"' << c.value << '"';
    }
}

TEST(BodyFraming, ChunkedOnlyAsTheLastCoding) {
    struct Case {
        const char* value;
        bool bChunked;
    } cases[] = {
        {"chunked", true},      {"Chunked", true},
        {" chunked ", true},    {"gzip, chunked", true},
        {"gzip,chunked", true}, {"chunked, gzip", false},
        {"gzip", false},        {"", false},
        {"chunkedx", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.bChunked, KZ_HTTP::EndsWithChunked(c.value)) << '"' << c.value << '"';
    }
}

TEST(BodyFraming, SizesSaturateIn32Bits) {
    EXPECT_EQ(0u, KZ_HTTP::SaturatedSize32(0));
    EXPECT_EQ(0xFFFFFFFEu, KZ_HTTP::SaturatedSize32(0xFFFFFFFEull));
    EXPECT_EQ(0xFFFFFFFFu, KZ_HTTP::SaturatedSize32(0xFFFFFFFFull));
    EXPECT_EQ(0xFFFFFFFFu, KZ_HTTP::SaturatedSize32(0x100000000ull));
}

}  // namespace
