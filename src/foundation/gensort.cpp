/*
 * Sorts and searches arrays through callbacks, cuts text into tokens, pieces and wrapped lines,
 * and finds character boundaries in multibyte strings. Both sorts run the same index-based
 * quicksort and differ in the comparison and swap they hand to it. The token functions build on
 * one scanner, which steps over at least one character of a non-empty string, so the loops over it
 * end. Lists of strings are collected in a vector and then handed to the caller as one array. The
 * multibyte walk uses the character size that gen_setlocale stores, so a locale change has to go
 * through that function.
 */
#include "foundation/gensort.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/gennum.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"

namespace {

// ---- Sorting ----

// The sort works on element indexes: cmp(i, j) compares the elements at i
// and j, swap(i, j) exchanges them. The median of three picks the middle one
// of a, b and c by the comparison.
template <class Cmp> size_t med3(size_t a, size_t b, size_t c, Cmp &cmp) {
    // Equal elements need no special case: for 5, 5, 7 the first test fails, b is not above c, and
    // a is returned, which is a correct median.
    if (cmp(a, b) < 0) {
        if (cmp(b, c) < 0) return b;
        return cmp(a, c) < 0 ? c : a;
    }
    if (cmp(b, c) > 0) return b;
    return cmp(a, c) < 0 ? a : c;
}

// Quicksort in place, with its own stack instead of recursion. It knows the elements only by
// index, so the callers decide what a comparison and an exchange involve.
template <class Cmp, class Swap> void sort_core(size_t count, Cmp &cmp, Swap &swap) {
    if (count < 2) return;
    struct Range {
        size_t lo, hi; // inclusive
    };
    // The larger part is pushed and the smaller sorted next, so every pushed
    // range is at least twice the size of the one above it.
    Range stack[64];
    int top = 0;
    size_t lo = 0, hi = count - 1;
    for (;;) {
        size_t n = hi - lo + 1;
        bool next_set = false;
        // Short ranges get an exchange sort: after each round of i the smallest remaining element
        // stands at i. Five elements take 10 comparisons.
        if (n < 6) {
            for (size_t i = lo; i < hi; i++)
                for (size_t j = i + 1; j <= hi; j++)
                    if (cmp(i, j) > 0) swap(i, j);
        } else {
            size_t first = lo, mid = lo + (n + 1) / 2, last = hi;
            // Longer ranges take each of the three candidates as a median of three itself. For lo
            // 0 and n 36, d is 4 and the groups are 0, 4, 8, then 14, 18, 22, then 27, 31, 35.
            if (n >= 36) {
                size_t d = n / 8;
                first = med3(first, first + d, first + 2 * d, cmp);
                mid = med3(mid - d, mid, mid + d, cmp);
                last = med3(last - 2 * d, last - d, last, cmp);
            }
            size_t p = med3(first, mid, last, cmp);
            // The pivot stays in the array and moves with the swaps that
            // involve it; both indexes stop at it.
            size_t i = lo, j = hi;
            // i <= p <= j holds throughout: elements before i are not above the pivot, those after
            // j not below it. With 7 1 9 4 2 8 the pivot is the 7 at index 0; the swaps (0,4),
            // (2,4) and (2,3) give 2 1 4 7 9 8 with p at 3.
            while (i < j) {
                while (i < p && cmp(i, p) <= 0)
                    i++;
                while (j > p && cmp(p, j) <= 0)
                    j--;
                if (i == j) break;
                swap(i, j);
                // The pivot has just moved to j, so j must stay on it and only i advances. The
                // next branch is the mirror case.
                if (i == p) {
                    p = j;
                    i++;
                } else if (j == p) {
                    p = i;
                    j--;
                } else {
                    i++;
                    j--;
                }
            }
            // The pivot is in its final place and belongs to neither part. Parts of 0 or 1
            // elements are finished, and leaving them out also keeps p - 1 from wrapping when p is
            // 0.
            size_t left = p - lo, right = hi - p;
            if (left >= 2 && right >= 2) {
                if (left > right) {
                    stack[top++] = {lo, p - 1};
                    lo = p + 1;
                } else {
                    stack[top++] = {p + 1, hi};
                    hi = p - 1;
                }
                next_set = true;
            } else if (left >= 2) {
                hi = p - 1;
                next_set = true;
            } else if (right >= 2) {
                lo = p + 1;
                next_set = true;
            }
        }
        if (next_set) continue;
        if (top == 0) break;
        // The current range is finished; the range pushed last is taken up next.
        top--;
        lo = stack[top].lo;
        hi = stack[top].hi;
    }
}

// Exchanges four bytes at a time when both addresses and the size are multiples of 4, otherwise
// byte by byte. memcpy keeps the word access valid whatever type the elements have.
void default_swap(void *a, void *b, size_t size) {
    auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
    unsigned char *x = static_cast<unsigned char *>(a), *y = static_cast<unsigned char *>(b);
    if (pa % 4 == 0 && pb % 4 == 0 && size % 4 == 0) {
        for (size_t k = 0; k < size; k += 4) {
            uint32_t t, u;
            memcpy(&t, x + k, 4);
            memcpy(&u, y + k, 4);
            memcpy(x + k, &u, 4);
            memcpy(y + k, &t, 4);
        }
        return;
    }
    for (size_t k = 0; k < size; k++) {
        unsigned char t = x[k];
        x[k] = y[k];
        y[k] = t;
    }
}

// ---- Tokens ----

struct Seps {
    const char *chars;
    int n;
    // The search covers exactly n characters, so with n 0 nothing is a separator, and the
    // terminator counts as one only if n includes it.
    bool has(char c) const { return memchr(chars, c, static_cast<size_t>(n)) != nullptr; }
};

// A negative n or a NULL set selects blank and tab. The result points to the caller's characters,
// which must outlive it.
Seps make_seps(const char *seps, int n) {
    if (n < 0 || !seps) return {" \t", 2};
    return {seps, n};
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

const char *skip_blanks(const char *p) {
    while (is_blank(*p))
        p++;
    return p;
}

char *copy_range(const char *from, const char *to) {
    return gen_strndup(from, static_cast<int>(to - from));
}

// Turns collected strings into a NULL-terminated list for gen_strlist_free.
char **finish_list(const std::vector<char *> &items, int *count) {
    // The array takes over the string pointers without copying the strings. One more slot than
    // items is reserved for the end mark, which the count leaves out.
    char **array = static_cast<char **>(gen_alloc_size((items.size() + 1) * sizeof(char *)));
    for (size_t i = 0; i < items.size(); i++)
        array[i] = items[i];
    if (count) *count = static_cast<int>(items.size());
    return array;
}

// ---- Character lengths ----

struct MbState {
    int cur_max = 8; // MB_CUR_MAX of the locale last set through gen_setlocale
};
MbState g_mb;

// The length of the character at s (not at its end); invalid bytes are one
// character of length 1.
int char_length(const char *s, bool *invalid) {
    // Every character set a locale can have here keeps ASCII as single bytes.
    if (static_cast<unsigned char>(*s) < 0x80) {
        *invalid = false;
        return 1;
    }
    // Each character is decoded from a fresh state, so the result does not depend on earlier
    // calls. A sequence that is cut short counts as invalid, like a wrong one.
    mbstate_t state{};
    size_t r = mbrlen(s, static_cast<size_t>(2 * g_mb.cur_max), &state);
    *invalid = r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2);
    // The length is never 0, so a walk that adds it to its position advances.
    if (*invalid || r == 0) return 1;
    return static_cast<int>(r);
}

} // namespace

// ---- Sorting ----

void gen_qsort(void *context, void *base, size_t count, size_t size, gen_sort_cmp_fn cmp,
               gen_sort_swap_fn swap) {
    if (count == 0) return;
    char *b = static_cast<char *>(base);
    gen_sort_swap_fn sw = swap ? swap : default_swap;
    // The callbacks get element addresses inside the array. The pivot is never copied out, so a
    // caller's own swap function sees every move of an element.
    auto cmp_at = [&](size_t i, size_t j) { return cmp(context, b + i * size, b + j * size); };
    auto swap_at = [&](size_t i, size_t j) { sw(b + i * size, b + j * size, size); };
    sort_core(count, cmp_at, swap_at);
}

void gen_qsort_stable(void *context, void *base, size_t count, size_t size, gen_sort_cmp_fn cmp,
                      gen_sort_swap_fn swap) {
    if (count == 0) return;
    char *b = static_cast<char *>(base);
    gen_sort_swap_fn sw = swap ? swap : default_swap;
    // index[i] is the original position of the element now at i. Up to 64 elements need no
    // allocation.
    size_t local[64];
    size_t *index = count <= 64 ? local : static_cast<size_t *>(gen_alloc_size(count * sizeof(size_t)));
    for (size_t i = 0; i < count; i++)
        index[i] = i;
    auto cmp_at = [&](size_t i, size_t j) {
        int r = cmp(context, b + i * size, b + j * size);
        if (r != 0) return r;
        // Elements that compare equal are ordered by original position, which makes the unstable
        // quicksort stable: if the elements from 0 and 2 are equal, the one from 0 sorts first
        // wherever the swaps have put it.
        return index[i] < index[j] ? -1 : (index[i] > index[j] ? 1 : 0);
    };
    // The index entry must move with its element, otherwise the tie-break would use the position
    // of another one.
    auto swap_at = [&](size_t i, size_t j) {
        sw(b + i * size, b + j * size, size);
        size_t t = index[i];
        index[i] = index[j];
        index[j] = t;
    };
    sort_core(count, cmp_at, swap_at);
    if (index != local) gen_free_hook(index);
}

// The array must be sorted by the same cmp, which gets the key first and the element second. Among
// equal elements the one met first is returned, not necessarily the lowest.
void *gen_bsearch(void *context, const void *key, const void *base, size_t count, size_t size,
                  gen_sort_cmp_fn cmp) {
    const char *b = static_cast<const char *>(base);
    size_t lo = 0, hi = count;
    // The match, if there is one, lies in lo up to but not including hi. With 5 elements the first
    // probe is index 2; a larger key continues with 3 to 5 and probes 4.
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        const char *element = b + mid * size;
        int r = cmp(context, key, element);
        if (r == 0) return const_cast<char *>(element);
        if (r < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// For arrays of char pointers: the arguments are addresses of elements, so a key for gen_bsearch
// must also be the address of a char pointer.
int gen_strcmp_ptr(void *, const void *a, const void *b) {
    return gen_strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// ---- Tokens ----

const char *gen_scan_token(const char *s, const char *seps, int n) {
    if (!s || !*s) return s;
    const char *p = s;
    if (*p == '"') {
        p++;
        while (*p && *p != '"') {
            // A backslash takes the next character with it, so an escaped quote does not end the
            // token. A backslash at the very end of the string stands alone.
            if (*p == '\\' && p[1]) p++;
            p++;
        }
        if (*p == '"') p++;
        return p;
    }
    Seps set = make_seps(seps, n);
    while (*p && *p != '\r' && *p != '\n' && !set.has(*p))
        p++;
    // A separator or line break at the start is a token of its own: "a,b" with "," gives "a", ","
    // and "b".
    if (p == s) p++;
    return p;
}

// Returns a new string that the caller frees, or NULL at the end of the text. *end is set in both
// cases and refers to the source text, so unquoting does not shift it.
char *gen_take_token(const char *s, const char *seps, int n, char **end, bool unquote) {
    const char *e = gen_scan_token(s, seps, n);
    if (end) *end = const_cast<char *>(e);
    if (e == s) return nullptr;
    char *token = copy_range(s, e);
    if (unquote && *s == '"') {
        char *decoded = gen_unquote_escaped(token);
        gen_free_hook(token);
        token = decoded;
    }
    return token;
}

char *gen_next_token(const char *s, const char *seps, int n, char **next, bool unquote) {
    if (next) *next = nullptr;
    if (!s) return nullptr;
    char *end;
    char *token = gen_take_token(skip_blanks(s), seps, n, &end, unquote);
    // Blanks after the token are skipped here, so a caller can test *next for the terminator to
    // learn whether more follows. Without a token *next stays NULL.
    if (token && next) *next = const_cast<char *>(skip_blanks(end));
    return token;
}

char *gen_next_word(const char *s) {
    return gen_next_token(s, " \t", 2, nullptr, false);
}

uint32_t gen_parse_number_token(const char *s, char **end, bool *failed) {
    if (failed) *failed = true;
    if (!s) {
        if (end) *end = nullptr;
        return 0;
    }
    const char *p = skip_blanks(s);
    char *stop;
    uint32_t value = gen_strtoul_checked(p, &stop, 0);
    const char *q = stop;
    // C suffixes such as UL belong to the number. After them only a blank or the end is accepted:
    // "12UL x" gives 12 with *end at "x".
    while (*q == 'u' || *q == 'l' || *q == 'U' || *q == 'L')
        q++;
    // On failure the value read so far is still returned, and *end marks where the digits stopped,
    // before any suffix.
    if (*q == '\0' || is_blank(*q)) {
        if (end) *end = const_cast<char *>(skip_blanks(q));
        if (failed) *failed = false;
    } else if (end) {
        *end = stop;
    }
    return value;
}

char **gen_split(const char *s, const char *seps, int *count) {
    if (count) *count = 0;
    if (!s) return nullptr;
    std::vector<char *> pieces;
    const char *start = s;
    for (const char *p = s;; p++) {
        // The terminator is tested first, because strchr would also find it in seps. Neighbouring
        // separators give empty pieces: "a,,b" becomes "a", "" and "b". Without separators the
        // whole string is one piece.
        if (*p == '\0' || (seps && *seps && strchr(seps, *p))) {
            pieces.push_back(copy_range(start, p));
            if (*p == '\0') break;
            start = p + 1;
        }
    }
    return finish_list(pieces, count);
}

// With c as the terminator the set is empty, and the result is a single piece.
char **gen_split_char(const char *s, char c, int *count) {
    const char seps[2] = {c, '\0'};
    return gen_split(s, seps, count);
}

char *gen_join(const char *const *array, int n, const char *sep, bool trailing) {
    if (!array) return nullptr;
    size_t count = 0;
    if (n < 0) {
        while (array[count])
            count++;
    } else {
        count = static_cast<size_t>(n);
    }
    // No elements give NULL rather than an empty string.
    if (count == 0) return nullptr;
    size_t sep_len = sep ? strlen(sep) : 0;
    size_t total = trailing ? sep_len : 0;
    // A NULL element adds no text but keeps its separator: "a", NULL, "b" joined with "," is
    // "a,,b", 4 bytes. This sum must follow the same conditions as the copy loop below, since the
    // buffer has exactly this size plus the terminator.
    for (size_t i = 0; i < count; i++)
        total += (array[i] ? strlen(array[i]) : 0) + (i + 1 < count ? sep_len : 0);
    char *r = static_cast<char *>(gen_alloc_size(total + 1));
    char *o = r;
    for (size_t i = 0; i < count; i++) {
        if (array[i]) {
            size_t len = strlen(array[i]);
            memcpy(o, array[i], len);
            o += len;
        }
        if (sep_len && (i + 1 < count || trailing)) {
            memcpy(o, sep, sep_len);
            o += sep_len;
        }
    }
    *o = '\0';
    return r;
}

const char *gen_token_fit(const char *s, int limit, const char *seps, int n) {
    if (!s) return s;
    Seps set = make_seps(seps, n);
    const char *p = s, *best = nullptr, *first_end = nullptr;
    for (;;) {
        // Separators count towards the width when another token follows, but the returned end lies
        // directly behind a token.
        while (*p && set.has(*p))
            p++;
        if (!*p) break;
        const char *e = gen_scan_token(p, seps, n);
        if (!first_end) first_end = e;
        // The limit is measured in bytes from s. For "the quick fox" the tokens end at 3, 9 and
        // 13, so limit 9 returns the position behind "quick".
        if (e - s > limit) break;
        best = e;
        p = e;
    }
    if (best) return best;
    // Not even the first token fits. It is returned whole, so that a wrapping caller still moves
    // forward: limit 2 on the same text gives 3.
    if (first_end) return first_end;
    return p; // nothing but separators: all of them
}

namespace {

void wrap_into(std::vector<char *> &pieces, const char *text, const char *end, int first_width, int width,
               const char *seps, int n, bool skip) {
    // Works on a copy so that a line of a longer text ends where the line ends.
    char *line = copy_range(text, end);
    const char *p = line;
    bool first = true;
    while (*p) {
        // Blanks left over from the break are dropped before continuation lines. "the quick fox"
        // at width 9 gives "the quick" and "fox"; without skip the second piece is " fox".
        if (!first && skip) {
            p = skip_blanks(p);
            if (!*p) break;
        }
        const char *e = gen_token_fit(p, first ? first_width : width, seps, n);
        pieces.push_back(copy_range(p, e));
        p = e;
        first = false;
    }
    gen_free_hook(line);
}

} // namespace

// Treats the text as one line, so line breaks in it do not start a new piece by themselves. An
// empty text gives a list with no pieces, whereas gen_wrap_text gives one empty piece.
char **gen_wrap_line(const char *text, int first_width, int width, const char *seps, int n, bool skip_blanks,
                     int *count) {
    if (count) *count = 0;
    if (!text) return nullptr;
    std::vector<char *> pieces;
    wrap_into(pieces, text, text + strlen(text), first_width, width, seps, n, skip_blanks);
    return finish_list(pieces, count);
}

char **gen_wrap_text(const char *text, int first_width, int width, const char *seps, int n, bool skip_blanks,
                     int *count) {
    if (count) *count = 0;
    if (!text) return nullptr;
    std::vector<char *> pieces;
    const char *start = text;
    for (const char *p = text;; p++) {
        if (*p != '\0' && *p != '\n' && *p != '\r') continue;
        // Empty lines are kept as empty pieces, and a final line break adds one at the end.
        // first_width applies again to the first piece of each line.
        if (p == start)
            pieces.push_back(gen_strdup(""));
        else
            wrap_into(pieces, start, p, first_width, width, seps, n, skip_blanks);
        if (*p == '\0') break;
        if (p[0] == '\r' && p[1] == '\n') p++; // CR LF ends one line
        start = p + 1;
    }
    return finish_list(pieces, count);
}

// *last_len is the number of bytes after the last newline, or of the whole text if there is none:
// "ab\ncde" gives 1 and 3.
int gen_count_newlines(const char *s, int n, int *last_len) {
    int lines = 0, after = 0;
    if (s) {
        for (int i = 0; (n < 0 || i < n) && s[i]; i++) {
            if (s[i] == '\n') {
                lines++;
                after = 0;
            } else {
                after++;
            }
        }
    }
    if (last_len) *last_len = after;
    return lines;
}

char *gen_expand_tabs(const char *s, int width, bool leading_only) {
    if (!s || width < 1) return gen_strdup(s);
    // Two passes: the length, then the text.
    size_t length = 0;
    // The first pass has no buffer and only measures; the second repeats the same steps and
    // writes. A change to one must hold for both, or the text would not fit the allocation.
    for (int pass = 0; pass < 2; pass++) {
        char *r = pass ? static_cast<char *>(gen_alloc_size(length + 1)) : nullptr;
        size_t col = 0;
        bool leading = true;
        for (const char *p = s; *p; p++) {
            if (*p == '\t' && (!leading_only || leading)) {
                // The distance to the next tab stop, from 1 to width. With width 8, "ab\tc" has
                // the tab at column 2, which becomes 6 spaces. col is also the write offset, as
                // each output byte takes one column.
                size_t spaces = static_cast<size_t>(width) - col % static_cast<size_t>(width);
                if (r) memset(r + col, ' ', spaces);
                col += spaces;
                continue;
            }
            if (*p != ' ' && *p != '\t') leading = false;
            if (r) r[col] = *p;
            col++;
        }
        if (r) return r;
        length = col;
    }
    return nullptr;
}

// Both values count from 0. For "a\tb" with tab width 4, index 2 gives column 4. Positions past
// the end count as one column each, and with a tab width below 2 index and column are the same.
int gen_column_of(const char *s, int n, int index, int tabwidth) {
    if (tabwidth < 2 || index < 1 || !s) return index;
    int length = n < 0 ? static_cast<int>(strlen(s)) : static_cast<int>(strnlen(s, static_cast<size_t>(n)));
    int col = 0;
    for (int i = 0; i < index; i++) {
        if (i < length && s[i] == '\t')
            col = (col / tabwidth + 1) * tabwidth;
        else
            col++;
    }
    return col;
}

// The reverse of gen_column_of: column 4 of "a\tb" with tab width 4 gives index 2.
int gen_index_of_column(const char *s, int n, int column, int tabwidth, bool before_tab) {
    if (tabwidth < 2 || column < 1 || !s) return column;
    int length = n < 0 ? static_cast<int>(strlen(s)) : static_cast<int>(strnlen(s, static_cast<size_t>(n)));
    int col = 0, i = 0;
    while (col < column) {
        if (i < length && s[i] == '\t') {
            int next = (col / tabwidth + 1) * tabwidth;
            // The column falls inside the tab. Column 2 in that text gives index 1, the tab
            // itself, with before_tab, and otherwise 2, the character after it.
            if (next > column) return before_tab ? i : i + 1;
            col = next;
        } else {
            col++;
        }
        i++;
    }
    return i;
}

bool gen_is_path_char(int c) {
    switch (c) {
    case '.':
    case '/':
    case ':':
    case '\\':
    case '_':
        return true;
    default:
        return gen_is_ident_char(c) != 0;
    }
}

char *gen_strip_enclosing(const char *s, char quote) {
    if (!s) return nullptr;
    size_t len = strlen(s);
    // Without a given quote the first character serves as one, whatever it is. The length test
    // keeps a lone quote from being taken as both ends; one pair is removed, not nested ones.
    char q = quote ? quote : s[0];
    if (len >= 2 && s[0] == q && s[len - 1] == q) return gen_strndup(s + 1, static_cast<int>(len - 2));
    return gen_strdup(s);
}

char *gen_split_command(const char *text, int *argc, char ***argv, const char *seps, const char *arg_seps,
                        bool keep_quotes) {
    if (argc) *argc = 0;
    if (argv) *argv = nullptr;
    if (!text) return nullptr;
    if (!seps) seps = " \t";
    if (!arg_seps) arg_seps = " \t";
    char *next;
    char *command = gen_next_token(text, seps, static_cast<int>(strlen(seps)), &next, false);
    if (command && !keep_quotes) {
        char *stripped = gen_strip_enclosing(command, '"');
        gen_free_hook(command);
        command = stripped;
    }
    std::vector<char *> args;
    int arg_n = static_cast<int>(strlen(arg_seps));
    // next is NULL when there was no command. Arguments keep their quotes, and keep_quotes affects
    // the command alone: "my prog" -a "b c" gives the command without quotes and 2 arguments, the
    // second still quoted.
    while (next && *next) {
        char *arg = gen_next_token(next, arg_seps, arg_n, &next, false);
        if (!arg) break;
        args.push_back(arg);
    }
    int count = 0;
    char **list = finish_list(args, &count);
    // Stored before the list may be freed below, so the number of arguments can be asked for
    // without the list.
    if (argc) *argc = count;
    if (argv) {
        *argv = list;
    } else {
        gen_strlist_free(&list, &count);
    }
    return command;
}

int gen_parse_bool(const char *s) {
    if (!s) return -1;
    const char *p = skip_blanks(s);
    static constexpr const char *kTrue[] = {"yes", "y", "true", "t", "on"};
    static constexpr const char *kFalse[] = {"no", "n", "false", "f", "off"};
    for (const char *w : kTrue)
        if (gen_strcaseeq(p, w)) return 1;
    for (const char *w : kFalse)
        if (gen_strcaseeq(p, w)) return 0;
    char *end;
    bool failed;
    uint32_t value = gen_parse_number_token(p, &end, &failed);
    // The number must be the last thing in the text apart from blanks: "5 " gives 1, "0" gives 0
    // and "1 2" gives -1.
    if (!failed && *end == '\0') return value != 0 ? 1 : 0;
    return -1;
}

// ---- Character lengths ----

const char *gen_setlocale(int category, const char *locale) {
    const char *r = setlocale(category, locale);
    // A query with a NULL locale leaves the stored size alone. If the locale cannot be set, the
    // size goes back to its starting value of 8.
    if (locale) g_mb.cur_max = r ? static_cast<int>(MB_CUR_MAX) : 8;
    return r;
}

int gen_mb_cur_max() {
    return g_mb.cur_max;
}

bool gen_is_mb_byte(int c) {
    // The mask makes a negative char usable: -61 becomes 195, which is 0x80 or above.
    return (c & 0xFF) >= 0x80;
}

int gen_mblen(const char *s) {
    if (!s) return -1;
    if (!*s) return 0;
    bool invalid;
    return char_length(s, &invalid);
}

// The modes differ when the limit cuts a character. In UTF-8 "aéb" with limit 2 falls inside the
// é: mode 1 stops before it at 1, mode 2 goes past it to 3, and mode 0 steps back one more
// character to 0. With limit 3, a boundary, each gives 3.
const char *gen_mb_position(const char *s, int limit, int mode, bool stop_invalid, int *byte_pos, int *chars,
                            int *char_len) {
    if (!s) return nullptr;
    if (limit < 0) limit = 0;
    const int max = g_mb.cur_max;
    // Without a character count the walk need only cover the last character
    // before the limit.
    int pos = 0;
    // The jump needs more than limit bytes in the string, so that it cannot land past the end.
    // With limit 100 and a size of 6 the walk starts at 94. When characters are counted it has to
    // start at 0.
    if (!chars && strnlen(s, static_cast<size_t>(limit) + 1) > static_cast<size_t>(limit) && limit > max)
        pos = limit - max;
    const int start = pos;
    int count = 0, prev = -1, len = 0;
    for (;;) {
        if (s[pos] == '\0') {
            len = 0;
            break;
        }
        bool invalid;
        len = char_length(s + pos, &invalid);
        if (invalid && stop_invalid) break;
        if (mode == 2 ? pos >= limit : pos + len > limit) break;
        prev = pos;
        pos += len;
        count++;
    }
    if (mode == 0 && len > 0 && pos < limit && pos + len > limit) {
        // The character at the stop is cut by the limit: go back one.
        if (prev >= 0) {
            len = pos - prev;
            pos = prev;
            count--;
        } else {
            // With start at 0 the cut character is the first one and the position stays there.
            // After a jump at least one character must have been passed.
            gen_assert_msg(start == 0, "MB_CUR_MAX=%d too small", max);
        }
    }
    if (byte_pos) *byte_pos = pos;
    if (chars) *chars = count;
    if (char_len) *char_len = len;
    return s + pos;
}

// The preset result is what a NULL string returns, since gen_mb_position then leaves its outputs
// untouched. The chars variant asks for a count and so walks from the start of the string.
#define GEN_MB_SHORTHANDS(mode)                                                                              \
    const char *gen_mb_ptr##mode(const char *s, int limit) {                                                 \
        return gen_mb_position(s, limit, mode, false, nullptr, nullptr, nullptr);                            \
    }                                                                                                        \
    int gen_mb_bytes##mode(const char *s, int limit) {                                                       \
        int r = kGenMbNullResult;                                                                            \
        gen_mb_position(s, limit, mode, false, &r, nullptr, nullptr);                                        \
        return r;                                                                                            \
    }                                                                                                        \
    int gen_mb_chars##mode(const char *s, int limit) {                                                       \
        int r = kGenMbNullResult;                                                                            \
        gen_mb_position(s, limit, mode, false, nullptr, &r, nullptr);                                        \
        return r;                                                                                            \
    }                                                                                                        \
    int gen_mb_charlen##mode(const char *s, int limit) {                                                     \
        int r = kGenMbNullResult;                                                                            \
        gen_mb_position(s, limit, mode, false, nullptr, nullptr, &r);                                        \
        return r;                                                                                            \
    }

GEN_MB_SHORTHANDS(0)
GEN_MB_SHORTHANDS(1)
GEN_MB_SHORTHANDS(2)

size_t gen_wcslen(const wchar_t *ws) {
    return ws ? wcslen(ws) : 0;
}

char *gen_mbs_reverse(const char *s) {
    if (!s) return nullptr;
    // Reversal works on wide characters, so the bytes of a multibyte character keep their order.
    // Text that is invalid in the current locale gives NULL.
    size_t n = mbstowcs(nullptr, s, 0);
    if (n == static_cast<size_t>(-1)) return nullptr;
    std::vector<wchar_t> wide(n + 1), reversed(n + 1);
    mbstowcs(wide.data(), s, n + 1);
    for (size_t i = 0; i < n; i++) reversed[i] = wide[n - 1 - i];
    reversed[n] = 0;
    // The size is measured again from the reversed text, and a failed conversion back also gives
    // NULL. The caller frees the result.
    size_t bytes = wcstombs(nullptr, reversed.data(), 0);
    if (bytes == static_cast<size_t>(-1)) return nullptr;
    char *r = static_cast<char *>(gen_alloc_size(bytes + 1));
    wcstombs(r, reversed.data(), bytes + 1);
    return r;
}
