// The block codec: golden sizes, bit-exact agreement with a plain model of
// the compressor, round trips, and the decoder's guards against bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/format/zoq_lz.h"

namespace {

// ---- A plain model of the format, written straight from its definition ----

uint32_t bitlength(uint32_t x) {
    uint32_t n = 0;
    while (x != 0) {
        n++;
        x >>= 1;
    }
    return n;
}

struct ModelWriter {
    std::vector<uint8_t> out;
    uint64_t bit = 0;
    void put(uint32_t value, uint32_t bits) {
        for (uint32_t k = 0; k < bits; k++, bit++) {
            if (bit / 8 >= out.size()) out.push_back(0);
            if ((value >> k) & 1) out[bit / 8] |= (uint8_t)(1u << (bit % 8));
        }
    }
};

// Head table of 65536 signed entries (-1: none) and one link per position;
// the whole chain is walked and only a strictly longer match wins.
std::vector<uint8_t> model_compress(const std::vector<uint8_t> &in) {
    int32_t n = (int32_t)in.size();
    std::vector<int16_t> head(65536, -1), link(n, -1);
    ModelWriter w;
    int32_t i = 0;
    while (i < n - 1) {
        uint32_t key = in[i] | in[i + 1] << 8;
        int16_t cand = head[key];
        head[key] = (int16_t)i;
        link[i] = cand;
        int32_t best = 0, bestPos = 0;
        for (int32_t c = cand; c >= 0; c = link[c]) {
            int32_t len = 0;
            while (i + len < n && in[c + len] == in[i + len])
                len++;
            if (len > best) {
                best = len;
                bestPos = c;
            }
        }
        if (best >= 3) {
            w.put(1, 1);
            if (best <= 33) {
                w.put(best - 2, 5);
            } else {
                w.put(0, 5);
                w.put(best, bitlength(n - i));
            }
            w.put(bestPos, bitlength(i - 1));
            i += best;
        } else {
            w.put(0, 1);
            w.put(in[i], 8);
            i++;
        }
    }
    if (i == n - 1) {
        w.put(0, 1);
        w.put(in[i], 8);
    }
    return w.out;
}

std::vector<uint8_t> compress(const std::vector<uint8_t> &in) {
    std::vector<uint8_t> out(ZOQ_LzOutputSize, 0);
    int32_t size = ZOQ_LzCompress(in.data(), (int32_t)in.size(), out.data());
    EXPECT_GT(size, 0);
    out.resize(size > 0 ? size : 0);
    return out;
}

// Decodes from a buffer of exactly the compressed size, so that any read
// beyond it is caught by the address sanitizer.
std::vector<uint8_t> decompress(const std::vector<uint8_t> &packed, int32_t n, int32_t *used) {
    std::vector<uint8_t> in(packed);
    std::vector<uint8_t> out(n);
    *used = ZOQ_LzDecompress(in.data(), (int32_t)in.size(), out.data(), n);
    return out;
}

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// 8192 bytes in which no three consecutive bytes occur twice: even positions
// hold the low 7 bits of a counter, odd ones its high bits with bit 7 set.
std::vector<uint8_t> no_repeats() {
    std::vector<uint8_t> v(8192);
    for (uint32_t k = 0; k < 4096; k++) {
        v[2 * k] = k & 0x7F;
        v[2 * k + 1] = 0x80 | (k >> 7);
    }
    return v;
}

// Trace-like text: names, numbers and repeated words.
std::vector<uint8_t> trace_text(std::mt19937 &rng, size_t n) {
    static const char *words[] = {"task",   "core", "Status",    "Idle", "Running", "mutex_wait",
                                  "0x7ffe", "irq",  "scheduler", "lock", "Initial", "event",
                                  "=",      " ",    "\n",        "_",    "[",       "]"};
    std::string s;
    while (s.size() < n) {
        s += words[rng() % (sizeof words / sizeof *words)];
        if (rng() % 4 == 0) s += std::to_string(rng() % 100000);
        if (rng() % 3 == 0) s.push_back('\0');
    }
    s.resize(n);
    return bytes_of(s);
}

// FNV-1a over the bytes.
uint64_t fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t h = 14695981039346656037ull;
    for (uint8_t b : bytes)
        h = (h ^ b) * 1099511628211ull;
    return h;
}

// The exact compressed bytes of fixed trace text (names, numbers and texts
// as a trace's string streams hold them), one block after another through
// the same compressor: sizes and checksums as the format has them.
TEST(LzGolden, TraceTextKeepsItsExactBytes) {
    struct Case {
        uint32_t seed;
        size_t n;
        size_t size;
        uint64_t checksum;
    };
    const Case cases[] = {
        {1, 8192, 3980, 0x969f60b973c762c0ull},
        {2, 8192, 4007, 0x6bc4eacfbf20020full},
        {3, 2500, 1317, 0x4c6907db35747671ull},
        {4, 97, 82, 0x1de954940c485812ull},
    };
    for (const Case &c : cases) {
        std::mt19937 rng(c.seed);
        std::vector<uint8_t> in = trace_text(rng, c.n);
        std::vector<uint8_t> packed = compress(in);
        EXPECT_EQ(packed.size(), c.size) << "seed " << c.seed;
        EXPECT_EQ(fnv1a(packed), c.checksum) << "seed " << c.seed;
        int32_t used = 0;
        EXPECT_EQ(decompress(packed, (int32_t)c.n, &used), in) << "seed " << c.seed;
    }
}

TEST(LzGolden, EqualBytesGiveOneLiteralAndOneMatch) {
    std::vector<uint8_t> in(8192, 'x');
    std::vector<uint8_t> packed = compress(in);
    // 9 bits of literal, then 1 + 5 (L = 0) + 13 (length 8191) + 0 (position) bits.
    ASSERT_EQ(packed.size(), 4u);
    EXPECT_EQ(packed, model_compress(in));
    int32_t used;
    EXPECT_EQ(decompress(packed, 8192, &used), in);
    EXPECT_EQ(used, 4);
}

TEST(LzGolden, NoRepeatsGiveNineBitsPerByte) {
    std::vector<uint8_t> in = no_repeats();
    std::vector<uint8_t> packed = compress(in);
    EXPECT_EQ(packed.size(), 9216u);
    int32_t used;
    EXPECT_EQ(decompress(packed, 8192, &used), in);
    EXPECT_EQ(used, 9216);
}

TEST(LzGolden, SmallBlocks) {
    struct Case {
        std::string in;
        std::vector<uint8_t> packed;
    } cases[] = {
        // one literal: 0 bit, 'a' = 0x61 → bits 0,1000011,0 ...
        {"a", {0xC2, 0x00}},
        // a 2-byte repeat stays literals: 4 × 9 bits = 36 bits → 5 bytes
        {"abab", model_compress(bytes_of("abab"))},
        // a 3-byte repeat is a match of length 3 (L = 1) at position 0 in 2 bits
        {"abcabc", model_compress(bytes_of("abcabc"))},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> packed = compress(bytes_of(c.in));
        EXPECT_EQ(packed, c.packed) << c.in;
    }
    EXPECT_EQ(compress(bytes_of("abab")).size(), 5u);
    // 27 bits of literals, then 1 + 5 + bitlength(2) = 8 bits: 35 bits.
    std::vector<uint8_t> abc = compress(bytes_of("abcabc"));
    ASSERT_EQ(abc.size(), 5u);
    EXPECT_EQ(abc[3] >> 3 & 1, 1);                 // bit 27: the match flag
    EXPECT_EQ(abc[3] >> 4 | (abc[4] & 1) << 4, 1); // L = 1: length 3
}

TEST(LzGolden, LastByteIsALiteralUnlessAMatchCoversIt) {
    // "abcabcX": the match covers positions 3-5, the last byte is a literal.
    std::vector<uint8_t> in = bytes_of("abcabcX");
    EXPECT_EQ(compress(in), model_compress(in));
    // "abcabc": the match reaches the end.
    int32_t used;
    EXPECT_EQ(decompress(compress(bytes_of("abcabc")), 6, &used), bytes_of("abcabc"));
}

TEST(LzCompress, MatchesTheModelBitForBit) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        size_t n = 1 + rng() % 8192;
        std::vector<uint8_t> in(n);
        switch (round % 4) {
        case 0: // random bytes
            for (auto &b : in)
                b = (uint8_t)rng();
            break;
        case 1: // small alphabet: many candidates, short matches
            for (auto &b : in)
                b = (uint8_t)('a' + rng() % 3);
            break;
        case 2: // trace text
            in = trace_text(rng, n);
            break;
        default: // long runs with noise
            for (size_t k = 0; k < n; k++)
                in[k] = (uint8_t)(rng() % 50 == 0 ? rng() : k / 700);
            break;
        }
        ASSERT_EQ(compress(in), model_compress(in)) << "round " << round << " n " << n;
    }
}

TEST(LzRoundTrip, RandomBlocksOfEveryKind) {
    std::mt19937 rng(11);
    std::vector<size_t> sizes = {1, 2, 3, 4, 33, 34, 35, 255, 256, 257, 4095, 4096, 8191, 8192};
    for (int k = 0; k < 200; k++)
        sizes.push_back(1 + rng() % 8192);
    for (size_t n : sizes) {
        for (int kind = 0; kind < 3; kind++) {
            std::vector<uint8_t> in(n);
            if (kind == 0)
                for (auto &b : in)
                    b = (uint8_t)rng();
            else if (kind == 1)
                for (auto &b : in)
                    b = (uint8_t)(rng() % 2);
            else
                in = trace_text(rng, n);
            std::vector<uint8_t> packed = compress(in);
            int32_t used;
            ASSERT_EQ(decompress(packed, (int32_t)n, &used), in) << n;
            ASSERT_EQ(used, (int32_t)packed.size());
        }
    }
}

TEST(LzRoundTrip, DecoderStopsAtTheRawLength) {
    // Trailing bytes after the block are not consumed.
    std::vector<uint8_t> in = bytes_of("hello hello hello");
    std::vector<uint8_t> packed = compress(in);
    size_t size = packed.size();
    packed.resize(size + 16, 0xFF);
    int32_t used;
    EXPECT_EQ(decompress(packed, (int32_t)in.size(), &used), in);
    EXPECT_EQ(used, (int32_t)size);
}

TEST(LzArguments, BadLengthsAndPointers) {
    uint8_t in[16] = {};
    std::vector<uint8_t> out(ZOQ_LzOutputSize, 0);
    EXPECT_EQ(ZOQ_LzCompress(in, 0, out.data()), -1);
    EXPECT_EQ(ZOQ_LzCompress(in, 8193, out.data()), -1);
    EXPECT_EQ(ZOQ_LzCompress(nullptr, 4, out.data()), -1);
    EXPECT_EQ(ZOQ_LzCompress(in, 4, nullptr), -1);
    EXPECT_EQ(ZOQ_LzDecompress(in, 16, out.data(), 0), -1);
    EXPECT_EQ(ZOQ_LzDecompress(in, 16, out.data(), 8193), -1);
    EXPECT_EQ(ZOQ_LzDecompress(nullptr, 16, out.data(), 4), -1);
    EXPECT_EQ(ZOQ_LzDecompress(in, 16, nullptr, 4), -1);
    EXPECT_EQ(ZOQ_LzDecompress(in, -1, out.data(), 4), -1);
}

TEST(LzCorrupt, BlocksThatWouldLeaveTheirBuffersFail) {
    ModelWriter truncated; // two literals, then the input ends
    truncated.put(0, 1);
    truncated.put('a', 8);
    ModelWriter early; // a match before any byte was produced
    early.put(1, 1);
    early.put(1, 5);
    ModelWriter source; // after 3 literals, a source position 3 (not below 3)
    for (char c : std::string("abc")) {
        source.put(0, 1);
        source.put((uint8_t)c, 8);
    }
    source.put(1, 1);
    source.put(1, 5);
    source.put(3, bitlength(2));
    ModelWriter tooLong; // after 2 literals of 6, a match of 5 (only 4 missing)
    for (char c : std::string("ab")) {
        tooLong.put(0, 1);
        tooLong.put((uint8_t)c, 8);
    }
    tooLong.put(1, 1);
    tooLong.put(3, 5);
    tooLong.put(0, bitlength(1));
    ModelWriter longForm; // L = 0 with a length beyond the block
    longForm.put(0, 1);
    longForm.put('z', 8);
    longForm.put(1, 1);
    longForm.put(0, 5);
    longForm.put(7, bitlength(4)); // 4 missing, length 7
    struct Case {
        const char *name;
        std::vector<uint8_t> packed;
        int32_t n;
    } cases[] = {
        {"truncated", truncated.out, 2},    {"empty input", {}, 1},
        {"match first", early.out, 4},      {"source not below produced", source.out, 8},
        {"match too long", tooLong.out, 6}, {"long form too long", longForm.out, 5},
    };
    for (const Case &c : cases) {
        int32_t used;
        decompress(c.packed, c.n, &used);
        EXPECT_EQ(used, -1) << c.name;
    }
}

TEST(LzCorrupt, ArbitraryInputNeverLeavesItsBuffers) {
    // Decoded into exactly sized buffers: the sanitizer build reports any
    // access outside them.
    std::mt19937 rng(3);
    for (int round = 0; round < 3000; round++) {
        std::vector<uint8_t> in(rng() % 64);
        for (auto &b : in)
            b = (uint8_t)rng();
        int32_t n = 1 + (int32_t)(rng() % (round % 10 == 0 ? 8192 : 64));
        int32_t used;
        decompress(in, n, &used);
        EXPECT_TRUE(used == -1 || (used >= 0 && used <= (int32_t)in.size()));
    }
    // Mutated valid blocks.
    std::vector<uint8_t> base = trace_text(rng, 2000);
    std::vector<uint8_t> packed = compress(base);
    for (int round = 0; round < 2000; round++) {
        std::vector<uint8_t> m = packed;
        m[rng() % m.size()] ^= (uint8_t)(1u << (rng() % 8));
        if (round % 3 == 0) m.resize(rng() % m.size());
        int32_t used;
        decompress(m, 2000, &used);
        EXPECT_TRUE(used == -1 || used <= (int32_t)m.size());
    }
}

} // namespace
