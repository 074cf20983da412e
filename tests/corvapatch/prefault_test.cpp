#include "prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

using namespace corvapatch;

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Resident bytes of [start, start + length), by the kernel's page table.
size_t ResidentBytes(const uint8_t *start, size_t length)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> flags((length + page - 1) / page);
    if (mincore(const_cast<uint8_t *>(start), length, flags.data()) != 0)
        return 0;
    size_t resident = 0;
    for (unsigned char f : flags)
        resident += (f & 1) ? page : 0;
    return resident;
}

// Waits until the resident bytes reach at least least (true), or stop growing for a while (false), and gives
// back what they came to.
bool WaitForResident(const uint8_t *start, size_t length, size_t least, size_t *resident)
{
    size_t before = SIZE_MAX;
    for (int quiet = 0; quiet < 20;) {
        *resident = ResidentBytes(start, length);
        if (*resident >= least)
            return true;
        quiet = *resident == before ? quiet + 1 : 0;
        before = *resident;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// A warmer makes the pages ready only as far ahead of the writer as it is allowed, leaves the bytes as they
// are, and stops when it goes.
TEST(PageWarmer, StaysItsDistanceAheadOfTheWriter)
{
    const size_t length = 64 * kMiB;
    void *mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    auto *bytes = static_cast<uint8_t *>(mapping);
    if (madvise(bytes, size_t(sysconf(_SC_PAGESIZE)), 23 /* MADV_POPULATE_WRITE */) != 0) {
        munmap(mapping, length);
        GTEST_SKIP() << "the kernel cannot make pages ready ahead";
    }
    std::memset(bytes, 0x5A, 3 * kMiB);
    size_t resident = 0;
    {
        PageWarmer warmer(bytes, length, 8 * kMiB);
        // Nothing reported written yet: at most the distance is made ready (beside the bytes written above).
        EXPECT_FALSE(WaitForResident(bytes, length, 10 * kMiB, &resident));
        EXPECT_GE(resident, 8 * kMiB);
        warmer.Written(30 * kMiB);
        EXPECT_TRUE(WaitForResident(bytes, length, 38 * kMiB, &resident));
        EXPECT_FALSE(WaitForResident(bytes, length, 40 * kMiB, &resident));
    }
    EXPECT_LE(ResidentBytes(bytes, length), 39 * kMiB);
    for (size_t i = 0; i < length; i += 4096)
        ASSERT_EQ(bytes[i], i < 3 * kMiB ? 0x5A : 0) << i;
    munmap(mapping, length);
}
