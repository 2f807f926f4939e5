// The pixel of the drawing surfaces, shared with the fonts.
#pragma once

#include <cstdint>

// 0xAARRGGBB with associated alpha: each colour channel is already scaled
// by alpha (in memory the bytes B, G, R, A). A valid colour has each of R,
// G and B at most A.
typedef uint32_t pixel_t;

constexpr pixel_t qdraw_alpha(pixel_t p) { return p >> 24; }
