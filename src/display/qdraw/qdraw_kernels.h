// The row routines of the compositing operators, private to the drawing
// surfaces: one scalar set and, where the processor has them, vector ones
// that work on pixel pairs with identical results.
#pragma once

#include <cstdint>

#include "display/qdraw/qdraw_pixel.h"

// n pixels of one row from a colour or from a source row.
typedef void (*qdraw_fill_fn)(pixel_t *row, int32_t n, pixel_t colour);
typedef void (*qdraw_point_fn)(pixel_t *pixel, pixel_t colour);
typedef void (*qdraw_blit_fn)(pixel_t *row, const pixel_t *source, int32_t n);

struct qdraw_kernels {
    qdraw_fill_fn fill_source, fill_over, fill_in;
    qdraw_point_fn point_source, point_over;
    qdraw_blit_fn blit_source, blit_over, blit_in;
};

// One channel of OVER and of IN.
constexpr uint32_t qdraw_over_channel(uint32_t s, uint32_t s_alpha, uint32_t d) {
    uint32_t v = s + (((255 - s_alpha) * d + 255) >> 8);
    return v > 255 ? 255 : v;
}
constexpr uint32_t qdraw_in_channel(uint32_t s_alpha, uint32_t d) { return (d * s_alpha + 255) >> 8; }

const qdraw_kernels &qdraw_scalar_kernels();
// The vector set, or NULL where this build or processor has none.
const qdraw_kernels *qdraw_vector_kernels();
