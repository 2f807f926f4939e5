// Pictures of drawn surfaces: a glyph sheet of the built-in font and a text
// sample with colours, blending, clipping and lines. Each is written as a
// PNG into the build tree for a look and locked by a checksum of its pixels.
#include <gtest/gtest.h>

#include <string>

#include "display/qdraw/qdraw.h"
#include "picture.h"

namespace {

class Pictures : public ::testing::Test {
protected:
    void SetUp() override { qdraw_init(false); }
    void TearDown() override { qdraw_fini(); }

    static uint32_t save(qdraw_surface *s, const char *name) { return testutil::save_picture(s, name, 4); }
};

TEST_F(Pictures, GlyphSheetOfTheBuiltInFont) {
    // 16 x 16 cells of 8 x 17 pixels, character 16 * row + column in each.
    qdraw_surface *s = qdraw_create(16 * 8 + 2, 16 * 17 + 2);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_fill_rect(s, 0, 0, 16 * 8 + 2, 16 * 17 + 2);
    for (int ch = 0; ch < 256; ch++) {
        int x = 2 + (ch % 16) * 8, y = 2 + (ch / 16) * 17;
        qdraw_set_color(s, 0xFFE0E0F0);
        qdraw_fill_rect(s, x, y, 6, 15);
        char text[2] = {static_cast<char>(ch == 0 ? 1 : ch), 0};
        if (ch == 0 || ch == '\t' || ch == '\n' || ch == '\r')
            continue;
        qdraw_set_color(s, 0xFF000000);
        qdraw_draw_text(s, text, x, y);
    }
    EXPECT_EQ(save(s, "glyph_sheet.png"), 3900060012u);
    qdraw_destroy(s);
}

TEST_F(Pictures, TextSample) {
    qdraw_surface *s = qdraw_create(240, 120);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_fill_rect(s, 0, 0, 240, 120);
    qdraw_set_color(s, 0xFF202080);
    qdraw_draw_text(s, "The quick brown fox\njumps over 1,234.5\xFF" "67 {lazy} dogs.", 4, 4);
    // A half-transparent red bar over the text and a clipped green line.
    qdraw_set_color(s, 0x80800000);
    qdraw_fill_rect(s, 2, 20, 120, 6);
    qdraw_set_color(s, 0xFF008000);
    qdraw_outline_rect(s, 2, 40, 236, 40);
    qdraw_draw_line(s, 4, 42, 235, 77);
    // Text clipped at the left and right edges of a translated clip.
    qdraw_push_state(s);
    qdraw_translate(s, 10, 50);
    qdraw_set_clip(s, 5, 0, 100, 20);
    qdraw_set_color(s, 0xFF000000);
    qdraw_draw_text(s, "clipped\ttext sample", 0, 2);
    qdraw_pop_state(s);
    // Semi-transparent blue text over yellow.
    qdraw_set_color(s, 0xFFFFFF00);
    qdraw_fill_rect(s, 4, 88, 120, 28);
    qdraw_set_color(s, 0x800000C0);
    qdraw_draw_text(s, "OVER blend 0x80", 8, 95);
    EXPECT_EQ(save(s, "text_sample.png"), 3005664247u);
    qdraw_destroy(s);
}

} // namespace
