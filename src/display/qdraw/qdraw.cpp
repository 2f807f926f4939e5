// Drawing surfaces: their records and saved states (both recycled through
// free lists), the font slots, clipping, the drawing calls and the pixel
// format conversions.
#include "display/qdraw/qdraw.h"

#include <algorithm>
#include <cstring>

#include "display/qdraw/qdraw_kernels.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"

// The drawing settings that qdraw_push_state copies and qdraw_pop_state restores as a whole. The
// same record type serves as a surface's live state, as an entry in its saved stack and as a spare
// in the module's free list.
struct qdraw_state {
    pixel_t colour;
    // Added to drawing coordinates before clipping. It has no effect on a clip that is already
    // set, because the clip is stored after translation.
    int32_t translate_x, translate_y;
    // In surface coordinates and inside the surface: it starts as the full surface and is changed
    // only by intersecting it. The row loops rely on this, since they do no bounds checks of their
    // own.
    qdraw_rect clip;
    int32_t font;
    qdraw_operator op;
    // The three routines are cached from the kernel set that was current when the operator was
    // bound, so drawing does not have to switch on op for each row or pixel.
    qdraw_fill_fn fill;
    qdraw_point_fn point;
    qdraw_blit_fn blit;
    qdraw_state *previous; // the next older saved state, or the next free record
};

// A pixel buffer with its live state and a stack of older states. The record outlives
// qdraw_destroy: it goes to a free list and is handed out again for a later surface.
struct qdraw_surface {
    int32_t width, height;
    // In bytes, not pixels, and possibly larger than width * sizeof(pixel_t) when the caller
    // supplied the buffer.
    uint32_t stride;
    pixel_t *data;
    // Nonzero when qdraw_destroy must free data; zero for a buffer passed in by the caller.
    uint32_t owns_data;
    qdraw_state state;
    // Top of the stack of pushed states, newest first; null when nothing is pushed.
    qdraw_state *saved;
    qdraw_surface *next_free;
};

namespace {

// State shared by all surfaces. Surfaces name a font by its slot number, so replacing the font in
// a slot affects each surface that has selected it.
struct qdraw_module {
    qfont_font *fonts[QDRAW_NUM_FONTS] = {};
    qdraw_surface *free_surfaces = nullptr;
    qdraw_state *free_states = nullptr;
    // The text scratch buffer: grown on demand, never shrunk.
    pixel_t *scratch = nullptr;
    // Capacity in pixels, not bytes; qdraw_draw_text compares its needs with this before it
    // reallocates.
    size_t scratch_pixels = 0;
    // A surface wrapped around the scratch buffer so that rendered text can go through the
    // ordinary blit. It is set up again for each text drawn.
    qdraw_surface scratch_surface{};
    const qdraw_kernels *kernels = &qdraw_scalar_kernels();
};

qdraw_module module;

// The trailing arguments become the return value, so a void function passes none and gets a plain
// return. Being a macro, it reports the file and line of the function that uses it.
#define QDRAW_NULL_CHECK(surface, ...)                                                                                 \
    do {                                                                                                               \
        if (!(surface)) {                                                                                              \
            gen_warning("NULL arg at %s:%d\n", __FILE__, __LINE__);                                                   \
            return __VA_ARGS__;                                                                                        \
        }                                                                                                              \
    } while (0)

// The row offset is computed in bytes because stride is in bytes, and x is then added in pixels.
// The caller must have brought x and y inside the surface, as nothing is checked here.
pixel_t *row_at(const qdraw_surface *s, int32_t x, int32_t y) {
    auto *base = reinterpret_cast<uint8_t *>(s->data);
    return reinterpret_cast<pixel_t *>(base + static_cast<size_t>(y) * s->stride) + x;
}

// The intersection of two rectangles, 0, 0, 0, 0 when empty. Wide
// arithmetic keeps far-off coordinates from overflowing.
qdraw_rect intersect(int64_t x, int64_t y, int64_t w, int64_t h, const qdraw_rect &clip) {
    // Works on edges rather than sizes: x = -5 with w = 20 against a clip covering 0 to 10 gives
    // left 0 and right 10, so a width of 10.
    int64_t left = std::max<int64_t>(x, clip.x), top = std::max<int64_t>(y, clip.y);
    int64_t right = std::min<int64_t>(x + w, int64_t{clip.x} + clip.w);
    int64_t bottom = std::min<int64_t>(y + h, int64_t{clip.y} + clip.h);
    // Right and bottom are exclusive, so rectangles that merely touch count as empty.
    if (right <= left || bottom <= top)
        return qdraw_rect{0, 0, 0, 0};
    // Narrowing cannot lose anything here: a result that is not empty lies within the clip, whose
    // coordinates are 32-bit.
    return qdraw_rect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                      static_cast<int32_t>(bottom - top)};
}

// A rectangle of drawing coordinates (width and height not negative),
// translated and clipped.
qdraw_rect translated_clip(const qdraw_surface *s, int64_t x, int64_t y, int64_t w, int64_t h) {
    return intersect(x + s->state.translate_x, y + s->state.translate_y, w, h, s->state.clip);
}

// Points the state's routines at the operator's, in the current kernel set.
// IN has no point routine of its own: the previous one stays.
void bind_operator(qdraw_state &st) {
    // Must run after each change of op, because the drawing calls use the cached routines and do
    // not look at op.
    const qdraw_kernels &k = *module.kernels;
    switch (st.op) {
    case QDRAW_OP_SOURCE:
        st.fill = k.fill_source, st.point = k.point_source, st.blit = k.blit_source;
        break;
    case QDRAW_OP_IN:
        st.fill = k.fill_in, st.blit = k.blit_in;
        // After SOURCE, points drawn under IN keep replacing pixels; after OVER they keep
        // blending. The fallback applies to a state that has had no operator bound yet.
        if (!st.point)
            st.point = k.point_over;
        break;
    case QDRAW_OP_OVER:
    default:
        st.fill = k.fill_over, st.point = k.point_over, st.blit = k.blit_over;
        break;
    }
}

// The operator's routines of the current kernel set for a state that was
// bound under another set (the point routine kept as the operator left it).
void rebind(qdraw_state &st) {
    const qdraw_kernels &s = qdraw_scalar_kernels();
    const qdraw_kernels *v = qdraw_vector_kernels();
    // Read before bind_operator, which overwrites the point routine for SOURCE and OVER. Both sets
    // are compared because the state may have been bound under either. For example, a state set to
    // OVER and then IN under the scalar set still holds the scalar point_over, and comes back with
    // the vector one if that set is now current.
    bool point_over = st.point == s.point_over || (v && st.point == v->point_over);
    bind_operator(st);
    st.point = point_over ? module.kernels->point_over : module.kernels->point_source;
}

// Wipes the whole record first, which also drops a recycled record's free-list link and any
// saved-state pointer. The surface starts with opaque black, no translation, a clip covering all
// of it, font slot 0 and the OVER operator.
void init_surface(qdraw_surface *s, int32_t width, int32_t height, pixel_t *data, uint32_t stride, bool owns) {
    *s = qdraw_surface{};
    s->width = width;
    s->height = height;
    s->stride = stride;
    s->data = data;
    s->owns_data = owns ? 1 : 0;
    s->state.colour = 0xff000000u;
    s->state.clip = qdraw_rect{0, 0, width, height};
    s->state.font = 0;
    s->state.op = QDRAW_OP_OVER;
    bind_operator(s->state);
}

// Takes a record from the free list before allocating a new one. A recycled record still carries
// its next_free link, so the caller must pass it to init_surface before use.
qdraw_surface *new_surface_record() {
    qdraw_surface *s = module.free_surfaces;
    if (s) {
        module.free_surfaces = s->next_free;
        return s;
    }
    return static_cast<qdraw_surface *>(gen_calloc_hook(1, sizeof(qdraw_surface)));
}

// Expects a rectangle in surface coordinates that is already clipped. The routine is a parameter
// so that qdraw_clear can bypass the state's operator.
void fill_clipped(qdraw_surface *s, const qdraw_rect &r, qdraw_fill_fn fill, pixel_t colour) {
    for (int32_t y = r.y; y < r.y + r.h; y++)
        fill(row_at(s, r.x, y), r.w, colour);
}

// Fills a rectangle of drawing coordinates (width and height not negative)
// with the state's colour and operator, translated and clipped.
void fill_wide(qdraw_surface *s, int64_t x, int64_t y, int64_t w, int64_t h) {
    qdraw_rect r = translated_clip(s, x, y, w, h);
    if (r.w > 0 && r.h > 0)
        fill_clipped(s, r, s->state.fill, s->state.colour);
}

// Blits the w x h rectangle of src at (sx, sy) to dst at (x, y), both
// already inside their surfaces.
void blit_clipped(qdraw_surface *dst, int32_t x, int32_t y, int32_t w, int32_t h, const qdraw_surface *src,
                  int32_t sx, int32_t sy) {
    // The two surfaces may have different strides, so each row's address is worked out separately.
    // The destination's operator decides how the pixels combine; the source's state plays no part.
    for (int32_t r = 0; r < h; r++)
        dst->state.blit(row_at(dst, x, y + r), row_at(src, sx, sy + r), w);
}

// Takes translated coordinates. They stay 64-bit until the clip test has passed, so a point far
// outside is rejected instead of being wrapped onto the surface by the cast.
void plot(qdraw_surface *s, int64_t x, int64_t y) {
    const qdraw_rect &c = s->state.clip;
    if (x < c.x || y < c.y || x >= int64_t{c.x} + c.w || y >= int64_t{c.y} + c.h)
        return;
    s->state.point(row_at(s, static_cast<int32_t>(x), static_cast<int32_t>(y)), s->state.colour);
}

} // namespace

// Releases the fonts in the slots before loading new ones, so pointers obtained earlier from
// qdraw_get_font must not be kept across this call. It also selects the vector kernels where there
// are any, so a caller that wants the scalar ones must switch them off afterwards.
void qdraw_init(bool namedFonts) {
    for (int32_t i = 0; i < QDRAW_NUM_FONTS; i++)
        qfont_free(module.fonts[i]);
    if (namedFonts) {
        module.fonts[0] = qfont_from_family_list("[MONOSPACE]", 13);
        module.fonts[1] = qfont_from_family_list("[SANS]", 14);
    } else {
        module.fonts[0] = qfont_builtin_13x6();
        module.fonts[1] = qfont_builtin_13x6();
    }
    qdraw_use_vector_kernels(true);
}

// Clears each slot after freeing it, so a later qdraw_init does not free the same font again and
// qdraw_draw_text finds no font and returns. Surfaces, free lists and the scratch buffer are left
// as they are.
void qdraw_fini() {
    for (int32_t i = 0; i < QDRAW_NUM_FONTS; i++) {
        qfont_free(module.fonts[i]);
        module.fonts[i] = nullptr;
    }
}

// Returns whether the vector set is now in use, so false also when it was asked for but does not
// exist. Live surfaces keep the routines they have until their operator is set or a state is
// popped; qdraw_clear follows the new set at once.
bool qdraw_use_vector_kernels(bool on) {
    const qdraw_kernels *vector = on ? qdraw_vector_kernels() : nullptr;
    module.kernels = vector ? vector : &qdraw_scalar_kernels();
    return vector != nullptr;
}

qdraw_surface *qdraw_create(int32_t width, int32_t height) {
    if (width < 1 || height < 1) {
        gen_warning("qdraw_create received non-positive width and/or height.");
        return nullptr;
    }
    auto *data = static_cast<pixel_t *>(gen_realloc_array(nullptr, static_cast<size_t>(width) * height,
                                                          sizeof(pixel_t)));
    // The buffer comes from a realloc with unspecified contents, so it is cleared to make the new
    // surface fully transparent.
    memset(data, 0, static_cast<size_t>(width) * height * sizeof(pixel_t));
    qdraw_surface *s = new_surface_record();
    init_surface(s, width, height, data, static_cast<uint32_t>(width) * sizeof(pixel_t), true);
    return s;
}

// Wraps a buffer that stays the caller's: it must remain valid as long as the surface is used, and
// qdraw_destroy leaves it alone. Existing pixels are kept.
qdraw_surface *qdraw_create_with_data(int32_t width, int32_t height, pixel_t *data, uint32_t stride) {
    if (!data) {
        gen_warning("qdraw_create_with_data received NULL data");
        return nullptr;
    }
    if (width < 1 || height < 1) {
        gen_warning("qdraw_create received non-positive width and/or height");
        return nullptr;
    }
    gen_assert(stride == 0 || stride >= static_cast<uint64_t>(width) * sizeof(pixel_t),
               "stride == 0 || stride >= width * sizeof(pixel_t)", __FILE__, __LINE__, 0);
    // Zero stands for tightly packed rows: a width of 10 gives 10 * sizeof(pixel_t) bytes per row.
    if (stride == 0)
        stride = static_cast<uint32_t>(width) * sizeof(pixel_t);
    qdraw_surface *s = new_surface_record();
    init_surface(s, width, height, data, stride, false);
    return s;
}

void qdraw_destroy(qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface);
    // Popping returns each saved record to the module's free list; wiping the surface first would
    // lose them.
    while (surface->saved)
        qdraw_pop_state(surface);
    if (surface->owns_data)
        gen_free_hook(surface->data);
    *surface = qdraw_surface{};
    // Set after the wipe, which would otherwise clear the link and cut off the rest of the free
    // list.
    surface->next_free = module.free_surfaces;
    module.free_surfaces = surface;
}

void qdraw_get_size(const qdraw_surface *surface, int32_t *width, int32_t *height) {
    QDRAW_NULL_CHECK(surface);
    if (width)
        *width = surface->width;
    if (height)
        *height = surface->height;
}

// Gives direct access to the live buffer, which the surface keeps. Rows must be stepped by the
// returned stride in bytes, since a wrapped buffer may have padding after each row.
pixel_t *qdraw_get_data(qdraw_surface *surface, uint32_t *stride) {
    QDRAW_NULL_CHECK(surface, nullptr);
    gen_assert(stride != nullptr, "stride != NULL", __FILE__, __LINE__, 0);
    *stride = surface->stride;
    return surface->data;
}

// Works in surface coordinates, ignoring translation and clip. It returns false outside the
// surface and leaves pixel untouched; a null pixel makes it a plain bounds test.
bool qdraw_get_pixel(const qdraw_surface *surface, int32_t x, int32_t y, pixel_t *pixel) {
    QDRAW_NULL_CHECK(surface, false);
    if (x < 0 || y < 0 || x >= surface->width || y >= surface->height)
        return false;
    if (pixel)
        *pixel = *row_at(surface, x, y);
    return true;
}

// Stores the value as it is, in surface coordinates: translation, clip, operator and the
// premultiplied check do not apply.
bool qdraw_set_pixel(qdraw_surface *surface, int32_t x, int32_t y, pixel_t pixel) {
    QDRAW_NULL_CHECK(surface, false);
    if (x < 0 || y < 0 || x >= surface->width || y >= surface->height)
        return false;
    *row_at(surface, x, y) = pixel;
    return true;
}

void qdraw_set_color(qdraw_surface *surface, pixel_t colour) {
    QDRAW_NULL_CHECK(surface);
    uint32_t a = colour >> 24;
    // In a premultiplied colour no channel may exceed alpha, so larger ones are lowered to it. For
    // example 0x80ff4020 has alpha 0x80: red drops from 0xff to 0x80, the others stay, and
    // 0x80804020 is stored with a warning.
    pixel_t checked = colour & 0xff000000u;
    bool invalid = false;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t channel = (colour >> shift) & 0xFF;
        if (channel > a) {
            channel = a;
            invalid = true;
        }
        checked |= channel << shift;
    }
    if (invalid)
        gen_warning("qdraw_set_color received an invalid premultiplied color.");
    surface->state.colour = checked;
}

// Skips the channel check and the warning, so the caller must see to it that no channel exceeds
// alpha.
void qdraw_set_color_unchecked(qdraw_surface *surface, pixel_t colour) {
    QDRAW_NULL_CHECK(surface);
    surface->state.colour = colour;
}

pixel_t qdraw_get_color(const qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface, 0);
    return surface->state.colour;
}

void qdraw_set_operator(qdraw_surface *surface, qdraw_operator op) {
    QDRAW_NULL_CHECK(surface);
    // Any value other than SOURCE and IN is stored as OVER, which matches the default case of
    // bind_operator.
    if (op != QDRAW_OP_SOURCE && op != QDRAW_OP_IN)
        op = QDRAW_OP_OVER;
    surface->state.op = op;
    bind_operator(surface->state);
}

// Offsets add up over calls; a push before and a pop after restores the earlier origin. The
// current clip stays where it is on the surface.
void qdraw_translate(qdraw_surface *surface, int32_t dx, int32_t dy) {
    QDRAW_NULL_CHECK(surface);
    surface->state.translate_x += dx;
    surface->state.translate_y += dy;
}

void qdraw_set_clip(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h) {
    QDRAW_NULL_CHECK(surface);
    int64_t rx = x, ry = y, rw = w, rh = h;
    // A negative size extends the other way: x = 10 with w = -4 becomes x = 6 with w = 4.
    if (rw < 0)
        rx += rw, rw = -rw;
    if (rh < 0)
        ry += rh, rh = -rh;
    // Intersecting with the current clip means a call can shrink the drawable area but not widen
    // it. To get a larger clip back, push the state beforehand and pop it; an empty clip also
    // stays empty until then.
    surface->state.clip =
        intersect(rx + surface->state.translate_x, ry + surface->state.translate_y, rw, rh, surface->state.clip);
}

// The result is in surface coordinates, so passing it back to qdraw_set_clip under a nonzero
// translation would shift it.
qdraw_rect qdraw_get_clip(const qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface, (qdraw_rect{0, 0, 0, 0}));
    return surface->state.clip;
}

// Saves a copy and leaves the live state unchanged, so drawing goes on with the same settings.
void qdraw_push_state(qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface);
    qdraw_state *saved = module.free_states;
    if (saved)
        module.free_states = saved->previous;
    else
        saved = static_cast<qdraw_state *>(gen_calloc_hook(1, sizeof(qdraw_state)));
    *saved = surface->state;
    // Must follow the copy, which overwrites the link with that of the live state.
    saved->previous = surface->saved;
    surface->saved = saved;
}

void qdraw_pop_state(qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface);
    qdraw_state *saved = surface->saved;
    if (!saved) {
        gen_warning("qdraw_pop_state found no state to pop");
        return;
    }
    // Unlinks the record before it goes onto the free list, because both lists use the same
    // previous field.
    surface->saved = saved->previous;
    surface->state = *saved;
    surface->state.previous = nullptr;
    // The kernels may have been switched since the state was saved.
    rebind(surface->state);
    saved->previous = module.free_states;
    module.free_states = saved;
}

void qdraw_set_font(qdraw_surface *surface, int32_t font) {
    QDRAW_NULL_CHECK(surface);
    // qdraw_draw_text and qdraw_text_extent index the slots with this number without testing it
    // again, so it has to be in range here.
    gen_assert(font >= 0 && font < QDRAW_NUM_FONTS, "font >= 0 && font < QDRAW_NUM_FONTS", __FILE__, __LINE__, 0);
    surface->state.font = font;
}

// The slot takes ownership: the font is freed when it is replaced, or by qdraw_init or qdraw_fini.
// Passing the font the slot already holds frees nothing, so the stored pointer stays valid.
void qdraw_replace_font(int32_t id, qfont_font *font) {
    gen_assert(id >= 0 && id < QDRAW_NUM_FONTS, "id >= 0 && id < QDRAW_NUM_FONTS", __FILE__, __LINE__, 0);
    if (module.fonts[id] != font)
        qfont_free(module.fonts[id]);
    module.fonts[id] = font;
}

const qfont_font *qdraw_get_font(int32_t id) {
    if (id < 0 || id >= QDRAW_NUM_FONTS)
        return nullptr;
    return module.fonts[id];
}

// Converts in place from drawing to surface coordinates, so the results must not be translated
// again. When nothing is visible it returns false and all four values become 0.
bool qdraw_clip_rect(const qdraw_surface *surface, int32_t *x, int32_t *y, int32_t *w, int32_t *h) {
    QDRAW_NULL_CHECK(surface, false);
    int64_t rx = *x, ry = *y, rw = *w, rh = *h;
    if (rw < 0) {
        gen_warning("A qdraw call received a negative width.");
        rx += rw, rw = -rw;
    }
    if (rh < 0) {
        gen_warning("A qdraw call received a negative height.");
        ry += rh, rh = -rh;
    }
    qdraw_rect r = translated_clip(surface, rx, ry, rw, rh);
    *x = r.x, *y = r.y, *w = r.w, *h = r.h;
    return r.w > 0 && r.h > 0;
}

// Makes the clip area fully transparent whatever the colour and operator are: it takes fill_source
// from the current kernel set. The clip is already in surface coordinates, so no translation is
// added.
void qdraw_clear(qdraw_surface *surface) {
    QDRAW_NULL_CHECK(surface);
    qdraw_rect c = surface->state.clip;
    if (c.w > 0 && c.h > 0)
        fill_clipped(surface, c, module.kernels->fill_source, 0);
}

void qdraw_fill_rect(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h) {
    QDRAW_NULL_CHECK(surface);
    // On success the variables hold surface coordinates, ready for fill_clipped.
    if (qdraw_clip_rect(surface, &x, &y, &w, &h))
        fill_clipped(surface, qdraw_rect{x, y, w, h}, surface->state.fill, surface->state.colour);
}

void qdraw_draw_point(qdraw_surface *surface, int32_t x, int32_t y) {
    QDRAW_NULL_CHECK(surface);
    plot(surface, int64_t{x} + surface->state.translate_x, int64_t{y} + surface->state.translate_y);
}

void qdraw_outline_rect(qdraw_surface *surface, int32_t x, int32_t y, int32_t w, int32_t h) {
    QDRAW_NULL_CHECK(surface);
    if (w < 0 || h < 0) {
        gen_warning("qdraw_outline_rect received negative width and/or height");
        return;
    }
    // The edges are placed in wide arithmetic: a rectangle that reaches past
    // the end of the coordinates is clipped like a fill, never wrapped.
    int64_t left = x, top = y, width = w, height = h;
    // The side edges leave out the corner pixels, so that none is blended twice under OVER. A 5 x
    // 4 outline fills two rows of 5 and two columns of 2, 14 pixels in all. With a side under 3
    // there is no interior, and one plain fill covers the same pixels.
    if (w >= 3 && h >= 3) {
        fill_wide(surface, left, top, width, 1);
        fill_wide(surface, left, top + height - 1, width, 1);
        fill_wide(surface, left, top + 1, 1, height - 2);
        fill_wide(surface, left + width - 1, top + 1, 1, height - 2);
    } else {
        fill_wide(surface, left, top, width, height);
    }
}

// Bresenham's algorithm with both end points drawn. Clipping is done per point in plot, so cutting
// a line off does not change which of its pixels are chosen; a long line outside the clip still
// walks its full length.
void qdraw_draw_line(qdraw_surface *surface, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    QDRAW_NULL_CHECK(surface);
    int64_t x = int64_t{x0} + surface->state.translate_x, y = int64_t{y0} + surface->state.translate_y;
    int64_t xe = int64_t{x1} + surface->state.translate_x, ye = int64_t{y1} + surface->state.translate_y;
    int64_t dx = xe > x ? xe - x : x - xe, dy = ye > y ? y - ye : ye - y; // dy <= 0
    int64_t step_x = x < xe ? 1 : -1, step_y = y < ye ? 1 : -1;
    // Holds the balance between the two axes. From (0,0) to (3,1), dx = 3, dy = -1 and error
    // starts at 2; the points are (0,0), (1,0), (2,1) and (3,1).
    int64_t error = dx + dy;
    for (;;) {
        plot(surface, x, y);
        if (x == xe && y == ye)
            break;
        // Taken once per round, so that both tests use the same value even after the first has
        // changed error. When both pass, the step is diagonal.
        int64_t twice = 2 * error;
        if (twice >= dy) {
            error += dy;
            x += step_x;
        }
        if (twice <= dx) {
            error += dx;
            y += step_y;
        }
    }
}

void qdraw_composite(qdraw_surface *dst, int32_t x, int32_t y, int32_t w, int32_t h, const qdraw_surface *src,
                     int32_t sx, int32_t sy) {
    QDRAW_NULL_CHECK(dst);
    if (!src) {
        gen_warning("qdraw_composite ignoring NULL source surface");
        return;
    }
    if (w < 0 || h < 0) {
        gen_warning("qdraw_composite received negative width and/or height");
        return;
    }
    int64_t tx = int64_t{x} + dst->state.translate_x, ty = int64_t{y} + dst->state.translate_y;
    qdraw_rect r = intersect(tx, ty, w, h, dst->state.clip);
    if (r.w <= 0 || r.h <= 0)
        return;
    // Whatever the clip cut off at the left and top must be skipped in the source too. With x =
    // -5, sx = 0 and a clip starting at 0, drawing starts at column 0 and reading at source column
    // 5.
    int64_t ox = int64_t{sx} + (r.x - tx), oy = int64_t{sy} + (r.y - ty);
    int64_t cw = r.w, ch = r.h, cx = r.x, cy = r.y;
    // The destination moves along with the source, so the remaining pixels keep their place: sx =
    // -3, x = 10 and w = 20, unclipped, draws 17 columns starting at 13.
    if (ox < 0) {
        gen_warning("qdraw_composite shifted the sx parameter to avoid reading off the edge of the source image.");
        cx -= ox, cw += ox, ox = 0;
    }
    if (oy < 0) {
        gen_warning("qdraw_composite shifted the sy parameter to avoid reading off the edge of the source image.");
        cy -= oy, ch += oy, oy = 0;
    }
    if (ox + cw > src->width) {
        gen_warning("qdraw_composite reduced the width parameter to avoid reading off the edge of the source "
                    "image.");
        cw = src->width - ox;
    }
    if (oy + ch > src->height) {
        gen_warning("qdraw_composite reduced the height parameter to avoid reading off the edge of the source "
                    "image.");
        ch = src->height - oy;
    }
    // The adjustments above can leave a size of zero or less, for example when the source start
    // lies past the source's edge; nothing is drawn then.
    if (cw >= 1 && ch >= 1)
        blit_clipped(dst, static_cast<int32_t>(cx), static_cast<int32_t>(cy), static_cast<int32_t>(cw),
                     static_cast<int32_t>(ch), src, static_cast<int32_t>(ox), static_cast<int32_t>(oy));
}

// Clears out before checking the surface, so a null surface yields zero metrics rather than
// leftovers.
void qdraw_text_extent(qfont_metrics *out, const qdraw_surface *surface, const char *text) {
    if (!out)
        return;
    *out = qfont_metrics{};
    QDRAW_NULL_CHECK(surface);
    qfont_measure_text(module.fonts[surface->state.font], text, out);
}

void qdraw_draw_text(qdraw_surface *surface, const char *text, int32_t x, int32_t y) {
    QDRAW_NULL_CHECK(surface);
    const qfont_font *font = module.fonts[surface->state.font];
    if (!font || !text || !*text)
        return;
    qfont_metrics m{};
    qfont_measure_text(font, text, &m);
    // The measured box is clipped first, so text that is entirely out of view costs no rendering.
    int32_t bx = x, by = y, bw = m.width, bh = m.height;
    if (bw <= 0 || bh <= 0 || !qdraw_clip_rect(surface, &bx, &by, &bw, &bh))
        return;
    // The part of the box clipped away on the left and at the top: the text
    // is rendered from its origin up to the visible part's far corner.
    int32_t ox = static_cast<int32_t>(bx - (int64_t{x} + surface->state.translate_x));
    int32_t oy = static_cast<int32_t>(by - (int64_t{y} + surface->state.translate_y));
    // With 30 pixel wide text at x = -4 and a clip starting at 0, ox is 4 and bw 26, so sw is 30:
    // rendering starts at the text's origin, and the blit skips the first 4 columns.
    int32_t sw = ox + bw, sh = oy + bh;
    size_t pixels = static_cast<size_t>(sw) * static_cast<size_t>(sh);
    if (pixels > module.scratch_pixels) {
        // Freed and allocated anew instead of resized, since the old pixels are not needed.
        gen_free_hook(module.scratch);
        module.scratch = static_cast<pixel_t *>(gen_realloc_array(nullptr, pixels, sizeof(pixel_t)));
        module.scratch_pixels = pixels;
    }
    // Clears just the part used this time; pixels left from an earlier text would otherwise be
    // blitted along with the new one.
    memset(module.scratch, 0, pixels * sizeof(pixel_t));
    pixel_t colour = surface->state.colour;
    qfont_draw_text(font, text, &colour, module.scratch, sw, sh);
    init_surface(&module.scratch_surface, sw, sh, module.scratch, static_cast<uint32_t>(sw) * sizeof(pixel_t), false);
    // Goes through the surface's operator, so the transparent pixels around the glyphs are
    // combined too: under OVER they leave the background, under SOURCE they replace it.
    blit_clipped(surface, bx, by, bw, bh, &module.scratch_surface, ox, oy);
}

// Writes width * height values without row padding, so out must have room for them. Alpha is
// dropped and the low bits are cut off, not rounded: 0xffff8040 becomes 0xfc08, from red 31, green
// 32 and blue 8.
void qdraw_convert_565(const qdraw_surface *surface, uint16_t *out) {
    QDRAW_NULL_CHECK(surface);
    for (int32_t y = 0; y < surface->height; y++) {
        const pixel_t *row = row_at(surface, 0, y);
        for (int32_t x = 0; x < surface->width; x++) {
            pixel_t p = row[x];
            uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            *out++ = static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
        }
    }
}

void qdraw_convert_gen(const qdraw_surface *surface, uint8_t *out, int32_t bytesPerPixel, uint32_t redMask,
                       uint32_t greenMask, uint32_t blueMask) {
    QDRAW_NULL_CHECK(surface);
    if (bytesPerPixel < 1 || bytesPerPixel > 4) {
        gen_warning("qdraw_convert_gen got invalid bytes_per_pixel");
        return;
    }
    uint32_t mask[3] = {redMask, greenMask, blueMask};
    int r_shift[3], l_shift[3];
    for (int i = 0; i < 3; i++) {
        // The number of bits in a mask is the channel's precision. A red mask of 0xf800 has 5 bits
        // starting at bit 11, so red is shifted right by 3 and then left by 11.
        int bits = __builtin_popcount(mask[i]);
        r_shift[i] = 8 - bits;
        // __builtin_ctz is undefined for 0. An absent channel has no bits, so it is shifted right
        // by 8 and adds nothing to the pixel.
        l_shift[i] = mask[i] ? __builtin_ctz(mask[i]) : 0;
        // More than 8 bits would make the right shift negative, as the source channels have 8 bits
        // each.
        gen_assert(r_shift[i] >= 0, "r_shift[i] >= 0", __FILE__, __LINE__, 0);
        // A contiguous mask is empty once its run of bits is shifted out.
        mask[i] = bits >= 32 ? 0 : (mask[i] >> l_shift[i]) >> bits;
        // A mask with gaps leaves bits over: 0x5 has two bits set, and shifting it by 2 leaves 1.
        gen_assert(mask[i] == 0, "mask[i] == 0", __FILE__, __LINE__, 0);
    }
    for (int32_t y = 0; y < surface->height; y++) {
        const pixel_t *row = row_at(surface, 0, y);
        for (int32_t x = 0; x < surface->width; x++) {
            pixel_t p = row[x];
            uint32_t channel[3] = {(p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF};
            uint32_t v = 0;
            for (int i = 0; i < 3; i++)
                v |= (channel[i] >> r_shift[i]) << l_shift[i];
            // Writes the low byte first, whatever the byte order of the host, and packs the pixels
            // without row padding. Bits of v above bytesPerPixel bytes are dropped.
            for (int32_t b = 0; b < bytesPerPixel; b++)
                *out++ = static_cast<uint8_t>(v >> (8 * b));
        }
    }
}
