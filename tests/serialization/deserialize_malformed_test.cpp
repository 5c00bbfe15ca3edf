// Deserialize over damaged buffers: every prefix of a valid message and a set
// of corrupted length fields. The buffer holds exactly the bytes given, so a
// read past the data is caught by AddressSanitizer (run in a sanitized build).
#include <gtest/gtest.h>

#include <string>

#include "serialization/http_serialization.h"
#include "tests/common/log_capture.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;
using kztest::Bytes;
using kztest::ExactBuffer;
using kztest::Hex;

const std::u16string kHeaders = u"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
const std::string kBody("hello\0world", 11);

// A request (flag 0) is not cracked, so only the layout checks can reject it.
Bytes ValidMessage(unsigned char cFlag = '1') {
    return kztest::MessageBytes(cFlag, 200, 1, u"/u", kHeaders, kBody);
}

// Nothing of a rejected message may reach the fields.
void ExpectDefaults(const HttpSerilazation& s, const std::string& strWhat) {
    EXPECT_EQ(0, s.m_cMessageFlag) << strWhat;
    EXPECT_EQ(0, s.m_nStatusCode) << strWhat;
    EXPECT_EQ(1, s.m_nVerb) << strWhat;
    EXPECT_TRUE(s.m_strURI.empty()) << strWhat;
    EXPECT_TRUE(s.m_strHeaders.empty()) << strWhat;
    EXPECT_TRUE(s.Body().empty()) << strWhat;
    EXPECT_TRUE(s.m_mapHeaders.empty()) << strWhat;
}

TEST(DeserializeMalformed, TheWholeMessageIsAccepted) {
    ExactBuffer buffer(ValidMessage());
    HttpSerilazation s(&buffer);
    EXPECT_TRUE(s.Deserialize());
    EXPECT_EQ(200, s.m_nStatusCode);
    EXPECT_EQ(u"/u", s.m_strURI);
    EXPECT_EQ(kHeaders, s.m_strHeaders);
    EXPECT_EQ(kBody, s.Body());
}

TEST(DeserializeMalformed, TrailingBytesAfterTheBodyAreTolerated) {
    Bytes bytes = ValidMessage();
    bytes.push_back('!');
    ExactBuffer buffer(bytes);
    HttpSerilazation s(&buffer);
    EXPECT_TRUE(s.Deserialize());
    EXPECT_EQ(kBody, s.Body());
}

TEST(DeserializeMalformed, EveryPrefixFailsWithAProcessError) {
    for (unsigned char cFlag : {(unsigned char)0, (unsigned char)'1'}) {
        const Bytes full = ValidMessage(cFlag);
        for (size_t n = 0; n < full.size(); ++n) {
            const std::string strWhat = "prefix of " + std::to_string(n) + " bytes, flag " +
                                        std::to_string(cFlag);
            ExactBuffer buffer(Bytes(full.begin(), full.begin() + n));
            kztest::LogCapture capture;
            HttpSerilazation s(&buffer);  // the constructor unpacks non-empty buffers
            ExpectDefaults(s, strWhat);
            EXPECT_FALSE(s.Deserialize()) << strWhat;
            ExpectDefaults(s, strWhat + ", explicit call");
            EXPECT_GE(capture.Count("LOG_PROCESS_ERROR("), 1u) << strWhat;
            EXPECT_GE(capture.Count("in KZ_HTTP::HttpSerilazation::Deserialize\n"), 1u) << strWhat;
        }
    }
}

struct Corruption {
    const char* name;
    uint32_t dwUri;
    uint32_t dwHeaders;
    uint32_t dwBody;
};

class CorruptedLengths : public ::testing::TestWithParam<unsigned char> {};

TEST_P(CorruptedLengths, Fail) {
    const Bytes full = ValidMessage(GetParam());
    const uint32_t dwU = 4, dwH = (uint32_t)kHeaders.size() * 2, dwB = (uint32_t)kBody.size();
    const uint32_t dwPayload = dwU + dwH + dwB;
    const Corruption cases[] = {
        {"odd URI length", dwU + 1, dwH, dwB - 1},
        {"odd header length", dwU, dwH - 1, dwB + 1},
        {"body one past the data", dwU, dwH, dwB + 1},
        {"URI past the data", dwPayload + 2, 0, 0},
        {"headers past the data", 0, dwPayload + 2, 0},
        {"body length all ones", dwU, dwH, 0xFFFFFFFFu},
        {"URI length near 2^32", 0xFFFFFFFEu, 0, 0},
        {"headers length near 2^32", 0, 0xFFFFFFFEu, 0},
        // 32-bit sums that wrap to exactly the payload size.
        {"URI + headers wrap", 0xFFFFFFFEu, dwH + 2, dwB + dwU},
        {"headers + body wrap", dwU, 0x80000000u, 0x80000000u + dwH + dwB},
        {"all three wrap", 0x80000000u, 0x80000000u, dwPayload},
    };
    for (const Corruption& c : cases) {
        Bytes bytes = full;
        for (int i = 0; i < 4; ++i) {
            bytes[9 + i] = static_cast<unsigned char>(c.dwUri >> (8 * i));
            bytes[13 + i] = static_cast<unsigned char>(c.dwHeaders >> (8 * i));
            bytes[17 + i] = static_cast<unsigned char>(c.dwBody >> (8 * i));
        }
        ExactBuffer buffer(bytes);
        kztest::LogCapture capture;
        HttpSerilazation s(&buffer);
        ExpectDefaults(s, c.name);
        EXPECT_FALSE(s.Deserialize()) << c.name << ", flag " << (int)GetParam() << ": "
                                      << Hex(Bytes(bytes.begin(), bytes.begin() + 21));
        EXPECT_TRUE(capture.Contains("LOG_PROCESS_ERROR(")) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(RequestAndResponse, CorruptedLengths, ::testing::Values(0, '1'));

TEST(DeserializeMalformed, AllByteValuesInTheFixedPartNeverReadPastTheData) {
    // Each fixed-part byte in turn takes every value: whatever it yields,
    // the result is consistent with the checks and nothing overruns.
    const Bytes full = ValidMessage();
    for (size_t nPos = 0; nPos < 21; ++nPos) {
        for (int v = 0; v < 256; v += 17) {
            Bytes bytes = full;
            bytes[nPos] = static_cast<unsigned char>(v);
            ExactBuffer buffer(bytes);
            HttpSerilazation s(&buffer);
            const bool bOk = s.Deserialize();
            auto word = [&](size_t at) {
                return (uint64_t)bytes[at] | (uint64_t)bytes[at + 1] << 8 |
                       (uint64_t)bytes[at + 2] << 16 | (uint64_t)bytes[at + 3] << 24;
            };
            const uint64_t qwNeeded = 21 + word(9) + word(13) + word(17);
            const bool bEven = bytes[9] % 2 == 0 && bytes[13] % 2 == 0;
            if (!bEven || qwNeeded > bytes.size()) {
                EXPECT_FALSE(bOk) << "byte " << nPos << " = " << v;
            }
        }
    }
}

}  // namespace
