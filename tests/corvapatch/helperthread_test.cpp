#include "helperthread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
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

// Helpers run on kept threads: one that has ended leaves its thread to the next, more at once than the threads
// kept do their work on the thread that asked, and helpers may start helpers of their own.
TEST(HelperThread, KeptThreadsTakeTheNextWork)
{
    std::mutex mutex;
    std::set<std::thread::id> first;
    {
        std::vector<std::unique_ptr<HelperThread>> helpers;
        for (int i = 0; i < 4; ++i) {
            helpers.push_back(std::make_unique<HelperThread>([&] {
                std::lock_guard<std::mutex> lock(mutex);
                first.insert(std::this_thread::get_id());
            }));
            ASSERT_TRUE(helpers.back()->Started());
        }
    }
    for (int round = 0; round < 3; ++round) {
        std::thread::id ran;
        HelperThread helper([&ran] { ran = std::this_thread::get_id(); });
        ASSERT_TRUE(helper.Started());
        helper.Join();
        EXPECT_EQ(first.count(ran), 1u) << "a thread was started again";
        EXPECT_NE(ran, std::this_thread::get_id());
    }

    // More at once than the pool keeps: every one runs, on a helper or on this thread, and nested splits too.
    std::atomic<int> done{0};
    std::atomic<bool> release{false};
    std::vector<std::unique_ptr<HelperThread>> blocked;
    int onThisThread = 0;
    for (int i = 0; i < 100; ++i) {
        blocked.push_back(std::make_unique<HelperThread>([&] {
            while (!release.load())
                std::this_thread::yield();
            RunTogether(4, [&](size_t) { ++done; });
        }));
        if (!blocked.back()->Started())
            ++onThisThread;
    }
    EXPECT_GT(onThisThread, 0) << "no limit to the threads kept";
    release = true;
    for (auto &helper : blocked) {
        if (!helper->Started())
            RunTogether(4, [&](size_t) { ++done; });
    }
    blocked.clear();
    EXPECT_EQ(done.load(), 400);
}
