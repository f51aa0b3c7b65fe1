// The byte filter alone, beside memcpy of the same buffer: the limit that
// no filter can pass.  The argument is the number of 0x1A bytes in every
// 4 KiB of text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "dtou.hpp"

namespace {

constexpr std::size_t kBuf = 64 * 1024;

std::vector<char> text(int per4k) {
    static const char line[] = "The ledger of 1987, page two, total carried over.\r\n";
    std::vector<char> b(kBuf);
    for (std::size_t i = 0; i < kBuf; ++i) b[i] = line[i % (sizeof line - 1)];
    if (per4k > 0) {
        std::size_t step = 4096 / per4k;
        for (std::size_t i = step / 2; i < kBuf; i += step) b[i] = 0x1a;
    }
    return b;
}

void BM_strip(benchmark::State& state) {
    std::vector<char> in = text(static_cast<int>(state.range(0)));
    std::vector<char> out(kBuf);
    for (auto _ : state) {
        std::size_t n = strip(in.data(), in.size(), out.data());
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_strip)->ArgName("per4KiB")->Arg(0)->Arg(1)->Arg(64);

void BM_memcpy(benchmark::State& state) {
    std::vector<char> in = text(1);
    std::vector<char> out(kBuf);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_memcpy);

}  // namespace

BENCHMARK_MAIN();
