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

void Engine(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(n).data();
    for (auto _ : state)
        benchmark::DoNotOptimize(corvapatch::ComputeCrc(data, n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Libdeflate(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(n).data();
    for (auto _ : state)
        benchmark::DoNotOptimize(libdeflate_crc32(0, data, n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void Zlib(benchmark::State &state)
{
    const size_t n = static_cast<size_t>(state.range(0));
    const uint8_t *data = Buffer(n).data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32_z(0, data, n));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

} // namespace

BENCHMARK(Engine)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(Libdeflate)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(Zlib)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

BENCHMARK_MAIN();
