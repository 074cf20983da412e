#include "bucketsort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using namespace corvapatch;

// The taken values come out exactly as a plain sort gives them, wherever they lie against the expected range,
// on one thread (few items) and on several (many).
TEST(GatherSorted, GivesTheTakenValuesInOrder)
{
    std::mt19937 random(7);
    const auto spread = [&random](size_t count, uint32_t low, uint32_t high) {
        std::uniform_int_distribution<uint32_t> value(low, high);
        std::vector<uint32_t> values(count);
        for (uint32_t &v : values)
            v = value(random);
        return values;
    };
    const struct
    {
        const char *name;
        std::vector<uint32_t> values;
        uint32_t low, high; // the range given
        int takeEvery; // every n-th item taken, 0 for none
    } cases[] = {
        {"few", spread(1000, 0x1000, 0x9000), 0x1000, 0x9000, 1},
        {"many within the range", spread(300000, 0x400000, 0x1800000), 0x400000, 0x1800000, 1},
        {"many, some taken", spread(300000, 0x400000, 0x1800000), 0x400000, 0x1800000, 3},
        {"none taken", spread(100000, 0, 100), 0, 100, 0},
        {"all equal", std::vector<uint32_t>(200000, 0x5555), 0x5555, 0x5555, 1},
        {"the whole 32-bit range", spread(200000, 0, UINT32_MAX), 0, UINT32_MAX, 1},
        {"many outside a narrow range", spread(200000, 0, UINT32_MAX), 0x7FFFFF00, 0x80000000, 1},
        {"a range that holds nothing", spread(200000, 0, 1000), UINT32_MAX, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken = [&c](size_t i) { return c.takeEvery != 0 && i % size_t(c.takeEvery) == 0; };
        std::vector<uint32_t> expected;
        for (size_t i = 0; i < c.values.size(); ++i) {
            if (taken(i))
                expected.push_back(c.values[i]);
        }
        std::sort(expected.begin(), expected.end());
        std::vector<uint32_t> sorted = {1, 2, 3}; // replaced, not appended to
        GatherSorted(
            c.values.size(), taken, [&c](size_t i) { return c.values[i]; }, c.low, c.high, &sorted);
        EXPECT_TRUE(sorted == expected);
    }
}
