// Micro-benchmarks of the search's hot path: name matching, value texts,
// value parsing, the block codec, the event log's records and the decimal
// numbers of a reply line. Built with -DVARNEL_BENCH=ON when
// Google Benchmark is installed; never part of the tests.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_daemon.h"
#include "bench_floor.h"
#include "bench_trace.h"

#include "daemon/scope.h"
#include "daemon/searcher.h"
#include "daemon/zoq_match.h"
#include "daemon/zoq_search.h"
#include "foundation/genformat.h"
#include "foundation/velor.h"
#include "runloop/strutil.h"
#include "display/yaxis_value.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_read.h"
#include "storage/write/zoq_write.h"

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

// The block codec over real trace text: the string streams of a trace that
// the benchmark's writer makes (names, texts, everything the writer
// compresses), cut into the codec's blocks as the writer cuts them.
std::vector<std::vector<uint8_t>> trace_blocks() {
    static std::vector<std::vector<uint8_t>> blocks;
    if (!blocks.empty()) return blocks;
    std::string dir = bench_make_temp_dir();
    std::string path = dir + "/codec.zoq", error;
    bench_trace_facts facts;
    ZOQWrite_Init(nullptr, nullptr);
    std::string text;
    if (!dir.empty() && bench_write_trace(path, 400000, &facts, &error)) {
        if (ZOQ_File *file = ZOQ_LoadFile(path.c_str())) {
            for (bool ephemeral : {false, true}) {
                ZOQ_StringId id = ZOQ_MakeStringId(0, ephemeral, 0);
                while (const char *t = ZOQ_NextString(file, &id, nullptr))
                    text.append(t, std::strlen(t) + 1);
            }
            ZOQ_FreeFile(file);
        }
    }
    if (!dir.empty()) bench_remove_tree(dir);
    for (size_t at = 0; at < text.size(); at += ZOQ_LzMaxBlock) {
        size_t n = std::min(text.size() - at, static_cast<size_t>(ZOQ_LzMaxBlock));
        blocks.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(at),
                            text.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
    if (blocks.empty()) {
        std::fprintf(stderr, "varnel_micro_bench: no trace text (%s)\n", error.c_str());
        std::exit(1);
    }
    return blocks;
}

void LzCompress(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> blocks = trace_blocks();
    std::vector<uint8_t> out(ZOQ_LzOutputSize);
    size_t bytes = 0, packed = 0;
    for (auto _ : state) {
        for (const std::vector<uint8_t> &in : blocks) {
            std::memset(out.data(), 0, out.size()); // the codec ORs its bits into a zeroed buffer
            packed += static_cast<size_t>(ZOQ_LzCompress(in.data(), static_cast<int32_t>(in.size()), out.data()));
            bytes += in.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["ratio"] = bytes != 0 ? static_cast<double>(packed) / static_cast<double>(bytes) : 0;
}
BENCHMARK(LzCompress);

void LzDecompress(benchmark::State &state) {
    std::vector<std::vector<uint8_t>> blocks = trace_blocks();
    std::vector<std::vector<uint8_t>> packed;
    for (const std::vector<uint8_t> &in : blocks) {
        std::vector<uint8_t> out(ZOQ_LzOutputSize);
        int32_t n = ZOQ_LzCompress(in.data(), static_cast<int32_t>(in.size()), out.data());
        out.resize(static_cast<size_t>(n));
        packed.push_back(out);
    }
    std::vector<uint8_t> out(ZOQ_LzMaxBlock);
    size_t bytes = 0;
    for (auto _ : state) {
        for (size_t k = 0; k < blocks.size(); k++) {
            benchmark::DoNotOptimize(ZOQ_LzDecompress(packed[k].data(), static_cast<int32_t>(packed[k].size()),
                                                      out.data(), static_cast<int32_t>(blocks[k].size())));
            bytes += blocks[k].size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(LzDecompress);

} // namespace

// The event log's records as the loop and the searcher write them for every
// match: a string record and a 64-bit value record of literal names, beside
// the same records logged by name (which measure and pad their texts).
void EventLogStringRecordOfLiterals(benchmark::State &state) {
    static constexpr VELOR_Literal kName("IdleNotifier::notifySocketActivity");
    static constexpr VELOR_Literal kText("return");
    for (auto _ : state)
        VELOR_LogStringOf(kName, kText);
}
BENCHMARK(EventLogStringRecordOfLiterals);

void EventLogStringRecordByName(benchmark::State &state) {
    for (auto _ : state)
        VELOR_LogString("IdleNotifier::notifySocketActivity", "return");
}
BENCHMARK(EventLogStringRecordByName);

void EventLogValueRecordOfLiteral(benchmark::State &state) {
    static constexpr VELOR_Literal kName("SearchedPages");
    uint32_t n = 0;
    for (auto _ : state)
        VELOR_LogValue64Of<VELOR_FirstValue64Type>(kName, n++, 0);
}
BENCHMARK(EventLogValueRecordOfLiteral);

void EventLogValueRecordByName(benchmark::State &state) {
    uint32_t n = 0;
    for (auto _ : state)
        VELOR_LogValue12("SearchedPages", n++, 0);
}
BENCHMARK(EventLogValueRecordByName);

// The searcher step's two value records: at two counter readings, one after
// the other (argument 2), and as a run at one reading (argument 1).
void EventLogValueRecordPair(benchmark::State &state) {
    static constexpr VELOR_Literal kStart("StartTsc");
    static constexpr VELOR_Literal kPages("SearchedPages");
    const bool one_reading = state.range(0) == 1;
    uint32_t n = 0;
    for (auto _ : state) {
        if (one_reading) {
            VELOR_LogValue64PairOf<VELOR_FirstValue64Type>(kStart, n, 0, kPages, n, 0);
        } else {
            VELOR_LogValue64Of<VELOR_FirstValue64Type>(kStart, n, 0);
            VELOR_LogValue64Of<VELOR_FirstValue64Type>(kPages, n, 0);
        }
        n++;
    }
}
BENCHMARK(EventLogValueRecordPair)->Arg(2)->Arg(1);


// The searcher queue as a filter keeps it: 16 searchers of one signal kind,
// the front one taken, moved on by a few hundred TSCs and put back in order.
void SearcherQueueInsert(benchmark::State &state) {
    std::vector<scope_node> nodes(16);
    searchq_clear();
    searcher_state.request.backwards = 0;
    uint64_t x = 0x9e3779b97f4a7c15ull;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (size_t i = 0; i < nodes.size(); i++) {
        scope_node &n = nodes[i];
        n.position = 0;
        n.match_state = 2;
        n.ordinal = static_cast<int32_t>(i);
        n.match.startTsc = next() % 100000;
        searchq_insert_sorted(&n);
    }
    for (auto _ : state) {
        scope_node *s = searchq_pop_front();
        s->match.startTsc += 1 + next() % 4096;
        searchq_insert_sorted(s);
    }
    searchq_clear();
}
BENCHMARK(SearcherQueueInsert);

// A match line's two texts, measured (for the line's room) and quoted.
void QuoteMatchTexts(benchmark::State &state) {
    char out[256];
    for (auto _ : state) {
        size_t room = 2 * (std::strlen("task08") + std::strlen("Blocked")) + 6;
        benchmark::DoNotOptimize(room);
        char *p = strutil_quote_into(out, "task08");
        *p++ = ' ';
        benchmark::DoNotOptimize(strutil_quote_into(p, "Blocked"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(QuoteMatchTexts);

// A match line's texts as the filter writes them: the parts its searcher
// wrote once (the entry's ids, and its quoted name with the type word)
// copied, the value's text measured and quoted.
void MatchLineTexts(benchmark::State &state) {
    const std::string head = "filter_match (10,2,1,";
    const std::string middle = ") \"task08\" \"Status\" ";
    char out[256];
    for (auto _ : state) {
        const char *value = "Blocked";
        size_t room = head.size() + middle.size() + 2 * std::strlen(value) + 16;
        benchmark::DoNotOptimize(room);
        std::memcpy(out, head.data(), head.size());
        char *p = out + head.size();
        *p++ = '0';
        std::memcpy(p, middle.data(), middle.size());
        p += middle.size();
        benchmark::DoNotOptimize(strutil_quote_into(p, value));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(MatchLineTexts);

// The bench trace of 400000 records, written once for the cases that read it.
ZOQ_File *leaves_trace() {
    static ZOQ_File *file = [] {
        std::string dir = bench_make_temp_dir();
        std::string path = dir + "/leaves.zoq", error;
        bench_trace_facts facts;
        ZOQWrite_Init(nullptr, nullptr);
        ZOQ_File *f = !dir.empty() && bench_write_trace(path, 400000, &facts, &error) ? ZOQ_LoadFile(path.c_str())
                                                                                       : nullptr;
        if (f == nullptr) {
            std::fprintf(stderr, "varnel_micro_bench: no trace (%s)\n", error.c_str());
            std::exit(1);
        }
        return f;
    }();
    return file;
}

// A search's leaf reads: every leaf of the status signals of a trace of
// 400000 records, decoded into values (each value cleared, then filled).
void LeafDecodeStatuses(benchmark::State &state) {
    ZOQ_File *file = leaves_trace();
    uint64_t values = 0;
    for (auto _ : state) {
        bench_floor_result r = bench_floor(file, ZOQ_KindStatus, UINT64_MAX, 0, 1);
        values += r.values;
        benchmark::DoNotOptimize(r.checksum);
    }
    state.SetItemsProcessed(static_cast<int64_t>(values));
}
BENCHMARK(LeafDecodeStatuses)->Unit(benchmark::kMillisecond);

bool every_value_matches(ZOQ_Value *, search_query *, search_request *, scope_node *, ZOQ_Signal *, int32_t) {
    return true;
}

// The search's steps as a filter takes them, one match an iteration: the 16
// status signals of that trace, each a searcher resting in a window of its
// leaf, stepped until the front one holds the nearest match of all (every
// value matches); the match is then taken and the search goes on. A search
// that comes to its end starts again from the oldest TSC.
void SearcherStepStatuses(benchmark::State &state) {
    ZOQ_File *file = leaves_trace();
    ZOQ_Signal *signals = nullptr;
    uint32_t n = ZOQ_GetSignals(file, &signals);
    std::vector<ZOQ_Signal *> statuses;
    for (uint32_t i = 0; i < n; i++)
        if (signals[i].type == ZOQ_KindStatus && signals[i].recordCount != 0) statuses.push_back(&signals[i]);
    std::vector<scope_node> nodes(statuses.size());
    search_query query{};
    query.combined = ~0ull;
    auto start = [&] {
        for (scope_node &node : nodes)
            ZOQSearch_ResetWalk(&node);
        searcher_state_reset();
        searcher_state.request.range_low = 0;
        searcher_state.request.range_high = UINT64_MAX;
        searcher_state.callback = every_value_matches;
        for (size_t k = 0; k < nodes.size(); k++) {
            scope_node &node = nodes[k];
            node = scope_node{};
            node.scope_type = SCOPE_SIGNAL;
            node.scope.entity = statuses[k];
            node.match_state = 2;
            node.query = &query;
            node.ordinal = static_cast<int32_t>(k);
            searchq_push_back(&node);
        }
    };
    auto reset_result = [](filter_result &r) {
        r = filter_result{};
        r.value.startTsc = UINT64_MAX >> 1;
        r.value.startTime = Time{INT64_MAX, UINT64_MAX};
    };
    start();
    filter_result result;
    reset_result(result);
    uint64_t matches = 0;
    for (auto _ : state) {
        while (!searcher_step(&result)) {
            if (searcher_state.finished) {
                start();
                reset_result(result);
            }
        }
        benchmark::DoNotOptimize(result.value.startTsc);
        searcher_state.result_searcher->has_match = 0;
        searcher_state.result_searcher = nullptr;
        reset_result(result);
        matches++;
    }
    for (scope_node &node : nodes)
        ZOQSearch_ResetWalk(&node);
    searcher_state_reset();
    state.SetItemsProcessed(static_cast<int64_t>(matches));
}
BENCHMARK(SearcherStepStatuses);

// The numbers of a match line: an 18-digit time fraction, a 9-digit record
// TSC, a 6-digit index and a 1-digit field.
void PutDecimal(benchmark::State &state) {
    const unsigned long long v = static_cast<unsigned long long>(state.range(0));
    char out[24];
    for (auto _ : state) {
        benchmark::DoNotOptimize(gen_put_decimal(out, v));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(PutDecimal)->Arg(115792057225082226LL)->Arg(243497021)->Arg(199740)->Arg(2);

BENCHMARK_MAIN();
