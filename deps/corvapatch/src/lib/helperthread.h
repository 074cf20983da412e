#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvapatch {

// Work on a thread of its own when one can be had, joined however the scope is left. When none can be had,
// Started() is false and the caller does the work itself.
class HelperThread
{
public:
    template <typename Work>
    explicit HelperThread(Work work)
    {
        try {
            m_thread = std::thread(std::move(work));
            m_started = true;
        } catch (const std::system_error &) {
        }
    }
    ~HelperThread() { Join(); }
    HelperThread(const HelperThread &) = delete;
    HelperThread &operator=(const HelperThread &) = delete;

    bool Started() const { return m_started; }
    // Waits for the work to end; what it wrote may be read afterwards.
    void Join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::thread m_thread;
    bool m_started = false;
};

// How many threads the engine's work that splits uses at most: one per processor, at most eight.
inline size_t UsefulThreads()
{
    return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
}

// Runs work(0) to work(count - 1) at once: work(0) on the calling thread, each other one on a helper thread of
// its own, or in turn on the calling thread when no thread can be had for it. Returns when all have ended.
template <typename Work>
void RunTogether(size_t count, const Work &work)
{
    std::vector<std::unique_ptr<HelperThread>> helpers;
    for (size_t i = 1; i < count; ++i)
        helpers.push_back(std::make_unique<HelperThread>([&work, i] { work(i); }));
    if (count > 0)
        work(0);
    for (size_t i = 1; i < count; ++i) {
        if (!helpers[i - 1]->Started())
            work(i);
    }
}

// Calls work(from, to) for consecutive runs that cover [0, count), at once (RunTogether): as many runs as
// useful threads, but none shorter than minRun items unless there is only one.
template <typename Work>
void ForEachRun(size_t count, size_t minRun, const Work &work)
{
    const size_t runs = std::clamp<size_t>(count / std::max<size_t>(minRun, 1), 1, UsefulThreads());
    RunTogether(runs, [&work, count, runs](size_t i) {
        work(count / runs * i, i + 1 < runs ? count / runs * (i + 1) : count);
    });
}

} // namespace corvapatch
