#include "helperthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

using namespace corvapatch;

// The runs are consecutive ranges that cover every item once, none shorter than asked unless there is one, and
// no more of them than useful threads.
TEST(ForEachRun, CoversEveryItemOnce)
{
    const struct
    {
        size_t count;
        size_t minRun;
    } cases[] = {{0, 1}, {1, 1}, {7, 1}, {100, 1}, {100, 30}, {100, 0}, {1000003, 16384}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " items, runs of at least " << c.minRun);
        std::mutex mutex;
        std::vector<std::pair<size_t, size_t>> runs;
        ForEachRun(c.count, c.minRun, [&](size_t from, size_t to) {
            std::lock_guard<std::mutex> lock(mutex);
            runs.emplace_back(from, to);
        });
        std::sort(runs.begin(), runs.end());
        ASSERT_FALSE(runs.empty());
        EXPECT_LE(runs.size(), UsefulThreads());
        size_t next = 0;
        for (const auto &[from, to] : runs) {
            EXPECT_EQ(from, next);
            EXPECT_LE(from, to);
            if (runs.size() > 1) {
                EXPECT_GE(to - from, c.minRun);
            }
            next = to;
        }
        EXPECT_EQ(next, c.count);
    }
}
