// Every fuzz target's entry function on its seed corpus and on deterministic
// mutations of it (bit flips, bytes and words set to edge values, truncation,
// zeroed ranges, pages copied over others, inserted and deleted bytes), so
// that what the fuzzers found stays found without clang. A fault ends the
// test program (a sanitizer report, an abort, an exit).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/splitmix.h"
#include "fuzz_entries.h"
#include "storage/format/zoq_lz.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Entry = int (*)(const uint8_t *, size_t);

Bytes read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<Bytes> seeds_in(const fs::path &dir) {
    std::vector<fs::path> paths;
    for (const auto &entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    std::vector<Bytes> seeds;
    for (const fs::path &p : paths)
        seeds.push_back(read_file(p));
    return seeds;
}

using Rng = testutil::SplitMix;

// Offsets a trace file's reader looks at first: the header, the metadata
// block regions (one per 4096 bytes after a publish), anywhere.
uint64_t pick_offset(Rng &rng, size_t size) {
    switch (rng.below(3)) {
    case 0:
        return rng.below(std::min<size_t>(size, 64));
    case 1: {
        uint64_t region = rng.below(size / 4096 + 1) * 4096;
        return std::min<uint64_t>(region + rng.below(512), size ? size - 1 : 0);
    }
    default:
        return rng.below(size);
    }
}

Bytes mutate(const Bytes &seed, Rng &rng, bool text) {
    Bytes b = seed;
    static const uint64_t kWords[] = {
        0,          1,          0x7F,       0x80,       0xFF,  0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
        1ull << 31, 1ull << 32, 1ull << 62, 1ull << 63, ~0ull, ~0ull - 1,  4096,       (1ull << 63) + 4096};
    static const char *const kTexts[] = {
        " ",    "\n", "\"", "\\", "-1",   "2147483648",      "99999999999999999999",
        "0x",   "%s", "%n", "\t", "\r\n", "next 5 0 true u", "nan",
        "1e999"};
    int ops = 1 + (int)rng.below(4);
    for (int k = 0; k < ops; k++) {
        size_t size = b.size();
        switch (rng.below(text ? 8 : 7)) {
        case 0: // flip a bit
            if (size) b[pick_offset(rng, size)] ^= (uint8_t)(1u << rng.below(8));
            break;
        case 1: // a byte
            if (size) b[pick_offset(rng, size)] = (uint8_t)rng.next();
            break;
        case 2: { // a little-endian word of 2, 4 or 8 bytes set to an edge value
            uint32_t width = 2u << rng.below(3);
            if (size < width) break;
            uint64_t at = std::min<uint64_t>(pick_offset(rng, size), size - width);
            at -= at % (text ? 1 : width);
            uint64_t v = kWords[rng.below(std::size(kWords))] + (rng.below(4) == 0 ? size : 0);
            for (uint32_t i = 0; i < width; i++)
                b[at + i] = (uint8_t)(v >> (8 * i));
            break;
        }
        case 3: // truncate
            b.resize(rng.below(size + 1));
            break;
        case 4: { // zero a range
            if (!size) break;
            uint64_t at = pick_offset(rng, size), n = 1 + rng.below(text ? 8 : 4096);
            std::fill(b.begin() + at, b.begin() + std::min<uint64_t>(size, at + n), 0);
            break;
        }
        case 5: { // copy a page (or a run of text) over another
            uint64_t page = text ? 1 + rng.below(16) : 4096;
            if (size < 2 * page) break;
            uint64_t from = rng.below(size / page) * page, to = rng.below(size / page) * page;
            uint64_t n = std::min(page, std::min(size - from, size - to));
            std::memmove(b.data() + to, b.data() + from, n); // both within b
            break;
        }
        case 6: { // delete a run
            if (!size) break;
            uint64_t at = rng.below(size), n = 1 + rng.below(text ? 8 : 64);
            b.erase(b.begin() + at, b.begin() + std::min<uint64_t>(size, at + n));
            break;
        }
        default: { // insert a text
            const char *t = kTexts[rng.below(std::size(kTexts))];
            uint64_t at = rng.below(size + 1);
            b.insert(b.begin() + at, t, t + strlen(t));
            break;
        }
        }
    }
    return b;
}

// Runs entry on every seed and on `mutations` mutated copies; messages of
// the code under test go to /dev/null meanwhile.
void run_corpus(Entry entry, const std::vector<Bytes> &seeds, int mutations, uint64_t salt, bool text) {
    ASSERT_FALSE(seeds.empty());
    fflush(stderr);
    int saved = dup(2);
    bool quiet = getenv("FUZZ_CORPUS_VERBOSE") == nullptr; // set it to see which input ends a run
    int null = open("/dev/null", O_WRONLY);
    if (quiet) dup2(null, 2);
    close(null);
    for (const Bytes &seed : seeds)
        entry(seed.data(), seed.size());
    Rng rng{salt};
    for (int i = 0; i < mutations; i++) {
        Bytes b = mutate(seeds[(size_t)i % seeds.size()], rng, text);
        if (!quiet) fprintf(stderr, "input %d: %s\n", i, text ? std::string(b.begin(), b.end()).c_str() : "");
        entry(b.data(), b.size());
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

const fs::path kSeeds = FUZZ_SEEDS;
const fs::path kCorpus = FUZZ_CORPUS;

TEST(FuzzCorpus, TraceFile) {
    std::vector<Bytes> seeds = seeds_in(kCorpus / "trace");
    ASSERT_EQ(seeds.size(), 4u);
    run_corpus(fuzz_trace_file, seeds, 400, 0x7ace, false);
}

TEST(FuzzCorpus, Commands) {
    fuzz_set_fixture((kCorpus / "trace" / "basic.zoq").c_str());
    run_corpus(fuzz_commands, seeds_in(kSeeds / "commands"), 1000, 0xc0de, true);
}

TEST(FuzzCorpus, ReplayLog) {
    run_corpus(fuzz_replay_log, seeds_in(kSeeds / "replay"), 800, 0x4e91, true);
}

TEST(FuzzCorpus, SwitchFile) {
    run_corpus(fuzz_switch_file, seeds_in(kSeeds / "switches"), 3000, 0x5717, true);
}

TEST(FuzzCorpus, TextEscape) {
    run_corpus(fuzz_text_escape, seeds_in(kSeeds / "text"), 5000, 0x7e27, true);
}

// The codec's seeds are blocks the encoder makes, prefixed by their raw length.
TEST(FuzzCorpus, BlockCodec) {
    std::vector<Bytes> seeds;
    for (const std::string &raw : {std::string("abcabcabcabcabc hello hello hello"), std::string(3000, 'x'),
                                   std::string("the quick brown fox jumps over the lazy dog")}) {
        Bytes packed(ZOQ_LzOutputSize + 2, 0);
        int32_t n = ZOQ_LzCompress(reinterpret_cast<const uint8_t *>(raw.data()), (int32_t)raw.size(),
                                   packed.data() + 2);
        ASSERT_GT(n, 0);
        uint32_t length = (uint32_t)raw.size() - 1;
        packed[0] = (uint8_t)length;
        packed[1] = (uint8_t)(length >> 8);
        packed.resize((size_t)n + 2);
        seeds.push_back(packed);
    }
    run_corpus(fuzz_zoq_lz, seeds, 5000, 0x1200, false);
}

} // namespace
