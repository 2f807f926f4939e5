// Micro-benchmarks of the search's hot path: name matching, value texts,
// value parsing and the block codec. Built with -DVARNEL_BENCH=ON when
// Google Benchmark is installed; never part of the tests.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/zoq_match.h"
#include "display/yaxis_value.h"
#include "storage/format/zoq_lz.h"
#include "storage/read/zoq_read.h"

namespace {

void NameMatchWildcard(benchmark::State &state) {
    const char *name = "ns::Scheduler<Task>::dispatch_pending(unsigned int)";
    for (auto _ : state)
        benchmark::DoNotOptimize(ZOQSearch_NameMatch(name, "*dispatch*"));
}
BENCHMARK(NameMatchWildcard);

void NameMatchPrefixMiss(benchmark::State &state) {
    const char *name = "ns::Scheduler<Task>::dispatch_pending(unsigned int)";
    for (auto _ : state)
        benchmark::DoNotOptimize(ZOQSearch_NameMatch(name, "rare_fn*"));
}
BENCHMARK(NameMatchPrefixMiss);

void ValueTextUint64(benchmark::State &state) {
    char text[YAXIS_TEXT_SIZE];
    uint64_t sample = 1234567890123ull;
    for (auto _ : state) {
        YAxis_ValueToText(2, sample++, 0, text);
        benchmark::DoNotOptimize(text[0]);
    }
}
BENCHMARK(ValueTextUint64);

void ValueTextDouble(benchmark::State &state) {
    char text[YAXIS_TEXT_SIZE];
    double value = 1234.56789;
    for (auto _ : state) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        YAxis_ValueToText(5, bits, 0, text);
        benchmark::DoNotOptimize(text[0]);
        value += 0.25;
    }
}
BENCHMARK(ValueTextDouble);

void MatchValueWildcard(benchmark::State &state) {
    uint64_t sample = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZOQSearch_MatchValue(sample++, 2, "*31415*", 0));
}
BENCHMARK(MatchValueWildcard);

void ParseValue(benchmark::State &state) {
    ZOQ_Signal signal{};
    signal.valueType = 2;
    uint8_t ok = 0, plain = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZOQSearch_ParseValue("1,234,567", &signal, &ok, &plain));
}
BENCHMARK(ParseValue);

// 8 KiB of trace-like text through the block codec, both ways.
std::vector<uint8_t> sample_block() {
    std::string text;
    for (int i = 0; text.size() < 8192; i++)
        text += "task_" + std::to_string(i % 17) + " enter dispatch_pending " + std::to_string(i * 37) + "\n";
    text.resize(8192);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void LzCompress(benchmark::State &state) {
    std::vector<uint8_t> in = sample_block(), out(ZOQ_LzOutputSize);
    for (auto _ : state) {
        std::memset(out.data(), 0, out.size()); // the codec ORs its bits into a zeroed buffer
        benchmark::DoNotOptimize(ZOQ_LzCompress(in.data(), static_cast<int32_t>(in.size()), out.data()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(LzCompress);

void LzDecompress(benchmark::State &state) {
    std::vector<uint8_t> in = sample_block(), packed(ZOQ_LzOutputSize), out(in.size());
    int32_t n = ZOQ_LzCompress(in.data(), static_cast<int32_t>(in.size()), packed.data());
    for (auto _ : state)
        benchmark::DoNotOptimize(
            ZOQ_LzDecompress(packed.data(), n, out.data(), static_cast<int32_t>(out.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(LzDecompress);

} // namespace

BENCHMARK_MAIN();
