// Drawing surfaces: the operators' arithmetic over every channel value,
// scalar against vector routines, clipping and its warnings, saved states,
// lines and outlines, text placement and the pixel-format conversions.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "display/qdraw/qdraw.h"
#include "foundation/genout.h"
#include "message_capture.h"

namespace {

using testutil::Messages;

// The operators as stated, one channel at a time.
uint32_t over_ref(uint32_t s, uint32_t a, uint32_t d) {
    // Adding 255 before the shift makes both ends exact: alpha 0 gives back d unchanged for all d
    // from 0 to 255, and alpha 255 leaves s alone. For s = a = 0x80 over d = 255 the term is (127
    // * 255 + 255) >> 8 = 127, so the sum is 255.
    uint32_t v = s + (((255 - a) * d + 255) >> 8);
    // The second term is at most 255 - a, so a channel no larger than its alpha cannot pass 255.
    // The clamp matters just for channels above alpha, which the random-pixel test feeds in.
    return v > 255 ? 255 : v;
}
// The same rounding as in over_ref: alpha 255 keeps d, alpha 0 gives 0, and alpha 0x80 turns 0x33
// into (51 * 128 + 255) >> 8 = 0x1A.
uint32_t in_ref(uint32_t a, uint32_t d) { return (d * a + 255) >> 8; }

// Applies f to the four bytes of a pixel. Alpha goes through the same formula as the colours: at
// shift 24 the source channel and the source alpha passed to f are the same value.
pixel_t per_channel(pixel_t s, pixel_t d, uint32_t (*f)(uint32_t, uint32_t, uint32_t)) {
    pixel_t out = 0;
    for (int shift = 0; shift < 32; shift += 8)
        out |= f((s >> shift) & 0xFF, s >> 24, (d >> shift) & 0xFF) << shift;
    return out;
}
pixel_t over_pixel_ref(pixel_t s, pixel_t d) { return per_channel(s, d, over_ref); }
// IN scales the destination by the source alpha, so the lambda drops the source channel: two
// sources of equal alpha give the same result.
pixel_t in_pixel_ref(pixel_t s, pixel_t d) {
    return per_channel(s, d, [](uint32_t, uint32_t a, uint32_t dv) { return in_ref(a, dv); });
}

// Copies v, which must fit in a byte, into all four channels: 0x80 becomes 0x80808080. With every
// channel equal to alpha the result is a valid premultiplied pixel.
pixel_t replicate(uint32_t v) { return v * 0x01010101u; }
// A valid source colour of alpha a with three different channel values.
pixel_t source_of(uint32_t a) { return a << 24 | a << 16 | (a / 2) << 8 | (a / 3); }

// A coordinate outside the surface is recorded as a test failure and read as 0. EXPECT is used
// because an ASSERT cannot return from a function that has a result.
pixel_t pixel(const qdraw_surface *s, int x, int y) {
    pixel_t p = 0;
    EXPECT_TRUE(qdraw_get_pixel(s, x, y, &p)) << x << "," << y;
    return p;
}

// The drawn (non-zero) pixels of a surface as text rows, for shapes.
std::string picture(const qdraw_surface *s) {
    // A pixel counts as drawn when any of its bits is set, so opaque black is '#' too. Every row
    // ends in a newline, the last one included, and the expected strings must do the same.
    int32_t w = 0, h = 0;
    qdraw_get_size(s, &w, &h);
    std::string out;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++)
            out += pixel(s, x, y) ? '#' : '.';
        out += '\n';
    }
    return out;
}

// Runs each TEST_P twice, with the scalar and with the vector kernels, between qdraw_init and
// qdraw_fini. Tests that pick the kernels themselves, or do not depend on them, are plain TESTs
// and call init and fini on their own where they need them.
class Qdraw : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        qdraw_init(false);
        vector_ = qdraw_use_vector_kernels(GetParam());
    }
    void TearDown() override { qdraw_fini(); }
    bool vector_ = false;
};

// The parameter becomes the last part of the test name, as in
// Kernels/Qdraw.OverOfHalfRedOnWhite/Vector, so a failure tells which kernel set it came from.
INSTANTIATE_TEST_SUITE_P(Kernels, Qdraw, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Vector" : "Scalar"; });

// The return value tells whether the vector kernels are now in use. x86-64 must have them; on
// other processors just the scalar request is checked. The second call also leaves the scalar set
// selected for whatever runs next.
TEST(QdrawKernels, VectorKernelsExistOnThisProcessor) {
#if defined(__x86_64__)
    EXPECT_TRUE(qdraw_use_vector_kernels(true));
#endif
    EXPECT_FALSE(qdraw_use_vector_kernels(false));
}

// Row a holds destinations 0..255 in every channel; a fill of the colour of
// alpha a over it covers every (alpha, destination) pair.
TEST_P(Qdraw, OverAndInFillsOverEveryAlphaAndDestination) {
    // Each operator gets a fresh surface, because the fills overwrite the destinations they are
    // tested against.
    for (qdraw_operator op : {QDRAW_OP_OVER, QDRAW_OP_IN}) {
        qdraw_surface *s = qdraw_create(256, 256);
        for (int a = 0; a < 256; a++)
            for (int d = 0; d < 256; d++)
                qdraw_set_pixel(s, d, a, replicate(d));
        qdraw_set_operator(s, op);
        for (int a = 0; a < 256; a++) {
            // The channels of source_of are a, a / 2 and a / 3, none above alpha, so
            // qdraw_set_color takes the colour as it is and the expected value can be computed
            // from the same colour.
            qdraw_set_color(s, source_of(a));
            qdraw_fill_rect(s, 0, a, 256, 1);
        }
        int wrong = 0;
        for (int a = 0; a < 256; a++)
            for (int d = 0; d < 256; d++) {
                pixel_t want = op == QDRAW_OP_OVER ? over_pixel_ref(source_of(a), replicate(d))
                                                   : in_pixel_ref(source_of(a), replicate(d));
                // The increment runs on mismatches alone, so wrong counts all of them while just
                // the first five are printed; a broken kernel would otherwise report up to 65536
                // lines.
                if (pixel(s, d, a) != want && wrong++ < 5)
                    ADD_FAILURE() << "op " << op << " alpha " << a << " dest " << d << ": " << std::hex
                                  << pixel(s, d, a) << " want " << want;
            }
        EXPECT_EQ(wrong, 0);
        qdraw_destroy(s);
    }
}

TEST_P(Qdraw, OverAndInBlitsOverEveryAlphaAndDestination) {
    // Row a of the source is one colour of alpha a, and the destination varies along the row, so
    // one composite meets all 65536 pairs. The source is never drawn to and serves all three
    // operators.
    qdraw_surface *src = qdraw_create(256, 256);
    for (int a = 0; a < 256; a++)
        for (int d = 0; d < 256; d++)
            qdraw_set_pixel(src, d, a, source_of(a));
    for (qdraw_operator op : {QDRAW_OP_OVER, QDRAW_OP_IN, QDRAW_OP_SOURCE}) {
        qdraw_surface *dst = qdraw_create(256, 256);
        for (int a = 0; a < 256; a++)
            for (int d = 0; d < 256; d++)
                qdraw_set_pixel(dst, d, a, replicate(d));
        qdraw_set_operator(dst, op);
        qdraw_composite(dst, 0, 0, 256, 256, src, 0, 0);
        int wrong = 0;
        for (int a = 0; a < 256; a++)
            for (int d = 0; d < 256; d++) {
                pixel_t s = source_of(a), dv = replicate(d);
                // SOURCE has no arithmetic: the expected pixel is the source itself, transparent
                // ones included.
                pixel_t want = op == QDRAW_OP_OVER ? over_pixel_ref(s, dv) : op == QDRAW_OP_IN ? in_pixel_ref(s, dv) : s;
                if (pixel(dst, d, a) != want && wrong++ < 5)
                    ADD_FAILURE() << "op " << op << " alpha " << a << " dest " << d;
            }
        EXPECT_EQ(wrong, 0);
        qdraw_destroy(dst);
    }
    qdraw_destroy(src);
}

// Odd widths, odd offsets and invalid colours (channels above alpha, where
// OVER saturates) give the same pixels with both kernel sets.
TEST(QdrawKernels, VectorEqualsScalarOnRandomPixels) {
    qdraw_init(false);
    // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    std::vector<pixel_t> src(37 * 11), dst(37 * 11);
    for (auto &p : src)
        p = random();
    for (auto &p : dst)
        p = random();
    for (qdraw_operator op : {QDRAW_OP_OVER, QDRAW_OP_IN}) {
        std::vector<pixel_t> results[2];
        for (int vector = 0; vector < 2; vector++) {
            qdraw_use_vector_kernels(vector == 1);
            // Both kernel sets start from the same copy of dst. The surface below draws straight
            // into this vector, so the result is still there after the surface is destroyed.
            results[vector] = dst;
            qdraw_surface *d = qdraw_create_with_data(37, 11, results[vector].data(), 0);
            qdraw_surface *s = qdraw_create_with_data(37, 11, src.data(), 0);
            qdraw_set_operator(d, op);
            // Covers columns 1 to 35 and rows 1 to 9, reading from column 0 of the source, so
            // source and destination start at different offsets and a border of the destination
            // stays untouched.
            qdraw_composite(d, 1, 1, 35, 9, s, 0, 0);
            // Red 0xC0 and green 0xFF lie above alpha 0x7F. qdraw_set_color would lower them to
            // the alpha and the saturating case would be lost, hence the unchecked setter.
            qdraw_set_color_unchecked(d, 0x7FC0FF10);
            qdraw_fill_rect(d, 3, 0, 33, 11);
            qdraw_destroy(s);
            qdraw_destroy(d);
        }
        EXPECT_EQ(results[0], results[1]) << "op " << op;
    }
    qdraw_fini();
}

TEST_P(Qdraw, OverOfHalfRedOnWhite) {
    qdraw_surface *s = qdraw_create(2, 1);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_fill_rect(s, 0, 0, 2, 1);
    qdraw_set_color(s, 0x80800000);
    qdraw_fill_rect(s, 0, 0, 2, 1);
    // Alpha and red are 0x80 + 127 = 0xFF; green and blue have no source part and keep 127 = 0x7F.
    EXPECT_EQ(pixel(s, 0, 0), 0xFFFF7F7Fu);
    EXPECT_EQ(pixel(s, 1, 0), 0xFFFF7F7Fu);
    // The point must blend by the same rule as the fill: green goes from 0x7F to (127 * 127 + 255)
    // >> 8 = 64 = 0x40, while alpha and red stay at 0xFF.
    qdraw_draw_point(s, 0, 0);
    EXPECT_EQ(pixel(s, 0, 0), 0xFFFF4040u);
    qdraw_destroy(s);
}

TEST_P(Qdraw, InOfOpaqueAndTransparentColours) {
    qdraw_surface *s = qdraw_create(3, 1);
    qdraw_set_color(s, 0xFF336699);
    qdraw_fill_rect(s, 0, 0, 3, 1);
    qdraw_set_operator(s, QDRAW_OP_IN);
    qdraw_set_color(s, 0xFF000000);
    qdraw_fill_rect(s, 0, 0, 1, 1); // alpha 255 keeps the destination
    qdraw_set_color(s, 0x00000000);
    qdraw_fill_rect(s, 1, 0, 1, 1); // alpha 0 clears it
    qdraw_set_color(s, 0x80000000);
    qdraw_fill_rect(s, 2, 0, 1, 1);
    EXPECT_EQ(pixel(s, 0, 0), 0xFF336699u);
    EXPECT_EQ(pixel(s, 1, 0), 0u);
    // Each channel is halved with the rounding of in_ref: 0xFF to 0x80, 0x33 to 0x1A, 0x66 to 0x33
    // and 0x99 to 0x4D. The colour's own black plays no part.
    EXPECT_EQ(pixel(s, 2, 0), 0x801A334Du);
    qdraw_destroy(s);
}

// IN has no point routine: a point keeps the operator set before it.
TEST(QdrawOperators, PointsUnderInKeepThePreviousOperator) {
    qdraw_init(false);
    qdraw_surface *s = qdraw_create(2, 1);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_fill_rect(s, 0, 0, 2, 1);
    // The order of the two calls is what is tested: the operator set just before IN decides how
    // points are drawn. IN itself would have given 0x40404040 here.
    qdraw_set_operator(s, QDRAW_OP_SOURCE);
    qdraw_set_operator(s, QDRAW_OP_IN);
    qdraw_set_color(s, 0x40400000);
    qdraw_draw_point(s, 0, 0);
    EXPECT_EQ(pixel(s, 0, 0), 0x40400000u); // copied, as SOURCE does
    qdraw_set_operator(s, QDRAW_OP_OVER);
    qdraw_set_operator(s, QDRAW_OP_IN);
    qdraw_draw_point(s, 1, 0);
    // Under OVER the white pixel becomes 0xFFFFBFBF: green is (191 * 255 + 255) >> 8 = 0xBF, and
    // red is 0x40 + 0xBF = 0xFF.
    EXPECT_EQ(pixel(s, 1, 0), over_pixel_ref(0x40400000, 0xFFFFFFFF));
    qdraw_destroy(s);
    qdraw_fini();
}

TEST(QdrawSurfaces, CreationAndItsWarnings) {
    Messages m;
    EXPECT_EQ(qdraw_create(0, 5), nullptr);
    EXPECT_EQ(qdraw_create(5, -1), nullptr);
    pixel_t data[4] = {};
    EXPECT_EQ(qdraw_create_with_data(2, 2, nullptr, 0), nullptr);
    EXPECT_EQ(qdraw_create_with_data(0, 2, data, 0), nullptr);
    // The texts are compared whole and in call order. The fourth has no full stop at its end,
    // unlike the first two, so each must be kept to the letter.
    EXPECT_EQ(m.texts, (std::vector<std::string>{
                           "qdraw_create received non-positive width and/or height.",
                           "qdraw_create received non-positive width and/or height.",
                           "qdraw_create_with_data received NULL data",
                           "qdraw_create received non-positive width and/or height",
                       }));
    qdraw_surface *s = qdraw_create(3, 2);
    ASSERT_NE(s, nullptr);
    int32_t w = 0, h = 0;
    uint32_t stride = 0;
    qdraw_get_size(s, &w, &h);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(h, 2);
    ASSERT_NE(qdraw_get_data(s, &stride), nullptr);
    // The stride is in bytes, not pixels: 3 pixels of 4 bytes.
    EXPECT_EQ(stride, 12u);
    EXPECT_EQ(qdraw_get_color(s), 0xff000000u);
    qdraw_rect clip = qdraw_get_clip(s);
    EXPECT_EQ(clip.w, 3);
    EXPECT_EQ(clip.h, 2);
    EXPECT_EQ(pixel(s, 2, 1), 0u);
    // Column 3 is one past the last of a surface 3 wide. Coordinates outside the surface are
    // refused through the return value.
    EXPECT_FALSE(qdraw_get_pixel(s, 3, 0, nullptr));
    EXPECT_FALSE(qdraw_set_pixel(s, 0, -1, 1));
    qdraw_destroy(s);
    // A destroyed record is reused, and comes back as a fresh surface.
    qdraw_surface *again = qdraw_create(1, 1);
    // Holds because nothing else is created between the destroy and this create.
    EXPECT_EQ(again, s);
    EXPECT_EQ(qdraw_get_color(again), 0xff000000u);
    qdraw_destroy(again);
}

TEST(QdrawSurfaces, CallerPixelsWithAStride) {
    pixel_t data[3 * 4] = {};
    // A stride of 16 bytes is 4 pixels, of which the surface owns the first 2 in each row. The
    // loop below checks that the other 2 stay zero, so a fill must step by the stride and not by
    // the width.
    qdraw_surface *s = qdraw_create_with_data(2, 3, data, 16);
    qdraw_init(false);
    qdraw_set_color(s, 0xFF0000FF);
    qdraw_fill_rect(s, 0, 0, 2, 3);
    for (int y = 0; y < 3; y++) {
        EXPECT_EQ(data[y * 4], 0xFF0000FFu);
        EXPECT_EQ(data[y * 4 + 1], 0xFF0000FFu);
        EXPECT_EQ(data[y * 4 + 2], 0u);
        EXPECT_EQ(data[y * 4 + 3], 0u);
    }
    qdraw_destroy(s); // leaves the caller's pixels alone
    EXPECT_EQ(data[0], 0xFF0000FFu);
    qdraw_fini();
}

TEST(QdrawSurfaces, ProgrammingErrorsAreAssertions) {
    pixel_t data[4] = {};
    // EXPECT_EXIT runs the call in a child process and matches its error output, so the test goes
    // on after each exit. A stride of 4 is below the 2 * 4 = 8 bytes a row needs.
    EXPECT_EXIT(qdraw_create_with_data(2, 2, data, 4), ::testing::ExitedWithCode(1),
                "Assertion \\(stride == 0 \\|\\| stride >= width \\* sizeof\\(pixel_t\\)\\) failed");
    qdraw_surface *s = qdraw_create(1, 1);
    EXPECT_EXIT(qdraw_get_data(s, nullptr), ::testing::ExitedWithCode(1), "Assertion \\(stride != NULL\\) failed");
    EXPECT_EXIT(qdraw_set_font(s, 2), ::testing::ExitedWithCode(1),
                "Assertion \\(font >= 0 && font < QDRAW_NUM_FONTS\\) failed");
    EXPECT_EXIT(qdraw_replace_font(-1, nullptr), ::testing::ExitedWithCode(1),
                "Assertion \\(id >= 0 && id < QDRAW_NUM_FONTS\\) failed");
    qdraw_destroy(s);
}

TEST(QdrawSurfaces, NullSurfacesWarnAndDoNothing) {
    Messages m;
    qdraw_fill_rect(nullptr, 0, 0, 1, 1);
    qdraw_set_color(nullptr, 0);
    qdraw_draw_text(nullptr, "x", 0, 0);
    qfont_metrics metrics{};
    // A value other than 0, so that the check below proves the call cleared the metrics even
    // though it had no surface.
    metrics.width = 9;
    qdraw_text_extent(&metrics, nullptr, "x");
    EXPECT_EQ(metrics.width, 0);
    EXPECT_FALSE(qdraw_get_pixel(nullptr, 0, 0, nullptr));
    qdraw_destroy(nullptr);
    // One message for each of the six calls above. ASSERT stops here on another count.
    ASSERT_EQ(m.texts.size(), 6u);
    for (const std::string &t : m.texts) {
        // rfind with position 0 tests for a prefix. The texts name a place in qdraw.cpp, and the
        // line number is left out of the check so that edits there do not break it.
        EXPECT_EQ(t.rfind("NULL arg at ", 0), 0u) << t;
        EXPECT_NE(t.find("qdraw.cpp:"), std::string::npos) << t;
        EXPECT_EQ(t.back(), '\n');
    }
}

TEST(QdrawColours, InvalidPremultipliedColoursAreLowered) {
    qdraw_surface *s = qdraw_create(1, 1);
    {
        Messages m;
        qdraw_set_color(s, 0x40FF0000);
        EXPECT_EQ(m.texts, std::vector<std::string>{"qdraw_set_color received an invalid premultiplied color."});
    }
    // Just the channel above alpha is lowered, to the alpha itself: red 0xFF becomes 0x40.
    EXPECT_EQ(qdraw_get_color(s), 0x40400000u);
    {
        Messages m;
        // Red 0xFF and blue 0x90 come down to 0x80, while green 0x80 equals alpha and is valid. Of
        // the three setters in this block this is the one that warns, hence the single message
        // below.
        qdraw_set_color(s, 0x80FF8090);
        EXPECT_EQ(qdraw_get_color(s), 0x80808080u);
        qdraw_set_color(s, 0x80708000);
        EXPECT_EQ(qdraw_get_color(s), 0x80708000u);
        qdraw_set_color_unchecked(s, 0x10FFFFFF);
        EXPECT_EQ(qdraw_get_color(s), 0x10FFFFFFu);
        EXPECT_EQ(m.texts.size(), 1u);
    }
    qdraw_destroy(s);
}

TEST(QdrawClipping, NegativeSizesAreMirroredWithWarnings) {
    qdraw_surface *s = qdraw_create(6, 4);
    qdraw_set_color(s, 0xFFFFFFFF);
    Messages m;
    // A negative size extends to the left or upwards from the given corner: x = 4 - 3 = 1 with
    // width 3, and y = 3 - 2 = 1 with height 2.
    qdraw_fill_rect(s, 4, 3, -3, -2);
    EXPECT_EQ(m.texts, (std::vector<std::string>{"A qdraw call received a negative width.",
                                                 "A qdraw call received a negative height."}));
    EXPECT_EQ(picture(s), "......\n"
                          ".###..\n"
                          ".###..\n"
                          "......\n");
    qdraw_destroy(s);
}

TEST(QdrawClipping, ClipRectanglesTranslationAndStates) {
    qdraw_surface *s = qdraw_create(8, 6);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_translate(s, 1, 1);
    qdraw_set_clip(s, 5, 4, -4, -3); // normalised to 1, 1, 4, 3, then translated
    qdraw_rect c = qdraw_get_clip(s);
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h}), (std::vector<int>{2, 2, 4, 3}));
    qdraw_push_state(s);
    // Translated to 4, 1, 10, 10 and cut by the current 2, 2, 4, 3, it leaves columns 4 and 5 and
    // rows 2 to 4. Since a new clip is intersected with the old one, the wider clip comes back
    // through qdraw_pop_state.
    qdraw_set_clip(s, 3, 0, 10, 10); // intersected with the current clip
    c = qdraw_get_clip(s);
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h}), (std::vector<int>{4, 2, 2, 3}));
    qdraw_fill_rect(s, -10, -10, 40, 40);
    EXPECT_EQ(picture(s), "........\n"
                          "........\n"
                          "....##..\n"
                          "....##..\n"
                          "....##..\n"
                          "........\n");
    qdraw_pop_state(s);
    c = qdraw_get_clip(s);
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h}), (std::vector<int>{2, 2, 4, 3}));
    qdraw_set_clip(s, 20, 20, 2, 2); // nothing in common
    c = qdraw_get_clip(s);
    // An empty clip is all zeros, with no leftover origin, and qdraw_clip_rect likewise zeroes its
    // four arguments when it returns false.
    EXPECT_EQ((std::vector<int>{c.x, c.y, c.w, c.h}), (std::vector<int>{0, 0, 0, 0}));
    int32_t x = 0, y = 0, w = 3, h = 3;
    EXPECT_FALSE(qdraw_clip_rect(s, &x, &y, &w, &h));
    EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{0, 0, 0, 0}));
    {
        Messages m;
        // The single pushed state was popped above, so this call finds none.
        qdraw_pop_state(s);
        EXPECT_EQ(m.texts, std::vector<std::string>{"qdraw_pop_state found no state to pop"});
    }
    qdraw_destroy(s);
}

TEST(QdrawClipping, ClearEmptiesOnlyTheClip) {
    qdraw_surface *s = qdraw_create(4, 3);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_fill_rect(s, 0, 0, 4, 3);
    // The height of 5 runs past the surface and is cut, leaving rows 1 and 2.
    qdraw_set_clip(s, 1, 1, 2, 5);
    qdraw_clear(s);
    EXPECT_EQ(picture(s), "####\n"
                          "#..#\n"
                          "#..#\n");
    qdraw_destroy(s);
}

TEST(QdrawShapes, OutlinesAndTheirWarning) {
    qdraw_surface *s = qdraw_create(7, 5);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_outline_rect(s, 0, 0, 5, 4);
    qdraw_outline_rect(s, 5, 0, 2, 3); // too small for a hole: filled
    EXPECT_EQ(picture(s), "#######\n"
                          "#...###\n"
                          "#...###\n"
                          "#####..\n"
                          ".......\n");
    // Half-transparent outline corners are not drawn twice.
    qdraw_surface *t = qdraw_create(3, 3);
    // Blended twice under OVER, a corner would reach alpha 0x80 + ((127 * 128 + 255) >> 8) = 0xC0,
    // so the check for 0x80 proves that the four sides do not overlap.
    qdraw_set_color(t, 0x80000000);
    qdraw_outline_rect(t, 0, 0, 3, 3);
    EXPECT_EQ(pixel(t, 0, 0), 0x80000000u);
    EXPECT_EQ(pixel(t, 1, 1), 0u);
    Messages m;
    qdraw_outline_rect(s, 0, 0, -1, 3);
    EXPECT_EQ(m.texts, std::vector<std::string>{"qdraw_outline_rect received negative width and/or height"});
    qdraw_destroy(t);
    qdraw_destroy(s);
}

TEST(QdrawShapes, OutlinesPastTheLargestCoordinateAreClippedLikeFills) {
    qdraw_surface *s = qdraw_create(7, 5);
    qdraw_set_color(s, 0xFFFFFFFF);
    Messages m;
    // Far below the surface: nothing to draw, nothing to warn about.
    qdraw_outline_rect(s, 0, INT_MAX - 10, 5, 2000);
    EXPECT_EQ(picture(s), ".......\n"
                          ".......\n"
                          ".......\n"
                          ".......\n"
                          ".......\n");
    // Moved into view, the bottom row (beyond INT_MAX in drawing
    // coordinates) lands on row 3.
    qdraw_translate(s, 1, INT_MIN);
    // The top row is at INT_MAX - 10 + INT_MIN = -11, so 15 rows end at row 3. The sum of y and
    // height does not fit in an int, so the translation has to be applied before anything is cut
    // to the int range.
    qdraw_outline_rect(s, 0, INT_MAX - 10, 5, 15);
    EXPECT_EQ(picture(s), ".#...#.\n"
                          ".#...#.\n"
                          ".#...#.\n"
                          ".#####.\n"
                          ".......\n");
    // And the right column beyond INT_MAX lands on column 3.
    qdraw_surface *t = qdraw_create(7, 5);
    qdraw_set_color(t, 0xFFFFFFFF);
    qdraw_translate(t, INT_MIN, INT_MIN);
    // Both axes now run from -11 to 3. The left and top sides fall outside the surface, and the
    // right and bottom ones show.
    qdraw_outline_rect(t, INT_MAX - 10, INT_MAX - 10, 15, 15);
    EXPECT_EQ(picture(t), "...#...\n"
                          "...#...\n"
                          "...#...\n"
                          "####...\n"
                          ".......\n");
    // A fill of the same rectangle covers the outline's pixels and its hole.
    qdraw_fill_rect(t, INT_MAX - 10, INT_MAX - 10, 15, 15);
    EXPECT_EQ(picture(t), "####...\n"
                          "####...\n"
                          "####...\n"
                          "####...\n"
                          ".......\n");
    // All sizes here are positive, so a sum past INT_MAX must not turn up as a negative-size
    // warning.
    EXPECT_TRUE(m.texts.empty());
    qdraw_destroy(t);
    qdraw_destroy(s);
}

TEST(QdrawShapes, LinesIncludeBothEndsInEveryDirection) {
    // The first two shapes are the same line drawn from either end, and they differ: where the
    // line passes halfway between two rows, the pixel goes to the row farther from the start. From
    // 0, 0 column 1 is at height 0.5 and takes row 1; from 4, 2 it takes row 0.
    struct Case {
        int x0, y0, x1, y1;
        const char *shape;
    } cases[] = {
        {0, 0, 4, 2, "#....\n.##..\n...##\n"},
        {4, 2, 0, 0, "##...\n..##.\n....#\n"},
        {0, 2, 4, 0, "...##\n.##..\n#....\n"},
        {1, 0, 1, 2, ".#...\n.#...\n.#...\n"},
        {3, 1, 0, 1, ".....\n####.\n.....\n"},
        {2, 1, 2, 1, ".....\n..#..\n.....\n"},
        {0, 0, 2, 2, "#....\n.#...\n..#..\n"},
        {-3, 1, 9, 1, ".....\n#####\n.....\n"}, // clipped at both sides
    };
    for (const Case &c : cases) {
        qdraw_surface *s = qdraw_create(5, 3);
        qdraw_set_color(s, 0xFFFFFFFF);
        qdraw_draw_line(s, c.x0, c.y0, c.x1, c.y1);
        EXPECT_EQ(picture(s), c.shape) << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1;
        qdraw_destroy(s);
    }
    qdraw_surface *s = qdraw_create(5, 3);
    qdraw_set_color(s, 0xFFFFFFFF);
    qdraw_translate(s, 1, 1);
    qdraw_draw_line(s, 0, 0, 3, 0);
    qdraw_draw_point(s, -1, -1);
    EXPECT_EQ(picture(s), "#....\n.####\n.....\n");
    qdraw_destroy(s);
}

TEST(QdrawComposite, SourceRectanglesStayInsideTheSource) {
    // The low byte of each source pixel tells where it came from, 10 * y + x + 1, so that the
    // checks at the end can tell a right shape with wrong contents.
    qdraw_surface *src = qdraw_create(3, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
            qdraw_set_pixel(src, x, y, 0xFF000000u | static_cast<pixel_t>(10 * y + x + 1));
    // A negative sx or sy moves the destination along and shrinks the size, so the remaining
    // pixels keep their places: sx = -1 with width 2 draws one column, at x = 1. Sizes reaching
    // past the source are cut: width 5 from sx = 1 becomes 3 - 1 = 2. Clipping by the destination
    // gives no warning.
    struct Case {
        int x, y, w, h, sx, sy;
        std::vector<std::string> warnings;
        const char *shape;
    } cases[] = {
        {1, 1, 3, 3, 0, 0, {}, ".....\n.###.\n.###.\n.###.\n.....\n"},
        {0, 0, 2, 2, -1, 0,
         {"qdraw_composite shifted the sx parameter to avoid reading off the edge of the source image."},
         ".#...\n.#...\n.....\n.....\n.....\n"},
        {0, 0, 2, 2, 0, -1,
         {"qdraw_composite shifted the sy parameter to avoid reading off the edge of the source image."},
         ".....\n##...\n.....\n.....\n.....\n"},
        {0, 0, 5, 1, 1, 0,
         {"qdraw_composite reduced the width parameter to avoid reading off the edge of the source image."},
         "##...\n.....\n.....\n.....\n.....\n"},
        {0, 0, 1, 5, 0, 2,
         {"qdraw_composite reduced the height parameter to avoid reading off the edge of the source image."},
         "#....\n.....\n.....\n.....\n.....\n"},
        // Clipped by the destination: the source origin moves along.
        {-2, -2, 3, 3, 0, 0, {}, "#....\n.....\n.....\n.....\n.....\n"},
        {0, 0, -1, 2, 0, 0, {"qdraw_composite received negative width and/or height"}, ".....\n.....\n.....\n.....\n.....\n"},
    };
    for (const Case &c : cases) {
        qdraw_surface *dst = qdraw_create(5, 5);
        // A new collector for each case, so that its list holds the messages of this one call.
        Messages m;
        qdraw_composite(dst, c.x, c.y, c.w, c.h, src, c.sx, c.sy);
        EXPECT_EQ(m.texts, c.warnings) << c.x << "," << c.y << " " << c.w << "x" << c.h << " from " << c.sx << ","
                                       << c.sy;
        EXPECT_EQ(picture(dst), c.shape) << c.x << "," << c.y << " from " << c.sx << "," << c.sy;
        qdraw_destroy(dst);
    }
    // Pixels land where the clipping put them.
    qdraw_surface *dst = qdraw_create(5, 5);
    qdraw_composite(dst, -2, -1, 3, 3, src, 0, 0);
    // Destination 0, 0 shows source column 2, row 1: 10 * 1 + 2 + 1 = 13. The row below shows
    // source row 2, so 23.
    EXPECT_EQ(pixel(dst, 0, 0) & 0xFF, 13u);
    EXPECT_EQ(pixel(dst, 0, 1) & 0xFF, 23u);
    {
        Messages m;
        qdraw_composite(dst, 0, 0, 1, 1, nullptr, 0, 0);
        EXPECT_EQ(m.texts, std::vector<std::string>{"qdraw_composite ignoring NULL source surface"});
    }
    qdraw_destroy(dst);
    qdraw_destroy(src);
}

TEST_P(Qdraw, TextMeasuresWithTheSurfaceFontSlot) {
    qdraw_surface *s = qdraw_create(1, 1);
    qfont_metrics m{};
    qdraw_text_extent(&m, s, "0");
    EXPECT_EQ(m.width, 6);
    EXPECT_EQ(m.height, 15);
    EXPECT_EQ(m.ascent, 11);
    // The call takes no surface: font slots are shared, and a surface just holds the number of the
    // one it uses. Slot 0, measured above, stays as it was.
    qdraw_replace_font(1, nullptr);
    qdraw_set_font(s, 1);
    qdraw_text_extent(&m, s, "0");
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.lines, 0);
    qdraw_draw_text(s, "0", 0, 0); // an empty slot draws nothing
    EXPECT_EQ(pixel(s, 0, 0), 0u);
    qdraw_destroy(s);
}

// Text clipped by the surface and by a clip rectangle shows exactly the
// visible part of the same text drawn whole.
TEST_P(Qdraw, TextPartlyOutsideTheClipShowsItsVisiblePartInPlace) {
    // Two lines, with letters reaching below the baseline, so that the clip edges can cut through
    // glyphs and between lines.
    const char *text = "Ag}\n0,1";
    qdraw_surface *whole = qdraw_create(40, 40);
    qdraw_set_color(whole, 0xFF204080);
    qdraw_draw_text(whole, text, 10, 5);
    struct Case {
        int clip_x, clip_y, clip_w, clip_h, tx, ty;
    } cases[] = {{0, 0, 40, 40, 0, 0}, {12, 7, 9, 16, 0, 0}, {0, 0, 14, 12, 0, 0}, {15, 20, 30, 30, 0, 0},
                 {0, 0, 40, 40, -12, -9}};
    for (const Case &c : cases) {
        qdraw_surface *part = qdraw_create(40, 40);
        qdraw_set_color(part, 0xFF204080);
        // The clip is set before the translation, so it stays in surface coordinates and inside
        // below can compare it with x and y directly. In the other order it would move along with
        // the text.
        qdraw_set_clip(part, c.clip_x, c.clip_y, c.clip_w, c.clip_h);
        qdraw_translate(part, c.tx, c.ty);
        qdraw_draw_text(part, text, 10, 5);
        int wrong = 0;
        for (int y = 0; y < 40; y++)
            for (int x = 0; x < 40; x++) {
                // Maps a pixel back to the untranslated drawing: with tx = -12, column 0 of part
                // must equal column 12 of whole. Places with no counterpart in whole are expected
                // to be empty, so the text has to fit inside its 40 x 40 pixels.
                int wx = x - c.tx, wy = y - c.ty;
                bool inside = x >= c.clip_x && x < c.clip_x + c.clip_w && y >= c.clip_y && y < c.clip_y + c.clip_h;
                pixel_t want = 0;
                if (inside && wx >= 0 && wy >= 0 && wx < 40 && wy < 40)
                    want = pixel(whole, wx, wy);
                if (pixel(part, x, y) != want)
                    wrong++;
            }
        EXPECT_EQ(wrong, 0) << "clip " << c.clip_x << "," << c.clip_y << " translate " << c.tx << "," << c.ty;
        qdraw_destroy(part);
    }
    qdraw_destroy(whole);
}

TEST(QdrawConversion, Rgb565AndGenericMasks) {
    pixel_t data[4] = {0xFFFFFFFF, 0xFF123456, 0x80800000, 0x00000000};
    qdraw_surface *s = qdraw_create_with_data(2, 2, data, 0);
    uint16_t out565[4] = {};
    qdraw_convert_565(s, out565);
    EXPECT_EQ(out565[0], 0xFFFF);
    // Each channel keeps its top bits, without rounding: 0x12, 0x34 and 0x56 give 2, 13 and 10,
    // packed as 0x11AA.
    EXPECT_EQ(out565[1], ((0x12 >> 3) << 11) | ((0x34 >> 2) << 5) | (0x56 >> 3));
    // Alpha is dropped and the premultiplied red is used as stored: 0x80 gives 16 << 11 = 0x8000.
    EXPECT_EQ(out565[2], 0x80 >> 3 << 11);
    EXPECT_EQ(out565[3], 0);
    uint8_t gen[8] = {};
    // With the 565 masks the general conversion must agree with qdraw_convert_565. It writes
    // bytes, low one first, so the loop joins them again before comparing.
    qdraw_convert_gen(s, gen, 2, 0xF800, 0x07E0, 0x001F);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(gen[2 * i] | gen[2 * i + 1] << 8, out565[i]) << i;
    uint8_t rgb[12] = {};
    qdraw_convert_gen(s, rgb, 3, 0x0000FF, 0x00FF00, 0xFF0000); // bytes R, G, B
    EXPECT_EQ(std::vector<uint8_t>(rgb + 3, rgb + 6), (std::vector<uint8_t>{0x12, 0x34, 0x56}));
    uint8_t grey[4] = {};
    qdraw_convert_gen(s, grey, 1, 0xE0, 0x1C, 0x03); // 3-3-2
    // 0x12, 0x34 and 0x56 keep 3, 3 and 2 bits: 0, 1 and 1, packed as 0x05.
    EXPECT_EQ(grey[1], (0x12 >> 5) << 5 | (0x34 >> 5) << 2 | (0x56 >> 6));
    {
        Messages m;
        qdraw_convert_gen(s, grey, 5, 0xE0, 0x1C, 0x03);
        EXPECT_EQ(m.texts, std::vector<std::string>{"qdraw_convert_gen got invalid bytes_per_pixel"});
    }
    // This red mask is 9 bits wide, more than the 8 bits a channel has to give, so its shift would
    // be negative.
    EXPECT_EXIT(qdraw_convert_gen(s, gen, 2, 0x1FF00, 0xE0, 0x1F), ::testing::ExitedWithCode(1),
                "Assertion \\(r_shift\\[i\\] >= 0\\) failed");
    // The bits of a mask must be in one run; 0xF00F has two, and the second is left over once the
    // first is taken off.
    EXPECT_EXIT(qdraw_convert_gen(s, gen, 2, 0xF00F, 0xE0, 0x1F), ::testing::ExitedWithCode(1),
                "Assertion \\(mask\\[i\\] == 0\\) failed");
    qdraw_destroy(s);
}

} // namespace
