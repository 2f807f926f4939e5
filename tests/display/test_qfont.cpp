// Bitmap fonts: the built-in font's metrics and shapes, layout and
// measurement, cropping, family lists, candidate enumeration and scores
// through a fake font backend, description texts and the serialised form.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display/qfont/qfont.h"
#include "display/qfont/qfont_backend.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "message_capture.h"

namespace {

using testutil::Messages;

// Lets unique_ptr hand a font back through qfont_free instead of delete, which the fonts need
// because small_font builds them with gen_calloc_hook. unique_ptr skips the deleter for a null
// pointer, so a Font can also hold a failed lookup.
struct FontDeleter {
    void operator()(qfont_font *f) const { qfont_free(f); }
};
using Font = std::unique_ptr<qfont_font, FontDeleter>;

// Text drawn in opaque white into a w x h buffer.
std::vector<pixel_t> render(const qfont_font *font, const char *text, int w, int h) {
    // The vector starts zeroed, so a pixel the drawing leaves alone stays 0, which is what inked()
    // and the blank-column checks rely on.
    std::vector<pixel_t> pixels(static_cast<size_t>(w) * h);
    // White makes each channel equal to the glyph's coverage: 255 gives (255 x 255 + 255) >> 8 =
    // 255 and 128 gives (128 x 255 + 255) >> 8 = 128.
    pixel_t white = 0xFFFFFFFF;
    qfont_draw_text(font, text, &white, pixels.data(), w, h);
    return pixels;
}

// The columns x0 .. x0 + w - 1 of a rendering.
std::vector<pixel_t> columns(const std::vector<pixel_t> &pixels, int stride, int h, int x0, int w) {
    // The result is row-major with w as its new stride, so it compares directly with a rendering
    // of that width. The caller keeps x0 + w within stride; a larger value would pick up pixels of
    // the next row.
    std::vector<pixel_t> out;
    for (int y = 0; y < h; y++)
        for (int x = x0; x < x0 + w; x++)
            out.push_back(pixels[static_cast<size_t>(y) * stride + x]);
    return out;
}

// A pixel counts as ink as soon as one of its bits is set, alpha included.
bool inked(const std::vector<pixel_t> &pixels) {
    for (pixel_t p : pixels)
        if (p)
            return true;
    return false;
}

TEST(BuiltinFont, Metrics) {
    Font f(qfont_builtin_13x6());
    EXPECT_STREQ(f->name, "vedidod");
    EXPECT_EQ(f->ascent, 11);
    EXPECT_EQ(f->descent, 4);
    EXPECT_EQ(f->height, 15);
    EXPECT_EQ(f->max_advance, 6);
    EXPECT_EQ(f->grey, 0);
    EXPECT_EQ(f->cropped, 1);
    // The loop stops at 254 because character 255 is the half space, whose advance is 2 and would
    // fail the check for 6.
    for (int ch = 0; ch < 255; ch++) {
        const qfont_glyph &g = f->glyphs[ch];
        EXPECT_EQ(g.pad_left + g.width + g.pad_right, 6) << ch;
        EXPECT_EQ(g.advance, 6) << ch;
        EXPECT_GE(g.pad_left, 0) << ch;
    }
    // The capital A: ink from the second cell row to the baseline, 5 wide.
    EXPECT_EQ(f->glyphs['A'].width, 5);
    // Top counts rows above the baseline and bottom rows below it. With an ascent of 11, a top of
    // 9 puts the first inked row at 11 - 9 = 2, and a bottom of 0 makes row 10 the last.
    EXPECT_EQ(f->glyphs['A'].top, 9);
    EXPECT_EQ(f->glyphs['A'].bottom, 0);
    EXPECT_GT(f->glyphs['g'].bottom, 0);
    qfont_metrics m{};
    qfont_measure_text(f.get(), "-_0,000", &m);
    // Seven characters of advance 6 make 42; the width is the sum of the advances, not of the ink.
    EXPECT_EQ(m.width, 42);
    EXPECT_EQ(m.height, 15);
    EXPECT_EQ(m.lines, 1);
    EXPECT_EQ(m.ascent, 11);
    EXPECT_EQ(m.descent, 4);
}

TEST(BuiltinFont, TheCapitalAHasItsStatedRows) {
    Font f(qfont_builtin_13x6());
    std::vector<pixel_t> px = render(f.get(), "A", 6, 15);
    const char *rows[15] = {"     ", "     ", "  x  ", " x x ", "x   x", "x   x", "xxxxx", "x   x",
                            "x   x", "x   x", "x   x", "     ", "     ", "     ", "     "};
    for (int y = 0; y < 15; y++) {
        std::string row;
        for (int x = 0; x < 5; x++)
            row += px[y * 6 + x] ? 'x' : ' ';
        EXPECT_EQ(row, rows[y]) << "row " << y;
        // The sixth column is the glyph's right padding. It is checked apart from the row strings,
        // which hold the 5 ink columns.
        EXPECT_EQ(px[y * 6 + 5], 0u);
    }
}

TEST(BuiltinFont, MissingCharactersDrawAsQuestionMarks) {
    Font f(qfont_builtin_13x6());
    std::vector<pixel_t> question = render(f.get(), "?", 6, 15);
    // Without this check, a font that drew nothing would pass the comparisons below, blank
    // matching blank.
    ASSERT_TRUE(inked(question));
    for (const char *text : {"}", "\x01", "\x7F", "\x80", "\xFE"})
        EXPECT_EQ(render(f.get(), text, 6, 15), question) << static_cast<int>(static_cast<unsigned char>(text[0]));
    // The brace has a shape of its own, which shows that the question mark stands in for absent
    // glyphs and not for punctuation in general.
    EXPECT_NE(render(f.get(), "{", 6, 15), question);
}

TEST(BuiltinFont, SpaceAndHalfSpaceAreBlank) {
    Font f(qfont_builtin_13x6());
    // A glyph with an advance but no ink stays blank; it does not become "?".
    EXPECT_EQ(f->glyphs[' '].width, 0);
    EXPECT_EQ(f->glyphs[' '].advance, 6);
    EXPECT_FALSE(inked(render(f.get(), "   ", 18, 15)));
    const qfont_glyph &half = f->glyphs[QFONT_HALF_SPACE];
    EXPECT_EQ(half.width, 0);
    EXPECT_EQ(half.coverage, nullptr);
    // The half space takes half the ink width of "0", not half its advance of 6, and the integer
    // division drops the remainder.
    EXPECT_EQ(half.advance, f->glyphs['0'].width / 2);
    EXPECT_EQ(half.advance, 2);
    EXPECT_FALSE(inked(render(f.get(), "\xFF", 6, 15)));
    qfont_metrics m{};
    // The literal is split because a hex escape takes in all hex digits that follow, so "\xFF2"
    // would be read as one oversized character.
    qfont_measure_text(f.get(), "1\xFF" "2", &m);
    // The two digits and the half space add up to 6 + 2 + 6 = 14, which puts the "2" at x 8, where
    // the column comparison below starts.
    EXPECT_EQ(m.width, 14);
    // The digits around the half space keep their shapes, 2 pixels further.
    std::vector<pixel_t> joined = render(f.get(), "1\xFF" "2", 14, 15);
    std::vector<pixel_t> two = render(f.get(), "2", 6, 15);
    EXPECT_EQ(columns(joined, 14, 15, 8, 6), two);
}

TEST(Layout, TabsLinesAndCarriageReturns) {
    Font f(qfont_builtin_13x6());
    qfont_metrics m{};
    // The "a" ends at x 6, the tab moves to the next multiple of 4 x 6 = 24, and "b" adds 6 to
    // reach 30.
    qfont_measure_text(f.get(), "a\tb", &m);
    EXPECT_EQ(m.width, 30); // b at x 24, one tab stop being four space advances
    std::vector<pixel_t> tabbed = render(f.get(), "a\tb", 30, 15);
    std::vector<pixel_t> b = render(f.get(), "b", 6, 15);
    EXPECT_EQ(columns(tabbed, 30, 15, 24, 6), b);
    // Columns 6 to 23 are the gap the tab leaves; it must not show the "?" that stands in for
    // missing characters.
    EXPECT_FALSE(inked(columns(tabbed, 30, 15, 6, 18)));
    qfont_measure_text(f.get(), "abcd\tb", &m);
    EXPECT_EQ(m.width, 54); // from 24 to the next stop, 48
    // A tab at x 0 moves a full stop to 24, as x 0 is itself a stop.
    qfont_measure_text(f.get(), "\tb", &m);
    EXPECT_EQ(m.width, 30);

    // The width is that of the widest line, "longer" with 6 x 6 = 36. The trailing carriage return
    // adds neither width nor a line.
    qfont_measure_text(f.get(), "ab\nlonger\r", &m);
    EXPECT_EQ(m.lines, 2);
    EXPECT_EQ(m.height, 30);
    EXPECT_EQ(m.width, 36);
    // Empty text still counts as one line of full height, unlike a missing font, which measures 0
    // lines.
    qfont_measure_text(f.get(), "", &m);
    EXPECT_EQ(m.lines, 1);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 15);
    std::vector<pixel_t> two_lines = render(f.get(), "x\ny", 6, 30);
    std::vector<pixel_t> y_alone = render(f.get(), "y", 6, 15);
    // The second line starts one font height down, so its pixels begin after 6 x 15 entries of the
    // buffer.
    EXPECT_EQ(std::vector<pixel_t>(two_lines.begin() + 6 * 15, two_lines.end()), y_alone);
    // A carriage return inside the text is skipped; it does not send the pen back to the left
    // edge.
    EXPECT_EQ(render(f.get(), "a\rb", 12, 15), render(f.get(), "ab", 12, 15));
}

TEST(Layout, InkExtentsAndColours) {
    Font f(qfont_builtin_13x6());
    qfont_metrics m{};
    qfont_measure_text(f.get(), "A", &m);
    // The right extent is the last inked column, while the bottom is one past the last inked row.
    // For "A" that is columns 0 to 4, and rows from 11 - 9 = 2 up to, but not including, 11 + 0 =
    // 11.
    EXPECT_EQ(m.ink_left, 0);
    EXPECT_EQ(m.ink_right, 4);
    EXPECT_EQ(m.ink_top, 2);
    EXPECT_EQ(m.ink_bottom, 11);
    // The extents span both lines: the "g" at x 0 sets the left and bottom, the "." one advance
    // further right on the first line sets the right and top.
    qfont_measure_text(f.get(), " .\ng", &m);
    EXPECT_EQ(m.ink_left, f->glyphs['g'].pad_left);
    EXPECT_EQ(m.ink_right, 6 + f->glyphs['.'].pad_left + f->glyphs['.'].width - 1);
    EXPECT_EQ(m.ink_top, 11 - f->glyphs['.'].top);
    // One line height of 15 plus the ascent of 11 gives the second baseline, and the descender of
    // "g" comes below that.
    EXPECT_EQ(m.ink_bottom, 15 + 11 + f->glyphs['g'].bottom);
    qfont_measure_text(f.get(), "   ", &m);
    // Text without ink reports 0 for both sides, so a left and right of 0 can also mean a single
    // inked column; the extents alone don't tell the two apart.
    EXPECT_EQ(m.ink_left, 0);
    EXPECT_EQ(m.ink_right, 0);

    // Each channel of an inked pixel is (coverage x channel + 255) >> 8.
    std::vector<pixel_t> px(6 * 15);
    pixel_t colour = 0x80402010;
    qfont_draw_text(f.get(), "I", &colour, px.data(), 6, 15);
    // Blank pixels are skipped in the loop, so this flag is what fails the test if the letter left
    // no ink at all.
    bool found = false;
    for (pixel_t p : px) {
        if (!p)
            continue;
        // Full coverage keeps the colour exactly: for the alpha, (255 x 0x80 + 255) >> 8 is 0x80
        // again.
        EXPECT_EQ(p, 0x80402010u);
        found = true;
    }
    EXPECT_TRUE(found);
    // Drawing is clipped to the buffer; the rest is still measured.
    std::vector<pixel_t> narrow = render(f.get(), "MM", 8, 10);
    std::vector<pixel_t> wide = render(f.get(), "MM", 12, 15);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 8; x++)
            EXPECT_EQ(narrow[y * 8 + x], wide[y * 12 + x]);
}

TEST(Layout, MissingFontsAndBuffers) {
    qfont_metrics m{};
    // A nonzero start value shows that measuring without a font clears the result instead of
    // leaving the caller's old numbers in place.
    m.width = 5;
    qfont_measure_text(nullptr, "abc", &m);
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 0);
    EXPECT_EQ(m.lines, 0);
    Font f(qfont_builtin_13x6());
    std::vector<pixel_t> px(4, 0);
    pixel_t white = 0xFFFFFFFF;
    // The five calls go without a font, text, buffer, width or positive height in turn. Each has
    // to return without touching the four pixels.
    qfont_draw_text(nullptr, "A", &white, px.data(), 2, 2);
    qfont_draw_text(f.get(), "", &white, px.data(), 2, 2);
    qfont_draw_text(f.get(), "A", &white, nullptr, 2, 2);
    qfont_draw_text(f.get(), "A", &white, px.data(), 0, 2);
    qfont_draw_text(f.get(), "A", &white, px.data(), 2, -1);
    EXPECT_FALSE(inked(px));
}

// A glyph table of two columns by three rows, to watch cropping.
qfont_font *small_font() {
    // The zeroed allocation matters: characters that get no glyph below keep no advance and no
    // coverage, which is how cropping recognises them as missing. The caller owns the font and
    // frees it with qfont_free.
    auto *f = static_cast<qfont_font *>(gen_calloc_hook(1, sizeof(qfont_font)));
    strcpy(f->name, "small");
    f->ascent = 2;
    f->descent = 1;
    f->height = 3;
    // Takes either no coverage, for a blank glyph, or exactly 12 bytes, 4 columns by 3 rows, since
    // the copy length is fixed. Each bitmap gets an allocation of its own.
    auto glyph = [&](int ch, int advance, std::vector<uint8_t> coverage) {
        qfont_glyph &g = f->glyphs[ch];
        g.advance = advance;
        g.width = coverage.empty() ? 0 : 4;
        g.pad_right = advance - g.width;
        if (!coverage.empty()) {
            g.coverage = static_cast<uint8_t *>(gen_calloc_hook(12, 1));
            memcpy(g.coverage, coverage.data(), 12);
        }
    };
    glyph('?', 5, {0, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0});
    glyph('0', 7, {255, 255, 255, 0, 255, 0, 255, 0, 255, 255, 255, 0});
    glyph('x', 5, {0, 0, 0, 0, 0, 0, 128, 0, 0, 0, 0, 0}); // grey, one pixel, below nothing
    glyph(' ', 3, {});
    glyph('e', 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); // a bitmap without ink
    // The tab gets a solid bitmap and the largest advance on purpose: cropping must still replace
    // it with the missing character, as for other control characters.
    glyph('\t', 9, {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255});
    return f;
}

TEST(Cropping, GlyphsAreCutToTheirInk) {
    Font raw(small_font());
    Font f(qfont_crop(raw.get(), 0)); // 0 stands for "?"
    // The ink of "?" covers columns 1 to 2 and rows 0 to 2. That leaves 1 column on the left and 5
    // - 1 - 2 = 2 on the right, with 2 rows above the baseline at ascent 2 and 1 below.
    const qfont_glyph &q = f->glyphs['?'];
    EXPECT_EQ(q.width, 2);
    EXPECT_EQ(q.pad_left, 1);
    EXPECT_EQ(q.pad_right, 2);
    EXPECT_EQ(q.top, 2);
    EXPECT_EQ(q.bottom, 1);
    EXPECT_EQ(std::vector<uint8_t>(q.coverage, q.coverage + 6), (std::vector<uint8_t>{255, 255, 0, 255, 0, 255}));
    // The single pixel at index 6 lies in row 1, column 2 of the 4-column cell. It ends on the
    // baseline, hence a top of 1 and a bottom of 0.
    const qfont_glyph &x = f->glyphs['x'];
    EXPECT_EQ(x.width, 1);
    EXPECT_EQ(x.pad_left, 2);
    EXPECT_EQ(x.pad_right, 2);
    EXPECT_EQ(x.top, 1);
    EXPECT_EQ(x.bottom, 0);
    // The coverage of 128 in "x", neither 0 nor 255, is what marks the font as grey.
    EXPECT_EQ(f->grey, 1);
    // An advance without ink is blank; no ink and no advance shows "?".
    for (int ch : {int{' '}, int{'e'}}) {
        EXPECT_EQ(f->glyphs[ch].width, 0) << ch;
        EXPECT_EQ(f->glyphs[ch].pad_left, f->glyphs[ch].advance) << ch;
        EXPECT_EQ(f->glyphs[ch].coverage, nullptr) << ch;
    }
    for (int ch : {0, int{'\t'}, int{'\n'}, int{'A'}, 200}) {
        EXPECT_EQ(f->glyphs[ch].width, 2) << ch;
        EXPECT_EQ(f->glyphs[ch].advance, 5) << ch;
        EXPECT_NE(f->glyphs[ch].coverage, q.coverage) << ch; // a copy of its own
    }
    EXPECT_EQ(f->glyphs[QFONT_HALF_SPACE].advance, 1); // half of the cropped 3-column "0"
    EXPECT_EQ(f->max_top, 2);
    EXPECT_EQ(f->max_bottom, 1);
    // The widest advance is the 7 of "0". The tab's 9 no longer counts, because its glyph was
    // replaced before the maximum is taken.
    EXPECT_EQ(f->max_advance, 7);
    // Another missing character, and cropping in place.
    qfont_crop_font(raw.get(), 'x');
    EXPECT_EQ(raw->glyphs['A'].width, 1);
    EXPECT_EQ(raw->glyphs['A'].pad_left, 2);
    EXPECT_EQ(raw->cropped, 1);
}

TEST(Cropping, TighteningCutsToTheCommonInkHeight) {
    Font f(qfont_builtin_13x6());
    int top = 0, bottom = 0;
    for (int ch = 1; ch <= 126; ch++) {
        top = std::max(top, f->glyphs[ch].top);
        bottom = std::max(bottom, f->glyphs[ch].bottom);
    }
    std::vector<pixel_t> before = render(f.get(), "Ag", 12, 15);
    qfont_tighten(f.get());
    EXPECT_EQ(f->ascent, top);
    EXPECT_EQ(f->descent, bottom);
    EXPECT_EQ(f->height, top + bottom);
    EXPECT_LT(f->height, 15);
    std::vector<pixel_t> after = render(f.get(), "Ag", 12, f->height);
    // Tightening lowers the ascent from 11 to top, so this many blank rows go from the upper edge.
    // The rest of the old picture has to match the new one row by row.
    int first = 11 - top;
    EXPECT_EQ(std::vector<pixel_t>(before.begin() + first * 12, before.begin() + (first + f->height) * 12), after);
}

TEST(FamilyLists, GroupsExpandAndListsAreCut) {
    char names[QFONT_MAX_FAMILIES][QFONT_FACE_SIZE];
    int n = qfont_family_names("Courier New, [SANS]", names, QFONT_MAX_FAMILIES);
    std::vector<std::string> got(names, names + n);
    EXPECT_EQ(got, (std::vector<std::string>{"Courier New", "Calibri", "Verdana", "Tahoma", "Trebuchet",
                                             "MS Sans Serif", "Arial"}));
    // Blanks around entries are dropped and groups expand where they stand. The lower-case
    // "[sans]" matches no group and stays as a plain name, so group names are case-sensitive.
    n = qfont_family_names(" [MONOSPACE] ,[SERIF],[sans]", names, QFONT_MAX_FAMILIES);
    got.assign(names, names + n);
    EXPECT_EQ(got, (std::vector<std::string>{"Courier", "Consolas", "Courier New", "Lucida Console",
                                             "Lucida Typewriter", "System", "Fixedsys", "Cambria", "Georgia",
                                             "Times New Roman", "MS Serif", "[sans]"}));
    std::string many;
    for (int i = 0; i < 130; i++)
        many += "F" + std::to_string(i) + ",";
    n = qfont_family_names(many.c_str(), names, QFONT_MAX_FAMILIES);
    EXPECT_EQ(n, 128);
    EXPECT_STREQ(names[127], "F127");
    // Each group expands to 7 names, so 20 of them would give 140. The limit of 128 falls after 18
    // whole groups (126 names) and 2 more, in the middle of an expansion.
    std::string groups;
    for (int i = 0; i < 20; i++)
        groups += "[MONOSPACE],";
    EXPECT_EQ(qfont_family_names(groups.c_str(), names, QFONT_MAX_FAMILIES), 128);
    // An overlong name is cut to 63 characters and kept, and an entry of nothing but blanks is
    // dropped, so "x" comes second.
    std::string longname(100, 'n');
    n = qfont_family_names((" " + longname + " , ,x").c_str(), names, QFONT_MAX_FAMILIES);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(std::string(names[0]), std::string(63, 'n'));
    EXPECT_STREQ(names[1], "x");
    EXPECT_EQ(qfont_family_names(nullptr, names, QFONT_MAX_FAMILIES), 0);
    EXPECT_EQ(qfont_family_names("a,b,c", names, 2), 2);
}

TEST(Scores, RasterSizeScalableAndAspect) {
    // A score is twice the family index, plus a size term, plus the aspect times ten with the
    // fraction cut off. The size term is 0 for a raster font of the requested size, (difference +
    // 1) squared for another raster size, and 4 for a scalable font. The lowest score wins.
    struct Case {
        int raster, size;
        float aspect;
        int index, requested, score;
    } cases[] = {
        {1, 12, 0.5f, 0, 13, 0 + 4 + 5},  // (|12 - 13| + 1)^2
        {1, 12, 0.5f, 3, 13, 6 + 4 + 5},
        {0, 0, 0.5f, 3, 13, 6 + 4 + 5},   // scalable: + 4
        {1, 13, 0.5f, 2, 13, 4 + 5},      // the requested size: nothing added
        {1, 10, 0.25f, 1, 13, 2 + 16 + 2}, // 2.5 truncated
        {1, 16, 0.0f, 0, 13, 16},
    };
    for (const Case &c : cases) {
        qfont_candidate cand{};
        cand.raster = static_cast<uint8_t>(c.raster);
        cand.size = c.size;
        cand.aspect = c.aspect;
        EXPECT_EQ(qfont_score_candidate(&cand, c.index, c.requested), c.score)
            << "raster " << c.raster << " size " << c.size << " index " << c.index;
    }
}

// A fake system: a few enumerated fonts, and rasterising that draws every
// character as a filled box of its code's width modulo 4 plus one.
std::vector<qfont_enum_font> fake_fonts;
// Records the description of each open call, so tests can see which font was chosen and what was
// asked of it.
std::vector<qfont_logfont> opened;
int enumerations = 0;

// The weight, precisions and quality start at nonzero values so that a test can see the candidate
// callback overwrite them. The zeroed struct ends a face name that fills the buffer, since the
// copy stops one byte short.
qfont_enum_font fake(const char *face, int height, int width, bool raster, bool fixed, int charset = 0) {
    qfont_enum_font f{};
    strncpy(f.description.face, face, sizeof f.description.face - 1);
    f.description.height = height;
    f.description.width = width;
    f.description.weight = 400;
    f.description.char_set = charset;
    f.description.out_precision = 3;
    f.description.clip_precision = 2;
    f.description.quality = 5;
    f.pixel_height = height;
    f.pixel_width = width;
    f.raster = raster;
    f.fixed_pitch = fixed;
    return f;
}

void fake_enumerate(const char *face, qfont_enum_fn callback, void *context) {
    enumerations++;
    for (const qfont_enum_font &f : fake_fonts) {
        // A request for "Courier" also yields "@Courier", the vertical variant, so that the
        // callback under test is the one that has to turn it away. A null face lists everything.
        if (face && strcmp(face, f.description.face) != 0 && !(f.description.face[0] == '@' &&
                                                               strcmp(face, f.description.face + 1) == 0))
            continue;
        if (!callback(&f, context))
            return;
    }
}

struct FakeHandle {
    int ascent = 7, descent = 2, width = 4;
};
// One shared handle serves every open, which is why fake_close has nothing to release.
FakeHandle fake_handle;

void *fake_open(const qfont_logfont *d, qfont_raster_metrics *m) {
    // The call is recorded before the failure for "Broken", so failed opens show up in the list
    // too.
    opened.push_back(*d);
    if (strcmp(d->face, "Broken") == 0)
        return nullptr;
    m->ascent = fake_handle.ascent;
    m->descent = fake_handle.descent;
    m->max_char_width = fake_handle.width;
    m->default_char = '#';
    return &fake_handle;
}
// Characters that fake_draw leaves empty still get an advance of 5. That makes them blanks after
// cropping, not missing characters.
int32_t fake_advance(void *, uint8_t ch) { return ch == ' ' ? 3 : 5; }
void fake_draw(void *, uint8_t ch, uint32_t *cell) {
    if (ch == ' ' || ch > 'z')
        return; // characters the fake font lacks
    // The result is 1 to 4 columns, so a box fits the cell width of 4 that the handle reports and
    // the index below uses as its stride. For "a", 97 % 4 + 1 = 2.
    int w = ch % 4 + 1;
    for (int y = 1; y < 7; y++)
        for (int x = 0; x < w; x++)
            cell[y * 4 + x] = ch == 'g' ? 0x00808080 : 0x00FFFFFF;
}
void fake_close(void *) {}

const qfont_backend fake_backend = {fake_enumerate, fake_open, fake_advance, fake_draw, fake_close};

class FakeSystem : public ::testing::Test {
protected:
    void SetUp() override {
        // The backend is global to the process, so the old one is kept and put back in TearDown;
        // the SystemFonts test depends on finding the default again.
        previous_ = qfont_set_backend(&fake_backend);
        fake_fonts.clear();
        opened.clear();
        enumerations = 0;
    }
    void TearDown() override { qfont_set_backend(previous_); }
    const qfont_backend *previous_ = nullptr;
};

TEST_F(FakeSystem, TheCallbackFiltersAndPreparesDescriptions) {
    fake_fonts = {fake("@Courier", 16, 8, false, true), fake("Courier", 16, 8, false, true),
                  fake("Courier", 13, 7, true, true), fake("Courier", 16, 8, false, true, 2)};
    qfont_candidate request{};
    strcpy(request.face, "Courier");
    request.italic = 1;
    qfont_candidate found[8];
    int n = qfont_find_candidates(&request, QFONT_REQ_FAMILY_LOOKUP, found, 8);
    ASSERT_EQ(n, 2); // the vertical face and the other character set are skipped
    EXPECT_STREQ(found[0].face, "Courier");
    EXPECT_EQ(found[0].raster, 0);
    // A scalable font reports size and width 0 because it has no fixed size. Its proportions
    // survive in the aspect, 8 / 16 = 0.5.
    EXPECT_EQ(found[0].size, 0);
    EXPECT_EQ(found[0].width, 0.0f);
    EXPECT_EQ(found[0].aspect, 0.5f);
    EXPECT_EQ(found[0].italic, 0);
    EXPECT_EQ(found[0].ansi, 1);
    EXPECT_EQ(found[0].has_description, 1);
    // The requested slant goes into the description that will be opened, while the candidate's own
    // italic field stays 0.
    EXPECT_EQ(found[0].description.italic, 1);
    EXPECT_EQ(found[0].description.weight, 300);
    EXPECT_EQ(found[0].description.out_precision, 0);
    EXPECT_EQ(found[0].description.clip_precision, 0);
    EXPECT_EQ(found[0].description.quality, 3); // Courier is not anti-aliased
    EXPECT_EQ(found[1].raster, 1);
    EXPECT_EQ(found[1].size, 13);
    EXPECT_EQ(found[1].width, 7.0f);
    qfont_free_candidates(found, n);

    // Filters on raster and pitch, bold weight, the width, other faces'
    // quality, a full buffer, no buffer.
    fake_fonts = {fake("Arial", 16, 8, false, false), fake("Arial", 12, 6, true, false),
                  fake("Arial", 12, 6, true, true), fake("Arial", 14, 6, true, false)};
    strcpy(request.face, "Arial");
    request.raster = 1;
    request.bold = 1;
    request.width = 9;
    // The raster filter drops the scalable font, and the pitch filter drops the fixed one, as the
    // request leaves its fixed pitch at 0. The 12 and 14 pixel fonts remain.
    n = qfont_find_candidates(&request, QFONT_REQ_FACE | QFONT_REQ_RASTER | QFONT_REQ_FIXED_PITCH |
                                            QFONT_REQ_WEIGHT | QFONT_REQ_WIDTH,
                              found, 8);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(found[0].size, 12);
    EXPECT_EQ(found[1].size, 14);
    EXPECT_EQ(found[0].description.weight, 700);
    EXPECT_EQ(found[0].description.width, 9);
    // The request still has italic set, but these flags do not ask for it, so the description
    // stays upright.
    EXPECT_EQ(found[0].description.italic, 0);
    EXPECT_EQ(found[0].description.quality, 0);
    n = qfont_find_candidates(&request, QFONT_REQ_FACE, found, 1);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(qfont_find_candidates(&request, QFONT_REQ_FACE, found, 0), 0);
    EXPECT_EQ(enumerations, 3); // capacity 0 enumerates nothing
    qfont_candidate copy{};
    qfont_copy_candidate(&copy, &found[0]);
    EXPECT_STREQ(copy.face, "Arial");
    qfont_clear_candidate(&copy);
    EXPECT_EQ(copy.size, 0);
    EXPECT_EQ(copy.face[0], 0);
}

TEST_F(FakeSystem, TheLowestScoreIsRasterised) {
    // Index 0 raster 9 at 13: 0 + 25 + 5; index 1 scalable: 2 + 4 + 5;
    // index 1 raster 13: 2 + 0 + 5 wins; index 2 raster 13: 4 + 5 loses.
    fake_fonts = {fake("Alpha", 9, 4, true, false), fake("Beta", 16, 8, false, false),
                  fake("Beta", 13, 6, true, false), fake("Gamma", 13, 6, true, false)};
    fake_fonts[2].description.width = 13 * 5 / 10; // aspect 0.46 x 10 = 4.6
    Font f(qfont_from_family_list("Alpha, Beta ,Gamma", 13));
    ASSERT_NE(f, nullptr);
    // Candidates are compared by score alone; just the winner is opened and rasterised.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_STREQ(opened[0].face, "Beta");
    EXPECT_EQ(opened[0].height, 13);
    EXPECT_STREQ(f->name, "Beta");
    EXPECT_EQ(f->ascent, 7);
    EXPECT_EQ(f->height, 9);
    // The rasterised glyphs are cropped: "a" (97) is 2 columns of ink.
    EXPECT_EQ(f->glyphs['a'].width, 2);
    EXPECT_EQ(f->glyphs['a'].advance, 5);
    EXPECT_EQ(f->glyphs['a'].top, 6);
    EXPECT_EQ(f->glyphs[' '].width, 0);
    EXPECT_EQ(f->glyphs[' '].advance, 3);
    // Row 0 of the cell is empty, so the index skips one row of the cropped width to reach the
    // first inked row, drawn in grey 0x80.
    EXPECT_EQ(f->glyphs['g'].coverage[f->glyphs['g'].width], 0x80); // row 1
    EXPECT_EQ(f->grey, 1);
    // Characters without ink but with an advance stay blank; "#" is the
    // system's missing character, used for the control characters.
    EXPECT_EQ(f->glyphs['~'].width, 0);
    EXPECT_EQ(f->glyphs[1].width, f->glyphs['#'].width);
    EXPECT_EQ(f->glyphs[1].advance, 5);
    // Here "0" is 48 % 4 + 1 = 1 column wide, and half of that is cut to an advance of 0.
    EXPECT_EQ(f->glyphs[QFONT_HALF_SPACE].advance, f->glyphs['0'].width / 2);
}

TEST_F(FakeSystem, ScalableCandidatesGetTheRequestedHeight) {
    fake_fonts = {fake("Verdana", 20, 9, false, false)};
    Font f(qfont_from_family_list("[SANS]", 14));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(opened.size(), 1u);
    // A scalable winner is opened at the height asked for, not the 20 it was listed with, and a
    // width of 0 leaves the proportions to the system.
    EXPECT_EQ(opened[0].height, 14);
    EXPECT_EQ(opened[0].width, 0);
    EXPECT_EQ(opened[0].weight, 300);
    // Equal scores keep the first.
    fake_fonts = {fake("Verdana", 20, 10, false, false), fake("Verdana", 12, 6, false, false)};
    fake_fonts[1].description.quality = 4;
    opened.clear();
    // Both fonts score 0 + 4 + 5 = 9: the same family index, both scalable, and an aspect of 0.5
    // each.
    f.reset(qfont_from_family_list("Verdana", 14));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].quality, 0);
    fake_fonts = {fake("Broken", 13, 6, true, false)};
    EXPECT_EQ(qfont_from_family_list("Broken", 13), nullptr);
    EXPECT_EQ(qfont_from_family_list("Nothing, [SERIF]", 13), nullptr);
}

TEST_F(FakeSystem, DescriptionTexts) {
    qfont_logfont d{};
    ASSERT_TRUE(qfont_parse_description_text("LOGFONT(-13,0,0,0,400,1,0,0,0,3,2,1,49,Courier New)", &d));
    EXPECT_EQ(std::vector<int>({d.height, d.width, d.escapement, d.orientation, d.weight, d.italic, d.underline,
                                d.strike_out, d.char_set, d.out_precision, d.clip_precision, d.quality,
                                d.pitch_and_family}),
              std::vector<int>({-13, 0, 0, 0, 400, 1, 0, 0, 0, 3, 2, 1, 49}));
    EXPECT_STREQ(d.face, "Courier New");
    ASSERT_TRUE(qfont_parse_description_text(
        ("LOGFONT(1, 2,3,4,5,6,7,8,9,10,11,12,13," + std::string(40, 'f') + ")").c_str(), &d));
    EXPECT_EQ(d.width, 2);
    EXPECT_EQ(std::string(d.face), std::string(31, 'f'));
    // In turn: one number too few, a lower-case keyword, a number beyond 32 bits, a text that
    // breaks off, and an empty one.
    for (const char *bad : {"LOGFONT(1,2,3,4,5,6,7,8,9,10,11,12,Face)", "logfont(1,2,3,4,5,6,7,8,9,10,11,12,13,F)",
                            "LOGFONT(1,2,3,4,5,6,7,8,9,10,11,12,99999999999,F)", "LOGFONT(", ""})
        EXPECT_FALSE(qfont_parse_description_text(bad, &d)) << bad;
    EXPECT_EQ(qfont_from_description_text("LOGFONT(1,2,3)"), nullptr);
    EXPECT_TRUE(opened.empty());
    // No fonts are listed here, yet this succeeds: a description text goes straight to the
    // backend's open call without enumeration, and its height and quality arrive unchanged.
    Font f(qfont_from_description_text("LOGFONT(-13,0,0,0,400,0,0,0,0,3,2,1,49,Lucida Console)"));
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].height, -13);
    EXPECT_EQ(opened[0].quality, 1);
    EXPECT_STREQ(f->name, "Lucida Console");
}

TEST(SystemFonts, TheDefaultBackendFindsNone) {
    EXPECT_EQ(qfont_get_backend(), qfont_default_backend());
    EXPECT_EQ(qfont_from_family_list("[MONOSPACE]", 13), nullptr);
    EXPECT_EQ(qfont_from_family_list("[SANS]", 14), nullptr);
    EXPECT_EQ(qfont_from_description_text("LOGFONT(-13,0,0,0,400,0,0,0,0,3,2,1,49,Courier New)"), nullptr);
    qfont_candidate request{};
    strcpy(request.face, "Courier");
    qfont_candidate found[4];
    EXPECT_EQ(qfont_find_candidates(&request, QFONT_REQ_FAMILY_LOOKUP, found, 4), 0);
}

void expect_same_font(const qfont_font *a, const qfont_font *b) {
    EXPECT_STREQ(a->name, b->name);
    EXPECT_EQ(a->ascent, b->ascent);
    EXPECT_EQ(a->descent, b->descent);
    EXPECT_EQ(a->height, b->height);
    EXPECT_EQ(a->max_top, b->max_top);
    EXPECT_EQ(a->max_bottom, b->max_bottom);
    EXPECT_EQ(a->max_advance, b->max_advance);
    EXPECT_EQ(a->grey, b->grey);
    for (int ch = 0; ch < 256; ch++) {
        const qfont_glyph &g = a->glyphs[ch], &h = b->glyphs[ch];
        EXPECT_EQ(std::vector<int>({g.top, g.bottom, g.pad_left, g.pad_right, g.width, g.advance}),
                  std::vector<int>({h.top, h.bottom, h.pad_left, h.pad_right, h.width, h.advance}))
            << ch;
        // This has to be an ASSERT: if just one side had coverage, the memcmp below would read
        // through a null pointer.
        ASSERT_EQ(g.coverage == nullptr, h.coverage == nullptr) << ch;
        if (g.coverage) {
            EXPECT_EQ(memcmp(g.coverage, h.coverage, static_cast<size_t>(g.width * a->height)), 0) << ch;
        }
    }
}

TEST(Serialising, RoundTripAndSize) {
    Font f(qfont_builtin_13x6());
    uint32_t size = 0;
    uint8_t *buffer = qfont_serialize(f.get(), &size);
    ASSERT_NE(buffer, nullptr);
    uint32_t widths = 0;
    for (const qfont_glyph &g : f->glyphs)
        widths += static_cast<uint32_t>(g.width);
    // The fixed part is 128 bytes of name, 4 each for ascent and descent, and 256 glyph records of
    // 16 bytes: 128 + 8 + 4096 = 4232. The bitmaps follow, 15 rows of one byte per column.
    EXPECT_EQ(size, 4232u + 15u * widths);
    EXPECT_EQ(memcmp(buffer, "vedidod\0", 8), 0);
    EXPECT_EQ(buffer[128], 11); // ascent, little-endian
    EXPECT_EQ(buffer[132], 4);
    // A record holds left padding, right padding, width and advance as 4-byte little-endian
    // numbers. Tops, bottoms, the maxima and the grey flag are not stored, so reading has to work
    // them out again from the bitmaps.
    const uint8_t *a = buffer + 136 + 4 * 4 * 'A';
    EXPECT_EQ(std::vector<uint8_t>(a, a + 16),
              (std::vector<uint8_t>{0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0}));
    Font back(qfont_deserialize(buffer, size));
    ASSERT_NE(back, nullptr);
    expect_same_font(f.get(), back.get());
    // The caller owns the serialised buffer and releases it with gen_free_hook; the font read back
    // from it is freed separately.
    gen_free_hook(buffer);
}

TEST(Serialising, TruncatedAndCorruptBuffersAreRefused) {
    Font f(qfont_builtin_13x6());
    uint32_t size = 0;
    uint8_t *buffer = qfont_serialize(f.get(), &size);
    // The lengths sit around the edges of the format: 4231 is one short of the fixed part, 4232
    // holds it without any bitmaps, and size - 1 lacks just the last pixel.
    for (uint32_t length : {0u, 1u, 4231u, 4232u, 4233u, size / 2, size - 1}) {
        Messages m;
        EXPECT_EQ(qfont_deserialize(buffer, length), nullptr) << length;
        ASSERT_EQ(m.texts.size(), 1u) << length;
        EXPECT_EQ(m.texts[0].rfind("qfont_deserialize: ", 0), 0u) << m.texts[0];
    }
    {
        Messages m;
        EXPECT_EQ(qfont_deserialize(nullptr, 10), nullptr);
        EXPECT_EQ(m.texts.size(), 1u);
    }
    // A negative width and a huge ascent are refused, not trusted.
    for (uint32_t offset : {136u + 16u * 'A' + 8u, 128u}) {
        std::vector<uint8_t> bad(buffer, buffer + size);
        // Byte 3 is the top byte of a little-endian 32-bit number, so this sets its sign bit. The
        // offsets point at the width in the record of "A" and at the ascent after the name.
        bad[offset + 3] = 0x80;
        Messages m;
        EXPECT_EQ(qfont_deserialize(bad.data(), size), nullptr) << offset;
        EXPECT_EQ(m.texts, std::vector<std::string>{"qfont_deserialize: the font's sizes are out of range"});
    }
    // A buffer longer than needed is fine.
    std::vector<uint8_t> longer(buffer, buffer + size);
    longer.resize(size + 10, 0xEE);
    Font back(qfont_deserialize(longer.data(), size + 10));
    EXPECT_NE(back, nullptr);
    gen_free_hook(buffer);
}

TEST(Serialising, CursorCopies) {
    uint8_t area[8] = {};
    uint8_t *out = area;
    qfont_put_bytes(&out, "abc", 3);
    qfont_put_bytes(&out, "de", 2);
    EXPECT_EQ(out, area + 5);
    EXPECT_EQ(memcmp(area, "abcde", 5), 0);
    // Reading starts at the second byte to show that the cursor, not the start of the area,
    // decides what is copied. The zeroed third element of the target ends the string for the
    // comparison.
    const uint8_t *in = area + 1;
    char got[3] = {};
    qfont_get_bytes(&in, got, 2);
    EXPECT_EQ(in, area + 3);
    EXPECT_STREQ(got, "bc");
}

} // namespace
