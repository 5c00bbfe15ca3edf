#include "foundation/io_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kzhttp/serialization.h>

#include "foundation/com_object.h"
#include "tests/common/log_capture.h"

namespace {

using KZ_HTTP::IOBuffer;
using KZ_HTTP::IOBuffer_impl;

// Owns the creator's reference of a buffer for the length of a test.
struct BufferRef {
    explicit BufferRef(IOBuffer* p) : p(p) {}
    ~BufferRef() {
        if (p) p->Release();
    }
    IOBuffer* operator->() const { return p; }
    IOBuffer_impl* impl() const { return static_cast<IOBuffer_impl*>(p); }
    IOBuffer* p;
};

std::vector<unsigned char> Image(IOBuffer* p) {
    return std::vector<unsigned char>(p->GetRawBuffer(), p->GetRawBuffer() + p->GetRawSize());
}

std::string Data(IOBuffer* p) {
    return std::string(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
}

TEST(IOBufferTest, NewBufferIsAnEmptyLengthWord) {
    BufferRef buffer(CreateIOBuffer(0));
    ASSERT_NE(nullptr, buffer.p);
    EXPECT_EQ(0u, buffer->GetSize());
    EXPECT_EQ(4u, buffer->GetRawSize());
    EXPECT_EQ(buffer->GetRawBuffer() + 4, buffer->GetData());
    EXPECT_EQ((std::vector<unsigned char>{0, 0, 0, 0}), Image(buffer.p));
    EXPECT_EQ(4u, buffer.impl()->Capacity());
}

TEST(IOBufferTest, CreateWithCapacityReservesItBesideTheLengthWord) {
    BufferRef buffer(KZ_HTTP::CreateIOBufferImpl(16));
    ASSERT_NE(nullptr, buffer.p);
    EXPECT_EQ(20u, buffer.impl()->Capacity());
    EXPECT_EQ(0u, buffer->GetSize());
}

TEST(IOBufferTest, WriteAbcGivesTheExactImage) {
    BufferRef buffer(CreateIOBuffer(0));
    unsigned char* pAt = buffer->Write("abc", 3);
    EXPECT_EQ(buffer->GetData(), pAt);
    EXPECT_EQ(3u, buffer->GetSize());
    EXPECT_EQ(7u, buffer->GetRawSize());
    EXPECT_EQ((std::vector<unsigned char>{3, 0, 0, 0, 'a', 'b', 'c'}), Image(buffer.p));
}

TEST(IOBufferTest, LengthWordIsLittleEndian) {
    BufferRef buffer(CreateIOBuffer(0));
    std::vector<unsigned char> bytes(0x012C, 0xAB);  // 300
    ASSERT_NE(nullptr, buffer->Write(bytes.data(), static_cast<uint32_t>(bytes.size())));
    const unsigned char* pRaw = buffer->GetRawBuffer();
    EXPECT_EQ((std::vector<unsigned char>{0x2C, 0x01, 0x00, 0x00}),
              std::vector<unsigned char>(pRaw, pRaw + 4));
    EXPECT_EQ(304u, buffer->GetRawSize());
}

TEST(IOBufferTest, WritesAppendAndReturnWhereTheyWent) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("hello", 5);
    unsigned char* pAt = buffer->Write(", world", 7);
    EXPECT_EQ(buffer->GetData() + 5, pAt);
    EXPECT_EQ("hello, world", Data(buffer.p));
    EXPECT_EQ(buffer->GetData() + 12, buffer->Write("", 0));  // nothing to copy
    EXPECT_EQ(12u, buffer->GetSize());
}

struct GrowthCase {
    uint32_t dwInitial;                // CreateIOBufferImpl argument
    std::vector<uint32_t> writes;      // lengths written one after another
    std::vector<uint32_t> capacities;  // capacity after each write
};

TEST(IOBufferTest, GrowthTakesMultiplesOfTwiceTheOldCapacity) {
    const GrowthCase cases[] = {
        {0, {10, 100}, {16, 128}},  // 14 -> 16; 114 in steps of 32 -> 128
        {0, {0}, {4}},              // nothing needed
        {0, {1}, {8}},              // 5 -> 8
        {0, {4, 4}, {8, 16}},       // 8 fits 8; 12 -> 16
        {12, {12, 1, 16}, {16, 32, 64}},
        {4, {4, 1000}, {8, 1008}},  // 1008 is 63 steps of 16
    };
    for (const GrowthCase& c : cases) {
        BufferRef buffer(KZ_HTTP::CreateIOBufferImpl(c.dwInitial));
        ASSERT_NE(nullptr, buffer.p);
        std::string strExpected;
        for (size_t i = 0; i < c.writes.size(); ++i) {
            std::string strBytes(c.writes[i], static_cast<char>('a' + i));
            ASSERT_NE(nullptr, buffer->Write(strBytes.data(), c.writes[i]))
                << "initial " << c.dwInitial << " write #" << i;
            strExpected += strBytes;
            EXPECT_EQ(c.capacities[i], buffer.impl()->Capacity())
                << "initial " << c.dwInitial << " write #" << i;
        }
        EXPECT_EQ(strExpected, Data(buffer.p)) << "initial " << c.dwInitial;
    }
}

TEST(IOBufferTest, AssignReplacesTheDataAndLaterWritesAppend) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("0123456789abcdefghij", 20);
    buffer->Assign("VWXYZ", 5);
    EXPECT_EQ(5u, buffer->GetSize());
    EXPECT_EQ("VWXYZ", Data(buffer.p));
    EXPECT_EQ((std::vector<unsigned char>{5, 0, 0, 0, 'V', 'W', 'X', 'Y', 'Z'}), Image(buffer.p));
    EXPECT_EQ(buffer->GetData() + 5, buffer->Write("!", 1));
    EXPECT_EQ("VWXYZ!", Data(buffer.p));
}

TEST(IOBufferTest, AssignBelowTheReadPositionLeavesNothingToRead) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("0123456789abcdefghij", 20);
    char sz[16] = {};
    ASSERT_EQ(15u, buffer->Read(sz, 15));
    buffer->Assign("VWXYZ", 5);
    EXPECT_EQ(0u, buffer->Read(sz, 1));
    uint32_t dwCount = 0;
    EXPECT_EQ(nullptr, buffer->Peek(&dwCount));
    EXPECT_EQ(0u, dwCount);
    buffer->Skip(0);
    buffer->Skip(1);
    EXPECT_EQ(0u, buffer->Read(sz, 1));
    EXPECT_EQ("VWXYZ", Data(buffer.p));
}

TEST(IOBufferTest, ReadCopiesOnlyWhenEnoughRemain) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("abcdef", 6);
    char sz[8] = {};
    ASSERT_EQ(2u, buffer->Read(sz, 2));
    EXPECT_EQ("ab", std::string(sz, 2));
    EXPECT_EQ(0u, buffer->Read(sz, 5));  // 4 remain
    EXPECT_EQ(4u, buffer->Read(sz, 4));  // the position did not move
    EXPECT_EQ("cdef", std::string(sz, 4));
    EXPECT_EQ(0u, buffer->Read(sz, 1));
}

TEST(IOBufferTest, SkipMovesOnlyWithinTheData) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("abcdef", 6);
    buffer->Skip(7);  // too far: nothing
    char c = 0;
    ASSERT_EQ(1u, buffer->Read(&c, 1));
    EXPECT_EQ('a', c);
    buffer->Skip(5);  // exactly the rest
    EXPECT_EQ(0u, buffer->Read(&c, 1));
}

TEST(IOBufferTest, PeekReportsWhatIsLeftWithoutMoving) {
    BufferRef buffer(CreateIOBuffer(0));
    buffer->Write("abcdef", 6);
    buffer->Skip(2);
    uint32_t dwCount = 3;
    unsigned char* p = buffer->Peek(&dwCount);
    EXPECT_EQ(buffer->GetData() + 2, p);
    EXPECT_EQ(4u, dwCount);
    dwCount = 5;
    EXPECT_EQ(nullptr, buffer->Peek(&dwCount));
    EXPECT_EQ(5u, dwCount);  // unchanged on failure
    char sz[4];
    EXPECT_EQ(4u, buffer->Read(sz, 4));  // Peek did not move the position
    dwCount = 0;
    EXPECT_NE(nullptr, buffer->Peek(&dwCount));  // fully read, 0 needed
    EXPECT_EQ(0u, dwCount);
}

TEST(IOBufferTest, ReleaseCountsDownAndKeepsDataWhileReferenced) {
    IOBuffer* p = CreateIOBuffer(0);
    ASSERT_NE(nullptr, p);
    p->Write("abc", 3);
    EXPECT_EQ(2u, p->AddRef());
    EXPECT_EQ(1u, p->Release());
    EXPECT_EQ("abc", Data(p));
    EXPECT_EQ(0u, p->Release());
}

TEST(IOBufferTest, QueryInterfaceAnswersItsOwnIdAndIUnknownOnly) {
    // Differs from IID_IOBuffer in the last byte only: the whole GUID counts.
    GUID lastByte = KZ_HTTP::IID_IOBuffer;
    lastByte.Data4[7] ^= 1;
    GUID firstWord = KZ_HTTP::IID_IOBuffer;
    firstWord.Data1 ^= 0x80000000u;
    struct Case {
        const char* pszName;
        GUID iid;
        HRESULT hr;
    } const cases[] = {
        {"IID_IOBuffer", KZ_HTTP::IID_IOBuffer, S_OK},
        {"IUnknown", KZ_HTTP::IID_IKZUnknown, S_OK},
        {"IID_IHttpSerialization", KZ_HTTP::IID_IHttpSerialization, E_NOINTERFACE},
        {"last byte changed", lastByte, E_NOINTERFACE},
        {"first word changed", firstWord, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        BufferRef buffer(CreateIOBuffer(0));
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(c.hr, buffer->QueryInterface(c.iid, &pv)) << c.pszName;
        if (c.hr == S_OK) {
            EXPECT_EQ(static_cast<void*>(buffer.p), pv) << c.pszName;
            EXPECT_EQ(3u, buffer->AddRef()) << c.pszName;  // 1 + the query's
            buffer->Release();
            buffer->Release();
        } else {
            EXPECT_EQ(nullptr, pv) << c.pszName;
            EXPECT_EQ(2u, buffer->AddRef()) << c.pszName;
            buffer->Release();
        }
    }
}

TEST(IOBufferTest, GuidsCompareAllFourWords) {
    const GUID a = KZ_HTTP::IID_IOBuffer;
    EXPECT_TRUE(KZ_HTTP::IsEqualGuidWords(a, KZ_HTTP::IID_IOBuffer));
    for (size_t nByte = 0; nByte < sizeof(GUID); ++nByte) {
        GUID b = a;
        reinterpret_cast<unsigned char*>(&b)[nByte] ^= 0x10;
        EXPECT_FALSE(KZ_HTTP::IsEqualGuidWords(a, b)) << "byte " << nByte;
    }
}

// Lengths whose sums pass 32 bits fail without touching the buffer. None of
// these reaches an allocation, so a wrapped sum would show as a crash or as a
// changed buffer.
TEST(IOBufferTest, WriteWhoseSizeWouldWrapFailsAndChangesNothing) {
    struct Case {
        const char* pszName;
        uint32_t dwLength;
    } const cases[] = {
        {"length alone wraps the need", 0xFFFFFFFFu},
        {"need is exactly 2^32", 0xFFFFFFFFu - 13},
        {"need fits, the doubled capacity does not", 0xFFFFFFFFu - 14},
        {"need 0xFFFFFFF1", 0xFFFFFFF1u - 14},
    };
    const char szSource[16] = "0123456789";
    for (const Case& c : cases) {
        BufferRef buffer(CreateIOBuffer(0));
        ASSERT_NE(nullptr, buffer->Write(szSource, 10));  // capacity 16, write position 10
        ASSERT_EQ(16u, buffer.impl()->Capacity());
        unsigned char* pBlock = buffer->GetRawBuffer();
        EXPECT_EQ(nullptr, buffer->Write(szSource, c.dwLength)) << c.pszName;
        EXPECT_EQ(pBlock, buffer->GetRawBuffer()) << c.pszName;
        EXPECT_EQ(16u, buffer.impl()->Capacity()) << c.pszName;
        EXPECT_EQ("0123456789", Data(buffer.p)) << c.pszName;
        EXPECT_EQ(buffer->GetData() + 10, buffer->Write("!", 1)) << c.pszName;
    }
}

TEST(IOBufferTest, AssignWhoseSizeWouldWrapLeavesAConsistentEmptyBuffer) {
    const uint32_t lengths[] = {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFFBu};
    const char szSource[32] = "0123456789abcdefghij";
    for (uint32_t dwLength : lengths) {
        BufferRef buffer(CreateIOBuffer(0));
        buffer->Write(szSource, 20);
        buffer->Assign(szSource, dwLength);
        EXPECT_EQ(0u, buffer->GetSize()) << dwLength;
        EXPECT_EQ(4u, buffer->GetRawSize()) << dwLength;
        EXPECT_LE(buffer->GetRawSize(), buffer.impl()->Capacity()) << dwLength;
        EXPECT_EQ(buffer->GetData(), buffer->Write("xy", 2)) << dwLength;
        EXPECT_EQ("xy", Data(buffer.p)) << dwLength;
    }
}

TEST(IOBufferTest, CapacityBeyond32BitBlockFailsWithTheProcessError) {
    for (uint32_t dwCapacity : {0xFFFFFFFFu, 0xFFFFFFFCu}) {
        kztest::LogCapture capture;
        EXPECT_EQ(nullptr, CreateIOBuffer(dwCapacity)) << dwCapacity;
        std::vector<std::string> records = capture.Records();
        ASSERT_EQ(1u, records.size()) << dwCapacity;
        EXPECT_NE(std::string::npos, records[0].find("<ERROR:")) << records[0];
        EXPECT_NE(std::string::npos, records[0].find(">: LOG_PROCESS_ERROR(pvBuffer) at line "))
            << records[0];
        const std::string strTail = " in KZ_HTTP::CreateIOBufferImpl\n";
        ASSERT_GT(records[0].size(), strTail.size());
        EXPECT_EQ(strTail, records[0].substr(records[0].size() - strTail.size())) << records[0];
    }
}

}  // namespace
