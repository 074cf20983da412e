#include "crc.h"

#include "helperthread.h"

#include <libdeflate.h>
#include <zlib.h>

namespace corvapatch {

namespace {

// The standard CRC-32 of crc's bytes followed by these, as zlib's crc32_z gives it. libdeflate folds with
// carry-less multiplication where the processor has it, as fast as hand-written folding here
// (benchmarks/crc_bench) and several times zlib's table speed; it keeps no state between calls.
uLong Crc32(uLong crc, const uint8_t *data, size_t n)
{
    return libdeflate_crc32(static_cast<uint32_t>(crc), data, n);
}

} // namespace

uint32_t ComputeCrc(const uint8_t *data, size_t n)
{
    // The standard CRC-32 of no bytes is 0: its register starts at all ones.
    return ExtendCrc(~uint32_t(0), data, n);
}

uint32_t ExtendCrc(uint32_t crc, const uint8_t *data, size_t n)
{
    // The engine's value is the register itself; zlib's is its complement.
    if (n == 0)
        return crc;
    return ~static_cast<uint32_t>(Crc32(~crc, data, n));
}

uint32_t CombineCrc(uint32_t first, uint32_t second, size_t secondLength)
{
    // zlib combines standard CRC-32 values; ComputeCrc's are their complements. z_off_t holds a buffer's length.
    return ~static_cast<uint32_t>(crc32_combine(~first, ~second, static_cast<z_off_t>(secondLength)));
}

uint32_t ComputeCrcInHalves(const uint8_t *data, size_t n)
{
    // Below this a thread's start costs about what it saves.
    constexpr size_t kSplitFrom = size_t(1) << 20;
    if (n < kSplitFrom)
        return ComputeCrc(data, n);
    const size_t firstLength = n / 2;
    uLong first = 0;
    HelperThread helper([data, firstLength, &first] { first = Crc32(0, data, firstLength); });
    if (!helper.Started())
        return ComputeCrc(data, n);
    const uLong second = Crc32(0, data + firstLength, n - firstLength);
    helper.Join();
    return CombineCrc(~static_cast<uint32_t>(first), ~static_cast<uint32_t>(second), n - firstLength);
}

} // namespace corvapatch
