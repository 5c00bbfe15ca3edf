// The strict decimal reader and the Content-Length rule of platform/decimal.h,
// on narrow and UTF-16 text alike.
#include <gtest/gtest.h>

#include <string>

#include "platform/decimal.h"

namespace {

using kzplatform::ParseDecimal;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST(Decimal, DigitsUpToTheMaximum) {
    struct Case {
        const char* text;
        uint64_t ullMax;
        bool bValid;
        uint64_t ullValue;
    } cases[] = {
        {"0", 9, true, 0},
        {"9", 9, true, 9},
        {"10", 9, false, 0},
        {"65535", 65535, true, 65535},
        {"65536", 65535, false, 0},
        {"000080", 65535, true, 80},  // leading zeros are digits
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, false, 0},
        {"18446744073709551615", UINT64_MAX, true, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, false, 0},  // past 2^64
        {"99999999999999999999999", UINT64_MAX, false, 0},
        {"", UINT64_MAX, false, 0},
        {" 1", UINT64_MAX, false, 0},
        {"1 ", UINT64_MAX, false, 0},
        {"+1", UINT64_MAX, false, 0},
        {"-1", UINT64_MAX, false, 0},
        {"0x1", UINT64_MAX, false, 0},
        {"1a", UINT64_MAX, false, 0},
        {"1/", UINT64_MAX, false, 0},  // the characters beside the digits
        {"1:", UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        uint64_t ullValue = 99;
        EXPECT_EQ(c.bValid, ParseDecimal(std::string_view(c.text), c.ullMax, ullValue)) << c.text;
        EXPECT_EQ(c.ullValue, ullValue) << c.text;
        ullValue = 99;
        EXPECT_EQ(c.bValid, ParseDecimal(std::u16string_view(Wide(c.text)), c.ullMax, ullValue))
            << c.text;
        EXPECT_EQ(c.ullValue, ullValue) << c.text;
    }
    // A UTF-16 unit whose low byte is a digit is no digit.
    uint64_t ullValue = 99;
    EXPECT_FALSE(ParseDecimal(std::u16string_view(u"\u0131"), UINT64_MAX, ullValue));
    EXPECT_FALSE(
        ParseDecimal(std::u16string_view(u"\uFF11"), UINT64_MAX, ullValue));  // fullwidth 1
}

TEST(Decimal, ContentLengthIsOneNumberOrItsRepeats) {
    struct Case {
        const char* value;
        bool bValid;
        uint64_t ullLength;
    } cases[] = {
        {"42", true, 42},
        {"9223372036854775807", true, 9223372036854775807ull},
        {"9223372036854775808", false, 0},  // past 2^63 - 1
        {"42, 42", true, 42},
        {" 42 ,\t42 ", true, 42},
        {"42, 43", false, 0},
        {"42,", false, 0},
        {",42", false, 0},
        {"", false, 0},
        {"4 2", false, 0},
        {"42\r, 42", false, 0},  // a CR is no blank
    };
    for (const Case& c : cases) {
        uint64_t ullLength = 99;
        EXPECT_EQ(c.bValid, kzplatform::ParseContentLength(std::string_view(c.value), ullLength))
            << c.value;
        EXPECT_EQ(c.ullLength, ullLength) << c.value;
        ullLength = 99;
        EXPECT_EQ(c.bValid,
                  kzplatform::ParseContentLength(std::u16string_view(Wide(c.value)), ullLength))
            << c.value;
        EXPECT_EQ(c.ullLength, ullLength) << c.value;
    }
}

}  // namespace
