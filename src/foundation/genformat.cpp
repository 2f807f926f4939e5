// The formatting engine: directive parsing, the integer, string and floating
// point conversions, and the front ends that send the text to a caller's
// emit function, a stream, a buffer or a new string.
//
// The engine is written once over a sink type, so that the buffer front ends
// copy runs of bytes instead of calling an emit function per character; every
// front end produces the bytes gen_format would emit.
#include "foundation/genformat.h"

#include <array>
#include <bit>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "foundation/genalloc.h"
#include "foundation/genout.h"

namespace {

// ---------------------------------------------------------------- sinks

// The caller's emit function; none means count only.
struct EmitSink {
    // Called once per character, so its cost grows with the text. The count does not depend on it,
    // as Out keeps that.
    gen_emit_fn emit;
    void *context;
    void write(const char *s, size_t n) {
        if (emit)
            for (size_t i = 0; i < n; i++)
                emit(s[i], context);
    }
    void fill(char c, size_t n) {
        if (emit)
            for (size_t i = 0; i < n; i++)
                emit(c, context);
    }
};

// Measures a text without storing it: Out counts whatever is passed to a sink, so an empty one is
// enough.
struct CountSink {
    void write(const char *, size_t) {}
    void fill(char, size_t) {}
};

// At most `room` bytes; the caller adds the terminating NUL at p.
struct BoundedSink {
    // Moves with the text and ends at the first free byte, where the front end puts the NUL.
    char *p;
    size_t room;
    void write(const char *s, size_t n) {
        // What does not fit is dropped here but still counted by Out. A size of 4 gives room for
        // 3, so "hello" is stored as "hel" and the result is 5.
        size_t k = n < room ? n : room;
        if (k) memcpy(p, s, k);
        p += k;
        room -= k;
    }
    void fill(char c, size_t n) {
        size_t k = n < room ? n : room;
        if (k) memset(p, c, k);
        p += k;
        room -= k;
    }
};

// Has no limit of its own: the caller's buffer must hold the complete text and the NUL.
struct UnboundedSink {
    char *p;
    void write(const char *s, size_t n) {
        if (n) memcpy(p, s, n);
        p += n;
    }
    void fill(char c, size_t n) {
        if (n) memset(p, c, n);
        p += n;
    }
};

// Collects the text in a local buffer and hands it to the stream in as few
// writes as possible (one for any text up to the buffer's size), so that an
// unbuffered stream costs one write per message, not one per character.
struct FileSink {
    explicit FileSink(FILE *s) : stream(s) {}
    FILE *stream;
    size_t used = 0;
    // Sums what fwrite took rather than what was formatted; gen_vfprintf returns this figure, so a
    // failed or short write shows in the result.
    long long accepted = 0;
    char buffer[4096];
    // There is no destructor that flushes, so the front end must call this once after the last
    // write or the tail of the text is lost.
    void flush() {
        if (used) accepted += static_cast<long long>(fwrite(buffer, 1, used, stream));
        used = 0;
    }
    void write(const char *s, size_t n) {
        while (n) {
            // Flushing is put off until more text arrives for a full buffer, so a text of exactly
            // 4096 bytes still goes out in a single write.
            if (used == sizeof buffer) flush();
            size_t k = sizeof buffer - used;
            if (k > n) k = n;
            memcpy(buffer + used, s, k);
            used += k;
            s += k;
            n -= k;
        }
    }
    void fill(char c, size_t n) {
        while (n) {
            if (used == sizeof buffer) flush();
            size_t k = sizeof buffer - used;
            if (k > n) k = n;
            memset(buffer + used, c, k);
            used += k;
            n -= k;
        }
    }
};

// The growable buffer of gen_vasprintf: an inline area for the first 1024
// characters, then a heap area that grows to (size + needed) * 2.
struct GrowSink {
    static constexpr size_t kInline = 1024;
    char inline_area[kInline];
    size_t inline_used = 0;
    // Stays NULL while the text fits the inline area. The finished text is the inline part
    // followed by this one.
    char *heap = nullptr;
    size_t heap_size = 0;
    size_t heap_used = 0;

    // Room in the inline area is used first; returns how many bytes go to the heap.
    size_t take_inline(size_t n) {
        // With 1000 bytes used and n of 50, 24 bytes go inline and 26 to the heap. Once the inline
        // area is full, k is 0 and all later text goes to the heap, which keeps the two parts in
        // order.
        size_t k = kInline - inline_used;
        return k < n ? n - k : 0;
    }
    // Must run before the heap is written. A first overflow of 26 bytes allocates 52; a further 30
    // do not fit in that, so the area grows to (52 + 30) * 2 = 164.
    void reserve(size_t needed) {
        if (heap_used + needed <= heap_size) return;
        size_t size = (heap_size + needed) * 2;
        heap = static_cast<char *>(gen_realloc_array(heap, size, 1));
        heap_size = size;
    }
    void write(const char *s, size_t n) {
        size_t rest = take_inline(n);
        memcpy(inline_area + inline_used, s, n - rest);
        inline_used += n - rest;
        if (!rest) return;
        reserve(rest);
        // The first n - rest bytes of s are already in the inline area, so the heap copy starts
        // after them.
        memcpy(heap + heap_used, s + (n - rest), rest);
        heap_used += rest;
    }
    void fill(char c, size_t n) {
        size_t rest = take_inline(n);
        memset(inline_area + inline_used, c, n - rest);
        inline_used += n - rest;
        if (!rest) return;
        reserve(rest);
        memset(heap + heap_used, c, rest);
        heap_used += rest;
    }
};

// A sink together with the count of characters produced so far.
template <class Sink> struct Out {
    Sink &sink;
    // Wider than int, so a very long text is counted correctly and clamped only in the front end.
    long long count = 0;
    void write(const char *s, size_t n) {
        sink.write(s, n);
        // Adds n whatever the sink kept; the truncating and counting front ends rely on this for
        // their results.
        count += static_cast<long long>(n);
    }
    void put(char c) { write(&c, 1); }
    void fill(char c, long long n) {
        // Lets layout and the digit code pass a zero or negative amount without testing it first.
        if (n <= 0) return;
        sink.fill(c, static_cast<size_t>(n));
        count += n;
    }
};

// ---------------------------------------------------------------- directives

constexpr int kNoPrecision = -1; // distinct from every precision given

// The parser maps 'L' and "I64" to ll, so they need no values of their own.
enum class Length { none, hh, h, l, ll, j, z, t };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool zero = false;
    bool alt = false;
    // -1 means no width; it is never larger than a text's length, so layout adds no padding for
    // it.
    int width = -1;
    int precision = kNoPrecision;
    Length length = Length::none;
    char conversion = 0;
};

// Decimal digits at p, saturated at INT_MAX; p moves past them.
int parse_number(const char *&p) {
    // Saturating at each digit keeps n * 10 + 9 within long long however long the digit string is.
    // With no digits the result is 0, which makes "%.f" mean precision 0.
    long long n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p++ - '0');
        if (n > INT_MAX) n = INT_MAX;
    }
    return static_cast<int>(n);
}

// Blanks or zeros of the width around prefix (sign, "0x"), `zeros` leading
// zeros and a body of body_len characters that body() writes.
template <class O, class Body>
void layout(O &out, const Directive &d, bool zero_pad, const char *prefix, size_t prefix_len, long long zeros,
            long long body_len, Body body) {
    long long total = static_cast<long long>(prefix_len) + zeros + body_len;
    // For "%8.5d" with -42, the prefix is "-", zeros is 3 and the body has 2 characters: total is
    // 6, pad is 2 and the text is "  -00042".
    long long pad = d.width > total ? d.width - total : 0;
    if (d.left) {
        out.write(prefix, prefix_len);
        out.fill('0', zeros);
        body();
        out.fill(' ', pad);
    } else if (zero_pad) {
        out.write(prefix, prefix_len);
        // Zero padding goes between the prefix and the digits, so "%06d" with -42 gives "-00042"
        // and the sign stays in front.
        out.fill('0', pad + zeros);
        body();
    } else {
        out.fill(' ', pad);
        out.write(prefix, prefix_len);
        out.fill('0', zeros);
        body();
    }
}

// ---------------------------------------------------------------- integers

long long fetch_signed(va_list *ap, Length length) {
    // The list is passed by pointer so that the caller's position moves with each argument. Types
    // shorter than int arrive promoted to int and are narrowed after fetching: "%hhd" with 300
    // prints 44.
    switch (length) {
    case Length::hh:
        return static_cast<signed char>(va_arg(*ap, int));
    case Length::h:
        return static_cast<short>(va_arg(*ap, int));
    case Length::l:
        return va_arg(*ap, long);
    case Length::ll:
        return va_arg(*ap, long long);
    case Length::j:
        return va_arg(*ap, intmax_t);
    case Length::z:
        return va_arg(*ap, std::make_signed_t<size_t>);
    case Length::t:
        return va_arg(*ap, ptrdiff_t);
    case Length::none:
        break;
    }
    return va_arg(*ap, int);
}

unsigned long long fetch_unsigned(va_list *ap, Length length) {
    // The same scheme as fetch_signed with unsigned types, so "%hu" with 65537 prints 1.
    switch (length) {
    case Length::hh:
        return static_cast<unsigned char>(va_arg(*ap, unsigned));
    case Length::h:
        return static_cast<unsigned short>(va_arg(*ap, unsigned));
    case Length::l:
        return va_arg(*ap, unsigned long);
    case Length::ll:
        return va_arg(*ap, unsigned long long);
    case Length::j:
        return va_arg(*ap, uintmax_t);
    case Length::z:
        return va_arg(*ap, size_t);
    case Length::t:
        return va_arg(*ap, std::make_unsigned_t<ptrdiff_t>);
    case Length::none:
        break;
    }
    return va_arg(*ap, unsigned);
}

// Digits of v in the base, most significant first; returns their count.
int integer_digits(char *buffer, unsigned long long v, unsigned base, bool upper) {
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The 24 bytes hold the longest case, the 22 octal digits of a 64-bit value. Nothing here adds
    // a terminator; callers use the returned count.
    char tmp[24];
    int n = 0;
    // Decimal comes from the pair table; hexadecimal shifts instead of a
    // division by a variable per digit.
    if (base == 10)
        return v == 0 ? 0 : static_cast<int>(gen_put_decimal(buffer, v) - buffer);
    // Zero enters no loop and gives no digits in any base; callers supply the "0" through their
    // minimum digit count.
    if (base == 16) {
        while (v) {
            tmp[n++] = set[v & 15];
            v >>= 4;
        }
    } else {
        while (v) {
            tmp[n++] = set[v % base];
            v /= base;
        }
    }
    // The loops above produce the lowest digit first, so the digits are reversed into the caller's
    // buffer.
    for (int i = 0; i < n; i++)
        buffer[i] = tmp[n - 1 - i];
    return n;
}

template <class O>
void format_integer(O &out, const Directive &d, unsigned long long magnitude, bool negative, bool is_signed,
                    unsigned base, bool upper) {
    char digits[24];
    int n = integer_digits(digits, magnitude, base, upper);
    // A minimum of one digit is what prints the value 0 as "0", since integer_digits returns
    // nothing for it. An explicit precision replaces it: "%.3d" with 7 gives "007", and "%.0d"
    // with 0 gives no digit.
    long long min_digits = d.precision == kNoPrecision ? 1 : d.precision;
    long long zeros = min_digits > n ? min_digits - n : 0;

    char prefix[3];
    size_t prefix_len = 0;
    if (is_signed) {
        if (negative)
            prefix[prefix_len++] = '-';
        else if (d.plus)
            prefix[prefix_len++] = '+';
        else if (d.space)
            prefix[prefix_len++] = ' ';
    }
    // Zero gets no "0x" even with '#', as in standard printf.
    if (d.alt && base == 16 && magnitude != 0) {
        prefix[prefix_len++] = '0';
        prefix[prefix_len++] = upper ? 'X' : 'x';
    }
    // The alternate octal form only makes sure the text starts with a zero.
    if (d.alt && base == 8 && zeros == 0) prefix[prefix_len++] = '0';

    // '-' and an explicit precision both switch zero padding off; the precision then sets the
    // number of zeros by itself.
    bool zero_pad = d.zero && !d.left && d.precision == kNoPrecision;
    layout(out, d, zero_pad, prefix, prefix_len, zeros, n,
           [&] { out.write(digits, static_cast<size_t>(n)); });
}

// ---------------------------------------------------------------- strings

template <class O> void format_string(O &out, const Directive &d, const char *s) {
    if (!s) s = "(null)";
    // With a precision, strnlen stops after that many bytes, so the argument needs no terminator
    // within them. The limit applies to the substitute text as well: "%.3s" with NULL gives "(nu".
    size_t n = d.precision == kNoPrecision ? strlen(s) : strnlen(s, static_cast<size_t>(d.precision));
    layout(out, d, false, "", 0, 0, static_cast<long long>(n), [&] { out.write(s, n); });
}

// A wide string in the locale's encoding, at most `precision` bytes and never
// a partial character; an unconvertible character ends the text.
template <class O> void format_wide_string(O &out, const Directive &d, const wchar_t *ws) {
    if (!ws) {
        format_string(out, d, nullptr);
        return;
    }
    size_t limit = d.precision == kNoPrecision ? SIZE_MAX : static_cast<size_t>(d.precision);
    // The conversion runs twice, first to learn the length that left padding needs, then to write.
    // Both passes start from a fresh shift state and obey the same limit, so they agree on the
    // length.
    auto walk = [&](auto &&each) {
        mbstate_t state{};
        char mb[MB_LEN_MAX];
        size_t total = 0;
        for (const wchar_t *p = ws; *p; p++) {
            size_t k = wcrtomb(mb, *p, &state);
            // total never exceeds limit, so the subtraction cannot wrap. With precision 3 and two
            // characters of two bytes each, the second would make 4, so the text ends after 2
            // bytes.
            if (k == static_cast<size_t>(-1) || k > limit - total) break;
            each(mb, k);
            total += k;
        }
        return total;
    };
    size_t n = walk([](const char *, size_t) {});
    layout(out, d, false, "", 0, 0, static_cast<long long>(n),
           [&] { walk([&](const char *mb, size_t k) { out.write(mb, k); }); });
}

template <class O> void format_char(O &out, const Directive &d, va_list *ap) {
    char mb[MB_LEN_MAX];
    size_t n = 1;
    if (d.length == Length::l) {
        wint_t wc = va_arg(*ap, wint_t);
        mbstate_t state{};
        n = wcrtomb(mb, static_cast<wchar_t>(wc), &state);
        // A character the locale cannot represent produces no text, but the width is still filled
        // with blanks.
        if (n == static_cast<size_t>(-1)) n = 0;
    } else {
        // The argument arrives promoted to int. A value of 0 writes a real NUL byte, which counts
        // as one character; this is why the body uses a length and not strlen.
        mb[0] = static_cast<char>(va_arg(*ap, int));
    }
    layout(out, d, false, "", 0, 0, static_cast<long long>(n), [&] { out.write(mb, n); });
}

template <class O> void store_count(O &out, const Directive &d, va_list *ap) {
    // Everything produced before this directive, including characters that a bounded sink dropped.
    // The directive writes no text, but it does take one pointer argument whose type must match
    // the length.
    long long n = out.count;
    switch (d.length) {
    case Length::hh:
        *va_arg(*ap, signed char *) = static_cast<signed char>(n);
        break;
    case Length::h:
        *va_arg(*ap, short *) = static_cast<short>(n);
        break;
    case Length::l:
        *va_arg(*ap, long *) = static_cast<long>(n);
        break;
    case Length::ll:
        *va_arg(*ap, long long *) = n;
        break;
    case Length::j:
        *va_arg(*ap, intmax_t *) = n;
        break;
    case Length::z:
        *va_arg(*ap, std::make_signed_t<size_t> *) = n;
        break;
    case Length::t:
        *va_arg(*ap, ptrdiff_t *) = n;
        break;
    case Length::none:
        *va_arg(*ap, int *) = static_cast<int>(n > INT_MAX ? INT_MAX : n);
        break;
    }
}

// ---------------------------------------------------------------- floating point

constexpr int kMaxDigits = 56;
// A bound that keeps the scaling loops of gen_format_float finite; a finite double, whose exponent
// is about 308 at most, stays far below it.
constexpr int kExponentCap = 20000;
// The next four tables are read in parallel with this one: entry i holds the limit and the factor
// for a step of 100, 10 or 1 decimal places.
constexpr int kScaleStep[3] = {100, 10, 1};
// Each limit is 1e8 times the power removed, so a value scaled by 100 or 10 places does not fall
// below 1e8. The last step then brings it between 1e7 and 1e8.
constexpr double kLargeThreshold[3] = {1e108, 1e18, 1e8};
constexpr double kLargeFactor[3] = {1e-100, 1e-10, 1e-1};
// Each limit times its factor is at most 1e8, so scaling a small value up does not overshoot the
// range whose integer part the first digit group takes.
constexpr double kSmallThreshold[3] = {1e-92, 1e-2, 1};
constexpr double kSmallFactor[3] = {1e100, 1e10, 10};

// Writes the digits of positions [from, from + n) of a digit string of nd
// digits; positions outside it are zeros.
template <class O>
void emit_digit_range(O &out, const char *digits, long long nd, long long from, long long n) {
    long long end = from + n;
    // Positions before the first digit are the zeros after the point of a small number. For 0.0015
    // with "%.4f" the digits are "15" and the range starts at -2: two zeros come out, then "15".
    if (from < 0) {
        long long z = (end < 0 ? end : 0) - from;
        out.fill('0', z);
        from += z;
    }
    if (from < end && from < nd) {
        long long k = (end < nd ? end : nd) - from;
        out.write(digits + from, static_cast<size_t>(k));
        from += k;
    }
    // Positions past the stored digits are zeros too, so a large precision needs no larger digit
    // buffer.
    if (from < end) out.fill('0', end - from);
}

char digit_at(const char *digits, long long nd, long long i) {
    return i >= 0 && i < nd ? digits[i] : '0';
}

const char *decimal_point() {
    // The locale's point may be longer than one byte, so callers carry its length. An empty or
    // absent one falls back to ".".
    const lconv *lc = localeconv();
    return lc && lc->decimal_point && *lc->decimal_point ? lc->decimal_point : ".";
}

// Exponent text: sign and at least two digits.
int exponent_text(char *buffer, long long x, int min_digits) {
    int n = 0;
    buffer[n++] = x < 0 ? '-' : '+';
    // The negation is done in unsigned arithmetic, where it cannot overflow.
    unsigned long long m =
        x < 0 ? 0ULL - static_cast<unsigned long long>(x) : static_cast<unsigned long long>(x);
    char tmp[24];
    int k = integer_digits(tmp, m, 10, false);
    // integer_digits gives no digits for 0, and this loop fills up to the minimum: 0 becomes "+00"
    // with two digits and "+0" with one; -5 becomes "-05".
    for (int i = k; i < min_digits; i++)
        buffer[n++] = '0';
    memcpy(buffer + n, tmp, static_cast<size_t>(k));
    return n + k;
}

// The digit string, exponent and style of one e-, f- or g-conversion.
struct DecimalBody {
    // Filled by format_double before length and emit are called. These two must describe the same
    // text, because layout computes the padding from length before emit runs.
    char digits[kMaxDigits + 1];
    long long nd = 0; // significant digits held; later positions are zeros
    long long x = 0;  // decimal exponent of the first digit
    bool exponential = false;
    long long fraction = 0; // digits after the point
    bool point = false;
    char exp_text[24];
    int exp_len = 0;
    const char *dp = ".";
    size_t dp_len = 1;

    long long length() const {
        // The integer part has x + 1 digits, or a single 0 for a value below 1. For 1234.5 with
        // "%.2f", x is 3, so the length is 4 + 1 + 2 = 7.
        long long n = exponential ? 1 : (x >= 0 ? x + 1 : 1);
        if (point) n += static_cast<long long>(dp_len);
        n += fraction;
        if (exponential) n += 1 + exp_len;
        return n;
    }
    template <class O> void emit(O &out, bool upper) const {
        if (exponential) {
            out.put(digit_at(digits, nd, 0));
            if (point) out.write(dp, dp_len);
            // In the exponential form the first digit stands before the point, so the fraction
            // begins at position 1.
            emit_digit_range(out, digits, nd, 1, fraction);
            out.put(upper ? 'E' : 'e');
            out.write(exp_text, static_cast<size_t>(exp_len));
        } else {
            if (x >= 0)
                emit_digit_range(out, digits, nd, 0, x + 1);
            else
                out.put('0');
            if (point) out.write(dp, dp_len);
            // The fraction begins right after the integer digits, at position x + 1. For values
            // below 0.1 this is negative, and emit_digit_range turns the missing positions into
            // zeros.
            emit_digit_range(out, digits, nd, x + 1, fraction);
        }
    }
};

template <class O> void format_hex_float(O &out, const Directive &d, double a, char sign, bool upper) {
    uint64_t bits = std::bit_cast<uint64_t>(a);
    // Splits an IEEE double into its 11 exponent bits and, below, its 52 fraction bits; the sign
    // was handled by the caller.
    int biased = static_cast<int>((bits >> 52) & 0x7ff);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    // Subnormal numbers have no implied leading 1 and share the exponent -1022; zero is shown with
    // exponent 0.
    unsigned lead = biased ? 1 : 0;
    long long e2 = biased ? biased - 1023 : (mantissa ? -1022 : 0);
    int nfrac = 13;
    if (d.precision != kNoPrecision && d.precision < 13) {
        // Round half up at the last kept hexadecimal digit.
        int shift = 4 * (13 - d.precision);
        uint64_t full = (uint64_t{lead} << 52) | mantissa;
        // Adds half a unit of the last kept digit before the rest is shifted out. For 1.5 with
        // "%.0a" this carries into 2, which is renormalised to 1 with exponent 1, giving "0x1p+1".
        full += uint64_t{1} << (shift - 1);
        full >>= shift;
        nfrac = d.precision;
        lead = static_cast<unsigned>(full >> (4 * nfrac));
        mantissa = full & ((uint64_t{1} << (4 * nfrac)) - 1);
        if (lead == 2) { // 1.fff... carried to 2.000...: renormalise
            lead = 1;
            e2 += 1;
        }
    } else if (d.precision == kNoPrecision) {
        // Without a precision, trailing zero digits are dropped: 1.5 keeps the single digit 8 and
        // prints as "0x1.8p+0".
        while (nfrac > 0 && (mantissa & 15) == 0) {
            mantissa >>= 4;
            nfrac--;
        }
    }
    const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char body[64];
    int n = 0;
    body[n++] = set[lead];
    bool point = nfrac > 0 || d.alt;
    const char *dp = decimal_point();
    size_t dp_len = strlen(dp);
    char frac[16];
    for (int i = 0; i < nfrac; i++)
        frac[i] = set[(mantissa >> (4 * (nfrac - 1 - i))) & 15];
    char tail[32];
    int tail_len = 0;
    tail[tail_len++] = upper ? 'P' : 'p';
    // A hexadecimal exponent needs only one digit, unlike the two of the e-conversion.
    tail_len += exponent_text(tail + tail_len, e2, 1);

    // "0x" belongs to the prefix with the sign, so zero padding lands after it and not in front.
    char prefix[3];
    size_t prefix_len = 0;
    if (sign) prefix[prefix_len++] = sign;
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = upper ? 'X' : 'x';
    // Must equal the sum of the four writes below, since layout derives the padding from it.
    long long body_len = n + (point ? static_cast<long long>(dp_len) : 0) + nfrac + tail_len;
    layout(out, d, d.zero && !d.left, prefix, prefix_len, 0, body_len, [&] {
        out.write(body, static_cast<size_t>(n));
        if (point) out.write(dp, dp_len);
        out.write(frac, static_cast<size_t>(nfrac));
        out.write(tail, static_cast<size_t>(tail_len));
    });
}

template <class O> void format_double(O &out, const Directive &d, double value, char lower, bool upper) {
    // signbit also sees the sign of -0.0, which a comparison with 0 would miss.
    bool negative = std::signbit(value);
    char sign = negative ? '-' : d.plus ? '+' : d.space ? ' ' : 0;
    if (std::isnan(value) || std::isinf(value)) {
        const char *text = std::isnan(value) ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
        // A NaN is printed without a sign, even under '+' or ' '; an infinity keeps its sign. Both
        // are padded with blanks despite the '0' flag.
        if (std::isnan(value)) sign = 0;
        layout(out, d, false, &sign, sign ? 1 : 0, 0, 3, [&] { out.write(text, 3); });
        return;
    }
    double a = std::fabs(value);
    if (lower == 'a') {
        format_hex_float(out, d, a, sign, upper);
        return;
    }

    DecimalBody b;
    int count = 0;
    long long precision = d.precision == kNoPrecision ? 6 : d.precision;
    if (lower == 'e') {
        // One digit before the point plus the precision after it; the test keeps the addition from
        // overflowing at INT_MAX.
        b.x = gen_format_float(b.digits, a, static_cast<int>(precision < INT_MAX ? precision + 1 : INT_MAX),
                               false, &count);
        b.exponential = true;
        b.fraction = precision;
    } else if (lower == 'f') {
        // In fixed mode the count passed is the number of digits after the point, not of
        // significant digits.
        b.x = gen_format_float(b.digits, a, static_cast<int>(precision), true, &count);
        b.fraction = precision;
    } else { // g
        // The g precision counts significant digits, of which there must be at least one.
        if (precision == 0) precision = 1;
        b.x = gen_format_float(b.digits, a, static_cast<int>(precision), false, &count);
        // The choice uses the exponent after rounding. 999999.5 rounds at six digits to 1 with x
        // of 6, which is not below the precision 6, so it prints as "1e+06".
        if (b.x >= -4 && b.x < precision) {
            b.fraction = precision - (b.x + 1);
        } else {
            b.exponential = true;
            b.fraction = precision - 1;
        }
    }
    b.nd = count;
    if (lower == 'g' && !d.alt) {
        long long first = b.exponential ? 1 : b.x + 1; // position of the first fraction digit
        // Trims zeros from the right of the fraction: 0.5 starts with six fraction digits,
        // "500000", and keeps one. The '#' flag keeps them all.
        while (b.fraction > 0 && digit_at(b.digits, b.nd, first + b.fraction - 1) == '0')
            b.fraction--;
    }
    b.point = b.fraction > 0 || d.alt;
    if (b.point) {
        b.dp = decimal_point();
        b.dp_len = strlen(b.dp);
    }
    // Computed before layout because its length is part of length().
    if (b.exponential) b.exp_len = exponent_text(b.exp_text, b.x, 2);
    layout(out, d, d.zero && !d.left, &sign, sign ? 1 : 0, 0, b.length(), [&] { b.emit(out, upper); });
}

// ---------------------------------------------------------------- the engine

template <class O> void format_core(O &out, const char *format, va_list *ap) {
    if (!format) format = "(null)";
    const char *p = format;
    for (;;) {
        // Text between directives is written as one run up to the next '%', which lets the sinks
        // copy blocks.
        const char *q = strchr(p, '%');
        if (!q) {
            out.write(p, strlen(p));
            return;
        }
        out.write(p, static_cast<size_t>(q - p));
        p = q + 1;

        Directive d;
        // Flags may come in any order and may repeat; the first other character ends the loop.
        for (bool more = true; more;) {
            switch (*p) {
            case '-':
                d.left = true;
                break;
            case '+':
                d.plus = true;
                break;
            case '0':
                d.zero = true;
                break;
            case '#':
                d.alt = true;
                break;
            case ' ':
                d.space = true;
                break;
            default:
                more = false;
                // Leaves the switch without passing p++, so the character that is no flag remains
                // for the width parser.
                continue;
            }
            p++;
        }
        if (*p == '*') {
            p++;
            int w = va_arg(*ap, int);
            if (w < 0) {
                d.left = true;
                // A negative '*' width means left alignment with its absolute value. INT_MIN has
                // no positive counterpart in int, so INT_MAX stands in for it.
                d.width = w == INT_MIN ? INT_MAX : -w;
            } else {
                d.width = w;
            }
        } else if (*p >= '1' && *p <= '9') {
            d.width = parse_number(p);
        }
        if (*p == '.') {
            p++;
            if (*p == '*') {
                p++;
                int prec = va_arg(*ap, int);
                // A negative '*' precision counts as none given, so the default of the conversion
                // applies.
                d.precision = prec < 0 ? kNoPrecision : prec;
            } else {
                d.precision = parse_number(p);
            }
        }
        // Blanks before the length or conversion are skipped, so "%5 d" is read like "%5d".
        while (*p == ' ')
            p++;
        switch (*p) {
        case 'l':
            p++;
            if (*p == 'l') {
                p++;
                d.length = Length::ll;
            } else {
                d.length = Length::l;
            }
            break;
        case 'h':
            p++;
            if (*p == 'h') {
                p++;
                d.length = Length::hh;
            } else {
                d.length = Length::h;
            }
            break;
        case 'L':
            p++;
            d.length = Length::ll;
            break;
        case 'j':
            p++;
            d.length = Length::j;
            break;
        case 'z':
            p++;
            d.length = Length::z;
            break;
        case 't':
            p++;
            d.length = Length::t;
            break;
        // "I64" is read as ll. An 'I' without "64" is skipped and leaves the length unset.
        case 'I':
            p++;
            if (p[0] == '6' && p[1] == '4') {
                p += 2;
                d.length = Length::ll;
            }
            break;
        default:
            break;
        }
        d.conversion = *p;
        // A format that ends inside a directive stops here; the text before the '%' has already
        // been written.
        if (!d.conversion) return;
        p++;

        char c = d.conversion;
        // Conversions are matched without regard to case. The upper flag then changes the digits,
        // prefix or exponent letter only where it is passed on, so 'D' acts exactly like 'd'.
        bool upper = c >= 'A' && c <= 'Z';
        char lower = upper ? static_cast<char>(c - 'A' + 'a') : c;
        switch (lower) {
        case 'd':
        case 'i': {
            long long v = fetch_signed(ap, d.length);
            // Negating in unsigned arithmetic gives the right magnitude even for the smallest long
            // long, which has no positive counterpart.
            unsigned long long m =
                v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            format_integer(out, d, m, v < 0, true, 10, false);
            break;
        }
        case 'u':
            format_integer(out, d, fetch_unsigned(ap, d.length), false, false, 10, false);
            break;
        case 'o':
            format_integer(out, d, fetch_unsigned(ap, d.length), false, false, 8, false);
            break;
        case 'x':
            format_integer(out, d, fetch_unsigned(ap, d.length), false, false, 16, upper);
            break;
        case 'p': {
            // Pointers print as plain hexadecimal: "0x" appears only with '#', and NULL gives "0".
            auto v = reinterpret_cast<uintptr_t>(va_arg(*ap, void *));
            format_integer(out, d, v, false, false, 16, upper);
            break;
        }
        case 'c':
            format_char(out, d, ap);
            break;
        case 's':
            if (d.length == Length::l)
                format_wide_string(out, d, va_arg(*ap, const wchar_t *));
            else
                format_string(out, d, va_arg(*ap, const char *));
            break;
        case 'e':
        case 'f':
        case 'g':
        case 'a':
            format_double(out, d, va_arg(*ap, double), lower, upper);
            break;
        case 'n':
            store_count(out, d, ap);
            break;
        default:
            // Covers "%%" and unknown letters alike: the character itself is written, without
            // padding, and no argument is taken.
            out.put(c);
            break;
        }
    }
}

int clamp_count(long long n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Formats from a copy of the list, so the caller's args are not consumed and a front end may call
// this twice. The local copy also gives a true va_list to point at, which a parameter does not
// where va_list is an array type.
template <class Sink> long long run(Sink &sink, const char *format, va_list args) {
    Out<Sink> out{sink};
    va_list ap;
    va_copy(ap, args);
    format_core(out, format, &ap);
    va_end(ap);
    return out.count;
}

// Whether a va_list is a null pointer, on platforms where it is a pointer.
template <class T> bool is_null_list(const T &list) {
    // if constexpr discards the comparison for list types that are not pointers, where it would
    // not compile.
    if constexpr (std::is_pointer_v<T>)
        return list == nullptr;
    else
        return false;
}

} // namespace

const char *gen_format_decimal_point() { return decimal_point(); }

// Writes the rounded digits of the absolute value without a point and returns the decimal exponent
// of the first one. 1234.5 with 6 digits gives "123450", exponent 3 and count 6. The buffer must
// hold kMaxDigits + 1 bytes.
int gen_format_float(char *buffer, double value, int digits, bool fixed, int *count) {
    double v = std::fabs(value);
    if (!(v > 0) || !std::isfinite(v)) { // zero: every digit is 0
        buffer[0] = 0;
        if (count) *count = 0;
        return 0;
    }
    // Throughout the scaling, v times 10 to this exponent stands for the original value, apart
    // from rounding in the products.
    int exponent = 0;
    if (v >= 1e8) {
        for (int i = 0; i < 3; i++)
            while (v >= kLargeThreshold[i] && exponent < kExponentCap) {
                // For 3e120, one step of 100, one of 10 and three of 1 leave v near 3e7 and
                // exponent at 113.
                v *= kLargeFactor[i];
                exponent += kScaleStep[i];
            }
    } else if (v < 1) {
        for (int i = 0; i < 3; i++)
            while (v < kSmallThreshold[i] && exponent > -kExponentCap) {
                // For 2.5e-5, a single step of 10 places gives v near 2.5e5 and exponent at -10.
                v *= kSmallFactor[i];
                exponent -= kScaleStep[i];
            }
    }
    if (v >= 1e8) { // a scaled product that rounded up to 10^8 itself
        v *= 0.1;
        exponent++;
    }

    // The integer part gives up to eight digits, the fraction eight per group.
    char d[8 * 9];
    // v lies between 1 and 1e8 at this point, so it fits 32 bits and yields at least one digit.
    uint32_t group = static_cast<uint32_t>(v);
    double fraction = v - group;
    int produced = integer_digits(d, group, 10, false);
    // The group's digit count places the first digit: in the 2.5e-5 case, -10 + 6 - 1 is -5.
    long long x = static_cast<long long>(exponent) + produced - 1;
    // Fixed mode turns digits after the point into significant digits by adding the x + 1 digits
    // before it. The result may be 0 or negative for small values.
    long long want = fixed ? static_cast<long long>(digits) + x + 1 : digits;
    if (want > kMaxDigits) want = kMaxDigits;
    if (want < 0) { // all kept digits lie left of the first significant one
        buffer[0] = 0;
        if (count) *count = 0;
        return static_cast<int>(x);
    }
    // One digit more than wanted is needed to decide the rounding. With want at most 56, the loop
    // ends with no more than 64 digits, which fit in d.
    while (produced < want + 1) {
        fraction *= 1e8;
        uint32_t g = static_cast<uint32_t>(fraction);
        // The multiplication can round up to 1e8 itself, which would not fit in eight digits.
        if (g > 99999999) g = 99999999;
        fraction -= g;
        // Always writes eight digits, so leading zeros within a group are kept: 42 becomes
        // "00000042".
        for (int i = 7; i >= 0; i--) {
            d[produced + i] = static_cast<char>('0' + g % 10);
            g /= 10;
        }
        produced += 8;
    }

    // Half up on the decimal digits: the first dropped digit decides.
    int n = static_cast<int>(want);
    if (d[n] >= '5') {
        int i = n - 1;
        // Nines turn into zeros while the carry moves left. For 9.75 with "%.0f", the only kept
        // digit is 9; the carry runs off the front, so the digit becomes 1 and x becomes 1, which
        // prints as "10".
        while (i >= 0 && d[i] == '9')
            d[i--] = '0';
        if (i >= 0) {
            d[i]++;
        } else {
            d[0] = '1';
            x++;
            // No digit was kept, yet the value rounds up to one: 0.6 with "%.0f" has x of -1 and
            // want of 0, and ends as the digit 1 with x of 0.
            if (n == 0) n = 1;
        }
    }
    memcpy(buffer, d, static_cast<size_t>(n));
    buffer[n] = 0;
    if (count) *count = n;
    return static_cast<int>(x);
}

int gen_format(void *context, gen_emit_fn emit, const char *format, va_list args) {
    EmitSink sink{emit, context};
    return clamp_count(run(sink, format, args));
}

int gen_vfprintf(FILE *stream, const char *format, va_list args) {
    if (!stream || !format || is_null_list(args)) return -1;
    FileSink sink(stream);
    run(sink, format, args);
    // Must come before accepted is read, since the last part of the text is still in the sink's
    // buffer.
    sink.flush();
    return clamp_count(sink.accepted);
}

int gen_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vfprintf(stream, format, args);
    va_end(args);
    return n;
}

int gen_vsnprintf(char *buf, int size, const char *format, va_list args) {
    // Without a usable buffer the call only measures, and nothing is written, not even a NUL.
    if (!buf || size <= 0) {
        CountSink sink;
        return clamp_count(run(sink, format, args));
    }
    // One byte is kept back for the NUL, so even a size of 1 gives a terminated empty string.
    BoundedSink sink{buf, static_cast<size_t>(size) - 1};
    long long n = run(sink, format, args);
    *sink.p = 0;
    // The length of the full text, not of what was stored; a result of size or more tells the
    // caller that the text was cut.
    return clamp_count(n);
}

int gen_snprintf(char *buf, int size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(buf, size, format, args);
    va_end(args);
    return n;
}

int gen_vsprintf(char *buf, const char *format, va_list args) {
    if (!buf) {
        CountSink sink;
        return clamp_count(run(sink, format, args));
    }
    UnboundedSink sink{buf};
    long long n = run(sink, format, args);
    *sink.p = 0;
    return clamp_count(n);
}

int gen_sprintf(char *buf, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = gen_vsprintf(buf, format, args);
    va_end(args);
    return n;
}

// Formats twice: the first pass measures, the second fills a buffer of exactly that length. The
// arguments must therefore stay unchanged between the passes.
char *gen_vstrdupf(const char *format, va_list args) {
    CountSink counter;
    long long n = run(counter, format, args);
    char *s = static_cast<char *>(gen_alloc_size(static_cast<size_t>(n) + 1)); // gen_calloc_hook
    if (!s) return nullptr;
    BoundedSink sink{s, static_cast<size_t>(n)};
    run(sink, format, args);
    *sink.p = 0;
    return s;
}

char *gen_strdupf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *s = gen_vstrdupf(format, args);
    va_end(args);
    return s;
}

// Formats once into a growing sink and then copies the text into a block of the exact size. Unlike
// gen_vstrdupf, it reports a NULL format and returns NULL for it.
char *gen_vasprintf(const char *format, va_list args) {
    static const char kName[] = "gen_asprintf";
    if (!format) {
        gen_error("[%s]: Format was NULL (illegal).", kName);
        return nullptr;
    }
    if (is_null_list(args)) {
        gen_error("[%s]: vlist was NULL (illegal).", kName);
        return nullptr;
    }
    GrowSink sink;
    run(sink, format, args);
    size_t total = sink.inline_used + sink.heap_used;
    char *s = static_cast<char *>(gen_alloc_size(total + 1)); // gen_calloc_hook
    // If the final block cannot be had, the copy is skipped, but the sink's heap area is still
    // released below.
    if (s) {
        memcpy(s, sink.inline_area, sink.inline_used);
        if (sink.heap_used) memcpy(s + sink.inline_used, sink.heap, sink.heap_used);
    }
    gen_free_hook(sink.heap);
    return s;
}

char *gen_asprintf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *s = gen_vasprintf(format, args);
    va_end(args);
    return s;
}

namespace {

// The eight decimal digits of x (below 10^8), most significant first, as the
// bytes of a little-endian word: the two halves of four digits, each split
// into two pairs and each pair into two digits, all lanes at once.
inline uint64_t eight_digits(uint32_t x) {
    // The upper four digits go to the low half because a little-endian store writes the low bytes
    // first: 12345678 becomes 1234 below and 5678 above.
    uint64_t v = (x / 10000) | (static_cast<uint64_t>(x % 10000) << 32);
    // Multiplying by 10486 and shifting by 20 divides by 100, exactly for values up to 9999: 1234
    // gives 12. A product stays within its 32-bit lane, and the mask removes bits shifted in from
    // the upper one.
    uint64_t hundreds = ((v * 10486) >> 20) & 0x0000007F0000007Full;
    v = hundreds | ((v - hundreds * 100) << 16);
    // The same trick divides each pair by 10: 34 * 103 is 3502, and shifting by 10 gives 3. The
    // line below then puts the units digit one byte above the tens digit.
    uint64_t tens = ((v * 103) >> 10) & 0x000F000F000F000Full;
    v = tens | ((v - tens * 10) << 8);
    // Each byte holds 0 to 9, so setting the bits of '0' turns it into its character.
    return v | 0x3030303030303030ull;
}

// The one to eight digits of x (below 10^8), with no leading zero.
inline char *put_leading(char *p, uint32_t x) {
    static constexpr char kPairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                     "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                     "8081828384858687888990919293949596979899";
    // Knowing the digit count first allows the digits to be filled in from the right and the end
    // pointer to be returned. Zero counts as one digit.
    unsigned digits = x < 10000 ? (x < 100 ? (x < 10 ? 1 : 2) : (x < 1000 ? 3 : 4))
                                : (x < 1000000 ? (x < 100000 ? 5 : 6) : (x < 10000000 ? 7 : 8));
    char *q = p + digits;
    // Takes two digits per division: 1234567 yields 67, 45 and 23, and the remaining 1 is written
    // after the loop.
    while (x >= 100) {
        unsigned pair = (x % 100) * 2;
        x /= 100;
        *--q = kPairs[pair + 1];
        *--q = kPairs[pair];
    }
    if (x >= 10) {
        *--q = kPairs[x * 2 + 1];
        *--q = kPairs[x * 2];
    } else {
        *--q = static_cast<char>('0' + x);
    }
    return p + digits;
}

// Used for the groups after the leading one, so zeros at the front of x are kept. It writes
// exactly eight bytes.
inline char *put_eight(char *p, uint32_t x) {
    uint64_t text = eight_digits(x);
    memcpy(p, &text, 8);
    return p + 8;
}

} // namespace

// Writes up to 20 characters without a terminator and returns the position after the last one;
// integer_digits derives its count from that pointer.
char *gen_put_decimal(char *p, unsigned long long v) {
    // The leading one to eight digits, then the lower ones eight at a time;
    // a number of 17 to 20 digits (a time fraction) splits at 10^16 and 10^8
    // at once, so that neither half waits for the other's division.
    if (v < 10) {
        *p = static_cast<char>('0' + v);
        return p + 1;
    }
    if (v < 100000000ull)
        return put_leading(p, static_cast<uint32_t>(v));
    if (v < 10000000000000000ull) {
        // 1234567890 splits into 12 and 34567890; only the first part drops leading zeros.
        uint64_t high = v / 100000000ull;
        p = put_leading(p, static_cast<uint32_t>(high));
        return put_eight(p, static_cast<uint32_t>(v - high * 100000000ull));
    }
    // For 12345678901234567890, top is 1234 and upper is 123456789012. Subtracting top * 10^8
    // leaves the middle group 56789012, and the last group is 34567890.
    uint64_t top = v / 10000000000000000ull;
    uint64_t upper = v / 100000000ull;
    p = put_leading(p, static_cast<uint32_t>(top));
    p = put_eight(p, static_cast<uint32_t>(upper - top * 100000000ull));
    return put_eight(p, static_cast<uint32_t>(v - upper * 100000000ull));
}

char *gen_put_signed_decimal(char *p, long long v) {
    if (v >= 0)
        return gen_put_decimal(p, static_cast<unsigned long long>(v));
    *p++ = '-';
    // The unsigned subtraction also gives the right magnitude for the smallest long long.
    return gen_put_decimal(p, 0ull - static_cast<unsigned long long>(v));
}

// Joins two 32-bit halves and prints them in hexadecimal or signed decimal. low 0 and high 1 with
// 'x' give "100000000"; both halves all ones with 'd' give "-1". The buffer needs 21 bytes for the
// longest decimal text and its NUL.
char *gen_str64(char *buf, uint32_t low, uint32_t high, char conversion) {
    if (!buf) gen_fatal(1, "gen_str64(): Buffer to fill is NULL");
    uint64_t v = (uint64_t{high} << 32) | low;
    if (conversion == 'x')
        gen_sprintf(buf, "%llx", static_cast<unsigned long long>(v));
    else if (conversion == 'd')
        gen_sprintf(buf, "%lld", static_cast<long long>(v));
    else
        gen_fatal(1, "gen_str64(): Unrecognized format character");
    return buf;
}
