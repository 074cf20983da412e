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

// A writer that starts at the front of the range finds its first pages ready soon.
constexpr size_t kStep = size_t(1) << 20;

} // namespace

void PrefaultPages(const void *start, size_t length)
{
    if (!start || length == 0)
        return;
    const uintptr_t page = PageSize();
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(start) + page - 1) / page * page;
    const uintptr_t end = (reinterpret_cast<uintptr_t>(start) + length) / page * page;
    for (uintptr_t at = begin; at < end; at += kStep) {
        const size_t here = static_cast<size_t>(std::min<uintptr_t>(kStep, end - at));
        if (madvise(reinterpret_cast<void *>(at), here, MADV_POPULATE_WRITE) != 0 && errno != EINTR)
            return;
    }
}

} // namespace corvapatch
