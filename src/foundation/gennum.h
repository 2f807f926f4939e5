// Number conversion, CRC, hexadecimal text, backslash escapes and quoting,
// byte order and a counted stream copy.
//
// The 64-bit parsers are the library's own, so their blank set, prefixes and
// overflow rules are the same on every platform. Every function that returns
// a new string or buffer allocates it through gen_calloc_hook; the caller owns
// it and frees it through gen_free_hook. NULL input gives NULL where a
// function returns a new string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Numbers ----

// The C library's strtoul with a 32-bit unsigned long: a magnitude above
// 0xFFFFFFFF saturates to 0xFFFFFFFF with errno ERANGE, a leading '-' negates
// modulo 2^32, an invalid base sets EINVAL. A NULL s gives 0 and *end = NULL.
uint32_t gen_strtoul(const char *s, char **end, int base);
uint32_t gen_strtoul_checked(const char *s, char **end, int base);

// Signed and unsigned 64-bit parses: blanks (space, bytes 8 to 13), an
// optional sign, an optional "0x" for base 16 or 0, digits 0-9a-zA-Z. Out of
// range sets ERANGE and gives the limit (all ones for the unsigned parse); a
// base outside 2..36 (other than 0) sets EINVAL. *end (when given) points at
// the first character not used, or at s when no digit was read.
int64_t gen_parse_i64(const char *s, char **end, int base);
uint64_t gen_parse_u64(const char *s, char **end, int base);
// The same parses; a NULL s is a fatal error (exit code 1).
int64_t gen_strtoll(const char *s, char **end, int base);
uint64_t gen_strtoull(const char *s, char **end, int base);
// The absolute value; the smallest value comes back unchanged.
int64_t gen_llabs(int64_t v);

// ---- CRC and hexadecimal ----

// A bitwise CRC, most significant bit first, unreflected and without a final
// XOR, continued from *crc; the new value is stored in *crc and returned.
uint32_t gen_crc32_update(const void *data, size_t n, uint32_t *crc, uint32_t polynomial);
// gen_crc32_update with the polynomial 0x04C11DB7.
uint32_t gen_crc32(const void *data, size_t n, uint32_t *crc);
// 2n lower-case digits, each byte written low nibble first. NULL for NULL data.
char *gen_hex_encode(const void *data, size_t n);
// 0-15 for a hexadecimal digit, -1 otherwise.
int gen_hex_digit(int c);
// *n = length / 2 bytes, each from two digits, the first the low nibble; a
// trailing odd digit is ignored. NULL for an invalid digit, an empty or NULL
// text.
uint8_t *gen_hex_decode(const char *text, int32_t *n);

// ---- Escapes and quoting ----

// Decodes the character or backslash escape at *p and advances *p past it.
// A backslash at the end gives 0 and leaves *p on the terminating NUL; at the
// NUL itself the result is 0 and *p stays.
char gen_unescape_char(const char **p);
inline char gen_unescape_char(char **p) {
    return gen_unescape_char(const_cast<const char **>(p));
}
// Backslash before '\\', '"' and '\''; with full also \n \r \t, \1 \2 \3 and
// \a \b \v \f. Characters of several bytes are copied unchanged. A non-zero
// quote is put at both ends.
char *gen_escape_string(const char *s, char quote, bool full);
char *gen_quote_double(const char *s); // "..." without full
char *gen_quote_single(const char *s); // '...' without full
char *gen_escape_c(const char *s);     // no quote, full
// A copy without any occurrence of quote (0: none), decoding escapes while
// scanning when decode is set, so an escaped quote character survives.
char *gen_strip_quote_char(const char *s, char quote, bool decode);
// s starting with '"' or '\'': that character removed everywhere and escapes
// decoded; otherwise escapes decoded only. "" for "".
char *gen_unquote_escaped(const char *s);
char *gen_unquote_single(const char *s);
char *gen_unquote_double(const char *s);
char *gen_unescape(const char *s);
// True when s holds a space, a tab or a double quote.
bool gen_needs_quotes(const char *s);
// When gen_needs_quotes: gen_quote_double(s) with escape, else s in single
// quotes without escaping; otherwise a copy.
char *gen_quote_if_needed(const char *s, bool escape);
// '...': a copy without the first character and one final '\'', nothing
// decoded; "...": gen_unquote_escaped; otherwise a copy.
char *gen_unquote(const char *s);

// ---- Byte order ----

bool gen_u32_to_bytes(uint32_t v, uint8_t *out, bool big_endian);
bool gen_bytes_to_u32(const uint8_t *in, uint32_t *v, bool big_endian);
// Reverses the bytes of every unit-sized piece of buf; an error message and
// false for a NULL buf or a unit that is not positive or does not divide size.
bool gen_switch_endian(void *buf, int32_t size, int32_t unit);
uint16_t gen_swap16(uint16_t v);
uint32_t gen_swap32(uint32_t v);

// ---- Streams ----

// Copies count bytes (all up to the end of input for a negative count) in
// pieces of at most 1024 bytes. 0 on success, -1 when the input ends early,
// -2 on a short write. After a positive odd count one padding byte is read
// and dropped.
int gen_stream_copy(FILE *in, FILE *out, int64_t count);
