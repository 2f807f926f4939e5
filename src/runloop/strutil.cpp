/*
 * Quotes and unquotes text, scans words, numbers and flags off a moving string pointer, converts
 * base64 both ways and flattens text to one display line. The scanners build on each other:
 * strutil_scan_bool and strutil_scan_exact_prefix both go through strutil_scan_prefix, which does
 * the whole-word test, while quoted literals are handed to the ut_quote routines. The decoders and
 * scanners return newly allocated memory, whereas strutil_single_line may return its argument or
 * one shared buffer.
 */
#include "runloop/strutil.h"

#include <cstdio>
#include <cstring>

#include "eventloop/ut_quote.h"
#include "foundation/genalloc.h"
#include "foundation/gennum.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"

namespace {

// The scanners' argument checks, each reported with its own text.
#define STRUTIL_CHECK(cond, text) gen_assert((cond) ? 1 : 0, text, "strutil", __LINE__, 0)
#define STRUTIL_CHECK_STR(str) STRUTIL_CHECK((str) != nullptr && *(str) != nullptr, "str != NULL && *str != NULL")

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The buffer behind strutil_single_line, reused by every call.
struct strutil_state {
    char *line = nullptr;
    size_t capacity = 0;
};
strutil_state state;

char *line_buffer(size_t needed) {
    if (needed > state.capacity) {
        // The buffer only grows, and growing may move it, so a pointer returned earlier can be
        // stale even before the text is overwritten.
        state.line = static_cast<char *>(gen_realloc_array(state.line, needed, 1));
        state.capacity = needed;
    }
    return state.line;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 character, -1 for "=", -2 for a byte to skip, -3 for
// any other byte.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return -1;
    // The comparison is signed, so bytes from 0x80 up are negative and are skipped together with
    // the space and the control characters.
    if (static_cast<signed char>(c) <= ' ') return -2;
    return -3;
}

char escape_letter(char c) {
    switch (c) {
    case '\r': return 'r';
    case '\n': return 'n';
    case '\t': return 't';
    default: return 0;
    }
}

} // namespace

char *strutil_quote(const char *text) { return ut_quote(text); }
char *strutil_quote_into(char *out, const char *text) { return ut_quote_into(out, text); }

char *strutil_unquote(const char *literal) {
    if (!literal) return nullptr;
    // One byte per literal character plus the NUL is enough as long as decoding never lengthens
    // the text.
    auto *decoded = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(strlen(literal)) + 1));
    ut_unquote_into(decoded, literal);
    return decoded;
}

const char *strutil_skip_blanks(const char *text) { return ut_skip_blanks(text); }

bool strutil_scan_fmt(char **str, const char *format, void *arg) {
    STRUTIL_CHECK_STR(str);
    STRUTIL_CHECK(format != nullptr, "fmt != NULL");
    STRUTIL_CHECK(arg != nullptr, "arg != NULL");
    if (**str == '\0') return false;
    // The added %n stores how many characters were read and does not count in sscanf's result.
    // With "%d" on "12 x" the result is 1 and consumed is 2, so the pointer moves to the blank.
    char *extended = gen_strcat2(format, "%n");
    // The count stays negative when the scan stops before the end of the
    // format, and then nothing is consumed.
    int consumed = -1;
    int result;
    // With a suppressed conversion sscanf assigns nothing and returns 0 even on success, so 0 must
    // not count as failure then. arg must also stay out of the call, or %n would write its count
    // there instead of into consumed.
    bool suppressed = strchr(format, '*') != nullptr;
    if (suppressed)
        result = sscanf(*str, extended, &consumed);
    else
        result = sscanf(*str, extended, arg, &consumed);
    gen_free_hook(extended);
    if (result == -1 || (result < 1 && !suppressed) || consumed < 0) return false;
    *str += consumed;
    return true;
}

bool strutil_scan_word(char **str, char **word) {
    STRUTIL_CHECK_STR(str);
    STRUTIL_CHECK(word != nullptr, "arg != NULL");
    char *p = *str;
    while (is_blank(*p)) ++p;
    *str = p;
    // *str has already moved past the blanks here, so trailing blanks are consumed even though no
    // word is found.
    if (*p == '\0') {
        *word = nullptr;
        return false;
    }
    // Quotes matter only at the start of a word: a"b c" is cut at the blank and gives a"b.
    if (*p == '"') {
        const char *end = p;
        *word = ut_unquote(p, &end);
        *str = const_cast<char *>(end);
        return true;
    }
    char *end = p;
    while (*end && !is_blank(*end)) ++end;
    *word = gen_strndup(p, static_cast<int>(end - p));
    *str = end;
    return true;
}

bool strutil_scan_bool(char **str, uint8_t *value) {
    STRUTIL_CHECK_STR(str);
    STRUTIL_CHECK(value != nullptr, "arg != NULL");
    while (is_blank(**str)) ++*str;
    if (**str == '\0') return false;
    static constexpr struct {
        const char *word;
        uint8_t value;
    } kWords[] = {{"true", 1}, {"1", 1}, {"false", 0}, {"0", 0}};
    for (const auto &w : kWords) {
        // The whole-word test keeps "1" from matching the start of "10", because the character
        // after the match is neither a blank nor the end. *value is written only on a match.
        if (strutil_scan_prefix(str, w.word, 0)) {
            *value = w.value;
            return true;
        }
    }
    return false;
}

bool strutil_scan_prefix(char **str, const char *prefix, uint8_t case_sensitive) {
    STRUTIL_CHECK_STR(str);
    STRUTIL_CHECK(prefix != nullptr, "prefix != NULL");
    int n = static_cast<int>(strlen(prefix));
    // The prefix is tried before each blank is stepped over, so a prefix that itself starts with a
    // blank can still match. The end of the text is not a blank, which ends the loop there as
    // well.
    for (;;) {
        char *p = *str;
        int diff = case_sensitive ? gen_strncmp(p, prefix, n) : gen_strncasecmp(p, prefix, n);
        // A match over n characters means the text has at least n of them, so p[n] is at worst the
        // NUL. For the prefix "on", the text "only" fails here on its 'l'.
        if (diff == 0 && (p[n] == '\0' || is_blank(p[n]))) {
            *str = p + n;
            return true;
        }
        if (!is_blank(*p)) return false;
        *str = p + 1;
    }
}

bool strutil_scan_exact_prefix(char **str, const char *prefix) { return strutil_scan_prefix(str, prefix, 1); }

bool atob(const char *text) {
    if (!text) {
        gen_warning("atob got NULL string\n");
        return false;
    }
    // Only four characters are compared, so "TRUExyz" is true as well.
    if (gen_strncasecmp(text, "true", 4) == 0) return true;
    return gen_parse_i64(text, nullptr, 10) != 0;
}

const char *strutil_bool_text(bool value) { return value ? "true" : "false"; }

bool strutil_base64_decode(const char *text, uint8_t **bytes, int32_t *size) {
    size_t length = text ? strlen(text) : 0;
    // Four characters give three bytes, and the extra group covers a partial one and the empty
    // text. Six characters reserve (6 / 4 + 1) * 3 = 6 bytes and produce at most 4.
    size_t alloc = (length / 4 + 1) * 3;
    auto *out = static_cast<uint8_t *>(gen_calloc_hook(static_cast<uint32_t>(alloc), 1));
    size_t n = 0;
    uint32_t group = 0;
    int pending = 0;
    for (size_t i = 0; i < length; ++i) {
        int v = base64_value(text[i]);
        if (v == -1) break;
        if (v == -2) continue;
        if (v == -3) {
            // *bytes and *size are still unwritten here, so on failure the caller has nothing to
            // free.
            gen_free_hook(out);
            return false;
        }
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++pending == 4) {
            out[n++] = static_cast<uint8_t>(group >> 16);
            out[n++] = static_cast<uint8_t>(group >> 8);
            out[n++] = static_cast<uint8_t>(group);
            group = 0;
            pending = 0;
        }
    }
    // Two leftover characters carry 12 bits, of which the low 4 are dropped; three carry 18, of
    // which the low 2 are dropped. "TWE=" leaves 19, 22 and 4 in group, which gives the bytes 77
    // and 97, "Ma". A single leftover holds only 6 bits and adds nothing.
    if (pending == 2) {
        out[n++] = static_cast<uint8_t>(group >> 4);
    } else if (pending == 3) {
        out[n++] = static_cast<uint8_t>(group >> 10);
        out[n++] = static_cast<uint8_t>(group >> 2);
    }
    STRUTIL_CHECK(n <= alloc, "size <= alloc");
    *bytes = out;
    *size = static_cast<int32_t>(n);
    return true;
}

char *strutil_base64_encode(const uint8_t *bytes, uint32_t n) {
    // One group of four per started three bytes, with a spare group when n is a multiple of 3,
    // plus the NUL: n = 2 reserves 5 and uses 4.
    size_t alloc = (static_cast<size_t>(n) / 3 + 1) * 4 + 1;
    auto *out = static_cast<char *>(gen_calloc_hook(static_cast<uint32_t>(alloc), 1));
    size_t c = 0;
    uint32_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t g = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[c++] = kBase64[(g >> 18) & 63];
        out[c++] = kBase64[(g >> 12) & 63];
        out[c++] = kBase64[(g >> 6) & 63];
        out[c++] = kBase64[g & 63];
    }
    if (n - i == 2) {
        uint32_t g = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out[c++] = kBase64[(g >> 18) & 63];
        out[c++] = kBase64[(g >> 12) & 63];
        out[c++] = kBase64[(g >> 6) & 63];
        out[c++] = '=';
    } else if (n - i == 1) {
        uint32_t g = uint32_t{bytes[i]} << 16;
        out[c++] = kBase64[(g >> 18) & 63];
        out[c++] = kBase64[(g >> 12) & 63];
        out[c++] = '=';
        out[c++] = '=';
    }
    // No NUL is written explicitly: the zeroed allocation supplies it, which needs at least one
    // byte left over.
    STRUTIL_CHECK(c < alloc, "c < alloc");
    return out;
}

void strutil_remove_char(char *text, char c) {
    if (!text) return;
    char *to = text;
    // The write position never passes the read position, so no character is overwritten before it
    // has been read.
    for (const char *from = text; *from; ++from)
        if (*from != c) *to++ = *from;
    *to = '\0';
}

const char *strutil_single_line(const char *text, int32_t limit) {
    if (!text) return nullptr;
    size_t length = strlen(text);
    const char *first = strpbrk(text, "\r\n\t");
    size_t at = first ? static_cast<size_t>(first - text) : length;
    // Escaping is needed only without a limit or when the first CR, LF or TAB lies within the
    // limit; otherwise the plain copy below is enough. With a limit, even a short text without
    // such characters is copied into the shared buffer.
    if (limit < 1 || (first && at < static_cast<size_t>(limit))) {
        if (!first) return text;
        // Room for the output: at most L - 1 characters with a limit.
        size_t room = limit < 1 ? 2 * length : static_cast<size_t>(limit) - 1;
        // Sized for every character becoming a two-character escape, plus the NUL.
        char *out = line_buffer(2 * length + 1);
        size_t n = 0;
        for (const char *p = text; *p; ++p) {
            char letter = escape_letter(*p);
            size_t width = letter ? 2 : 1;
            // Stopping before the whole width is written keeps an escape together: with limit 4
            // the room is 3, and "ab", LF, "c" ends as "ab" because the escape would need a fourth
            // place.
            if (n + width > room) break;
            if (letter) {
                out[n++] = '\\';
                out[n++] = letter;
            } else {
                out[n++] = *p;
            }
        }
        out[n] = '\0';
        return out;
    }
    size_t n = length < static_cast<size_t>(limit) - 1 ? length : static_cast<size_t>(limit) - 1;
    char *out = line_buffer(n + 1);
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
}
