#pragma once

#include "helperthread.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace corvapatch {

// Makes the fresh pages of a buffer that a writer fills from the front present and writable before they are
// first written, on a thread of its own, so that the writer does not stop in the kernel at every fresh page: it
// takes the cost of clearing them off the writer's path. It stays at most ahead bytes past what the writer has
// reported, so the buffer's memory grows with the writer as it would without it. The contents do not change.
// Nothing is made ready when no thread can be had, or where the kernel cannot do it (before Linux 5.14).
class PageWarmer
{
public:
    PageWarmer(const void *start, size_t length, size_t ahead);
    // Stops making pages ready and waits for the thread.
    ~PageWarmer();
    PageWarmer(const PageWarmer &) = delete;
    PageWarmer &operator=(const PageWarmer &) = delete;

    // The writer has filled the first bytes bytes. Cheap: called once per write.
    void Written(size_t bytes)
    {
        m_written.store(bytes, std::memory_order_relaxed);
        // Only the call that reaches what the thread waits for wakes it; the thread sets the next mark.
        size_t wakeAt = m_wakeAt.load(std::memory_order_relaxed);
        if (bytes >= wakeAt && m_wakeAt.compare_exchange_strong(wakeAt, SIZE_MAX, std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wake.notify_one();
        }
    }

private:
    void Run();

    const unsigned char *m_start;
    size_t m_length;
    size_t m_ahead;
    std::atomic<size_t> m_written{0};
    std::atomic<size_t> m_wakeAt{0}; // the writer's progress the thread waits for
    bool m_stop = false; // under m_mutex
    std::mutex m_mutex;
    std::condition_variable m_wake;
    HelperThread m_thread; // last: it starts once everything above is set up
};

} // namespace corvapatch
