/*
 * Byte-wise helpers for C strings: classifying, comparing, searching, building, cutting into
 * tokens, wildcard matching and hashing. Letter case is folded for ASCII alone, without consulting
 * the locale. The public functions are mostly thin fronts that settle NULL and negative lengths,
 * then call a shared core in the unnamed namespace with a limit and a case flag. New strings come
 * from a zero-filled buffer, so the builders copy bytes and write no terminator; the caller
 * receives the result. The replacing and _free forms build the new string before they release the
 * old one, whereas the tokenizers allocate nothing and cut the caller's buffer in place.
 */
#include "foundation/genstr.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"

namespace {

// A plain char argument may arrive sign-extended; take it as its byte.
constexpr int as_byte(int c) {
    // For example -23 becomes 233, the byte 0xE9; values below -128 pass through unchanged.
    return (c < 0 && c >= -128) ? c + 256 : c;
}

// Bytes from 0x80 up pass unchanged, so the accented letters of any encoding compare by exact
// value even when case is ignored.
constexpr uint8_t fold(uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c;
}
constexpr bool is_letter(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

inline uint8_t byte_at(const char *s, size_t i) {
    return static_cast<uint8_t>(s[i]);
}

// A zero-filled buffer for a string of length n (plus its NUL).
char *alloc_string(size_t n) {
    // The extra byte stays zero and is the terminator that copy_bytes, join_parts and map_case
    // rely on without writing it.
    return static_cast<char *>(gen_alloc_size(n + 1));
}

char *copy_bytes(const char *s, size_t n) {
    char *r = alloc_string(n);
    // An n of 0 skips the copy and still yields a valid "" rather than NULL.
    if (r && n) memcpy(r, s, n);
    return r;
}

// Joins the parts, NULL parts counting as "".
char *join_parts(std::initializer_list<const char *> parts) {
    size_t total = 0;
    for (const char *p : parts)
        if (p) total += strlen(p);
    char *r = alloc_string(total);
    if (!r) return nullptr;
    char *w = r;
    for (const char *p : parts) {
        if (!p) continue;
        size_t n = strlen(p);
        memcpy(w, p, n);
        w += n;
    }
    return r;
}

// Three-way comparison of signed bytes over at most limit characters.
int compare_signed(const char *a, const char *b, size_t limit, bool fold_case) {
    // NULL is ordered like "", so gen_strcasecmp finds NULL and "" equal while gen_strcaseeq does
    // not.
    if (!a) a = "";
    if (!b) b = "";
    for (size_t i = 0; i < limit; i++) {
        uint8_t ca = byte_at(a, i), cb = byte_at(b, i);
        if (fold_case) {
            ca = fold(ca);
            cb = fold(cb);
        }
        if (ca != cb) {
            // Bytes compare as signed values: 0xE9 counts as -23 and comes before 'z', the
            // opposite of gen_strcmp. A sorted array must therefore be searched with the same
            // comparison it was sorted by.
            if (ca == 0 || static_cast<int8_t>(ca) < static_cast<int8_t>(cb)) return -1;
            return 1;
        }
        // Both strings end here together; stopping is what keeps a limit of SIZE_MAX from reading
        // past the terminators.
        if (ca == 0) return 0;
    }
    return 0;
}

// NULL equals NULL and nothing else, not even "". With a limit of 0 two non-NULL strings are
// equal, since no byte is compared.
bool equal_n(const char *a, const char *b, size_t limit, bool fold_case) {
    if (!a || !b) return a == b;
    return compare_signed(a, b, limit, fold_case) == 0;
}

// A NULL prefix fits everything, a NULL s included, whereas an empty prefix still needs a non-NULL
// s. No length of s is needed: its terminator differs from any remaining prefix byte and ends the
// loop.
bool has_prefix(const char *s, const char *prefix, size_t limit, bool fold_case) {
    if (!prefix) return true;
    if (!s) return false;
    for (size_t i = 0; i < limit && prefix[i]; i++) {
        uint8_t cs = byte_at(s, i), cp = byte_at(prefix, i);
        if (fold_case) {
            cs = fold(cs);
            cp = fold(cp);
        }
        if (cs != cp) return false;
    }
    return true;
}

// Does not stop at a terminator, so the caller must make sure that n bytes can be read at both
// pointers.
bool region_equal(const char *s, const char *sub, size_t n, bool fold_case) {
    for (size_t i = 0; i < n; i++) {
        uint8_t a = byte_at(s, i), b = byte_at(sub, i);
        if (a != b && !(fold_case && fold(a) == fold(b))) return false;
    }
    return true;
}

const char *find_last(const char *s, const char *sub, bool fold_case) {
    if (!s || !sub) return nullptr;
    size_t ls = strlen(s), lsub = strlen(sub);
    if (lsub > ls) return nullptr;
    // Tries start positions from the last possible one down to 0. For "abcabc" and "bc" the first
    // is 6 - 2 = 4, which matches at once. The decrement inside the condition lets position 0 be
    // tried without the unsigned counter wrapping. An empty sub matches at the terminator of s.
    for (size_t pos = ls - lsub + 1; pos-- > 0;)
        if (region_equal(s + pos, sub, lsub, fold_case)) return s + pos;
    return nullptr;
}

char *map_case(const char *s, bool upper) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char *r = alloc_string(n);
    if (!r) return nullptr;
    for (size_t i = 0; i < n; i++) {
        char c = s[i];
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        r[i] = c;
    }
    return r;
}

inline bool in_set(char c, const char *delims, size_t nd) {
    // One- and two-character sets are the common cases and are tested directly.
    if (nd == 1) return c == delims[0];
    if (nd == 2) return c == delims[0] || c == delims[1];
    // nd excludes the terminator of delims, so a NUL byte is never reported as a separator.
    return memchr(delims, c, nd) != nullptr;
}

// The word-matching core: '*' is remembered and retried one character further
// each time the rest fails, which finds a match exactly when one exists.
bool wild_core(const char *p, const char *s, int length, bool case_sensitive) {
    // Remembering the latest star is enough: what stood before it has already matched, and a later
    // star can absorb whatever an earlier one would have. With "a*bc" and "abbc" the first try
    // after the star takes 'b' at 1 and fails at 2; the retry from 2 matches "bc" and reaches the
    // end.
    const char *star_p = nullptr;
    int star_i = 0;
    int i = 0;
    for (;;) {
        if (*p == '*') {
            while (*p == '*')
                p++;
            star_p = p;
            star_i = i;
            continue;
        }
        // The end of s is given by length, not by a NUL, so s may be a piece of a longer text. '?'
        // takes one byte, not one multibyte character.
        if (*p && i < length) {
            uint8_t pc = static_cast<uint8_t>(*p), sc = byte_at(s, static_cast<size_t>(i));
            bool ok;
            if (pc == '?')
                ok = true;
            else if (!case_sensitive && is_letter(pc))
                ok = (pc | 0x20) == (sc | 0x20);
            else
                ok = pc == sc;
            if (ok) {
                p++;
                i++;
                continue;
            }
        } else if (!*p && i == length) {
            return true;
        }
        // Without a star there is nothing to retry. Once the star has swallowed all of s and the
        // rest still fails, no start position is left, which also bounds the loop.
        if (!star_p || star_i >= length) return false;
        star_i++;
        p = star_p;
        i = star_i;
    }
}

constexpr uint32_t kHashTable[16] = {0x96696996, 0x3CC3C33C, 0x5AA5A55A, 0xF00F0FF0, 0x66999966, 0xCC3333CC,
                                     0xAA5555AA, 0x00FFFF00, 0x69699696, 0xC3C33C3C, 0xA5A55A5A, 0x0F0FF0F0,
                                     0x99999999, 0x33333333, 0x55555555, 0xFFFFFFFF};

// Two running sums that wrap modulo 2^32. The low four bits of h choose the table word before h is
// updated, so the result depends on the order of the bytes. Starting from zero, the byte 0x41
// gives a = h = 0x41 ^ 0x96696996 = 0x966969D7 and a result of 0x166969D7.
struct HashState {
    uint32_t a = 0, h = 0;
    void feed(uint8_t byte) {
        // The byte is sign-extended explicitly: 0xE9 enters as 0xFFFFFFE9 whether or not plain
        // char is signed, which keeps hashes of non-ASCII text the same on every platform.
        uint32_t b = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(byte)));
        a += b ^ kHashTable[h % 16];
        h += a;
    }
    // Clearing the top bit keeps the result from being negative.
    int result() const { return static_cast<int>(h & 0x7FFFFFFF); }
};

} // namespace

// ---- Character classes ----

int gen_isspace(int c) {
    // The vertical tab, which the C library's isspace accepts, is not included.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
int gen_isalnum(int c) {
    return is_letter(c) || is_digit(c);
}
int gen_isupper(int c) {
    return c >= 'A' && c <= 'Z';
}
int gen_isblank(int c) {
    return c == ' ' || c == '\t';
}

// An empty string counts as blank, NULL does not.
int gen_isblankstr(const char *s) {
    if (!s) return 0;
    for (; *s; s++)
        if (*s != ' ' && *s != '\t') return 0;
    return 1;
}

int gen_is_special_char(int c) {
    c = as_byte(c);
    // NUL, control characters, the space, ';', DEL and all bytes from 0x80 up. What remains is '!'
    // to '~' without ';'.
    return c == ';' || c < 33 || c >= 127;
}

int gen_is_blank_char(int c) {
    // 2 is also the value gen_char_class and gen_word_break_class give for these three characters.
    // CR is not among them, although gen_isspace accepts it.
    return (c == '\t' || c == '\n' || c == ' ') ? 2 : 0;
}

int gen_is_operator_char(int c) {
    switch (c) {
    case '=':
    case '>':
    case '<':
    case ':':
    case '!':
    case '+':
    case '-':
    case '*':
    case '/':
    case '|':
    case '&':
        // Callers can test for non-zero. In gen_char_class just '-' yields 9; the other operators
        // go through its own rules.
        return 9;
    default:
        return 0;
    }
}

int gen_is_path_sep(int c) {
    return c == '/' || c == '\\';
}

// Bytes from 0x80 up count, so a UTF-8 character is not broken in the middle. '_' does not;
// gen_char_class and gen_word_break_class add it themselves.
int gen_is_ident_char(int c) {
    c = as_byte(c);
    return is_letter(c) || is_digit(c) || c == '$' || c >= 0x80;
}

// ---- Comparisons ----

int gen_strlen(const char *s) {
    return s ? static_cast<int>(strlen(s)) : 0;
}

bool gen_streq(const char *a, const char *b) {
    return equal_n(a, b, SIZE_MAX, false);
}
bool gen_strcaseeq(const char *a, const char *b) {
    return equal_n(a, b, SIZE_MAX, true);
}

// An n of 0 or less compares nothing: two non-NULL strings are then equal, but NULL and a non-NULL
// string still are not.
bool gen_strneq(const char *a, const char *b, int n) {
    return equal_n(a, b, n > 0 ? static_cast<size_t>(n) : 0, false);
}

bool gen_strncaseeq(const char *a, const char *b, int n) {
    return equal_n(a, b, n > 0 ? static_cast<size_t>(n) : 0, true);
}

// Orders by unsigned byte, unlike gen_strcasecmp and gen_strncmp, so 0xE9 comes after 'z' here.
int gen_strcmp(const char *a, const char *b) {
    if (!a) a = "";
    if (!b) b = "";
    for (size_t i = 0;; i++) {
        uint8_t ca = byte_at(a, i), cb = byte_at(b, i);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int gen_strcasecmp(const char *a, const char *b) {
    return compare_signed(a, b, SIZE_MAX, true);
}

int gen_strncmp(const char *a, const char *b, int n) {
    return n < 1 ? 0 : compare_signed(a, b, static_cast<size_t>(n), false);
}

int gen_strncasecmp(const char *a, const char *b, int n) {
    return n < 1 ? 0 : compare_signed(a, b, static_cast<size_t>(n), true);
}

bool gen_strprefix(const char *s, const char *prefix) {
    return has_prefix(s, prefix, SIZE_MAX, false);
}
bool gen_strcaseprefix(const char *s, const char *prefix) {
    return has_prefix(s, prefix, SIZE_MAX, true);
}

// An n of 0 or less makes any non-NULL s match.
bool gen_strnprefix(const char *s, const char *prefix, int n) {
    return has_prefix(s, prefix, n > 0 ? static_cast<size_t>(n) : 0, false);
}

bool gen_strncaseprefix(const char *s, const char *prefix, int n) {
    return has_prefix(s, prefix, n > 0 ? static_cast<size_t>(n) : 0, true);
}

bool gen_strsuffix(const char *s, const char *suffix) {
    if (!suffix) return true;
    if (!s) return false;
    size_t ls = strlen(s), lx = strlen(suffix);
    // The length test must come first, or s + ls - lx would point before the string.
    return lx <= ls && memcmp(s + ls - lx, suffix, lx) == 0;
}

// 0 when all letters are upper case, 1 when all are lower, 2 when mixed, 3 for no letters or NULL.
// Other characters are skipped, so "AB-1" gives 0, and "Ab" returns 2 at the 'b'.
int gen_strcase_kind(const char *s) {
    if (!s) return 3;
    int kind = 3;
    for (; *s; s++) {
        int c = static_cast<uint8_t>(*s);
        if (!is_letter(c)) continue;
        int k = gen_isupper(c) ? 0 : 1;
        if (kind == 3)
            kind = k;
        else if (kind != k)
            return 2;
    }
    return kind;
}

// ---- Searches ----

const char *gen_strstr(const char *s, const char *sub) {
    // An empty sub is not found here, whereas gen_strcasestr finds it at the start of a non-empty
    // s.
    if (!s || !sub || !*sub) return nullptr;
    return strstr(s, sub);
}

const char *gen_strcasestr(const char *s, const char *sub) {
    if (!s || !sub || !*s) return nullptr;
    size_t lsub = strlen(sub);
    for (const char *p = s; *p; p++) {
        // When fewer than lsub bytes remain no later position can match either, and region_equal
        // would read past the terminator.
        if (strnlen(p, lsub) < lsub) return nullptr;
        if (region_equal(p, sub, lsub, true)) return p;
    }
    return nullptr;
}

const char *gen_strrstr(const char *s, const char *sub) {
    return find_last(s, sub, false);
}
const char *gen_strcaserstr(const char *s, const char *sub) {
    return find_last(s, sub, true);
}

// ---- Copies and concatenations ----

char *gen_strdup(const char *s) {
    return s ? copy_bytes(s, strlen(s)) : nullptr;
}

char *gen_strndup(const char *s, int n) {
    if (!s || n < 0) return nullptr;
    // strnlen stops at the terminator, so n may exceed the length of s; 0 gives "" and a negative
    // n NULL.
    return copy_bytes(s, strnlen(s, static_cast<size_t>(n)));
}

char *gen_strtolower(const char *s) {
    return map_case(s, false);
}
char *gen_strtoupper(const char *s) {
    return map_case(s, true);
}

// Copies before freeing because s may point into old. old is released even when the result is
// NULL.
char *gen_strdup_replace(char *old, const char *s) {
    char *r = gen_strdup(s);
    gen_free_hook(old);
    return r;
}

char *gen_strndup_replace(char *old, const char *s, int n) {
    char *r = gen_strndup(s, n);
    gen_free_hook(old);
    return r;
}

char *gen_strassign(char **p, const char *s) {
    // Assigning a string to itself keeps the pointer and allocates nothing. gen_strnassign has no
    // such shortcut, since there n may shorten the string: "abcd" assigned to itself with n = 2
    // becomes "ab".
    if (*p != s) *p = gen_strdup_replace(*p, s);
    return *p;
}

char *gen_strnassign(char **p, const char *s, int n) {
    *p = gen_strndup_replace(*p, s, n);
    return *p;
}

char *gen_strcat2(const char *a, const char *b) {
    // An empty a yields a copy of b alone, so NULL or "" with a NULL b gives NULL, not "".
    if (!a || !*a) return gen_strdup(b);
    if (!b || !*b) return gen_strdup(a);
    return join_parts({a, b});
}

char *gen_strncat2(const char *a, const char *b, int n) {
    // With an empty a the rules of gen_strndup apply and a negative n gives NULL; with text in a,
    // an n of 0 or less gives a copy of a.
    if (!a || !*a) return gen_strndup(b, n);
    if (!b || n <= 0) return gen_strdup(a);
    size_t la = strlen(a), lb = strnlen(b, static_cast<size_t>(n));
    char *r = alloc_string(la + lb);
    if (!r) return nullptr;
    memcpy(r, a, la);
    memcpy(r + la, b, lb);
    return r;
}

char *gen_strcat3(const char *a, const char *b, const char *c) {
    // A NULL part leaves the other two to gen_strcat2, so three NULLs give NULL where gen_strcat4
    // with four gives "".
    if (!a) return gen_strcat2(b, c);
    if (!b) return gen_strcat2(a, c);
    if (!c) return gen_strcat2(a, b);
    return join_parts({a, b, c});
}

// The separator appears when both strings are non-NULL, even if one is empty: "" and "x" with '/'
// give "/x". A NUL ch means plain concatenation.
char *gen_strjoin_char(const char *a, char ch, const char *b) {
    if (!a) return gen_strdup(b);
    if (ch == '\0') return gen_strcat2(a, b);
    if (!b) return gen_strdup(a);
    char sep[2] = {ch, '\0'};
    return join_parts({a, sep, b});
}

char *gen_strcat4(const char *a, const char *b, const char *c, const char *d) {
    return join_parts({a, b, c, d});
}

char *gen_strcat5(const char *a, const char *b, const char *c, const char *d, const char *e) {
    return join_parts({a, b, c, d, e});
}

char *gen_strcat6(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f) {
    return join_parts({a, b, c, d, e, f});
}

char *gen_strcat7(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g) {
    return join_parts({a, b, c, d, e, f, g});
}

char *gen_strcat8(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g, const char *h) {
    return join_parts({a, b, c, d, e, f, g, h});
}

char *gen_strcat9(const char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                  const char *g, const char *h, const char *i) {
    return join_parts({a, b, c, d, e, f, g, h, i});
}

char *gen_strcat_long(const char *s, long n) {
    // A 64-bit long needs at most 20 characters with its sign, plus the terminator.
    char digits[24];
    gen_snprintf(digits, sizeof digits, "%ld", n);
    return gen_strcat2(s, digits);
}

char *gen_strjoin_long(const char *s, char ch, long n) {
    char digits[24];
    gen_snprintf(digits, sizeof digits, "%ld", n);
    return gen_strjoin_char(s, ch, digits);
}

// The _free forms build first, since the other arguments may point into a.
#define GEN_FREE_FIRST(call)                                                                                 \
    char *r = call;                                                                                          \
    gen_free_hook(a);                                                                                        \
    return r

// The macro refers to a by name, so the first parameter of each _free form must be called that. a
// is released even when the result is NULL, so the old pointer must not be used afterwards.
char *gen_strcat2_free(char *a, const char *b) {
    GEN_FREE_FIRST(gen_strcat2(a, b));
}
char *gen_strncat2_free(char *a, const char *b, int n) {
    GEN_FREE_FIRST(gen_strncat2(a, b, n));
}
char *gen_strcat3_free(char *a, const char *b, const char *c) {
    GEN_FREE_FIRST(gen_strcat3(a, b, c));
}
char *gen_strjoin_char_free(char *a, char ch, const char *b) {
    GEN_FREE_FIRST(gen_strjoin_char(a, ch, b));
}

char *gen_strcat4_free(char *a, const char *b, const char *c, const char *d) {
    GEN_FREE_FIRST(gen_strcat4(a, b, c, d));
}

char *gen_strcat5_free(char *a, const char *b, const char *c, const char *d, const char *e) {
    GEN_FREE_FIRST(gen_strcat5(a, b, c, d, e));
}

char *gen_strcat6_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f) {
    GEN_FREE_FIRST(gen_strcat6(a, b, c, d, e, f));
}

char *gen_strcat7_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g) {
    GEN_FREE_FIRST(gen_strcat7(a, b, c, d, e, f, g));
}

char *gen_strcat8_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g, const char *h) {
    GEN_FREE_FIRST(gen_strcat8(a, b, c, d, e, f, g, h));
}

char *gen_strcat9_free(char *a, const char *b, const char *c, const char *d, const char *e, const char *f,
                       const char *g, const char *h, const char *i) {
    GEN_FREE_FIRST(gen_strcat9(a, b, c, d, e, f, g, h, i));
}

char *gen_strcat_long_free(char *a, long n) {
    GEN_FREE_FIRST(gen_strcat_long(a, n));
}
char *gen_strjoin_long_free(char *a, char ch, long n) {
    GEN_FREE_FIRST(gen_strjoin_long(a, ch, n));
}

#undef GEN_FREE_FIRST

// ---- Tokenizers and matchers ----

char *gen_strtok_r(char *s, const char *delims, char **next) {
    if (!s) return nullptr;
    size_t nd = delims ? strlen(delims) : 0;
    if (nd > 0)
        while (*s && in_set(*s, delims, nd))
            s++;
    char *token = s;
    while (*s && !(nd > 0 && in_set(*s, delims, nd)))
        s++;
    // At a separator the cut leaves *next just behind it, possibly at an empty string, for which
    // the next call returns NULL.
    if (*s) {
        *s = '\0';
        if (next) *next = s + 1;
    } else if (next) {
        *next = nullptr;
    }
    return *token ? token : nullptr;
}

// Unlike gen_strtok_r, leading separators are not skipped, so "a,,b" gives "a", "" and "b". An
// empty s or an empty separator set returns NULL and leaves *next as it was, so a loop should end
// on the result.
char *gen_strsep(char *s, const char *delims, char **next) {
    if (!s || !*s || !delims || !*delims) return nullptr;
    size_t nd = strlen(delims);
    char *token = s;
    while (*s && !in_set(*s, delims, nd))
        s++;
    if (*s) {
        *s = '\0';
        if (next) *next = s + 1;
    } else if (next) {
        *next = nullptr;
    }
    return token;
}

bool gen_wildmatch(const char *pattern, const char *s, int length, bool case_sensitive) {
    // A negative length counts as 0, which an empty pattern or one made of stars alone matches.
    if (length < 0) length = 0;
    return wild_core(pattern, s, length, case_sensitive);
}

// Cuts at the first blank outside double quotes: for "a b" c with the quotes in the text, the word
// is a b without them and *next is at c. One blank is consumed, so further blanks stay at the
// start of *next, and a line starting with a blank gives an empty word. *word is a new string,
// *next points into line and is NULL when no blank ended the word.
void gen_split_cmdword(const char *line, char **word, const char **next) {
    if (!line) {
        *word = nullptr;
        *next = nullptr;
        return;
    }
    const char *p = line;
    bool quoted = false;
    while (*p) {
        // An escaped quote must not toggle the quoted state, and an escaped backslash must not
        // escape what follows. Both characters stay in the word; nothing is decoded here.
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) {
            p += 2;
            continue;
        }
        if (*p == '"')
            quoted = !quoted;
        else if (!quoted && gen_isblank(*p))
            break;
        p++;
    }
    // At least two characters must remain for a pair, or a lone quote would count as both its
    // opening and its closing one.
    const char *start = line;
    const char *end = p;
    // Up to two enclosing pairs of double quotes are dropped.
    for (int pass = 0; pass < 2 && end - start >= 2 && *start == '"' && end[-1] == '"'; pass++) {
        start++;
        end--;
    }
    *word = copy_bytes(start, static_cast<size_t>(end - start));
    *next = *p ? p + 1 : nullptr;
}

// The class of cur from its neighbours; the order of the tests is the rule. Word characters,
// blanks, '-', ';' and ',' are settled before the neighbours matter for brackets, so 'a' after '('
// is 1 while '+' after '(' is 5.
int gen_char_class(int prev, int cur, int next, bool backslash_special, bool comments) {
    if (cur == 0) return 0;
    if (backslash_special && (cur == '\\' || prev == '\\')) return 8;
    if (gen_is_ident_char(cur) || cur == '_') return 1;
    // An apostrophe between identifier characters belongs to the word, as in don't; '_' does not
    // count as such a neighbour.
    if (cur == '\'' && gen_is_ident_char(prev) && gen_is_ident_char(next)) return 1;
    if (gen_is_blank_char(cur)) return 2;
    if (cur == '-') return 9;
    if (cur == ';') return 3;
    if (cur == ',') return 4;
    if (comments) {
        if ((cur == '/' || cur == '*') && (prev == '/' || next == '/')) return 10;
        if (cur == '/' && (prev == '*' || next == '*')) return 10;
    }
    switch (cur) {
    case '(':
        return 5;
    case '{':
        return 6;
    case '[':
        return 7;
    default:
        break;
    }
    // Must precede the switch on prev, which would give the closing character of an empty pair the
    // class of its opening bracket.
    if ((cur == ')' && prev == '(') || (cur == '}' && prev == '{') || (cur == ']' && prev == '[')) return 12;
    switch (prev) {
    case '(':
        return 5;
    case '{':
        return 6;
    case '[':
        return 7;
    default:
        return 13;
    }
}

// -1 for the end of the text, 0 for word characters, 2 for blanks and LF, 3 for the rest, CR
// included.
int gen_word_break_class(int c) {
    c = as_byte(c);
    if (c == 0) return -1;
    if (is_letter(c) || is_digit(c) || c == '_' || c == '$' || c >= 0x80) return 0;
    if (c == '\t' || c == '\n' || c == ' ') return 2;
    return 3;
}

int gen_quote_char_for(const char *s) {
    if (!s || !*s) return '"';
    size_t n = strlen(s);
    // A command substitution in backquotes is left as it is.
    if (n >= 2 && s[0] == '`' && s[n - 1] == '`') return 0;
    bool dq = false, sq = false;
    for (const char *p = s; *p; p++) {
        // A space, parenthesis or semicolon decides for '"' at once. Otherwise the quotes inside
        // decide: the kind that does not occur is chosen, and 0 is returned when both or neither
        // do.
        if (gen_isspace(*p) || *p == '(' || *p == ')' || *p == ';') return '"';
        if (*p == '"') dq = true;
        if (*p == '\'') sq = true;
    }
    if (dq && !sq) return '\'';
    if (sq && !dq) return '"';
    return 0;
}

// ---- URL pieces ----

bool gen_is_url(const char *s) {
    if (!s) return false;
    const char *mark = strstr(s, "://");
    return mark && strchr(s, ':') == mark && strchr(s, '/') == mark + 1;
}

char *gen_url_host(const char *s) {
    const char *mark = s ? strstr(s, "://") : nullptr;
    if (!mark) return nullptr;
    const char *host = mark + 3;
    return copy_bytes(host, strcspn(host, "/"));
}

// Points into s and is not to be freed, unlike the results of gen_url_host and gen_url_scheme.
// Without a slash after the host it is the terminator of s.
const char *gen_url_path(const char *s) {
    const char *mark = s ? strstr(s, "://") : nullptr;
    if (!mark) return nullptr;
    const char *host = mark + 3;
    return host + strcspn(host, "/");
}

char *gen_url_scheme(const char *s) {
    const char *mark = s ? strstr(s, "://") : nullptr;
    if (!mark) return nullptr;
    return copy_bytes(s, static_cast<size_t>(mark - s));
}

// ---- Hashes ----

int gen_strhash(const char *s, int length) {
    HashState st;
    if (!s || length <= 0) return 0;
    if (length <= 9) {
        for (int i = 0; i < length; i++)
            st.feed(byte_at(s, static_cast<size_t>(i)));
    } else {
        const int half = length / 2;
        // Nine samples bound the work for long strings. A length of 20 reads 0, 1, 2, 9, 10, 11,
        // 17, 18 and 19; strings that agree there hash alike, whatever the rest. From length 10 up
        // the positions are distinct and inside the string.
        const int positions[9] = {0, 1, 2, half - 1, half, half + 1, length - 3, length - 2, length - 1};
        for (int pos : positions)
            st.feed(byte_at(s, static_cast<size_t>(pos)));
    }
    return st.result();
}

// Reads every byte, then pads with spaces to nine, so "ab" and "ab " hash alike and NULL hashes
// like an empty string. At a length of exactly 9 the result equals that of gen_strhash; elsewhere
// the two are not interchangeable.
int gen_strhash_full(const char *s, int length) {
    HashState st;
    if (!s || length < 0) length = 0;
    for (int i = 0; i < length; i++)
        st.feed(byte_at(s, static_cast<size_t>(i)));
    for (int i = length; i < 9; i++)
        st.feed(' ');
    return st.result();
}
