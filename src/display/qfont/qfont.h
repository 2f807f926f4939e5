// Bitmap fonts of 8-bit coverage for the drawing surfaces (qdraw.h): a font
// rasterised once from a system font chosen by a list of family names and a
// pixel size, or the built-in 13-row monospaced font "vedidod".
//
// A font owns its glyph bitmaps; qfont_free frees both. Fonts and candidate
// buffers come from the allocation hooks. System fonts are reached through a
// font backend (qfont_backend.h); the default one knows no system fonts, so
// every lookup by family name gives NULL and the built-in font serves all
// drawing. Main thread only.
#pragma once

#include <cstdint>

#include "display/qdraw/qdraw_pixel.h"

constexpr int32_t QFONT_NUM_GLYPHS = 256;
constexpr int32_t QFONT_NAME_SIZE = 128;
constexpr int32_t QFONT_FACE_SIZE = 64;
// The face of a system font description holds at most 31 characters.
constexpr int32_t QFONT_LOGFACE_SIZE = 32;
// A family list names at most this many faces, and each face is enumerated
// for at most this many candidates.
constexpr int32_t QFONT_MAX_FAMILIES = 128;
constexpr int32_t QFONT_MAX_CANDIDATES = 64;
// The display texts put this byte between digit groups: no ink, half the
// advance of the digit 0.
constexpr unsigned char QFONT_HALF_SPACE = 0xFF;

// One character's bitmap: width columns by the font's height rows, row by
// row, 0 no ink to 255 full ink. top and bottom count the rows of ink above
// and below the baseline (the ascent line); the glyph advances by
// pad_left + width + pad_right.
struct qfont_glyph {
    int32_t top;
    int32_t bottom;
    int32_t pad_left;
    int32_t pad_right;
    int32_t width;
    int32_t advance;
    uint8_t *coverage;
};

struct qfont_font {
    char name[QFONT_NAME_SIZE];
    int32_t ascent;
    int32_t descent;
    int32_t height; // ascent + descent
    int32_t max_top;
    int32_t max_bottom;
    int32_t max_advance;
    uint8_t grey; // some coverage lies strictly between 0 and 255
    qfont_glyph glyphs[QFONT_NUM_GLYPHS];
    uint8_t cropped;
};

// The result of measuring a text: the widest line's advance, lines times the
// font height, the extent of the inked pixels (right inclusive), the number
// of lines and the font's ascent and descent. All zero for a missing font.
struct qfont_metrics {
    int32_t width;
    int32_t height;
    int32_t ink_left;
    int32_t ink_right;
    int32_t ink_top;
    int32_t ink_bottom;
    int32_t lines;
    int32_t ascent;
    int32_t descent;
};

// The system's logical-font record: 13 integers and a face name.
struct qfont_logfont {
    int32_t height;
    int32_t width;
    int32_t escapement;
    int32_t orientation;
    int32_t weight;
    int32_t italic;
    int32_t underline;
    int32_t strike_out;
    int32_t char_set;
    int32_t out_precision;
    int32_t clip_precision;
    int32_t quality;
    int32_t pitch_and_family;
    char face[QFONT_LOGFACE_SIZE];
};

constexpr int32_t QFONT_ANSI_CHARSET = 0;
constexpr int32_t QFONT_WEIGHT_LIGHT = 300;
constexpr int32_t QFONT_WEIGHT_BOLD = 700;
constexpr int32_t QFONT_NONANTIALIASED_QUALITY = 3;

// One enumerated system font, also the form of a request. A candidate never
// has bold or italic set: those are the requested style.
struct qfont_candidate {
    char face[QFONT_FACE_SIZE];
    int32_t size;  // pixel height of a raster font, 0 for a scalable one
    float width;   // a raster font's width, 0 for a scalable one
    float aspect;  // width / height of the enumerated description
    uint8_t bold;
    uint8_t italic;
    uint8_t fixed_pitch;
    uint8_t raster;
    uint8_t ansi;
    uint8_t has_description;
    qfont_logfont description;
};

// Request flags of qfont_find_candidates: which parts of the request apply.
constexpr uint16_t QFONT_REQ_FACE = 1;          // enumerate only the request's face
constexpr uint16_t QFONT_REQ_RASTER = 2;        // skip candidates whose raster state differs
constexpr uint16_t QFONT_REQ_FIXED_PITCH = 4;   // skip candidates whose pitch differs
constexpr uint16_t QFONT_REQ_WIDTH = 8;         // the request's width goes into the description
constexpr uint16_t QFONT_REQ_WEIGHT = 16;       // weight 700 when bold, else 300
constexpr uint16_t QFONT_REQ_ITALIC = 32;       // the italic flag is set from the request
constexpr uint16_t QFONT_REQ_CHARSET = 256;     // skip candidates without the ANSI character set
// What a family-list lookup asks for: the face, ANSI, upright, weight 300.
constexpr uint16_t QFONT_REQ_FAMILY_LOOKUP = QFONT_REQ_FACE | QFONT_REQ_WEIGHT | QFONT_REQ_ITALIC | QFONT_REQ_CHARSET;

// The system font best matching the comma-separated family list at the given
// pixel size ("[MONOSPACE]", "[SANS]" and "[SERIF]" stand for their groups),
// rasterised; NULL when no face of the list is found.
qfont_font *qfont_from_family_list(const char *families, int32_t pixelSize);
// The face names a family list stands for, in order, groups expanded, each
// trimmed of blanks and cut to 63 characters, empty items left out; at most
// capacity (and at most QFONT_MAX_FAMILIES) names. Returns the count.
int32_t qfont_family_names(const char *families, char (*names)[QFONT_FACE_SIZE], int32_t capacity);
// The score of a candidate found for the index-th name of a family list
// asked for at requested pixels: lower is better.
int32_t qfont_score_candidate(const qfont_candidate *candidate, int32_t index, int32_t requested);

// Up to capacity system fonts matching the request under the flags, into
// candidates (0 for capacity 0). Each found candidate may own memory:
// qfont_free_candidates releases it.
int32_t qfont_find_candidates(const qfont_candidate *request, uint16_t flags, qfont_candidate *candidates, int32_t capacity);
void qfont_free_candidates(qfont_candidate *candidates, int32_t count);
void qfont_copy_candidate(qfont_candidate *to, const qfont_candidate *from);
void qfont_clear_candidate(qfont_candidate *candidate);

// One system font as the backend enumerates it.
struct qfont_enum_font {
    qfont_logfont description;
    int32_t pixel_height; // the raster font's height
    int32_t pixel_width;  // the raster font's average width
    uint8_t raster;
    uint8_t fixed_pitch;
};
// The enumeration state qfont_enum_callback fills.
struct qfont_enum_state {
    const qfont_candidate *request;
    uint16_t flags;
    qfont_candidate *candidates;
    int32_t capacity;
    int32_t count;
};
// Called by the backend once per system font; false stops the enumeration.
typedef bool (*qfont_enum_fn)(const qfont_enum_font *font, void *context);
// Enumerates the system fonts of the request's face (every face when
// QFONT_REQ_FACE is not in flags) through the current backend.
void qfont_enum_fonts(const qfont_candidate *request, uint16_t flags, qfont_enum_fn callback, void *context);
// The callback of qfont_find_candidates; context is a qfont_enum_state.
bool qfont_enum_callback(const qfont_enum_font *font, void *context);

// The candidate's font rasterised: its description, or one built from its
// face, size, width and style when it has none; NULL when the system cannot
// make it.
qfont_font *qfont_rasterize_candidate(const qfont_candidate *candidate);
// The font of the candidate's system description (which it must have).
qfont_font *qfont_rasterize(const qfont_candidate *candidate);
// "LOGFONT(" then 13 comma-terminated integers (height, width, escapement,
// orientation, weight, italic, underline, strike-out, character set, output
// precision, clip precision, quality, pitch and family) and the face name up
// to ")": the font of that description, or NULL.
qfont_font *qfont_from_description_text(const char *text);
// Parses a description text without rasterising it; false for another form.
bool qfont_parse_description_text(const char *text, qfont_logfont *out);

// A new font: the glyphs cut to their ink, every character without ink and
// without advance a copy of missingChar's glyph ("?" for 0, tab, line feed
// and carriage return), character 255 the half space.
qfont_font *qfont_crop(const qfont_font *font, uint8_t missingChar);
// qfont_crop into an existing font record, replacing its glyphs.
void qfont_crop_font(qfont_font *font, uint8_t missingChar);
// Recomputes ascent and descent from the ink of the characters 1 to 126 and
// cuts every bitmap to that common height.
void qfont_tighten(qfont_font *font);
void qfont_free(qfont_font *font);

// Measures text (lines end at line feeds; carriage returns are ignored; a
// tab moves to the next multiple of four space advances).
void qfont_measure_text(const qfont_font *font, const char *text, qfont_metrics *out);
// Draws text with its first line's top at row 0 of a width by height buffer
// of pixels: each inked pixel becomes the colour scaled by the coverage.
// Nothing for an empty text, a NULL font or buffer, or a non-positive size.
void qfont_draw_text(const qfont_font *font, const char *text, const pixel_t *colour, pixel_t *pixels, int32_t width,
                     int32_t height);
// The layout under both: measures into out (when not NULL) and draws when
// pixels is not NULL.
void qfont_layout_text(const qfont_font *font, const char *text, const pixel_t *colour, pixel_t *pixels, int32_t width,
                       int32_t height, qfont_metrics *out);

// The serialised form: the name (128 bytes), ascent and descent, then for
// each glyph pad_left, pad_right, width and advance (little-endian i32), then
// each glyph's width x height coverage bytes. A new buffer (gen_free_hook
// frees it) of *size bytes.
constexpr uint32_t QFONT_SERIAL_HEADER_SIZE = QFONT_NAME_SIZE + 2 * 4 + QFONT_NUM_GLYPHS * 4 * 4;
static_assert(QFONT_SERIAL_HEADER_SIZE == 4232);
uint8_t *qfont_serialize(const qfont_font *font, uint32_t *size);
// Reads a serialised font of length bytes back and crops it; NULL, with an
// error message, when the buffer is shorter than its header says or its
// numbers are out of range.
qfont_font *qfont_deserialize(const uint8_t *buffer, uint32_t length);
// Cursor copies: n bytes to or from *cursor, which moves past them.
void qfont_put_bytes(uint8_t **cursor, const void *data, uint32_t n);
void qfont_get_bytes(const uint8_t **cursor, void *data, uint32_t n);

// The built-in 13-row font "vedidod": ascent 11, descent 4, every printable
// ASCII character but "}" 5 columns wide with advance 6, the rest drawn as
// "?". A new font on each call.
qfont_font *qfont_builtin_13x6();
