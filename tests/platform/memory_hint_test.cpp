// kzplatform::PrefaultForWriting: the whole pages of the range are mapped
// at once, and what the memory holds never changes.
#include "platform/memory_hint.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const size_t kPage = static_cast<size_t>(getpagesize());

// A fresh private mapping of nPages, unmapped at the end of the scope.
class Mapping {
public:
    explicit Mapping(size_t nPages) : m_nBytes(nPages * kPage) {
        void* p = mmap(nullptr, m_nBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                       0);
        m_p = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    }
    ~Mapping() {
        if (m_p) munmap(m_p, m_nBytes);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    unsigned char* get() const { return m_p; }

    // Which pages are resident, one flag each.
    std::vector<bool> Resident() const {
        std::vector<unsigned char> flags(m_nBytes / kPage);
        EXPECT_EQ(0, mincore(m_p, m_nBytes, flags.data()));
        std::vector<bool> resident;
        for (unsigned char f : flags) resident.push_back((f & 1) != 0);
        return resident;
    }

private:
    unsigned char* m_p;
    size_t m_nBytes;
};

// Whether this kernel has the call the hint is made with (Linux 5.14).
bool KernelCanPopulate() {
    Mapping probe(1);
    return probe.get() && madvise(probe.get(), kPage, 23 /* MADV_POPULATE_WRITE */) == 0;
}

TEST(PrefaultForWriting, MapsTheWholePagesInsideTheRange) {
    if (!KernelCanPopulate()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
    Mapping m(8);
    ASSERT_NE(nullptr, m.get());
    // From the middle of page 1 to the middle of page 6: pages 2-5 are whole.
    kzplatform::PrefaultForWriting(m.get() + kPage + 100, 5 * kPage);
    const std::vector<bool> resident = m.Resident();
    const std::vector<bool> expected = {false, false, true, true, true, true, false, false};
    EXPECT_EQ(expected, resident);
    for (size_t i = 0; i < 8 * kPage; ++i) ASSERT_EQ(0, m.get()[i]) << i;
}

TEST(PrefaultForWriting, LeavesWhatTheMemoryHolds) {
    Mapping m(4);
    ASSERT_NE(nullptr, m.get());
    for (size_t i = 0; i < 2 * kPage; ++i) m.get()[i] = static_cast<unsigned char>(i * 7 + 1);
    kzplatform::PrefaultForWriting(m.get(), 4 * kPage);
    for (size_t i = 0; i < 2 * kPage; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(i * 7 + 1), m.get()[i]) << i;
    }
    for (size_t i = 2 * kPage; i < 4 * kPage; ++i) ASSERT_EQ(0, m.get()[i]) << i;
}

TEST(PrefaultForWriting, RangesWithNoWholePageDoNothing) {
    Mapping m(2);
    ASSERT_NE(nullptr, m.get());
    kzplatform::PrefaultForWriting(nullptr, 1 << 20);
    kzplatform::PrefaultForWriting(m.get(), 0);
    kzplatform::PrefaultForWriting(m.get() + 1, kPage);      // no whole page inside
    kzplatform::PrefaultForWriting(m.get() + 10, SIZE_MAX);  // would wrap: ignored
    EXPECT_EQ(std::vector<bool>(2, false), m.Resident());
}

}  // namespace
