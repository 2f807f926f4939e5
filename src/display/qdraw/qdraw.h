// Software drawing surfaces: rectangles of 32-bit associated-alpha pixels
// (qdraw_pixel.h) with a drawing state (colour, translation, clip rectangle,
// font slot, compositing operator) that can be saved and restored; fills,
// points, lines, blits between surfaces, text through the bitmap fonts
// (qfont.h) and conversion to other pixel formats.
//
// A surface owns its pixels unless made over the caller's
// (qdraw_create_with_data); qdraw_destroy releases it. Destroyed surfaces
// and states are kept for reuse. The two font slots live from qdraw_init to
// qdraw_fini. Every call given a NULL surface warns "NULL arg at file:line"
// and does nothing. Coordinates of drawing calls are translated and clipped;
// qdraw_get_pixel and qdraw_set_pixel take raw surface coordinates. Main
// thread only.
#pragma once

#include <cstdint>

#include "display/qdraw/qdraw_pixel.h"
#include "display/qfont/qfont.h"

constexpr int32_t QDRAW_NUM_FONTS = 2;

enum qdraw_operator : int32_t {
    QDRAW_OP_SOURCE = 0, // copy
    QDRAW_OP_OVER = 1,   // source over destination (the default)
    QDRAW_OP_IN = 2,     // destination scaled by the source alpha
};

struct qdraw_surface;

struct qdraw_rect {
    int32_t x, y, w, h;
};

// Slot 0 and 1 get the built-in font, or with namedFonts the system's
// "[MONOSPACE]" at 13 and "[SANS]" at 14 pixels (NULL slots when none is
// found); the vector kernels are enabled when the processor has them.
void qdraw_init(bool namedFonts);
// Frees both font slots.
void qdraw_fini();
// Turns the vector kernels off or on (on only where the processor has
// them); returns whether they are on. Results are the same either way.
bool qdraw_use_vector_kernels(bool on);

// A surface of width x height zero pixels; NULL, with a warning, for a size
// below 1.
qdraw_surface *qdraw_create(int32_t width, int32_t height);
// A surface over the caller's pixels, rows stride bytes apart (0: width x 4).
qdraw_surface *qdraw_create_with_data(int32_t width, int32_t height, pixel_t *data, uint32_t stride);
void qdraw_destroy(qdraw_surface *surface);

void qdraw_get_size(const qdraw_surface *surface, int32_t *width, int32_t *height);
pixel_t *qdraw_get_data(qdraw_surface *surface, uint32_t *stride);
bool qdraw_get_pixel(const qdraw_surface *surface, int32_t x, int32_t y, pixel_t *pixel);
bool qdraw_set_pixel(qdraw_surface *surface, int32_t x, int32_t y, pixel_t pixel);

// The colour of later drawing; a channel above alpha warns and is lowered.
void qdraw_set_color(qdraw_surface *surface, pixel_t colour);
void qdraw_set_color_unchecked(qdraw_surface *surface, pixel_t colour);
pixel_t qdraw_get_color(const qdraw_surface *surface);
void qdraw_set_operator(qdraw_surface *surface, qdraw_operator op);
void qdraw_translate(qdraw_surface *surface, int32_t dx, int32_t dy);
// The clip becomes the rectangle (normalised, translated) intersected with
// the current clip.
void qdraw_set_clip(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h);
// The clip rectangle in surface coordinates.
qdraw_rect qdraw_get_clip(const qdraw_surface *surface);
void qdraw_push_state(qdraw_surface *surface);
void qdraw_pop_state(qdraw_surface *surface);
void qdraw_set_font(qdraw_surface *surface, int32_t font);
// Puts font into a slot, freeing the slot's old font; the slot owns it.
void qdraw_replace_font(int32_t id, qfont_font *font);
// The font in a slot (NULL when empty).
const qfont_font *qdraw_get_font(int32_t id);

// Warns about and flips a negative width or height, translates and clips
// the rectangle; false, the rectangle 0, 0, 0, 0, when nothing is left.
bool qdraw_clip_rect(const qdraw_surface *surface, int32_t *x, int32_t *y, int32_t *w, int32_t *h);

void qdraw_clear(qdraw_surface *surface);
void qdraw_fill_rect(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h);
void qdraw_draw_point(qdraw_surface *surface, int32_t x, int32_t y);
void qdraw_outline_rect(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h);
// Both ends included.
void qdraw_draw_line(qdraw_surface *surface, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
// Blits src's rectangle at (sx, sy) onto dst's rectangle x, y, w, h with
// dst's operator; the source rectangle is kept inside src.
void qdraw_composite(qdraw_surface *dst, int32_t x, int32_t y, int32_t w, int32_t h, const qdraw_surface *src,
                     int32_t sx, int32_t sy);
// The text measured with the surface's font slot (all zero when empty).
void qdraw_text_extent(qfont_metrics *out, const qdraw_surface *surface, const char *text);
// Draws text with its box's top left corner at (x, y).
void qdraw_draw_text(qdraw_surface *surface, const char *text, int32_t x, int32_t y);

// Every pixel, row by row, as R5 G6 B5 of its stored channels.
void qdraw_convert_565(const qdraw_surface *surface, uint16_t *out);
// Every pixel, row by row, as bytesPerPixel little-endian bytes (1 to 4)
// with R, G and B placed by contiguous masks of at most 8 bits each.
void qdraw_convert_gen(const qdraw_surface *surface, uint8_t *out, int32_t bytesPerPixel, uint32_t redMask,
                       uint32_t greenMask, uint32_t blueMask);
