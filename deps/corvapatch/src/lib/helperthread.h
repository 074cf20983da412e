#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace corvapatch {

// Work on a thread of its own when one can be had, joined however the scope is left. When none can be had,
// Started() is false and the caller does the work itself. The threads are kept once started and take the next
// helper's work: on some systems starting a thread costs as much as a step's share of the work it splits.
// The work must not throw: an exception that leaves it on a kept thread has nowhere to go and ends the process
// (std::terminate). Work that can throw (an allocation, say) catches inside itself and leaves its outcome
// where the caller reads it after Join(), as the ensemble patch's base check does. The same holds for the
// work given to RunTogether, ForEachInTurn and ForEachRun below.
class HelperThread
{
public:
    template <typename Work>
    explicit HelperThread(Work work)
    {
        try {
            m_job = StartJob(std::function<void()>(std::move(work)));
        } catch (const std::bad_alloc &) {
        }
    }
    ~HelperThread() { Join(); }
    HelperThread(const HelperThread &) = delete;
    HelperThread &operator=(const HelperThread &) = delete;

    bool Started() const { return m_job != nullptr; }
    // Waits for the work to end; what it wrote may be read afterwards.
    void Join();

    struct Job;

private:
    static std::shared_ptr<Job> StartJob(std::function<void()> work);

    std::shared_ptr<Job> m_job;
};

// The number of processors, 0 when unknown.
size_t Processors();

// How many threads the engine's work that splits uses at most: one per processor, at most eight.
inline size_t UsefulThreads()
{
    return std::clamp<size_t>(Processors(), 1, 8);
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

// Calls work(i) for every i in [0, count) on up to one thread per useful processor at once (RunTogether), each
// thread taking the next index in turn: the items are started in order, and a slow one holds up no other.
template <typename Work>
void ForEachInTurn(size_t count, const Work &work)
{
    std::atomic<size_t> next{0};
    RunTogether(std::min(UsefulThreads(), count), [&work, &next, count](size_t) {
        for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1))
            work(i);
    });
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
