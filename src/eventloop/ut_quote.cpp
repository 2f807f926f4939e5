/*
 * Scans and converts pieces of text: words, identifiers, numbers, quoted literals and trailing
 * comments. The skipping functions return the position after the item, or the text pointer itself
 * when no such item starts there, and the copying functions build on them and hand out new blocks
 * from gen_calloc_hook. Quoting and unquoting share one set of escapes, so what ut_quote writes
 * can be read back by ut_unquote. Characters of several bytes are measured through the locale and
 * copied whole, so that none of their bytes is taken for a quote or a backslash.
 */
#include "eventloop/ut_quote.h"

#include <array>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/gennum.h"
#include "foundation/gensort.h"

namespace {

// Tests ASCII ranges only, so the locale has no say in what counts as a letter.
bool is_letter(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

bool is_blank(int c) {
    return c == ' ' || c == '\t';
}

// The extra zero-filled byte is the terminating NUL. An empty range gives an empty string, not
// null.
char *copy_range(const char *from, const char *to) {
    size_t n = static_cast<size_t>(to - from);
    char *copy = static_cast<char *>(gen_calloc_hook(static_cast<uint32_t>(n + 1), 1));
    memcpy(copy, from, n);
    return copy;
}

// The length of the character at p: 1 for a plain or invalid byte.
int char_length(const char *p) {
    // Every locale keeps ASCII as single bytes: no call for the common case.
    if (static_cast<unsigned char>(*p) < 0x80) return 1;
    // An invalid sequence counts as one byte, so a loop that advances by this length moves on at
    // each step.
    int n = gen_mblen(p);
    return n < 1 ? 1 : n;
}

// Decodes the literal into dst, writing at most cap - 1 bytes and the NUL.
void unquote_bounded(char *dst, const char *literal, size_t cap) {
    const char *p = literal + 1;
    char *out = dst;
    // One byte is kept back for the NUL, so cap must be at least 1; with cap 1 the result is the
    // empty string.
    char *limit = dst + cap - 1;
    if (literal[0] == '\0')
        p = literal; // nothing after the opening quote
    while (*p != '\0' && out < limit) {
        int n = char_length(p);
        if (n >= 2) {
            // A character that does not fit whole ends the output, so the result never stops in
            // the middle of one.
            if (out + n > limit)
                break;
            memcpy(out, p, static_cast<size_t>(n));
            out += n;
            p += n;
            continue;
        }
        char c = *p;
        if (c == '"')
            break;
        if (c != '\\') {
            *out++ = c;
            p++;
            continue;
        }
        // An escape.
        c = p[1];
        if (c == '\0') { // a backslash at the very end stays
            *out++ = '\\';
            p++;
            continue;
        }
        int escaped = char_length(p + 1);
        if (escaped >= 2) { // an escaped character of several bytes stands for itself
            if (out + escaped > limit)
                break;
            memcpy(out, p + 1, static_cast<size_t>(escaped));
            out += escaped;
            p += 1 + escaped;
            continue;
        }
        // Steps over the backslash and the letter, so p stands at the first digit that the hex and
        // octal cases read.
        p += 2;
        switch (c) {
        case 'b': *out++ = 8; break;
        case 'f': *out++ = 12; break;
        case 'n': *out++ = 10; break;
        case 'r': *out++ = 13; break;
        case 't': *out++ = 9; break;
        case 'v': *out++ = 11; break;
        case 'a': *out++ = 7; break;
        // Takes at most two hex digits: \x41 gives 4 * 16 + 1 = 65, and \x414 gives that byte
        // followed by a plain 4. Without any digit the value is 0.
        case 'x': {
            int value = 0;
            for (int i = 0; i < 2 && gen_hex_digit(static_cast<unsigned char>(*p)) >= 0; i++, p++)
                value = value * 16 + gen_hex_digit(static_cast<unsigned char>(*p));
            *out++ = static_cast<char>(value);
            break;
        }
        // Only 0 to 3 can open an octal escape, so three digits stay within a byte: \377 is 3 * 64
        // + 7 * 8 + 7 = 255. A leading 4 to 7 falls to the default case and stands for itself.
        case '0': case '1': case '2': case '3': {
            int value = c - '0';
            for (int i = 0; i < 2 && *p >= '0' && *p <= '7'; i++, p++)
                value = value * 8 + (*p - '0');
            *out++ = static_cast<char>(value);
            break;
        }
        default: // '?', '\\', '\'', '"' and every other character stand for themselves
            *out++ = c;
            break;
        }
    }
    *out = '\0';
}

} // namespace

namespace {

// Gives the character to write after a backslash, or 0 when the byte needs no escape. Bytes 1 to 3
// and the quotes and backslash are followed by themselves, which the default case of
// unquote_bounded turns back. A new letter here needs a matching case there.
constexpr char escape_letter_of(int c) {
    switch (c) {
    case 7: return 'a';
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 11: return 'v';
    case 12: return 'f';
    case 13: return 'r';
    case '"': case '\'': case '\\': case 1: case 2: case 3: return static_cast<char>(c);
    default: return 0;
    }
}

} // namespace

char ut_escape_letter(int c) { return escape_letter_of(c); }

bool ut_is_word_start(int c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '"';
}

bool ut_is_ident_start(int c) {
    return is_letter(c) || c == '_';
}

bool ut_is_literal_start(int c) {
    return c == '"';
}

bool ut_is_number_start(int c) {
    return is_digit(c);
}

bool ut_is_hex_start(int c) {
    return is_digit(c);
}

// A quoted word runs to the next quote, and a backslash does not protect one, unlike in
// ut_skip_literal; a newline or the end of the text also stops it. An unquoted word may contain a
// slash but not start with one.
const char *ut_skip_word(const char *text) {
    if (text == nullptr || !ut_is_word_start(static_cast<unsigned char>(*text)))
        return text;
    const char *p = text;
    if (*p == '"') {
        p++;
        while (*p != '\0' && *p != '"' && *p != '\n')
            p++;
        if (*p == '"')
            p++;
        return p;
    }
    while (is_letter(*p) || is_digit(*p) || *p == '_' || *p == '/')
        p++;
    return p;
}

// The surrounding quotes are dropped, but escapes inside stay as written. Text that starts no word
// gives an empty string, and null gives null.
char *ut_copy_word(const char *text, const char **end) {
    const char *after = ut_skip_word(text);
    if (end != nullptr)
        *end = after;
    if (text == nullptr)
        return nullptr;
    const char *from = text;
    const char *to = after;
    if (after > text && *text == '"') {
        from++;
        // The test against from matters for a lone opening quote: there to equals from, and to[-1]
        // is the opening quote itself. Stepping back would make the range negative.
        if (to > from && to[-1] == '"')
            to--;
    }
    return copy_range(from, to);
}

const char *ut_skip_ident(const char *text) {
    if (text == nullptr || !ut_is_ident_start(static_cast<unsigned char>(*text)))
        return text;
    const char *p = text;
    while (is_letter(*p) || is_digit(*p) || *p == '_')
        p++;
    return p;
}

// Where no identifier starts, the result is an empty string and end is set to text, so a caller
// can detect it by comparing the two.
char *ut_copy_ident(const char *text, const char **end) {
    const char *after = ut_skip_ident(text);
    if (end != nullptr)
        *end = after;
    return text == nullptr ? nullptr : copy_range(text, after);
}

const char *ut_skip_literal(const char *text) {
    if (text == nullptr || *text != '"')
        return text;
    const char *p = text + 1;
    while (*p != '\0' && *p != '"') {
        // Steps over the escaped character too, so \" does not close the literal. A backslash
        // right before the NUL is passed alone, which keeps p from jumping beyond the end.
        if (*p == '\\' && p[1] != '\0')
            p++;
        p++;
    }
    return *p == '"' ? p + 1 : p;
}

const char *ut_skip_uint(const char *text) {
    if (text == nullptr || !ut_is_number_start(static_cast<unsigned char>(*text)))
        return text;
    char *end = nullptr;
    gen_strtoul(text, &end, 0);
    return end;
}

// Makes no check of its own on the first character or on null, unlike ut_skip_uint; the text goes
// straight to gen_strtoul.
uint32_t ut_parse_uint(const char *text, const char **end) {
    char *after = nullptr;
    uint32_t value = gen_strtoul(text, &after, 0);
    if (end != nullptr)
        *end = after;
    return value;
}

// The text must begin with a decimal digit: "ff" comes back unmoved, although its letters are hex
// digits.
const char *ut_skip_hex(const char *text) {
    if (text == nullptr || !ut_is_hex_start(static_cast<unsigned char>(*text)))
        return text;
    char *end = nullptr;
    gen_strtoul(text, &end, 16);
    return end;
}

uint32_t ut_parse_hex(const char *text, const char **end) {
    char *after = nullptr;
    uint32_t value = gen_strtoul(text, &after, 16);
    if (end != nullptr)
        *end = after;
    return value;
}

const char *ut_skip_blanks(const char *text) {
    if (text == nullptr)
        return nullptr;
    while (is_blank(*text))
        text++;
    return text;
}

// Returns the end of the text without its trailing spaces and tabs and leaves the text unchanged.
// Text made only of blanks gives its own start; a trailing newline is no blank and stops the
// trimming.
const char *ut_trim_end(const char *text) {
    if (text == nullptr)
        return nullptr;
    const char *end = text + strlen(text);
    while (end > text && is_blank(end[-1]))
        end--;
    return end;
}

// Returns where the text before a # comment ends, without the blanks in front of the #. A # inside
// single or double quotes does not count: for a "#" # x the result is text + 5, just after the
// closing quote. Without a comment it is the end of the text, trailing blanks included.
const char *ut_cut_comment(const char *text) {
    if (text == nullptr)
        return nullptr;
    bool in_double = false;
    bool in_single = false;
    const char *p = text;
    for (; *p != '\0'; p++) {
        char c = *p;
        if (in_double || in_single) {
            if (c == '\\') {
                // A backslash as the last character returns the NUL's position here; skipping an
                // escaped character would carry the loop past the end.
                if (p[1] == '\0')
                    return p + 1;
                p++;
            } else if (c == '"' && in_double) {
                in_double = false;
            } else if (c == '\'' && in_single) {
                in_single = false;
            }
            continue;
        }
        if (c == '"') {
            in_double = true;
        } else if (c == '\'') {
            in_single = true;
        } else if (c == '#') {
            while (p > text && is_blank(p[-1]))
                p--;
            return p;
        }
    }
    return p;
}

// A buffer of strlen(literal) + 1 bytes is enough for dst, since no escape decodes to more bytes
// than it takes up.
void ut_unquote_into(char *dst, const char *literal) {
    unquote_bounded(dst, literal, strlen(literal) + 1);
}

char *ut_unquote(const char *text, const char **end) {
    const char *after = ut_skip_literal(text);
    if (end != nullptr)
        *end = after;
    if (text == nullptr || after == text)
        return nullptr;
    // The literal's own length is enough: "ab" spans 4 bytes and needs 3 with the NUL, and without
    // its closing quote it spans 3 and fits exactly. It also bounds the decoder, which goes by
    // characters where ut_skip_literal goes by bytes.
    size_t size = static_cast<size_t>(after - text);
    char *buffer = static_cast<char *>(gen_calloc_hook(static_cast<uint32_t>(size), 1));
    unquote_bounded(buffer, text, size);
    return buffer;
}

char *ut_quote(const char *text) {
    if (text == nullptr)
        return nullptr;
    // This count must agree with what ut_quote_into writes, or the block overflows. For a"b it is
    // 3 + 1 + 2 + 1 = 7: six visible characters and the NUL.
    size_t length = 3; // the quotes and the NUL
    for (const char *p = text; *p != '\0';) {
        int n = char_length(p);
        if (n >= 2)
            length += static_cast<size_t>(n);
        else
            length += ut_escape_letter(static_cast<unsigned char>(*p)) != 0 ? 2 : 1;
        p += n;
    }
    char *quoted = static_cast<char *>(gen_calloc_hook(static_cast<uint32_t>(length), 1));
    ut_quote_into(quoted, text);
    return quoted;
}

namespace {

// What ut_quote_into does with each byte: 0 copies it, kMultibyte asks the
// locale for the character's length, anything else is the escape letter.
constexpr char kMultibyte = '\x7f';
// Filled at compile time, so plain ASCII costs one lookup a byte. The marker kMultibyte must
// differ from every value escape_letter_of returns.
constexpr std::array<char, 256> kQuoteAction = [] {
    std::array<char, 256> action{};
    for (int c = 0; c < 256; c++)
        action[static_cast<size_t>(c)] = c >= 0x80 ? kMultibyte : escape_letter_of(c);
    return action;
}();

} // namespace

// Returns the position of the final NUL, not the start, so a caller can go on appending there. The
// buffer needs at most 2 * strlen(text) + 3 bytes, reached when each byte is escaped.
char *ut_quote_into(char *out, const char *text) {
    *out++ = '"';
    for (const char *p = text; *p != '\0';) {
        char action = kQuoteAction[static_cast<unsigned char>(*p)];
        if (action == 0) {
            *out++ = *p++;
            continue;
        }
        int n = action == kMultibyte ? char_length(p) : 1;
        if (n >= 2) {
            memcpy(out, p, static_cast<size_t>(n));
            out += n;
            p += n;
            continue;
        }
        // An escaped byte, or one above ASCII that the locale takes as one
        // character (none of those is escaped).
        char letter = action == kMultibyte ? 0 : action;
        if (letter != 0) {
            *out++ = '\\';
            *out++ = letter;
        } else {
            *out++ = *p;
        }
        p++;
    }
    *out++ = '"';
    *out = '\0';
    return out;
}
