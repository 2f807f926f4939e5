// The system-font services the fonts rely on, behind one replaceable
// backend: enumerating the fonts of a face and rasterising one description
// into single-character cells. The default backend (qfont_backend_posix.cpp)
// finds no system fonts; tests install their own.
#pragma once

#include <cstdint>

#include "display/qfont/qfont.h"

// The metrics of a font made from a description.
struct qfont_raster_metrics {
    int32_t ascent;
    int32_t descent;
    int32_t max_char_width; // the width of one cell
    uint8_t default_char;   // what the system draws for a character it lacks
};

struct qfont_backend {
    // Reports each system font of the face (every face when face is NULL)
    // to callback until it returns false.
    void (*enumerate)(const char *face, qfont_enum_fn callback, void *context);
    // Makes the font of a description; NULL when the system cannot. The
    // handle serves the calls below until close.
    void *(*open)(const qfont_logfont *description, qfont_raster_metrics *metrics);
    // The text extent of one character.
    int32_t (*advance)(void *handle, uint8_t ch);
    // Draws one character white on black into a cell of max_char_width by
    // ascent + descent 32-bit pixels (0x00RRGGBB, row by row, top down).
    void (*draw)(void *handle, uint8_t ch, uint32_t *cell);
    void (*close)(void *handle);
};

// The backend in use; never NULL.
const qfont_backend *qfont_get_backend();
// Replaces the backend (NULL restores the default one); the previous one.
const qfont_backend *qfont_set_backend(const qfont_backend *backend);
// The system's default backend.
const qfont_backend *qfont_default_backend();
