/*
 * Turns doubles and byte strings into JSON value text and reads doubles back. Infinities and NaNs
 * are written as bare words, which JSON itself does not define, and the parser tests for those
 * words before it hands anything else to strtod. Quoting measures the text in one pass and writes
 * it in a second, so both passes must choose the same escape for every byte.
 */
#include "storage/common/zoq_json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"

namespace {

// The two-character escape letter of a byte, or 0 when it has none.
char short_escape(unsigned char c) {
    switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

bool needs_unicode_escape(unsigned char c) { return c < 32 || c > 127; }

// The white space strtod itself skips in the C locale.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

} // namespace

void json_format_double(char *buffer, int32_t size, double value) {
    if (buffer == nullptr) return;
    // Nine digits do not round-trip every double: 0.1234567891 is written as 0.123456789.
    const char *special = nullptr;
    if (std::isinf(value))
        special = std::signbit(value) ? "-inf" : "inf";
    else if (std::isnan(value))
        special = std::signbit(value) ? "-nan" : "nan";
    if (special != nullptr)
        gen_snprintf(buffer, size, "%s", special);
    else
        gen_snprintf(buffer, size, "%.9G", value);
}

char *json_quote_string(const char *text) {
    if (text == nullptr) return gen_strdup("null");
    // For the four bytes a, quote, newline and 0x01 this comes to 3 + 1 + 2 + 2 + 6 = 14.
    size_t length = 3; // two quotes and the NUL
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        length += short_escape(*p) ? 2 : needs_unicode_escape(*p) ? 6 : 1;
    char *out = static_cast<char *>(gen_alloc_size(length));
    char *w = out;
    *w++ = '"';
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (char e = short_escape(*p)) {
            *w++ = '\\';
            *w++ = e;
        } else if (needs_unicode_escape(*p)) {
            // The size 7 is six characters plus a NUL; w advances by six, so the next write
            // replaces that NUL.
            w += gen_snprintf(w, 7, "\\u%04x", static_cast<unsigned>(*p));
        } else {
            *w++ = static_cast<char>(*p);
        }
    }
    *w++ = '"';
    *w = '\0';
    return out;
}

double json_parse_double(const char *text, const char **end) {
    if (end != nullptr) *end = text;
    if (text == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const char *number = text;
    while (is_space(*number)) ++number;
    bool negative = *number == '-';
    // The minus is skipped only for the word tests; strtod below gets it with the number.
    const char *word = negative ? number + 1 : number;
    if (gen_strncaseeq(word, "inf", 3)) {
        const char *after = word + 3;
        // "infin" is read as "inf", with *end left on the second "i".
        if (gen_strncaseeq(after, "inity", 5)) after += 5;
        if (end != nullptr) *end = after;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (gen_strncaseeq(word, "nan", 3)) {
        if (end != nullptr) *end = word + 3;
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }
    char *stop = nullptr;
    double value = strtod(number, &stop);
    if (end != nullptr) *end = stop;
    return value;
}
