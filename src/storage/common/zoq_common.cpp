/*
 * Provides the storage code with checks, overflow-proof arithmetic, zero-filling reallocation,
 * string hashes, one-word signatures, value ranges, a timestamp search and the shape of page
 * trees. Nothing is kept between calls; results go back through return values and out parameters.
 * Range values travel as raw 64-bit patterns whose meaning comes from the value type, so
 * ZOQ_InitRange and the ZOQ_UpdateRange calls that follow must be given the same type.
 */
#include "storage/common/zoq_common.h"

#include <cmath>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"

namespace {

constexpr uint32_t kDjb2Seed = 5381;

double bits_to_double(uint64_t v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

uint64_t double_to_bits(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

// Negation in two's complement, for the ascending-key search.
uint64_t negate(uint64_t v) { return 0 - v; }

} // namespace

void ZOQ_Check(bool condition, const char *text) {
    if (!condition) gen_perror_exit(1, "%s", text);
}

// The result is true when the condition failed, so a caller can leave early on a true result.
bool ZOQ_Warn(bool condition, const char *text) {
    if (condition) return false;
    gen_warning("%s\n", text);
    return true;
}

uint32_t ZOQ_DivCeil(uint32_t a, uint32_t b) {
    // The sum is formed in 64 bits so that it cannot wrap: a = 4294967295 with b = 2 gives
    // 2147483648. b must not be 0.
    return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

uint32_t ZOQ_AddSat32(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

void *ZOQ_ReallocZero(void *pointer, uint32_t newSize, uint32_t oldSize) {
    if (newSize > oldSize) {
        // A fresh zeroed block and the old bytes copied in: a large block
        // comes zeroed from the system, so the part not yet used takes no
        // memory until it is written (zeroing it in place would touch it all).
        auto *p = static_cast<uint8_t *>(gen_calloc_hook(newSize, 1));
        // The old block has not been touched yet, so after a failure it still belongs to the
        // caller.
        if (p == nullptr) return nullptr;
        if (pointer != nullptr && oldSize != 0) std::memcpy(p, pointer, oldSize);
        gen_free_hook(pointer);
        return p;
    }
    return gen_realloc_array(pointer, newSize, 1);
}

uint32_t ZOQ_HashStringLen(const char *text, uint32_t *length) {
    uint32_t h = kDjb2Seed;
    uint32_t n = 0;
    if (text != nullptr) {
        // Going through signed char gives the same hash whether plain char is signed or not: byte
        // 0xFF adds -1 modulo 2^32. "a" gives 5381 * 33 + 97 = 177670. Characters past
        // ZOQ_MaxHashedChars affect neither the hash nor the length.
        for (; n < ZOQ_MaxHashedChars && text[n] != '\0'; ++n)
            h = h * 33 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(text[n])));
    }
    if (length != nullptr) *length = n;
    return h;
}

uint32_t ZOQ_HashString(const char *text) { return ZOQ_HashStringLen(text, nullptr); }

// The modulus leaves bit 63 unused: 64 sets bit 1. UINT64_MAX contributes no bit at all.
uint64_t ZOQ_SignatureOfInt(uint64_t v) { return v == UINT64_MAX ? 0 : 1ULL << (v % 63); }

// Odd ids have an empty signature. For even ones bits 2 to 7 choose the position, so id 12 sets
// bit 3.
uint64_t ZOQ_SignatureOfStringId(ZOQ_StringId id) { return (id & 1) != 0 ? 0 : 1ULL << ((id >> 2) & 63); }

uint64_t ZOQ_SignatureOfBytes(const void *bytes, uint32_t n) {
    const auto *p = static_cast<const uint8_t *>(bytes);
    uint32_t h = kDjb2Seed;
    // Bytes count as unsigned here, so from 0x80 up the result departs from that of
    // ZOQ_HashStringLen.
    for (uint32_t i = 0; i < n; ++i) h = h * 33 + p[i];
    return 1ULL << (h % 63);
}

uint64_t ZOQ_SignatureOfStatus(uint8_t status, bool flag, uint16_t extra) {
    uint64_t bits = 1ULL << (status & 63);
    // The second bit falls in the upper half: status 3 with extra 5 sets bits 3 and 37. A status
    // of 32 or more may land on the same bit.
    if (flag) bits |= 1ULL << (32 + (extra & 31));
    return bits;
}

void ZOQ_InitRange(uint16_t valueType, uint64_t *min, uint64_t *max) {
    // Each range starts inverted, with the largest value as minimum and the smallest as maximum,
    // so the first ordinary value replaces both. An unlisted type leaves the outputs untouched.
    switch (valueType) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_BOOL:
        *min = 0xFFFFFFFFULL;
        *max = 0;
        break;
    case ZOQ_VT_UINT64:
        *min = UINT64_MAX;
        *max = 0;
        break;
    // The lower bound is sign-extended to 64 bits because ZOQ_UpdateRange compares both signed
    // types as int64_t.
    case ZOQ_VT_INT32:
        *min = 0x7FFFFFFFULL;
        *max = static_cast<uint64_t>(static_cast<int64_t>(INT32_MIN));
        break;
    case ZOQ_VT_INT64:
        *min = static_cast<uint64_t>(INT64_MAX);
        *max = static_cast<uint64_t>(INT64_MIN);
        break;
    case ZOQ_VT_DOUBLE:
        *min = double_to_bits(__DBL_MAX__);
        *max = double_to_bits(-__DBL_MAX__);
        break;
    default:
        break;
    }
}

// Separate candidates for the two ends let one call merge a whole sub-range as well as a single
// value.
void ZOQ_UpdateRange(uint16_t valueType, uint64_t *min, uint64_t *max, uint64_t valueForMin, uint64_t valueForMax) {
    switch (valueType) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_BOOL:
    case ZOQ_VT_UINT64:
        if (valueForMin < *min) *min = valueForMin;
        if (valueForMax > *max) *max = valueForMax;
        break;
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64:
        if (static_cast<int64_t>(valueForMin) < static_cast<int64_t>(*min)) *min = valueForMin;
        if (static_cast<int64_t>(valueForMax) > static_cast<int64_t>(*max)) *max = valueForMax;
        break;
    case ZOQ_VT_DOUBLE: {
        double lo = bits_to_double(valueForMin), hi = bits_to_double(valueForMax);
        // Two NaNs widen the range to both infinities, and no later value can narrow it. A single
        // NaN fails its comparison below and leaves its end as it was.
        if (std::isnan(lo) && std::isnan(hi)) {
            *min = double_to_bits(-HUGE_VAL);
            *max = double_to_bits(HUGE_VAL);
            break;
        }
        if (lo < bits_to_double(*min)) *min = valueForMin;
        if (hi > bits_to_double(*max)) *max = valueForMax;
        break;
    }
    default:
        break;
    }
}

// Returns a byte offset, not a record index. For descending keys 30, 20, 10 at stride 8, key 15
// gives 16 without tie, the first record not above the key, and 8 with tie, the record before it.
// Without tie the result is byteLength when every key is above the one sought.
uint64_t ZOQ_SearchTimestamp(const void *records, uint32_t byteLength, uint64_t key, uint32_t stride, bool tie,
                             bool keysDescend) {
    GEN_ASSERT(stride >= 8 && byteLength % stride == 0);
    const auto *base = static_cast<const uint8_t *>(records);
    // The search runs in descending order; ascending keys are negated.
    auto key_at = [&](uint64_t offset) {
        uint64_t k = ZOQ_GetU64(base + offset);
        return keysDescend ? k : negate(k);
    };
    if (!keysDescend) {
        // Negation reverses the order, and flipping tie turns its meaning round: for ascending
        // keys tie gives the first record not below the key, and no tie the one before it.
        key = negate(key);
        tie = !tie;
    }
    uint64_t lo = 0, hi = byteLength;
    while (lo < hi) {
        uint64_t mid = (lo + hi) / 2;
        // Rounding down to a record start keeps lo, hi and mid multiples of stride.
        mid -= mid % stride;
        // The sign of the wrapped difference gives the order only while the two keys are less than
        // 2^63 apart.
        int64_t d = static_cast<int64_t>(key_at(mid) - key);
        if (d < 0) {
            hi = mid;
        } else if (d > 0) {
            lo = mid + stride;
        } else {
            if (mid == 0 || (mid == stride && tie)) return 0;
            // An equal key just before means mid is not the first of its run, so the search goes
            // on to the left. mid is not 0 here, which keeps the read in bounds.
            if (key_at(mid - stride) == key) {
                hi = mid;
                continue;
            }
            return tie ? mid - stride : mid;
        }
    }
    if (!tie) return lo;
    // The record before lo is clamped to the first one, so the subtraction cannot go below 0.
    return lo <= stride ? 0 : lo - stride;
}

void ZOQ_TreeGeometry(const ZOQ_Metadata *metadata, ZOQ_StreamDescriptor *out, ZOQ_StreamRef *ref,
                      uint32_t recordSize, bool summaryTree) {
    GEN_ASSERT(recordSize != 0);
    std::memset(out, 0, sizeof *out);
    out->ref = ref;
    out->recordSize = recordSize;
    uint32_t pageSize = summaryTree ? metadata->sumPageSize : metadata->rawPageSize;
    out->entriesPerLeaf = pageSize / recordSize;
    out->entriesPerBranch = metadata->branchPageSize / ZOQ_BranchEntrySize;
    // An empty stream keeps this depth of one level.
    out->depth = 1;
    uint64_t count = ref->numEntries;
    if (count != 0) {
        GEN_ASSERT(out->entriesPerLeaf != 0);
        // The levels the writer builds: while a level has two or more pages,
        // a branch level above it holds one entry per page. Counted in
        // integers, so exact powers of the branch width give the right depth.
        uint64_t pages = (count - 1) / out->entriesPerLeaf + 1;
        // With fewer than two entries per branch the page count would never shrink to 1 and the
        // loop below could not end.
        if (pages > 1) GEN_ASSERT(out->entriesPerBranch >= 2);
        // With 100 records per leaf and 10 entries per branch, 1000 records fill 10 pages and give
        // depth 2; 1001 need 11 pages, then 2, then 1, which gives depth 3.
        while (pages > 1) {
            pages = (pages - 1) / out->entriesPerBranch + 1;
            out->depth++;
            GEN_ASSERT(out->depth <= ZOQ_MaxTreeDepth);
        }
    }
    // Records under one entry: entriesPerLeaf * B^(depth - 2 - level) above
    // the leaves, 1 at the leaf level.
    unsigned __int128 perEntry = 1;
    // Level 0 is the root and the last level holds the leaves. The depth 3 tree with 100 per leaf
    // and 10 per branch gets 1, 100 and 1000 from the leaves upward; the 128-bit product lets a
    // count too large for 64 bits be detected and capped.
    for (int32_t level = static_cast<int32_t>(out->depth) - 1; level >= 0; --level) {
        out->recordsPerEntry[level] = perEntry > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(perEntry);
        perEntry *= level == static_cast<int32_t>(out->depth) - 1 ? out->entriesPerLeaf : out->entriesPerBranch;
    }
}
