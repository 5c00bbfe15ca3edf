// IOBuffer: a sequence of operations chosen by the input (the interface's,
// and the in-place writing of Reserve, Commit and Truncate), each checked
// against a plain model (a byte vector, a read position and the growth rules
// of the capacity) and against the block image (length word, then data).
#include <algorithm>
#include <cstring>
#include <vector>

#include "foundation/io_buffer.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using KZ_HTTP::IOBuffer_impl;

// Bytes of a room written in one step.
constexpr uint32_t kMaxFill = 8192;

// What the buffer must hold after each operation.
struct Model {
    std::vector<uint8_t> data;  // the stored length is data.size()
    uint64_t qwReadPos = 0;
    uint64_t qwCapacity = 0;  // of the whole block, the length word included

    // Whether a Write of dwLength bytes fits 32 bits, growing the capacity
    // the way the buffer does: the smallest multiple of twice the old
    // capacity that holds the need.
    bool Grow(uint32_t dwLength) {
        const uint64_t qwNeed = uint64_t(dwLength) + data.size() + 4;
        if (qwNeed > UINT32_MAX) return false;
        if (qwNeed <= qwCapacity) return true;
        const uint64_t qwStep = qwCapacity * 2;
        const uint64_t qwNew = (qwNeed + qwStep - 1) / qwStep * qwStep;
        if (qwNew > UINT32_MAX) return false;
        qwCapacity = qwNew;
        return true;
    }
};

uint32_t StoredLengthWord(IOBuffer_impl* pBuffer) {
    const unsigned char* p = pBuffer->GetRawBuffer();
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void CheckImage(IOBuffer_impl* pBuffer, const Model& model) {
    FUZZ_CHECK(pBuffer->GetSize() == model.data.size());
    FUZZ_CHECK(pBuffer->GetRawSize() == model.data.size() + 4);
    FUZZ_CHECK(StoredLengthWord(pBuffer) == model.data.size());
    FUZZ_CHECK(pBuffer->GetData() == pBuffer->GetRawBuffer() + 4);
    FUZZ_CHECK(pBuffer->Capacity() == model.qwCapacity);
    FUZZ_CHECK(model.data.empty() ||
               std::memcmp(pBuffer->GetData(), model.data.data(), model.data.size()) == 0);
}

// A count near the top of the 32-bit range or a small one, as the input says.
uint32_t Count(kzfuzz::ByteReader& in) {
    const uint8_t nKind = in.Byte();
    if (nKind < 16) return UINT32_MAX - in.Byte();
    return in.U16() % 1024;
}

void DoWrite(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const std::string strBytes = in.Bytes(in.U16() % 2048);
    const uint32_t dwLength = (uint32_t)strBytes.size();
    const bool bFits = model.Grow(dwLength);
    unsigned char* pWhere = pBuffer->Write(strBytes.data(), dwLength);
    FUZZ_CHECK((pWhere != nullptr) == bFits);
    if (!bFits) return;
    FUZZ_CHECK(pWhere == pBuffer->GetData() + model.data.size());
    model.data.insert(model.data.end(), strBytes.begin(), strBytes.end());
}

// A length whose need passes 32 bits: refused before a byte of the source is
// read (the source is one byte long) and before anything changes.
void DoOversizedWrite(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint64_t qwMin = uint64_t(UINT32_MAX) - model.data.size() - 4;
    const uint64_t qwLength = qwMin + in.Byte();
    if (qwLength > UINT32_MAX) return;
    const unsigned char cSource = 'x';
    FUZZ_CHECK(!model.Grow((uint32_t)qwLength));
    FUZZ_CHECK(pBuffer->Write(&cSource, (uint32_t)qwLength) == nullptr);
}

void DoRead(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint32_t dwLength = Count(in);
    const bool bEnough = model.qwReadPos + dwLength <= model.data.size();
    std::vector<uint8_t> out(dwLength <= 1024 ? dwLength + 1 : 1, 0xA5);
    const uint32_t dwRead = pBuffer->Read(out.data(), dwLength);
    if (!bEnough || dwLength == 0) {
        FUZZ_CHECK(dwRead == 0);
        FUZZ_CHECK(out.back() == 0xA5);
        return;
    }
    FUZZ_CHECK(dwRead == dwLength);
    FUZZ_CHECK(std::memcmp(out.data(), model.data.data() + model.qwReadPos, dwLength) == 0);
    FUZZ_CHECK(out[dwLength] == 0xA5);  // not a byte more
    model.qwReadPos += dwLength;
}

void DoSkip(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint32_t dwCount = Count(in);
    pBuffer->Skip(dwCount);
    if (model.qwReadPos + dwCount <= model.data.size()) model.qwReadPos += dwCount;
}

void DoPeek(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint32_t dwNeed = Count(in);
    uint32_t dwCount = dwNeed;
    unsigned char* p = pBuffer->Peek(&dwCount);
    if (model.qwReadPos + dwNeed > model.data.size()) {
        FUZZ_CHECK(p == nullptr);
        FUZZ_CHECK(dwCount == dwNeed);
        return;
    }
    FUZZ_CHECK(p == pBuffer->GetData() + model.qwReadPos);
    FUZZ_CHECK(dwCount == model.data.size() - model.qwReadPos);
}

// The read position stays where it was, even past the new data.
void DoAssign(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const std::string strBytes = in.Bytes(in.U16() % 2048);
    model.data.clear();
    FUZZ_CHECK(model.Grow((uint32_t)strBytes.size()));
    pBuffer->Assign(strBytes.empty() && in.Bool() ? nullptr : strBytes.data(),
                    (uint32_t)strBytes.size());
    model.data.assign(strBytes.begin(), strBytes.end());
}

// Writing in place: room for the bytes asked for (the block grows to exactly
// the need when it must), every byte of the room written, then part of it,
// or more than there is, booked.
void DoReserveAndCommit(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint32_t dwMore = in.U16() % 4096;
    const uint64_t qwNeed = uint64_t(dwMore) + model.data.size() + 4;
    unsigned char* p = pBuffer->Reserve(dwMore);
    FUZZ_CHECK(p == pBuffer->GetData() + model.data.size());
    if (qwNeed > model.qwCapacity) model.qwCapacity = qwNeed;
    CheckImage(pBuffer, model);
    const uint32_t dwRoom = pBuffer->Room();
    FUZZ_CHECK(dwRoom == model.qwCapacity - 4 - model.data.size());
    FUZZ_CHECK(dwRoom >= dwMore);
    // A large room (after doubling growth) is written and booked only in
    // part, so the data stay small; a small one may be over-booked.
    const uint32_t dwFilled = std::min<uint32_t>(dwRoom, kMaxFill);
    const uint8_t cFill = in.Byte();
    for (uint32_t i = 0; i < dwFilled; ++i) p[i] = uint8_t(cFill + i);
    uint32_t dwCount = Count(in);
    if (dwRoom > dwFilled) dwCount = std::min(dwCount, dwFilled);
    pBuffer->Commit(dwCount);
    for (uint32_t i = 0; i < dwRoom && i < dwCount; ++i) model.data.push_back(uint8_t(cFill + i));
}

// A room whose need passes 32 bits is refused, and nothing changes.
void DoOversizedReserve(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint64_t qwMore = uint64_t(UINT32_MAX) - model.data.size() - 3 + in.Byte();
    if (qwMore > UINT32_MAX) return;
    FUZZ_CHECK(pBuffer->Reserve((uint32_t)qwMore) == nullptr);
}

// Cut back; a longer length changes nothing, the read position stays.
void DoTruncate(kzfuzz::ByteReader& in, IOBuffer_impl* pBuffer, Model& model) {
    const uint32_t dwLength = Count(in);
    pBuffer->Truncate(dwLength);
    if (dwLength < model.data.size()) model.data.resize(dwLength);
}

// A second reference taken and given back leaves the data readable.
void DoReference(IOBuffer_impl* pBuffer) {
    void* pSame = nullptr;
    FUZZ_CHECK(pBuffer->QueryInterface(KZ_HTTP::IID_IOBuffer, &pSame) == S_OK);
    FUZZ_CHECK(pSame == static_cast<KZ_HTTP::IOBuffer*>(pBuffer));
    FUZZ_CHECK(pBuffer->AddRef() == 3);
    FUZZ_CHECK(pBuffer->Release() == 2);
    FUZZ_CHECK(pBuffer->Release() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    const uint32_t dwInitial = in.U16() % 512;
    IOBuffer_impl* pBuffer = static_cast<IOBuffer_impl*>(CreateIOBuffer(dwInitial));
    FUZZ_CHECK(pBuffer != nullptr);
    Model model;
    model.qwCapacity = uint64_t(dwInitial) + 4;
    CheckImage(pBuffer, model);

    for (int nStep = 0; nStep < 256 && !in.Empty(); ++nStep) {
        switch (in.Byte() % 10) {
            case 0: DoWrite(in, pBuffer, model); break;
            case 1: DoOversizedWrite(in, pBuffer, model); break;
            case 2: DoRead(in, pBuffer, model); break;
            case 3: DoSkip(in, pBuffer, model); break;
            case 4: DoPeek(in, pBuffer, model); break;
            case 5: DoAssign(in, pBuffer, model); break;
            case 6: DoReference(pBuffer); break;
            case 7: DoReserveAndCommit(in, pBuffer, model); break;
            case 8: DoOversizedReserve(in, pBuffer, model); break;
            case 9: DoTruncate(in, pBuffer, model); break;
        }
        CheckImage(pBuffer, model);
    }
    FUZZ_CHECK(pBuffer->Release() == 0);
    return 0;
}
