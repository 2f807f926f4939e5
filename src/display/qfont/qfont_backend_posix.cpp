// The default font backend: this system offers the fonts no rasteriser of
// their own, so it knows no system fonts and every lookup by family finds
// nothing; the built-in font serves all drawing.
#include "display/qfont/qfont_backend.h"

namespace {

void enumerate_none(const char *, qfont_enum_fn, void *) {}
void *open_none(const qfont_logfont *, qfont_raster_metrics *) { return nullptr; }
int32_t advance_none(void *, uint8_t) { return 0; }
void draw_none(void *, uint8_t, uint32_t *) {}
void close_none(void *) {}

const qfont_backend no_system_fonts = {enumerate_none, open_none, advance_none, draw_none, close_none};
const qfont_backend *current = &no_system_fonts;

} // namespace

const qfont_backend *qfont_default_backend() { return &no_system_fonts; }
const qfont_backend *qfont_get_backend() { return current; }

const qfont_backend *qfont_set_backend(const qfont_backend *backend) {
    const qfont_backend *previous = current;
    current = backend ? backend : &no_system_fonts;
    return previous;
}
