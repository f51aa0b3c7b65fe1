// The byte filter alone, beside memcpy of the same buffer: the limit that
// no filter can pass.  The argument is the number of 0x1A bytes in every
// 4 KiB of text.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "dtou.hpp"

namespace {

constexpr std::size_t kBuf = 64 * 1024;

// Page-aligned, as the program's buffers are.  From malloc, two such
// buffers would lie 16 bytes apart modulo the page size, where some
// processors (AMD's, with rep movsb) copy ten times slower: that would
// measure the heap's layout, not the copy.
struct Buffer {
    alignas(4096) char b[kBuf];
};

std::unique_ptr<Buffer> text(int per4k) {
    static const char line[] = "The ledger of 1987, page two, total carried over.\r\n";
    auto p = std::make_unique<Buffer>();
    for (std::size_t i = 0; i < kBuf; ++i) p->b[i] = line[i % (sizeof line - 1)];
    if (per4k > 0) {
        std::size_t step = 4096 / per4k;
        for (std::size_t i = step / 2; i < kBuf; i += step) p->b[i] = 0x1a;
    }
    return p;
}

void BM_strip(benchmark::State& state) {
    auto in = text(static_cast<int>(state.range(0)));
    auto out = text(0);
    for (auto _ : state) {
        std::size_t n = strip(in->b, kBuf, out->b);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_strip)->ArgName("per4KiB")->Arg(0)->Arg(1)->Arg(64);

void BM_memcpy(benchmark::State& state) {
    auto in = text(1);
    auto out = text(0);
    for (auto _ : state) {
        std::memcpy(out->b, in->b, kBuf);
        benchmark::DoNotOptimize(out->b);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuf));
}
BENCHMARK(BM_memcpy);

}  // namespace

BENCHMARK_MAIN();
