#pragma once

#include "helperthread.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvapatch {

namespace bucketsort {

// Below this many items one thread gathers and sorts; above it each thread takes at least this many.
constexpr size_t kMinRun = size_t(1) << 15;
// About this many values to a bucket, so that each bucket sorts in the caches.
constexpr unsigned kBucketBits = 6;
constexpr unsigned kMaxBucketBits = 16;

} // namespace bucketsort

// Sets *sorted to value(i) of every i in [0, count) for which take(i) holds, in ascending order; take and value
// are called from several threads. [low, high] is where the values are expected: many items are spread over
// buckets by where their value lies in it, by up to one thread per processor, each run of items to its own part
// of every bucket, and the buckets are then sorted at once. A value outside goes to the first or last bucket,
// which keeps the order right but makes that bucket slow. Throws std::bad_alloc when the room cannot be had.
template <typename Take, typename Value>
void GatherSorted(size_t count, const Take &take, const Value &value, uint32_t low, uint32_t high,
                  std::vector<uint32_t> *sorted)
{
    using namespace bucketsort;
    sorted->clear();
    const size_t runs = std::clamp<size_t>(count / kMinRun, 1, UsefulThreads());
    if (runs == 1 || high < low) {
        for (size_t i = 0; i < count; ++i) {
            if (take(i))
                sorted->push_back(value(i));
        }
        std::sort(sorted->begin(), sorted->end());
        return;
    }
    const auto runStart = [count, runs](size_t run) { return count / runs * run; };
    const auto runEnd = [count, runs](size_t run) { return run + 1 < runs ? count / runs * (run + 1) : count; };

    unsigned bits = 0;
    while (bits < kMaxBucketBits && (count >> (bits + kBucketBits)) > 0)
        ++bits;
    unsigned spanBits = 0;
    while (spanBits < 32 && (uint64_t(high - low) >> spanBits) > 0)
        ++spanBits;
    bits = std::min(bits, spanBits);
    const unsigned shift = spanBits - bits;
    const size_t buckets = size_t(1) << bits;
    const auto bucketOf = [low, high, shift, buckets](uint32_t v) -> size_t {
        if (v <= low)
            return 0;
        return v > high ? buckets - 1 : size_t(uint64_t(v - low) >> shift);
    };

    // Where each run's values of each bucket go: buckets in order, within a bucket the runs in order.
    std::vector<size_t> at(runs * buckets, 0);
    RunTogether(runs, [&](size_t run) {
        size_t *counts = &at[run * buckets];
        for (size_t i = runStart(run); i < runEnd(run); ++i) {
            if (take(i))
                ++counts[bucketOf(value(i))];
        }
    });
    std::vector<size_t> bucketStart(buckets + 1, 0);
    size_t total = 0;
    for (size_t b = 0; b < buckets; ++b) {
        bucketStart[b] = total;
        for (size_t run = 0; run < runs; ++run) {
            const size_t n = at[run * buckets + b];
            at[run * buckets + b] = total;
            total += n;
        }
    }
    bucketStart[buckets] = total;
    sorted->resize(total);
    uint32_t *out = sorted->data();
    RunTogether(runs, [&](size_t run) {
        size_t *places = &at[run * buckets];
        for (size_t i = runStart(run); i < runEnd(run); ++i) {
            if (!take(i))
                continue;
            const uint32_t v = value(i);
            out[places[bucketOf(v)]++] = v;
        }
    });

    // The buckets in runs of about equal numbers of values, each sorted on its own.
    std::vector<size_t> firstBucket(runs + 1, buckets);
    firstBucket[0] = 0;
    for (size_t b = 0, run = 1; b < buckets && run < runs; ++b) {
        while (run < runs && bucketStart[b] >= total / runs * run)
            firstBucket[run++] = b;
    }
    RunTogether(runs, [&](size_t run) {
        for (size_t b = firstBucket[run]; b < firstBucket[run + 1]; ++b)
            std::sort(out + bucketStart[b], out + bucketStart[b + 1]);
    });
}

} // namespace corvapatch
