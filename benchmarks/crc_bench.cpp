// The engine's CRC-32 (ComputeCrc) beside libdeflate's and zlib's on one buffer of each size, all on one
// thread. Run: build/benchmarks/crc_bench (a Release build with CORVALINK_BUILD_BENCHMARKS=ON).
#include "crc.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

const std::vector<uint8_t> &Buffer(size_t size)
{
    static std::vector<uint8_t> bytes;
    if (bytes.size() < size) {
        std::mt19937 rng(45);
        bytes.resize(size);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(rng());
    }
    return bytes;
}

uint32_t Engine(const uint8_t *data, size_t n)
{
    return corvapatch::ComputeCrc(data, n);
}

uint32_t Libdeflate(const uint8_t *data, size_t n)
{
    return libdeflate_crc32(0, data, n);
}

uint32_t Zlib(const uint8_t *data, size_t n)
{
    return static_cast<uint32_t>(crc32_z(0, data, n));
}

// One buffer of state.range(0) bytes, its CRC taken again and again.
template <uint32_t (*Crc)(const uint8_t *, size_t)>
void Crc32(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(n).data();
    for (auto _ : state)
        benchmark::DoNotOptimize(Crc(data, n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

} // namespace

BENCHMARK_TEMPLATE(Crc32, Engine)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_TEMPLATE(Crc32, Libdeflate)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK_TEMPLATE(Crc32, Zlib)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

BENCHMARK_MAIN();
