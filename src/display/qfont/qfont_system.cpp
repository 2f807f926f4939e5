// System fonts: family lists and their groups, enumeration of candidates
// through the font backend, their scores, rasterising a description into a
// font, and the "LOGFONT(...)" description text.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "display/qfont/qfont.h"
#include "display/qfont/qfont_backend.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"

namespace {

// An item of a family list that equals a group's name exactly, case included, is replaced by the
// group's faces, in their order.
struct family_group {
    const char *name;
    const char *const *faces;
    int32_t count;
};

// The faces each group name stands for, best first.
const char *const monospace_faces[] = {"Courier",          "Consolas", "Courier New", "Lucida Console",
                                       "Lucida Typewriter", "System",   "Fixedsys"};
const char *const sans_faces[] = {"Calibri", "Verdana", "Tahoma", "Trebuchet", "MS Sans Serif", "Arial"};
const char *const serif_faces[] = {"Cambria", "Georgia", "Times New Roman", "MS Serif"};
// Each count is written by hand and must equal the length of its array: a smaller one drops the
// last faces, a larger one reads past the end.
const family_group groups[] = {
    {"[MONOSPACE]", monospace_faces, 7},
    {"[SANS]", sans_faces, 6},
    {"[SERIF]", serif_faces, 4},
};

// Copies at most size - 1 bytes of text (n of them at most) and terminates.
void copy_text(char *to, size_t size, const char *text, size_t n) {
    // strnlen lets text be a slice of a longer string without a terminator of its own. size must
    // be at least 1, since size - 1 would wrap at 0.
    size_t length = strnlen(text, n);
    if (length > size - 1)
        length = size - 1;
    memcpy(to, text, length);
    to[length] = 0;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A name that no longer fits is dropped silently, so a group near the end of the capacity may be
// expanded only in part.
void add_name(char (*names)[QFONT_FACE_SIZE], int32_t capacity, int32_t *count, const char *name, size_t n) {
    if (*count >= capacity)
        return;
    copy_text(names[*count], QFONT_FACE_SIZE, name, n);
    (*count)++;
}

// Reads one integer (leading white space and a sign allowed, as scanf's %d
// does) that fits 32 bits, then the comma after it.
bool scan_field(const char **cursor, int32_t *value) {
    const char *p = *cursor;
    char *end = nullptr;
    // strtoll sets errno on overflow but never clears it, so a stale ERANGE would reject a good
    // number.
    errno = 0;
    long long v = strtoll(p, &end, 10);
    // The comma must follow the digits directly: "-13,0," gives -13 and leaves the cursor at "0,",
    // while "12 ,5" fails. On failure neither the cursor nor the value changes.
    if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX || *end != ',')
        return false;
    *value = static_cast<int32_t>(v);
    *cursor = end + 1;
    return true;
}

// The description a candidate without one stands for.
qfont_logfont description_of(const qfont_candidate *c) {
    // Fields not set here stay 0. A fractional width is truncated, 7.9 to 7, and the face is cut
    // to the 31 characters a description holds.
    qfont_logfont d{};
    d.height = c->size;
    d.width = static_cast<int32_t>(c->width);
    d.weight = c->bold ? QFONT_WEIGHT_BOLD : QFONT_WEIGHT_LIGHT;
    d.italic = c->italic;
    d.char_set = QFONT_ANSI_CHARSET;
    copy_text(d.face, sizeof d.face, c->face, sizeof c->face);
    return d;
}

} // namespace

int32_t qfont_family_names(const char *families, char (*names)[QFONT_FACE_SIZE], int32_t capacity) {
    if (capacity > QFONT_MAX_FAMILIES)
        capacity = QFONT_MAX_FAMILIES;
    int32_t count = 0;
    if (!families || !names || capacity <= 0)
        return 0;
    const char *p = families;
    // One item per round, from p to the next comma or the end of the text. With " Arial , [SERIF]"
    // the first round adds "Arial" and the second the four serif faces.
    while (count < capacity) {
        const char *end = strchr(p, ',');
        if (!end)
            end = p + strlen(p);
        const char *first = p, *last = end;
        while (first < last && is_blank(*first))
            first++;
        while (last > first && is_blank(last[-1]))
            last--;
        size_t n = static_cast<size_t>(last - first);
        if (n > QFONT_FACE_SIZE - 1)
            n = QFONT_FACE_SIZE - 1;
        // Groups are compared after trimming, so blanks around a group name do no harm.
        const family_group *group = nullptr;
        for (const family_group &g : groups)
            if (strlen(g.name) == n && memcmp(g.name, first, n) == 0)
                group = &g;
        if (group) {
            for (int32_t i = 0; i < group->count; i++)
                add_name(names, capacity, &count, group->faces[i], strlen(group->faces[i]));
        } else if (n > 0) {
            // An empty item names no face (enumerating "" would list them all).
            add_name(names, capacity, &count, first, n);
        }
        // The last item ends at the terminator, and stepping past it would read beyond the text.
        if (!*end)
            break;
        p = end + 1;
    }
    return count;
}

// Sums penalties: 2 per place in the list, 4 for a scalable font, (difference + 1) squared for a
// raster font of another size, and 10 times the aspect. With aspect 0.5 and 13 pixels asked, a
// 13-pixel raster font at index 1 scores 2 + 5 = 7 and beats a scalable one at index 0 with 4 + 5
// = 9; at 16 pixels the raster font scores 2 + 16 + 5 = 23.
int32_t qfont_score_candidate(const qfont_candidate *candidate, int32_t index, int32_t requested) {
    double score = 2.0 * index;
    if (candidate->raster && candidate->size != requested) {
        double off = std::fabs(static_cast<double>(candidate->size) - requested) + 1.0;
        score += off * off;
    }
    if (!candidate->raster)
        score += 4.0;
    score += 10.0 * static_cast<double>(candidate->aspect);
    // The fraction is cut off, so close candidates can tie; qfont_from_family_list then keeps the
    // one found first.
    return static_cast<int32_t>(score);
}

void qfont_enum_fonts(const qfont_candidate *request, uint16_t flags, qfont_enum_fn callback, void *context) {
    const qfont_backend *backend = qfont_get_backend();
    const char *face = request && (flags & QFONT_REQ_FACE) ? request->face : nullptr;
    backend->enumerate(face, callback, context);
}

// Filters one enumerated font and, if it passes, fills the next free slot. Returning true after a
// skip keeps the enumeration going; false means the buffer is full.
bool qfont_enum_callback(const qfont_enum_font *font, void *context) {
    auto *state = static_cast<qfont_enum_state *>(context);
    // Guards the write below even if a backend calls again after being told to stop.
    if (state->count >= state->capacity)
        return false;
    const qfont_logfont &d = font->description;
    if (d.face[0] == '@') // a vertical face
        return true;
    const qfont_candidate *request = state->request;
    bool ansi = d.char_set == QFONT_ANSI_CHARSET;
    if ((state->flags & QFONT_REQ_RASTER) && (font->raster != 0) != (request->raster != 0))
        return true;
    if ((state->flags & QFONT_REQ_FIXED_PITCH) && (font->fixed_pitch != 0) != (request->fixed_pitch != 0))
        return true;
    if ((state->flags & QFONT_REQ_CHARSET) && !ansi)
        return true;
    qfont_candidate &c = state->candidates[state->count];
    qfont_clear_candidate(&c);
    copy_text(c.face, sizeof c.face, d.face, sizeof d.face);
    c.raster = font->raster ? 1 : 0;
    c.fixed_pitch = font->fixed_pitch ? 1 : 0;
    c.ansi = ansi ? 1 : 0;
    c.size = c.raster ? font->pixel_height : 0;
    c.width = c.raster ? static_cast<float>(font->pixel_width) : 0.0f;
    // Taken from the enumerated description before the request's width replaces it below. Width 8
    // at height 16 gives 0.5, which adds 5 to the score; height 0 gives 0 instead of a division by
    // zero.
    c.aspect = d.height != 0 ? static_cast<float>(d.width) / static_cast<float>(d.height) : 0.0f;
    c.description = d;
    // The face was copied as the backend gave it, and later string calls need a terminator.
    c.description.face[sizeof c.description.face - 1] = 0;
    if (state->flags & QFONT_REQ_ITALIC)
        c.description.italic = request->italic;
    if (state->flags & QFONT_REQ_WEIGHT)
        c.description.weight = request->bold ? QFONT_WEIGHT_BOLD : QFONT_WEIGHT_LIGHT;
    if (state->flags & QFONT_REQ_WIDTH)
        c.description.width = static_cast<int32_t>(request->width);
    // The enumerated precision and quality are dropped, so quality is 0 except for the two faces
    // below.
    c.description.out_precision = 0;
    c.description.clip_precision = 0;
    c.description.quality = 0;
    // These two look ragged anti-aliased at screen sizes.
    if (strcmp(c.face, "Courier") == 0 || strcmp(c.face, "Courier New") == 0)
        c.description.quality = QFONT_NONANTIALIASED_QUALITY;
    c.has_description = 1;
    state->count++;
    return state->count < state->capacity;
}

int32_t qfont_find_candidates(const qfont_candidate *request, uint16_t flags, qfont_candidate *candidates,
                              int32_t capacity) {
    if (!request || !candidates || capacity <= 0)
        return 0;
    qfont_enum_state state{request, flags, candidates, capacity, 0};
    qfont_enum_fonts(request, flags, qfont_enum_callback, &state);
    return state.count;
}

void qfont_free_candidates(qfont_candidate *candidates, int32_t count) {
    if (!candidates)
        return;
    for (int32_t i = 0; i < count; i++)
        qfont_clear_candidate(&candidates[i]);
}

void qfont_copy_candidate(qfont_candidate *to, const qfont_candidate *from) {
    // The record holds no pointers, so plain assignment gives an independent copy, description
    // included.
    if (to && from && to != from)
        *to = *from;
}

void qfont_clear_candidate(qfont_candidate *candidate) {
    if (candidate)
        *candidate = qfont_candidate{};
}

// Scores the candidates of every name in the list and rasterises only the best one. A NULL or
// empty list yields no names and so NULL.
qfont_font *qfont_from_family_list(const char *families, int32_t pixelSize) {
    auto *names = static_cast<char(*)[QFONT_FACE_SIZE]>(gen_calloc_hook(QFONT_MAX_FAMILIES, QFONT_FACE_SIZE));
    int32_t count = qfont_family_names(families, names, QFONT_MAX_FAMILIES);
    auto *found = static_cast<qfont_candidate *>(gen_calloc_hook(QFONT_MAX_CANDIDATES, sizeof(qfont_candidate)));
    qfont_candidate best{};
    int32_t best_score = INT32_MAX;
    bool any = false;
    for (int32_t i = 0; i < count; i++) {
        qfont_candidate request{};
        copy_text(request.face, sizeof request.face, names[i], QFONT_FACE_SIZE);
        request.ansi = 1;
        int32_t n = qfont_find_candidates(&request, QFONT_REQ_FAMILY_LOOKUP, found, QFONT_MAX_CANDIDATES);
        for (int32_t k = 0; k < n; k++) {
            qfont_candidate &c = found[k];
            // A raster font keeps its own size and pays for the difference in its score; a
            // scalable one is asked for at the wanted height, with width 0. The aspect was stored
            // earlier, so this doesn't alter the score.
            if (!c.raster) {
                c.description.height = pixelSize;
                c.description.width = 0;
                c.description.weight = QFONT_WEIGHT_LIGHT;
            }
            int32_t score = qfont_score_candidate(&c, i, pixelSize);
            // The strict comparison leaves ties with the earlier candidate.
            if (!any || score < best_score) {
                // A copy is needed because found is cleared and refilled for each name.
                qfont_copy_candidate(&best, &c);
                best_score = score;
                any = true;
            }
        }
        qfont_free_candidates(found, n);
    }
    gen_free_hook(found);
    gen_free_hook(names);
    return any ? qfont_rasterize_candidate(&best) : nullptr;
}

qfont_font *qfont_rasterize_candidate(const qfont_candidate *candidate) {
    if (!candidate)
        return nullptr;
    if (candidate->has_description)
        return qfont_rasterize(candidate);
    // The description is added to a local copy, since the caller's candidate is const.
    qfont_candidate described = *candidate;
    described.description = description_of(candidate);
    described.has_description = 1;
    return qfont_rasterize(&described);
}

// Draws the characters into full-size cells of a temporary font, then returns the cropped copy,
// which the caller owns. The font is named after the description's face, not the candidate's.
qfont_font *qfont_rasterize(const qfont_candidate *candidate) {
    if (!candidate || !candidate->has_description)
        return nullptr;
    const qfont_backend *backend = qfont_get_backend();
    qfont_raster_metrics metrics{};
    void *handle = backend->open(&candidate->description, &metrics);
    if (!handle)
        return nullptr;
    int32_t height = metrics.ascent + metrics.descent;
    int32_t cell_width = metrics.max_char_width;
    // The limits keep the cell count within 32 bits: at most 4096 x 4096 = 16,777,216 pixels, or
    // 67,108,864 bytes of cell. Ascent or descent alone may be 0, but not both.
    if (metrics.ascent < 0 || metrics.descent < 0 || height <= 0 || cell_width <= 0 || height > 4096 ||
        cell_width > 4096) {
        backend->close(handle);
        return nullptr;
    }
    auto *raw = static_cast<qfont_font *>(gen_calloc_hook(1, sizeof(qfont_font)));
    copy_text(raw->name, sizeof raw->name, candidate->description.face, sizeof candidate->description.face);
    raw->ascent = metrics.ascent;
    raw->descent = metrics.descent;
    raw->height = height;
    auto cells = static_cast<uint32_t>(cell_width * height);
    auto *cell = static_cast<uint32_t *>(gen_calloc_hook(cells, sizeof(uint32_t)));
    // Characters below 32 stay zeroed, without ink or advance, and are left to qfont_crop.
    for (int ch = 32; ch <= 255; ch++) {
        qfont_glyph &g = raw->glyphs[ch];
        g.advance = backend->advance(handle, static_cast<uint8_t>(ch));
        if (g.advance < 0)
            g.advance = 0;
        // The one cell serves all characters, so ink of the previous one must not remain where the
        // backend draws nothing.
        memset(cell, 0, cells * sizeof(uint32_t));
        backend->draw(handle, static_cast<uint8_t>(ch), cell);
        g.width = cell_width;
        // Keeps pad_left + width + pad_right equal to the advance: a cell of 10 with an advance of
        // 7 gives -3.
        g.pad_right = g.advance - cell_width;
        g.coverage = static_cast<uint8_t *>(gen_calloc_hook(cells, 1));
        // The cell is drawn white on black, so one colour byte is enough to give the coverage.
        for (uint32_t i = 0; i < cells; i++)
            g.coverage[i] = static_cast<uint8_t>(cell[i] & 0xFF); // the blue byte
    }
    gen_free_hook(cell);
    backend->close(handle);
    // qfont_crop builds a new font, so the temporary one is freed separately afterwards.
    qfont_font *font = qfont_crop(raw, metrics.default_char);
    qfont_free(raw);
    return font;
}

// Fills a local record and copies it out only at the end, so *out is untouched when parsing fails.
bool qfont_parse_description_text(const char *text, qfont_logfont *out) {
    static const char prefix[] = "LOGFONT(";
    if (!text || strncmp(text, prefix, sizeof prefix - 1) != 0)
        return false;
    const char *p = text + sizeof prefix - 1;
    qfont_logfont d{};
    // The order here is the order of the numbers in the text; swapping two entries would misread
    // every description.
    int32_t *fields[13] = {&d.height,        &d.width,          &d.escapement, &d.orientation,   &d.weight,
                           &d.italic,        &d.underline,      &d.strike_out, &d.char_set,      &d.out_precision,
                           &d.clip_precision, &d.quality,       &d.pitch_and_family};
    for (int32_t *field : fields)
        if (!scan_field(&p, field))
            return false;
    // The closing bracket is optional: without it the rest of the text is the face. Text after the
    // first ")" is ignored, and a face may contain commas.
    const char *end = strchr(p, ')');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    copy_text(d.face, sizeof d.face, p, n);
    // out may be NULL when only the form of the text is to be checked.
    if (out)
        *out = d;
    return true;
}

// The parsed numbers go to the backend as written, so weight and quality keep their values, unlike
// those of an enumerated candidate.
qfont_font *qfont_from_description_text(const char *text) {
    qfont_candidate c{};
    if (!qfont_parse_description_text(text, &c.description))
        return nullptr;
    copy_text(c.face, sizeof c.face, c.description.face, sizeof c.description.face);
    c.has_description = 1;
    return qfont_rasterize(&c);
}
