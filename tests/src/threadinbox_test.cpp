#include "threadinbox.h"

#include "support/machinetime.h"

#include <QCoreApplication>
#include <QPointer>
#include <QtTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

// Calls posted from several threads at once all run on the inbox's thread, each thread's in the order it
// posted them, however they were batched; a call whose object is gone by then is skipped without holding up
// the others; a call posted by a call runs too, in a later batch.
TEST(ThreadInbox, RunsEveryCallInOrderOnItsThreadAndSkipsThoseWhoseObjectIsGone)
{
    ThreadInbox *inbox = ThreadInbox::forCurrentThread();
    EXPECT_EQ(ThreadInbox::forCurrentThread(), inbox);
    QObject alive;
    auto doomed = std::make_unique<QObject>();
    const QPointer<QObject> aliveGuard(&alive);
    const QPointer<QObject> doomedGuard(doomed.get());

    constexpr int kThreads = 4;
    constexpr int kCalls = 500;
    std::vector<std::pair<int, int>> ran; // (thread, call), touched on this thread only
    bool offThread = false;
    int doomedRan = 0;
    const Qt::HANDLE home = QThread::currentThreadId();
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                inbox->post(aliveGuard, [&, t, i] {
                    offThread = offThread || QThread::currentThreadId() != home;
                    ran.emplace_back(t, i);
                });
                if (i % 50 == 0)
                    inbox->post(doomedGuard, [&] { ++doomedRan; });
            }
        });
    }
    for (std::thread &p : posters)
        p.join();
    doomed.reset();
    bool repostRan = false;
    inbox->post(aliveGuard, [&] { inbox->post(aliveGuard, [&] { repostRan = true; }); });

    ASSERT_TRUE(QTest::qWaitFor([&] { return repostRan; }, scaledMs(20000)));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(doomedRan, 0);
    ASSERT_EQ(ran.size(), size_t(kThreads * kCalls));
    std::vector<int> next(kThreads, 0);
    for (const auto &[t, i] : ran) {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }
}
