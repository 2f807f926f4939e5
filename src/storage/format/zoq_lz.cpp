// The block codec: compressor with an unlimited hash-chain walk, and a
// bounds-checked decoder.
#include "storage/format/zoq_lz.h"

#include <cstring>

#include "foundation/genalloc.h"

namespace {

// floor(log2 x) + 1 for x >= 1; 0 for 0 (a position field of no bits).
inline uint32_t bitlength(uint32_t x) {
    return x == 0 ? 0 : 32 - (uint32_t)__builtin_clz(x);
}

// Least-significant-bit-first writer that ORs whole bytes into a zeroed buffer.
struct BitWriter {
    uint8_t *out;
    uint32_t byte = 0; // next byte of out to receive bits
    uint64_t acc = 0;  // pending bits, lowest first
    uint32_t count = 0;

    void put(uint32_t value, uint32_t bits) {
        acc |= (uint64_t)value << count;
        count += bits;
        while (count >= 8) {
            out[byte++] |= (uint8_t)acc;
            acc >>= 8;
            count -= 8;
        }
    }
    // The compressed size, the last byte padded with zero bits.
    int32_t finish() {
        if (count > 0) out[byte++] |= (uint8_t)acc;
        return (int32_t)byte;
    }
};

// Length of the common run of a and b, at most limit bytes (a lies before b,
// and b + limit is the end of the input, so every load stays inside it).
inline int32_t match_length(const uint8_t *a, const uint8_t *b, int32_t limit) {
    int32_t len = 0;
    while (len + 8 <= limit) {
        uint64_t x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        if (x != y) {
            uint64_t diff = x ^ y;
            // The first differing byte in memory order.
            if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
                return len + (int32_t)(__builtin_ctzll(diff) >> 3);
            else
                return len + (int32_t)(__builtin_clzll(diff) >> 3);
        }
        len += 8;
    }
    while (len < limit && a[len] == b[len])
        len++;
    return len;
}

// A match is taken only from three equal bytes on, so the chains link the
// token starts by their first three bytes, hashed to 16 bits: a chain holds
// every earlier token start with the same three bytes (and a few of other
// bytes, skipped), newest first, as the walk over the starts with the same
// two bytes would meet them, without the many that match in two bytes only.
inline uint32_t key3(const uint8_t *p) {
    uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16;
    return (v * 2654435761u) >> 16;
}

// Chain links and heads hold a position + 1, so that zero-filled memory is an
// empty table.
struct Tables {
    uint16_t head[65536];
    uint16_t link[ZOQ_LzMaxBlock];
};

// Least-significant-bit-first reader that never looks past its input.
struct BitReader {
    const uint8_t *in;
    uint64_t size;    // bytes
    uint64_t pos = 0; // bits consumed
    bool bad = false;

    uint32_t get(uint32_t bits) {
        if (bits == 0) return 0;
        if (pos + bits > size * 8) {
            bad = true;
            return 0;
        }
        uint64_t at = pos >> 3;
        uint32_t shift = (uint32_t)(pos & 7);
        uint64_t word;
        if (at + 8 <= size) {
            std::memcpy(&word, in + at, 8);
            if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) word = __builtin_bswap64(word);
        } else {
            word = 0;
            for (uint64_t i = 0; at + i < size; i++)
                word |= (uint64_t)in[at + i] << (8 * i);
        }
        pos += bits;
        return (uint32_t)((word >> shift) & ((1ull << bits) - 1));
    }
};

} // namespace

int32_t ZOQ_LzCompress(const uint8_t *in, int32_t n, uint8_t *out) {
    if (in == nullptr || out == nullptr || n < 1 || n > ZOQ_LzMaxBlock) return -1;
    Tables *t = static_cast<Tables *>(gen_calloc_hook(1, sizeof(Tables)));
    BitWriter w{out};
    int32_t i = 0;
    while (i < n - 1) {
        // Walk every earlier token start with these three bytes, newest
        // first; only a strictly longer match replaces the best one. With
        // fewer than three bytes left no match can be taken.
        int32_t limit = n - i;
        int32_t best = 0, bestPos = 0;
        if (limit >= 3) {
            uint32_t key = key3(in + i);
            uint32_t candidate = t->head[key];
            t->head[key] = (uint16_t)(i + 1);
            t->link[i] = (uint16_t)candidate;
            for (uint32_t c = candidate; c != 0; c = t->link[c - 1]) {
                int32_t p = (int32_t)c - 1;
                if (in[p] != in[i] || in[p + 1] != in[i + 1] || in[p + 2] != in[i + 2]) continue; // other bytes
                if (in[p + best] != in[i + best]) continue; // cannot be longer
                int32_t len = match_length(in + p, in + i, limit);
                if (len > best) {
                    best = len;
                    bestPos = p;
                    if (len == limit) break; // reaches the end of the input
                }
            }
        }

        if (best >= 3) {
            w.put(1, 1);
            if (best <= 33) {
                w.put((uint32_t)(best - 2), 5);
            } else {
                w.put(0, 5);
                w.put((uint32_t)best, bitlength((uint32_t)(n - i)));
            }
            w.put((uint32_t)bestPos, bitlength((uint32_t)(i - 1)));
            i += best;
        } else {
            w.put((uint32_t)in[i] << 1, 9);
            i += 1;
        }
    }
    if (i == n - 1) w.put((uint32_t)in[i] << 1, 9);
    gen_free_hook(t);
    return w.finish();
}

int32_t ZOQ_LzDecompress(const uint8_t *in, int32_t inSize, uint8_t *out, int32_t n) {
    if (in == nullptr || out == nullptr || n < 1 || n > ZOQ_LzMaxBlock || inSize < 0) return -1;
    BitReader r{in, (uint64_t)inSize};
    int32_t p = 0;
    while (p < n) {
        if (r.get(1) == 0) {
            uint32_t byte = r.get(8);
            if (r.bad) return -1;
            out[p++] = (uint8_t)byte;
            continue;
        }
        uint32_t code = r.get(5);
        uint32_t length = code != 0 ? code + 2 : r.get(bitlength((uint32_t)(n - p)));
        if (p == 0) return -1; // nothing to copy from yet
        uint32_t source = r.get(bitlength((uint32_t)(p - 1)));
        if (r.bad || source >= (uint32_t)p || length > (uint32_t)(n - p)) return -1;
        uint8_t *dst = out + p;
        const uint8_t *src = out + source;
        if ((uint32_t)p - source >= length) {
            std::memcpy(dst, src, length);
        } else {
            // The source overlaps the bytes being produced: copy forward one at
            // a time so that the run repeats.
            for (uint32_t k = 0; k < length; k++)
                dst[k] = src[k];
        }
        p += (int32_t)length;
    }
    return (int32_t)((r.pos + 7) / 8);
}
