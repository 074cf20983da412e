#include "prefault.h"

#include "mappedfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace corvapatch {

namespace {

// A warmer keeps several of these steps ready ahead of its writer, so that it never works on the pages the
// writer is at (both would wait for the same page-table locks).
constexpr size_t kWarmerStep = size_t(256) << 10;
constexpr size_t kMinStepsAhead = 4;

// False when the kernel cannot make pages ready.
bool Populate(uintptr_t at, size_t length)
{
    return madvise(reinterpret_cast<void *>(at), length, MADV_POPULATE_WRITE) == 0 || errno == EINTR;
}

} // namespace

PageWarmer::PageWarmer(const void *start, size_t length, size_t ahead)
    : m_start(static_cast<const unsigned char *>(start))
    , m_length(start ? length : 0)
    , m_ahead(std::max(ahead, kMinStepsAhead * kWarmerStep))
    , m_thread([this] { Run(); })
{
}

PageWarmer::~PageWarmer()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    m_thread.Join();
}

void PageWarmer::Run()
{
    const uintptr_t page = PageSize();
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_start);
    const uintptr_t begin = (base + page - 1) / page * page;
    const uintptr_t end = (base + m_length) / page * page;
    for (uintptr_t at = begin; at < end; at += kWarmerStep) {
        // Wait until the step ends no more than m_ahead past the writer.
        const size_t stepEnd = static_cast<size_t>(std::min<uintptr_t>(at + kWarmerStep, end) - base);
        const size_t needed = stepEnd > m_ahead ? stepEnd - m_ahead : 0;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wakeAt.store(needed, std::memory_order_relaxed);
            m_wake.wait(lock, [&] { return m_stop || m_written.load(std::memory_order_relaxed) >= needed; });
            if (m_stop)
                return;
        }
        if (!Populate(at, static_cast<size_t>(std::min<uintptr_t>(kWarmerStep, end - at))))
            return;
    }
}

} // namespace corvapatch
