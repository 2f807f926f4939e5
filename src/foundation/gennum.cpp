/*
 * Converts text to integers and bytes to text, and handles quoting, byte order and counted copies,
 * keeping no state of its own between calls. The 64-bit parsers let parse_front settle blanks,
 * sign and base and then gather digits themselves, while gen_strtoul has its own front because it
 * treats a bare "0x" differently. The quoting functions are thin layers over gen_escape_string and
 * gen_strip_quote_char, which decodes through gen_unescape_char. The parsers set errno on failure
 * but do not clear it on success, so a caller that tests it must zero it first.
 */
#include "foundation/gennum.h"

#include <cerrno>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/gensort.h"
#include "foundation/genstr.h"

namespace {

// The value of c as a digit of base 36, or 36 for no digit.
int digit_value(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    // 36 is below no permitted base, so the digit loops, which run while the value is less than
    // base, stop at the terminating NUL and at any other character that is no digit.
    return 36;
}

// The C library's white space in the C locale.
bool is_c_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The parsers' blanks: the space and the bytes 8 to 13.
bool is_parse_blank(char c) {
    // Byte 8 counts as a blank here but not in is_c_space, so the two sets must not be merged.
    return c == ' ' || (c >= 8 && c <= 13);
}

bool is_hex_x(const char *p) {
    // The test of p[0] comes first so that p[1] is not read past the end of an empty string.
    return p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
}

// The common front of the 64-bit parsers: blanks, sign, base and prefix.
// Returns false (EINVAL set) for an invalid base.
bool parse_front(const char *s, const char **p, bool *negative, int *base) {
    const char *q = s;
    while (is_parse_blank(*q))
        q++;
    *negative = false;
    if (*q == '-' || *q == '+') {
        *negative = *q == '-';
        q++;
    }
    if (*base != 0 && (*base < 2 || *base > 36)) {
        errno = EINVAL;
        return false;
    }
    // The prefix is skipped without looking for a digit behind it. For "0xg" the digit loop then
    // finds nothing, and the caller reports 0 with *end at the start of the text, where
    // gen_strtoul would accept the 0.
    if (*base == 16) {
        if (is_hex_x(q)) q += 2;
    } else if (*base == 0) {
        // A leading 0 that selects base 8 is not skipped: it stays as the first digit, so that
        // plain "0" counts as a number and not as empty input.
        if (is_hex_x(q)) {
            *base = 16;
            q += 2;
        } else if (*q == '0') {
            *base = 8;
        } else {
            *base = 10;
        }
    }
    *p = q;
    return true;
}

void set_end(char **end, const char *p) {
    if (end) *end = const_cast<char *>(p);
}

char *alloc_string(size_t length) {
    // length leaves out the terminator; the extra byte is added here.
    return static_cast<char *>(gen_alloc_size(length + 1));
}

} // namespace

// ---- Numbers ----

uint32_t gen_strtoul(const char *s, char **end, int base) {
    if (!s) {
        set_end(end, nullptr);
        return 0;
    }
    if (base != 0 && (base < 2 || base > 36)) {
        errno = EINVAL;
        set_end(end, s);
        return 0;
    }
    const char *p = s;
    while (is_c_space(*p))
        p++;
    bool negative = false;
    if (*p == '-' || *p == '+') {
        negative = *p == '-';
        p++;
    }
    // "0x" counts as a prefix only when a hexadecimal digit follows; otherwise
    // the 0 is the number and the x ends it.
    bool hex_prefix = is_hex_x(p) && digit_value(p[2]) < 16;
    if (base == 0) base = hex_prefix ? 16 : (*p == '0' ? 8 : 10);
    // With an explicit base 16 the prefix is optional: "0x1F" and "1F" both give 31.
    if (base == 16 && hex_prefix) p += 2;
    const char *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    // The loop goes on after an overflow without adding to value, so that *end still lands behind
    // the whole run of digits.
    for (int d; (d = digit_value(*p)) < base; p++) {
        if (!overflow) {
            // value is at most 0xFFFFFFFF before this step, so even in base 36 the product and
            // digit fit in 64 bits and the test below sees the true result.
            value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (value > 0xFFFFFFFFu) overflow = true;
        }
    }
    if (p == digits) {
        set_end(end, s);
        return 0;
    }
    set_end(end, p);
    if (overflow) {
        errno = ERANGE;
        return 0xFFFFFFFFu;
    }
    uint32_t result = static_cast<uint32_t>(value);
    // Negation wraps modulo 2^32: "-1" gives 0xFFFFFFFF and "-4294967295" gives 1, neither with
    // ERANGE.
    return negative ? static_cast<uint32_t>(0u - result) : result;
}

uint32_t gen_strtoul_checked(const char *s, char **end, int base) {
    return gen_strtoul(s, end, base);
}

int64_t gen_parse_i64(const char *s, char **end, int base) {
    const char *p;
    bool negative;
    if (!parse_front(s, &p, &negative, &base)) {
        set_end(end, s);
        return 0;
    }
    const uint64_t ubase = static_cast<unsigned>(base);
    const uint64_t cutoff = UINT64_MAX / ubase;
    const char *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*p)) < base; p++) {
        if (overflow) continue;
        // Stopping at the cutoff itself loses no valid number: cutoff times the base lies within
        // one base of 2^64, far above either signed limit. Below the cutoff the next multiply and
        // add cannot wrap.
        if (value >= cutoff) {
            overflow = true;
            continue;
        }
        value = value * ubase + static_cast<unsigned>(d);
    }
    if (p == digits) {
        set_end(end, s);
        return 0;
    }
    set_end(end, p);
    // The negative side reaches one further: "-9223372036854775808" is accepted, while the same
    // digits without the sign overflow.
    if (!overflow && value > (negative ? 0x8000000000000000u : 0x7FFFFFFFFFFFFFFFu)) overflow = true;
    if (overflow) {
        errno = ERANGE;
        return negative ? INT64_MIN : INT64_MAX;
    }
    // The subtraction is done unsigned because the magnitude 2^63 has no positive int64_t to
    // negate.
    return negative ? static_cast<int64_t>(0u - value) : static_cast<int64_t>(value);
}

uint64_t gen_parse_u64(const char *s, char **end, int base) {
    const char *p;
    bool negative;
    if (!parse_front(s, &p, &negative, &base)) {
        set_end(end, s);
        return 0;
    }
    const uint64_t ubase = static_cast<unsigned>(base);
    const char *digits = p;
    uint64_t value = 0;
    bool overflow = false;
    for (int d; (d = digit_value(*p)) < base; p++) {
        if (overflow) continue;
        uint64_t digit = static_cast<unsigned>(d);
        // This rearranges value * ubase + digit > UINT64_MAX so that the test itself cannot wrap.
        // In base 10 with value 1844674407370955161, a digit 5 gives exactly UINT64_MAX and
        // passes, but a digit 6 lowers the quotient to 1844674407370955160 and overflows. The
        // simpler cutoff of gen_parse_i64 would refuse valid numbers at the top of this range.
        if (value > (UINT64_MAX - digit) / ubase) {
            overflow = true;
            continue;
        }
        value = value * ubase + digit;
    }
    if (p == digits) {
        set_end(end, s);
        return 0;
    }
    set_end(end, p);
    if (overflow) {
        errno = ERANGE;
        return UINT64_MAX;
    }
    // A minus sign is no error here: "-1" gives UINT64_MAX with errno untouched, the same value as
    // an overflow, so only ERANGE tells them apart.
    return negative ? 0u - value : value;
}

int64_t gen_strtoll(const char *s, char **end, int base) {
    // gen_fatal does not come back, so the parse below never sees NULL.
    if (!s) gen_fatal(1, "gen_strtoll(): str is NULL");
    return gen_parse_i64(s, end, base);
}

uint64_t gen_strtoull(const char *s, char **end, int base) {
    if (!s) gen_fatal(1, "gen_strtoull(): str is NULL");
    return gen_parse_u64(s, end, base);
}

int64_t gen_llabs(int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    // Negating the unsigned copy avoids the signed overflow that -v would cause for INT64_MIN.
    return static_cast<int64_t>(v < 0 ? 0u - u : u);
}

// ---- CRC and hexadecimal ----

uint32_t gen_crc32_update(const void *data, size_t n, uint32_t *crc, uint32_t polynomial) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    uint32_t c = *crc;
    for (size_t i = 0; i < n; i++) {
        // Each byte enters at the top of the register and is shifted out over eight steps. From a
        // CRC of 0, the byte 0x01 becomes 0x01000000, reaches 0x80000000 after seven shifts, and
        // the eighth leaves just the polynomial. Since the state is carried in *crc, data fed in
        // several calls gives the same result as in one; the caller must set *crc before the
        // first.
        c ^= static_cast<uint32_t>(bytes[i]) << 24;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 0x80000000u) ? (c << 1) ^ polynomial : c << 1;
    }
    *crc = c;
    return c;
}

uint32_t gen_crc32(const void *data, size_t n, uint32_t *crc) {
    return gen_crc32_update(data, n, crc, 0x04C11DB7u);
}

char *gen_hex_encode(const void *data, size_t n) {
    if (!data) return nullptr;
    static constexpr char kDigits[] = "0123456789abcdef";
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // No terminator is written below, so this relies on the allocation being filled with zeros.
    char *r = alloc_string(2 * n);
    for (size_t i = 0; i < n; i++) {
        // The low nibble goes first, against the usual notation: 0x4F becomes "f4". gen_hex_decode
        // expects the same order, so both must change together.
        r[2 * i] = kDigits[bytes[i] & 0xF];
        r[2 * i + 1] = kDigits[bytes[i] >> 4];
    }
    return r;
}

int gen_hex_digit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t *gen_hex_decode(const char *text, int32_t *n) {
    size_t length = text ? strlen(text) : 0;
    int32_t count = static_cast<int32_t>(length / 2);
    // The count is stored before the digits are checked, so after an invalid digit *n is still
    // length / 2; callers must test the returned pointer.
    if (n) *n = count;
    if (length == 0) return nullptr;
    uint8_t *r = static_cast<uint8_t *>(gen_alloc_size(static_cast<size_t>(count)));
    for (int32_t i = 0; i < count; i++) {
        int low = gen_hex_digit(static_cast<unsigned char>(text[2 * i]));
        int high = gen_hex_digit(static_cast<unsigned char>(text[2 * i + 1]));
        if (low < 0 || high < 0) {
            gen_free_hook(r);
            return nullptr;
        }
        r[i] = static_cast<uint8_t>(low | (high << 4));
    }
    return r;
}

// ---- Escapes and quoting ----

char gen_unescape_char(const char **p) {
    const char *q = *p;
    // A result of 0 does not prove the end of the text, since "\0" decodes to 0 as well. Callers
    // find the end by looking at *p, as gen_strip_quote_char does.
    if (*q == '\0') return 0;
    if (*q != '\\') {
        *p = q + 1;
        return *q;
    }
    q++;
    char c = *q;
    if (c == '\0') {
        *p = q;
        return 0;
    }
    q++;
    int value;
    switch (c) {
    case 'b':
        value = 8;
        break;
    case 'f':
        value = 12;
        break;
    case 'n':
        value = 10;
        break;
    case 'r':
        value = 13;
        break;
    case 't':
        value = 9;
        break;
    case 'v':
        value = 11;
        break;
    case 'a':
        value = 7;
        break;
    case 'x':
        value = 0;
        // At most two digits are taken, so "\x414" gives 'A' and leaves the 4 as ordinary text;
        // with no digit at all the value is 0.
        for (int i = 0; i < 2 && gen_hex_digit(static_cast<unsigned char>(*q)) >= 0; i++, q++)
            value = value * 16 + gen_hex_digit(static_cast<unsigned char>(*q));
        break;
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
        value = c - '0';
        // The first digit is already in value, so up to two more follow: "\101" gives 1, 8, then
        // 65.
        for (int i = 1; i < 3 && *q >= '0' && *q <= '7'; i++, q++)
            value = value * 8 + (*q - '0');
        break;
    default: // '?', '\\', '\'', '"' and every other character stand for themselves
        value = static_cast<unsigned char>(c);
        break;
    }
    *p = q;
    return static_cast<char>(value);
}

char *gen_escape_string(const char *s, char quote, bool full) {
    if (!s) return nullptr;
    // The longest form of a byte is two characters, plus the quotes.
    char *r = alloc_string(2 * strlen(s) + 2);
    char *o = r;
    if (quote) *o++ = quote;
    for (const char *p = s; *p;) {
        int len = gen_mblen(p);
        // Characters of several bytes are copied whole so that a later byte equal to a quote or
        // backslash is not escaped. The test of *p in the copy loop stops at the NUL if the text
        // ends inside a character.
        if (len >= 2) {
            for (int i = 0; i < len && *p; i++)
                *o++ = *p++;
            continue;
        }
        char c = *p++;
        // 0 means that the byte needs no escape and is copied as it is.
        char letter = 0;
        switch (c) {
        case '\\':
        case '"':
        case '\'':
            letter = c;
            break;
        case '\n':
            letter = full ? 'n' : 0;
            break;
        case '\r':
            letter = full ? 'r' : 0;
            break;
        case '\t':
            letter = full ? 't' : 0;
            break;
        case 1:
        case 2:
        case 3:
            letter = full ? static_cast<char>('0' + c) : 0;
            break;
        case 7:
            letter = full ? 'a' : 0;
            break;
        case 8:
            letter = full ? 'b' : 0;
            break;
        case 11:
            letter = full ? 'v' : 0;
            break;
        case 12:
            letter = full ? 'f' : 0;
            break;
        default:
            break;
        }
        if (letter) {
            *o++ = '\\';
            *o++ = letter;
        } else {
            *o++ = c;
        }
    }
    if (quote) *o++ = quote;
    *o = '\0';
    return r;
}

char *gen_quote_double(const char *s) {
    return gen_escape_string(s, '"', false);
}
char *gen_quote_single(const char *s) {
    return gen_escape_string(s, '\'', false);
}
char *gen_escape_c(const char *s) {
    return gen_escape_string(s, 0, true);
}

char *gen_strip_quote_char(const char *s, char quote, bool decode) {
    if (!s) return nullptr;
    // Each pass of the loop consumes at least one character and writes at most one, so the length
    // of s is enough.
    char *r = alloc_string(strlen(s));
    char *o = r;
    const char *p = s;
    while (*p) {
        // For "a\"b" in double quotes, the outer quotes are dropped here, while the inner one is
        // reached through its backslash, decoded as a pair and kept, giving a"b.
        if (quote && *p == quote) {
            p++;
        } else if (decode) {
            // Decoding here, not after the removal, keeps an escaped quote.
            *o++ = gen_unescape_char(&p);
        } else {
            *o++ = *p++;
        }
    }
    *o = '\0';
    return r;
}

char *gen_unquote_escaped(const char *s) {
    if (!s) return nullptr;
    // Only the first character chooses the quote; the other kind of quote then stays in the text.
    char quote = (*s == '"' || *s == '\'') ? *s : 0;
    return gen_strip_quote_char(s, quote, true);
}

char *gen_unquote_single(const char *s) {
    return gen_strip_quote_char(s, '\'', true);
}
char *gen_unquote_double(const char *s) {
    return gen_strip_quote_char(s, '"', true);
}
char *gen_unescape(const char *s) {
    return gen_strip_quote_char(s, 0, true);
}

bool gen_needs_quotes(const char *s) {
    // A single quote, a newline or an empty string does not call for quotes.
    return s && strpbrk(s, " \t\"") != nullptr;
}

char *gen_quote_if_needed(const char *s, bool escape) {
    if (!gen_needs_quotes(s)) return gen_strdup(s);
    if (escape) return gen_quote_double(s);
    return gen_strcat3("'", s, "'");
}

char *gen_unquote(const char *s) {
    if (!s) return nullptr;
    if (*s == '\'') {
        size_t n = strlen(s + 1);
        // n counts from s + 1, so s[n] is the last character: for 'ab' n is 3, s[3] is the closing
        // quote and two characters are copied. The test n > 0 keeps a lone quote from being taken
        // as its own closing quote, which would wrap n below zero.
        if (n > 0 && s[n] == '\'') n--;
        return gen_strndup(s + 1, static_cast<int>(n));
    }
    if (*s == '"') return gen_unquote_escaped(s);
    return gen_strdup(s);
}

// ---- Byte order ----

bool gen_u32_to_bytes(uint32_t v, uint8_t *out, bool big_endian) {
    if (!out) return false;
    for (int i = 0; i < 4; i++) {
        // Shifts make the result independent of the machine's own byte order: 0x11223344 is stored
        // as 11 22 33 44 with big_endian and as 44 33 22 11 without.
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        out[i] = static_cast<uint8_t>(v >> shift);
    }
    return true;
}

bool gen_bytes_to_u32(const uint8_t *in, uint32_t *v, bool big_endian) {
    if (!in || !v) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; i++) {
        int shift = big_endian ? 24 - 8 * i : 8 * i;
        // The cast must come before the shift: a byte promoted to int and shifted by 24 could run
        // into the sign bit.
        r |= static_cast<uint32_t>(in[i]) << shift;
    }
    *v = r;
    return true;
}

bool gen_switch_endian(void *buf, int32_t size, int32_t unit) {
    // A unit or size below zero is refused like a unit of 0: it names no
    // pieces that lie inside buf.
    if (!buf || unit <= 0 || size < 0 || size % unit != 0) {
        gen_error("[gen_switch_endian] null buf or unit_size does not divide buf_size evenly");
        return false;
    }
    uint8_t *b = static_cast<uint8_t *>(buf);
    for (int32_t at = 0; at < size; at += unit) {
        // The two indexes meet in the middle, so an odd unit keeps its centre byte and a unit of 1
        // changes nothing. With unit 3, 1 2 3 4 5 6 becomes 3 2 1 6 5 4.
        for (int32_t i = 0, j = unit - 1; i < j; i++, j--) {
            uint8_t t = b[at + i];
            b[at + i] = b[at + j];
            b[at + j] = t;
        }
    }
    return true;
}

uint16_t gen_swap16(uint16_t v) {
    // v is widened to int, so the left shift leaves bits above 16 that the cast cuts off: 0x1234
    // gives 0x123412, then 0x3412.
    return static_cast<uint16_t>((v >> 8) | (v << 8));
}

uint32_t gen_swap32(uint32_t v) {
    // The masks drop the neighbouring bytes that the 8-bit shifts bring along: 0x11223344 becomes
    // 0x44332211.
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// ---- Streams ----

int gen_stream_copy(FILE *in, FILE *out, int64_t count) {
    char buffer[1024];
    int64_t left = count;
    while (count < 0 || left > 0) {
        size_t want = sizeof buffer;
        // The last piece is cut to what is left so that nothing behind the counted bytes is
        // consumed: 1500 bytes are read as 1024 and then 476.
        if (count >= 0 && left < static_cast<int64_t>(want)) want = static_cast<size_t>(left);
        size_t got = fread(buffer, 1, want, in);
        // A short read is not yet the end; the loop asks again and stops only when nothing
        // arrives. Bytes copied before a failure stay in out.
        if (got == 0) {
            if (count < 0) break;
            return -1;
        }
        if (fwrite(buffer, 1, got, out) != got) return -2;
        left -= static_cast<int64_t>(got);
    }
    // Records are padded to an even length; drop the padding byte.
    if (count > 0 && (count & 1)) (void)fgetc(in);
    return 0;
}
