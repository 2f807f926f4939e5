// Row routines of SOURCE, OVER and IN: every channel, alpha included, in
// integer arithmetic: OVER d = s + ((255 - s.a) * d + 255) >> 8 saturated at
// 255, IN d = (d * s.a + 255) >> 8. The vector routines take pixel pairs
// with 16-bit lanes, which hold every intermediate (at most 65280) exactly.
#include "display/qdraw/qdraw_kernels.h"

#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

#include "foundation/genout.h"

namespace {

pixel_t over_pixel(pixel_t s, pixel_t d) {
    uint32_t a = s >> 24;
    pixel_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= qdraw_over_channel((s >> shift) & 0xFF, a, (d >> shift) & 0xFF) << shift;
    return out;
}

pixel_t in_pixel(uint32_t a, pixel_t d) {
    pixel_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= qdraw_in_channel(a, (d >> shift) & 0xFF) << shift;
    return out;
}

void fill_source(pixel_t *row, int32_t n, pixel_t c) {
    int32_t i = 0;
    for (; i + 16 <= n; i += 16)
        for (int32_t k = 0; k < 16; k++)
            row[i + k] = c;
    for (; i < n; i++)
        row[i] = c;
}

void fill_over(pixel_t *row, int32_t n, pixel_t c) {
    uint32_t a = c >> 24;
    if (a == 255) {
        fill_source(row, n, c);
        return;
    }
    if (a == 0)
        return;
    for (int32_t i = 0; i < n; i++)
        row[i] = over_pixel(c, row[i]);
}

void fill_in(pixel_t *row, int32_t n, pixel_t c) {
    uint32_t a = c >> 24;
    if (a == 255)
        return;
    if (a == 0) {
        fill_source(row, n, 0);
        return;
    }
    for (int32_t i = 0; i < n; i++)
        row[i] = in_pixel(a, row[i]);
}

void point_source(pixel_t *p, pixel_t c) { *p = c; }
void point_over(pixel_t *p, pixel_t c) { fill_over(p, 1, c); }

void blit_source(pixel_t *row, const pixel_t *source, int32_t n) {
    memmove(row, source, static_cast<size_t>(n) * sizeof(pixel_t));
}

void blit_over(pixel_t *row, const pixel_t *source, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        row[i] = over_pixel(source[i], row[i]);
}

void blit_in(pixel_t *row, const pixel_t *source, int32_t n) {
    for (int32_t i = 0; i < n; i++)
        row[i] = in_pixel(source[i] >> 24, row[i]);
}

const qdraw_kernels scalar = {fill_source, fill_over, fill_in, point_source, point_over,
                              blit_source, blit_over, blit_in};

#if defined(__x86_64__)

typedef __m128i sse128_t;

// Two pixels widened to eight 16-bit lanes B G R A B G R A.
inline sse128_t widen(const pixel_t *p) {
    sse128_t two;
    memcpy(&two, p, 8); // the upper half is unused
    return _mm_unpacklo_epi8(two, _mm_setzero_si128());
}

inline void narrow(pixel_t *p, sse128_t lanes) {
    sse128_t packed = _mm_packus_epi16(lanes, _mm_setzero_si128());
    memcpy(p, &packed, 8);
}

// Each pixel's alpha in its four lanes.
inline sse128_t alphas(sse128_t lanes) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(lanes, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
}

inline sse128_t scale(sse128_t d, sse128_t factor) {
    sse128_t t = _mm_add_epi16(_mm_mullo_epi16(d, factor), _mm_set1_epi16(255));
    return _mm_srli_epi16(t, 8);
}

// OVER of widened sources s with factors 255 - s.a onto two pixels.
inline void over_pair(pixel_t *p, sse128_t s, sse128_t inverse) {
    sse128_t t = scale(widen(p), inverse);
    sse128_t sum = _mm_adds_epu8(_mm_packus_epi16(t, _mm_setzero_si128()), _mm_packus_epi16(s, _mm_setzero_si128()));
    memcpy(p, &sum, 8);
}

void vector_fill_over(pixel_t *row, int32_t n, pixel_t c) {
    uint32_t a = c >> 24;
    if (a == 255 || a == 0) {
        fill_over(row, n, c);
        return;
    }
    pixel_t pair[2] = {c, c};
    sse128_t s = widen(pair);
    sse128_t inverse = _mm_sub_epi16(_mm_set1_epi16(255), alphas(s));
    int32_t i = 0;
    for (; i + 2 <= n; i += 2)
        over_pair(row + i, s, inverse);
    if (i < n)
        fill_over(row + i, 1, c);
}

void vector_blit_over(pixel_t *row, const pixel_t *source, int32_t n) {
    int32_t i = 0;
    for (; i + 2 <= n; i += 2) {
        sse128_t s = widen(source + i);
        over_pair(row + i, s, _mm_sub_epi16(_mm_set1_epi16(255), alphas(s)));
    }
    if (i < n)
        blit_over(row + i, source + i, 1);
}

void vector_fill_in(pixel_t *row, int32_t n, pixel_t c) {
    uint32_t a = c >> 24;
    if (a == 255 || a == 0) {
        fill_in(row, n, c);
        return;
    }
    sse128_t factor = _mm_set1_epi16(static_cast<int16_t>(a));
    int32_t i = 0;
    for (; i + 2 <= n; i += 2)
        narrow(row + i, scale(widen(row + i), factor));
    if (i < n)
        fill_in(row + i, 1, c);
}

void vector_blit_in(pixel_t *row, const pixel_t *source, int32_t n) {
    int32_t i = 0;
    for (; i + 2 <= n; i += 2)
        narrow(row + i, scale(widen(row + i), alphas(widen(source + i))));
    if (i < n)
        blit_in(row + i, source + i, 1);
}

const qdraw_kernels vector = {fill_source, vector_fill_over, vector_fill_in, point_source, point_over,
                              blit_source, vector_blit_over, vector_blit_in};

#endif

} // namespace

const qdraw_kernels &qdraw_scalar_kernels() { return scalar; }

const qdraw_kernels *qdraw_vector_kernels() {
#if defined(__x86_64__)
    gen_assert(sizeof(sse128_t) == 16, "sizeof(sse128_t) == 16", __FILE__, __LINE__, 0);
    __builtin_cpu_init();
    if (__builtin_cpu_supports("sse") && __builtin_cpu_supports("sse2") && __builtin_cpu_supports("sse3") &&
        __builtin_cpu_supports("ssse3"))
        return &vector;
#endif
    return nullptr;
}
