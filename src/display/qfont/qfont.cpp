// The font record: cropping glyphs to their ink, tightening, text layout,
// measurement and drawing, and the serialised form.
#include "display/qfont/qfont.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"

namespace {

bool is_layout_control(int ch) { return ch == '\t' || ch == '\n' || ch == '\r'; }

uint8_t *copy_coverage(const uint8_t *coverage, int32_t bytes) {
    if (!coverage || bytes <= 0)
        return nullptr;
    auto *copy = static_cast<uint8_t *>(gen_calloc_hook(static_cast<uint32_t>(bytes), 1));
    memcpy(copy, coverage, static_cast<size_t>(bytes));
    return copy;
}

void free_glyphs(qfont_font *font) {
    for (qfont_glyph &g : font->glyphs) {
        gen_free_hook(g.coverage);
        g.coverage = nullptr;
    }
}

// The glyph cut to its inked columns, or a blank of the same advance; the
// font-wide grey flag and largest extents follow it.
qfont_glyph crop_glyph(const qfont_glyph &g, int32_t ascent, int32_t height, qfont_font *out) {
    qfont_glyph c{};
    c.advance = g.advance;
    int32_t first_column = INT32_MAX, last_column = -1, first_row = INT32_MAX, last_row = -1;
    if (g.coverage) {
        for (int32_t r = 0; r < height; r++) {
            for (int32_t x = 0; x < g.width; x++) {
                uint8_t v = g.coverage[r * g.width + x];
                if (v == 0)
                    continue;
                if (v != 255)
                    out->grey = 1;
                first_column = std::min(first_column, x);
                last_column = std::max(last_column, x);
                first_row = std::min(first_row, r);
                last_row = std::max(last_row, r);
            }
        }
    }
    if (last_column < 0) {
        c.pad_left = g.advance;
    } else {
        c.width = last_column - first_column + 1;
        c.pad_left = g.pad_left + first_column;
        c.pad_right = g.advance - c.pad_left - c.width;
        c.top = std::max(0, ascent - first_row);
        c.bottom = std::max(0, last_row + 1 - ascent);
        c.coverage = static_cast<uint8_t *>(gen_calloc_hook(static_cast<uint32_t>(c.width * height), 1));
        for (int32_t r = 0; r < height; r++)
            memcpy(c.coverage + r * c.width, g.coverage + r * g.width + first_column, static_cast<size_t>(c.width));
    }
    out->max_top = std::max(out->max_top, c.top);
    out->max_bottom = std::max(out->max_bottom, c.bottom);
    out->max_advance = std::max(out->max_advance, c.advance);
    return c;
}

// Fills out (whose glyphs are empty) with the cropped glyphs of font.
void crop_into(const qfont_font *font, uint8_t missing, qfont_font *out) {
    if (missing == 0 || is_layout_control(missing) || missing == QFONT_HALF_SPACE)
        missing = '?';
    memcpy(out->name, font->name, sizeof out->name);
    out->name[sizeof out->name - 1] = 0;
    out->ascent = font->ascent;
    out->descent = font->descent;
    out->height = font->height;
    out->grey = 0;
    out->max_top = out->max_bottom = out->max_advance = 0;
    for (int ch = 1; ch <= 254; ch++) {
        if (is_layout_control(ch))
            continue;
        const qfont_glyph &g = font->glyphs[ch];
        if ((g.coverage && g.width > 0) || g.advance > 0)
            out->glyphs[ch] = crop_glyph(g, font->ascent, font->height, out);
    }
    // A character with neither ink nor advance is one the font lacks: it
    // shows the missing character. One with an advance but no ink (the
    // space) stays blank.
    const qfont_glyph &shown = out->glyphs[missing];
    for (int ch = 0; ch <= 254; ch++) {
        qfont_glyph &g = out->glyphs[ch];
        if (ch == missing || g.width > 0 || g.advance > 0)
            continue;
        g = shown;
        g.coverage = copy_coverage(shown.coverage, shown.width * out->height);
    }
    qfont_glyph &half = out->glyphs[QFONT_HALF_SPACE];
    half = qfont_glyph{};
    half.advance = out->glyphs[static_cast<unsigned char>('0')].width / 2;
    half.pad_left = half.advance;
    out->cropped = 1;
}

// Little-endian 32-bit fields of the serialised form.
void put_i32(uint8_t **cursor, int32_t value) {
    auto u = static_cast<uint32_t>(value);
    uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                        static_cast<uint8_t>(u >> 24)};
    qfont_put_bytes(cursor, bytes, 4);
}

int32_t get_i32(const uint8_t **cursor) {
    uint8_t b[4];
    qfont_get_bytes(cursor, b, 4);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

// Bounds on what a serialised font may claim: glyphs wider than a few
// hundred pixels or fonts taller than that are no font this code made.
constexpr int32_t kMaxSerialHeight = 4096;
constexpr int32_t kMaxSerialWidth = 4096;

} // namespace

qfont_font *qfont_crop(const qfont_font *font, uint8_t missingChar) {
    if (!font)
        return nullptr;
    auto *out = static_cast<qfont_font *>(gen_calloc_hook(1, sizeof(qfont_font)));
    crop_into(font, missingChar, out);
    return out;
}

void qfont_crop_font(qfont_font *font, uint8_t missingChar) {
    if (!font)
        return;
    qfont_font *cropped = qfont_crop(font, missingChar);
    free_glyphs(font);
    memcpy(font, cropped, sizeof *font);
    gen_free_hook(cropped);
}

void qfont_tighten(qfont_font *font) {
    if (!font)
        return;
    int32_t top = 0, bottom = 0;
    for (int ch = 1; ch <= 126; ch++) {
        const qfont_glyph &g = font->glyphs[ch];
        if (g.width <= 0)
            continue;
        top = std::max(top, g.top);
        bottom = std::max(bottom, g.bottom);
    }
    // Both stay within the old bitmap: top counts rows from row 0 to the
    // ascent line, bottom rows from it to the last row.
    top = std::min(top, font->ascent);
    bottom = std::min(bottom, font->descent);
    int32_t first_row = font->ascent - top;
    int32_t height = top + bottom;
    for (qfont_glyph &g : font->glyphs) {
        gen_assert(g.pad_left >= 0, "g->pad_left >= 0", __FILE__, __LINE__, 0);
        if (!g.coverage)
            continue;
        uint8_t *cut = nullptr;
        if (g.width > 0 && height > 0) {
            cut = static_cast<uint8_t *>(gen_calloc_hook(static_cast<uint32_t>(g.width * height), 1));
            memcpy(cut, g.coverage + first_row * g.width, static_cast<size_t>(g.width * height));
        }
        gen_free_hook(g.coverage);
        g.coverage = cut;
        g.top = std::min(g.top, top);
        g.bottom = std::min(g.bottom, bottom);
    }
    font->ascent = top;
    font->descent = bottom;
    font->height = height;
    font->max_top = std::min(font->max_top, top);
    font->max_bottom = std::min(font->max_bottom, bottom);
}

void qfont_free(qfont_font *font) {
    if (!font)
        return;
    free_glyphs(font);
    gen_free_hook(font);
}

void qfont_layout_text(const qfont_font *font, const char *text, const pixel_t *colour, pixel_t *pixels, int32_t width,
                       int32_t height, qfont_metrics *out) {
    qfont_metrics m{};
    if (!font) {
        if (out)
            *out = m;
        return;
    }
    bool draw = pixels && colour && width > 0 && height > 0;
    pixel_t c = colour ? *colour : 0;
    const int32_t channels[4] = {static_cast<int32_t>(c & 0xFF), static_cast<int32_t>((c >> 8) & 0xFF),
                                 static_cast<int32_t>((c >> 16) & 0xFF), static_cast<int32_t>(c >> 24)};
    const int32_t tab_stop = 4 * font->glyphs[static_cast<unsigned char>(' ')].advance;
    int32_t x = 0, y = 0, widest = 0, lines = 1;
    bool inked = false;
    int32_t ink_left = 0, ink_right = 0, ink_top = 0, ink_bottom = 0;
    for (const char *p = text ? text : ""; *p; p++) {
        auto ch = static_cast<unsigned char>(*p);
        if (ch == '\r')
            continue;
        if (ch == '\n') {
            widest = std::max(widest, x);
            lines++;
            y += font->height;
            x = 0;
            continue;
        }
        if (ch == '\t') {
            if (tab_stop > 0)
                x = (x / tab_stop + 1) * tab_stop;
            continue;
        }
        const qfont_glyph &g = font->glyphs[ch];
        int32_t left = x + g.pad_left;
        if (g.width > 0) {
            int32_t right = left + g.width - 1, top = font->ascent + y - g.top, bottom = font->ascent + y + g.bottom;
            if (!inked) {
                ink_left = left, ink_right = right, ink_top = top, ink_bottom = bottom;
                inked = true;
            } else {
                ink_left = std::min(ink_left, left);
                ink_right = std::max(ink_right, right);
                ink_top = std::min(ink_top, top);
                ink_bottom = std::max(ink_bottom, bottom);
            }
            if (draw && g.coverage && x < width && y < height) {
                for (int32_t r = 0; r < font->height && y + r < height; r++) {
                    if (y + r < 0)
                        continue;
                    const uint8_t *row = g.coverage + r * g.width;
                    pixel_t *dest = pixels + static_cast<size_t>(y + r) * static_cast<size_t>(width);
                    for (int32_t col = 0; col < g.width; col++) {
                        int32_t px = left + col;
                        int32_t cov = row[col];
                        if (cov == 0 || px < 0 || px >= width)
                            continue;
                        pixel_t v = 0;
                        for (int k = 0; k < 4; k++)
                            v |= static_cast<pixel_t>((cov * channels[k] + 255) >> 8) << (8 * k);
                        dest[px] = v;
                    }
                }
            }
        }
        x += g.pad_left + g.width + g.pad_right;
    }
    widest = std::max(widest, x);
    if (out) {
        m.width = widest;
        m.height = lines * font->height;
        if (inked) {
            m.ink_left = ink_left;
            m.ink_right = ink_right;
            m.ink_top = ink_top;
            m.ink_bottom = ink_bottom;
        }
        m.lines = lines;
        m.ascent = font->ascent;
        m.descent = font->descent;
        *out = m;
    }
}

void qfont_measure_text(const qfont_font *font, const char *text, qfont_metrics *out) {
    if (!out)
        return;
    qfont_layout_text(font, text, nullptr, nullptr, 0, 0, out);
}

void qfont_draw_text(const qfont_font *font, const char *text, const pixel_t *colour, pixel_t *pixels, int32_t width,
                     int32_t height) {
    if (!font || !text || !*text || !pixels || width <= 0 || height <= 0)
        return;
    qfont_layout_text(font, text, colour, pixels, width, height, nullptr);
}

void qfont_put_bytes(uint8_t **cursor, const void *data, uint32_t n) {
    if (n)
        memcpy(*cursor, data, n);
    *cursor += n;
}

void qfont_get_bytes(const uint8_t **cursor, void *data, uint32_t n) {
    if (n)
        memcpy(data, *cursor, n);
    *cursor += n;
}

uint8_t *qfont_serialize(const qfont_font *font, uint32_t *size) {
    if (size)
        *size = 0;
    if (!font)
        return nullptr;
    uint64_t total = QFONT_SERIAL_HEADER_SIZE;
    for (const qfont_glyph &g : font->glyphs)
        total += static_cast<uint64_t>(std::max(g.width, 0)) * static_cast<uint64_t>(std::max(font->height, 0));
    auto *buffer = static_cast<uint8_t *>(gen_alloc_size(total));
    uint8_t *cursor = buffer;
    qfont_put_bytes(&cursor, font->name, QFONT_NAME_SIZE);
    put_i32(&cursor, font->ascent);
    put_i32(&cursor, font->descent);
    for (const qfont_glyph &g : font->glyphs) {
        put_i32(&cursor, g.pad_left);
        put_i32(&cursor, g.pad_right);
        put_i32(&cursor, g.width);
        put_i32(&cursor, g.advance);
    }
    for (const qfont_glyph &g : font->glyphs) {
        uint32_t n = static_cast<uint32_t>(std::max(g.width, 0) * std::max(font->height, 0));
        if (g.coverage)
            qfont_put_bytes(&cursor, g.coverage, n);
        else
            cursor += n; // the buffer is zero-filled
    }
    if (size)
        *size = static_cast<uint32_t>(total);
    return buffer;
}

qfont_font *qfont_deserialize(const uint8_t *buffer, uint32_t length) {
    if (!buffer || length < QFONT_SERIAL_HEADER_SIZE) {
        gen_error("qfont_deserialize: a font needs at least %u bytes, the buffer holds %u", QFONT_SERIAL_HEADER_SIZE,
                  buffer ? length : 0);
        return nullptr;
    }
    auto *raw = static_cast<qfont_font *>(gen_calloc_hook(1, sizeof(qfont_font)));
    const uint8_t *cursor = buffer;
    qfont_get_bytes(&cursor, raw->name, QFONT_NAME_SIZE);
    raw->name[QFONT_NAME_SIZE - 1] = 0;
    raw->ascent = get_i32(&cursor);
    raw->descent = get_i32(&cursor);
    bool sane = raw->ascent >= 0 && raw->descent >= 0 && raw->ascent <= kMaxSerialHeight &&
                raw->descent <= kMaxSerialHeight;
    raw->height = sane ? raw->ascent + raw->descent : 0;
    uint64_t total = QFONT_SERIAL_HEADER_SIZE;
    for (qfont_glyph &g : raw->glyphs) {
        g.pad_left = get_i32(&cursor);
        g.pad_right = get_i32(&cursor);
        g.width = get_i32(&cursor);
        g.advance = get_i32(&cursor);
        if (g.width < 0 || g.width > kMaxSerialWidth || g.advance < 0 || g.advance > kMaxSerialWidth ||
            g.pad_left < 0 || g.pad_left > kMaxSerialWidth)
            sane = false;
        else
            total += static_cast<uint64_t>(g.width) * static_cast<uint64_t>(raw->height);
    }
    if (!sane) {
        gen_error("qfont_deserialize: the font's sizes are out of range");
        qfont_free(raw);
        return nullptr;
    }
    if (total > length) {
        gen_error("qfont_deserialize: the font needs %llu bytes, the buffer holds %u",
                  static_cast<unsigned long long>(total), length);
        qfont_free(raw);
        return nullptr;
    }
    for (qfont_glyph &g : raw->glyphs) {
        uint32_t n = static_cast<uint32_t>(g.width * raw->height);
        if (n == 0)
            continue;
        g.coverage = static_cast<uint8_t *>(gen_calloc_hook(n, 1));
        qfont_get_bytes(&cursor, g.coverage, n);
    }
    qfont_font *font = qfont_crop(raw, '?');
    qfont_free(raw);
    return font;
}
