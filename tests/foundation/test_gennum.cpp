/*
 * Checks number parsing, CRC-32, hexadecimal text, escapes and quoting, byte order and stream
 * copying against exact expected results. Most tests walk a table: each row gives the input
 * together with the value, the distance read and, for the parsers, the errno that must follow. The
 * functions report through several channels at once (return value, end pointer, errno, output
 * count, message sink), so a row compares each channel that applies. State outside the call is set
 * up again for each row: errno is cleared, streams are opened afresh and the message sink is
 * replaced and put back.
 */
#include "foundation/gennum.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "test_files.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"

namespace {


// ---- Numbers ----

struct ParseCase {
    const char *text;
    int base;
    // Overflow rows hold the nearest limit of the type here; rows without a number or with an
    // invalid base hold 0.
    int64_t value;
    ptrdiff_t end; // offset of *end from text
    int error;     // errno after the call (0: untouched)
};

// Base 0 takes the base from the prefix: "0x" means 16, a leading 0 means 8, anything else 10.
// Overflow clamps the value but still reads all the digits, so "99999999999999999999999" ends at
// 23, past the digit at which the value stopped fitting.
TEST(GenParseI64, Table) {
    // The white space row counts seven skipped characters, backspace among them, then the sign and
    // two digits: 7 + 1 + 2 = 10, with the x left unread. A bare "0x" is no number for this parser
    // and ends at offset 0, unlike in the gen_strtoul table below.
    const ParseCase cases[] = {
        {"0x1f", 0, 31, 4, 0},
        {"0X1F", 16, 31, 4, 0},
        {"1f", 16, 31, 2, 0},
        {"017", 0, 15, 3, 0},
        {"08", 0, 0, 1, 0}, // octal: the 8 ends the number
        {"42", 0, 42, 2, 0},
        {" \b\t\n\v\f\r+42x", 10, 42, 10, 0},
        {"-17", 10, -17, 3, 0},
        {"zz", 36, 35 * 36 + 35, 2, 0},
        {"101", 2, 5, 3, 0},
        {"9223372036854775807", 10, INT64_MAX, 19, 0},
        {"9223372036854775808", 10, INT64_MAX, 19, ERANGE},
        {"-9223372036854775808", 10, INT64_MIN, 20, 0},
        {"-9223372036854775809", 10, INT64_MIN, 20, ERANGE},
        {"99999999999999999999999", 10, INT64_MAX, 23, ERANGE},
        {"7fffffffffffffff", 16, INT64_MAX, 16, 0},
        {"8000000000000000", 16, INT64_MAX, 16, ERANGE},
        // No digit: *end at the start of the text.
        {"xyz", 10, 0, 0, 0},
        {"  -", 10, 0, 0, 0},
        {"- 5", 10, 0, 0, 0},
        {"0x", 16, 0, 0, 0},
        {"0xg", 0, 0, 0, 0},
        {"", 10, 0, 0, 0},
        // Invalid bases.
        {"1", 1, 0, 0, EINVAL},
        {"1", 37, 0, 0, EINVAL},
        {"1", -2, 0, 0, EINVAL},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "' base " + std::to_string(c.base));
        char *end = nullptr;
        // A successful call leaves errno alone, so a value left by the previous row would
        // otherwise be taken for this row's error.
        errno = 0;
        EXPECT_EQ(gen_parse_i64(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(errno, c.error);
        // The same text goes through gen_strtoll without an end pointer, which shows that the
        // pointer is optional and that both functions agree on the value.
        errno = 0;
        EXPECT_EQ(gen_strtoll(c.text, nullptr, c.base), c.value);
    }
}

// A minus sign negates modulo 2^64 and is no range error: "-1" gives UINT64_MAX and "-2" gives
// UINT64_MAX - 1, both with errno untouched. ERANGE is kept for digits whose value itself does not
// fit in 64 bits.
TEST(GenParseU64, Table) {
    struct U64Case {
        const char *text;
        int base;
        uint64_t value;
        ptrdiff_t end;
        int error;
    };
    const U64Case cases[] = {
        {"18446744073709551615", 10, UINT64_MAX, 20, 0},
        {"184467440737095516150", 10, UINT64_MAX, 21, ERANGE},
        {"18446744073709551616", 10, UINT64_MAX, 20, ERANGE},
        {"-1", 10, UINT64_MAX, 2, 0},
        {"-2", 0, UINT64_MAX - 1, 2, 0},
        {"0xffffffffffffffff", 0, UINT64_MAX, 18, 0},
        {"0x10000000000000000", 0, UINT64_MAX, 19, ERANGE},
        {"0777", 0, 0777, 4, 0},
        {"xyz", 0, 0, 0, 0},
        {"5", 1, 0, 0, EINVAL},
    };
    for (const U64Case &c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        char *end = nullptr;
        errno = 0;
        EXPECT_EQ(gen_parse_u64(c.text, &end, c.base), c.value);
        EXPECT_EQ(end - c.text, c.end);
        EXPECT_EQ(errno, c.error);
        errno = 0;
        EXPECT_EQ(gen_strtoull(c.text, nullptr, c.base), c.value);
    }
}

// The result stays within 32 bits even on platforms where unsigned long has 64. The limit applies
// to the digits before the sign: "-4294967295" fits and wraps to 2^32 - 4294967295 = 1, while
// "-4294967296" is out of range and gives the maximum with ERANGE.
TEST(GenStrtoul, Keeps32BitUnsignedLong) {
    struct UlCase {
        const char *text;
        int base;
        uint32_t value;
        ptrdiff_t end;
        int error;
    };
    const UlCase cases[] = {
        {"4294967295", 10, 0xFFFFFFFFu, 10, 0},
        {"4294967296", 10, 0xFFFFFFFFu, 10, ERANGE},
        {"99999999999999999999999", 10, 0xFFFFFFFFu, 23, ERANGE},
        {"-1", 10, 0xFFFFFFFFu, 2, 0},
        {"-4294967295", 10, 1, 11, 0},
        {"-4294967296", 10, 0xFFFFFFFFu, 11, ERANGE},
        {"0x1A", 0, 26, 4, 0},
        {"0x1A", 16, 26, 4, 0},
        {"012", 0, 10, 3, 0},
        {" \v\f+7", 0, 7, 5, 0},
        // The runtime's rules: "0x" without a hex digit is the number 0.
        {"0x", 0, 0, 1, 0},
        {"0xg", 16, 0, 1, 0},
        // Backspace is no white space for the runtime.
        {"\b42", 10, 0, 0, 0},
        {"abc", 10, 0, 0, 0},
        {"1", 1, 0, 0, EINVAL},
    };
    for (const UlCase &c : cases) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        // Both variants must pass the whole table, so a change to one of them has to be made in
        // the other too.
        for (auto fn : {gen_strtoul, gen_strtoul_checked}) {
            char *end = nullptr;
            errno = 0;
            EXPECT_EQ(fn(c.text, &end, c.base), c.value);
            EXPECT_EQ(end - c.text, c.end);
            EXPECT_EQ(errno, c.error);
        }
    }
    // The end pointer starts as a non-null dummy that is not dereferenced. Finding null afterwards
    // proves that the call stored it, although there was no text to point into.
    char *end = reinterpret_cast<char *>(1);
    EXPECT_EQ(gen_strtoul(nullptr, &end, 0), 0u);
    EXPECT_EQ(end, nullptr);
    end = reinterpret_cast<char *>(1);
    EXPECT_EQ(gen_strtoul_checked(nullptr, &end, 0), 0u);
    EXPECT_EQ(end, nullptr);
}

TEST(GenStrtollDeathTest, NullTextIsFatal) {
    // EXPECT_EXIT runs the call in a child process, so the exit ends the child and not the test
    // run. The pattern is a regular expression, hence the escaped parentheses.
    EXPECT_EXIT(gen_strtoll(nullptr, nullptr, 10), testing::ExitedWithCode(1),
                "gen_strtoll\\(\\): str is NULL");
    EXPECT_EXIT(gen_strtoull(nullptr, nullptr, 10), testing::ExitedWithCode(1),
                "gen_strtoull\\(\\): str is NULL");
}

TEST(GenLlabs, Values) {
    EXPECT_EQ(gen_llabs(0), 0);
    EXPECT_EQ(gen_llabs(-5), 5);
    EXPECT_EQ(gen_llabs(5), 5);
    EXPECT_EQ(gen_llabs(-INT64_MAX), INT64_MAX);
    // 2^63 does not fit in int64_t, so the most negative value comes back unchanged and still
    // negative; callers can't rely on a result of at least 0. The line above covers the last value
    // that has a positive counterpart.
    EXPECT_EQ(gen_llabs(INT64_MIN), INT64_MIN);
}

// ---- CRC and hexadecimal ----

TEST(GenCrc32, CheckValues) {
    const char *check = "123456789";
    // The variable holds the running CRC: the caller sets the start value, and each call reads it,
    // updates it in place and also returns it.
    uint32_t crc = 0xFFFFFFFFu;
    EXPECT_EQ(gen_crc32(check, 9, &crc), 0x0376E6E7u);
    EXPECT_EQ(crc, 0x0376E6E7u);

    // Continued in two pieces: the same value.
    crc = 0xFFFFFFFFu;
    gen_crc32(check, 4, &crc);
    // The second call goes on from the value the first one left in crc. Setting crc again between
    // the two pieces would give the CRC of the last five bytes alone.
    EXPECT_EQ(gen_crc32(check + 4, 5, &crc), 0x0376E6E7u);

    // From 0 (the POSIX cksum CRC before its final inversion).
    crc = 0;
    EXPECT_EQ(gen_crc32(check, 9, &crc), ~0x765E7680u);

    // Another polynomial (CRC-32/AIXM: unreflected, initial 0, no XOR).
    crc = 0;
    EXPECT_EQ(gen_crc32_update(check, 9, &crc, 0x814141ABu), 0x3010BF7Fu);

    // No bytes: unchanged.
    crc = 0x12345678u;
    EXPECT_EQ(gen_crc32(check, 0, &crc), 0x12345678u);
}

// The low half of each byte is written first, the reverse of the usual notation: 0x1F becomes "f1"
// and 0xAB becomes "ba". A length of 0 gives an empty string, whereas a null buffer gives null.
TEST(GenHex, EncodeLowNibbleFirst) {
    const uint8_t one[] = {0x1F};
    EXPECT_EQ(take(gen_hex_encode(one, 1)), "f1");
    const uint8_t three[] = {0x00, 0xAB, 0x10};
    EXPECT_EQ(take(gen_hex_encode(three, 3)), "00ba01");
    EXPECT_EQ(take(gen_hex_encode(three, 0)), "");
    EXPECT_EQ(gen_hex_encode(nullptr, 3), nullptr);
}

TEST(GenHex, Digit) {
    // The rejected characters include the direct neighbours of the valid ranges ('/' before '0',
    // 'g' after 'f', 'G' after 'F'), the terminator and a value above 0x7F.
    const std::pair<int, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10},  {'F', 15},
                                         {'g', -1}, {'G', -1}, {' ', -1}, {0, -1},   {0xE0, -1}, {'/', -1}};
    for (auto [c, v] : cases)
        EXPECT_EQ(gen_hex_digit(c), v) << "character " << c;
}

TEST(GenHex, Decode) {
    struct DecodeCase {
        const char *text;
        std::vector<uint8_t> bytes; // expected, when valid
        bool valid;
        int32_t n;
    };
    // The first digit of a pair is the low half, so "A0" decodes to 0x0A. The count is the text
    // length divided by two, rounded down, and is stored for rejected text as well: "0G" reports 1
    // and returns null. Empty text counts as rejected, with 0.
    const DecodeCase cases[] = {
        {"f1", {0x1F}, true, 1},  {"A0", {0x0A}, true, 1}, {"00ba01", {0x00, 0xAB, 0x10}, true, 3},
        {"f1a", {0x1F}, true, 1}, // a trailing odd digit is ignored
        {"f1G", {0x1F}, true, 1}, // ... even when it is no digit
        {"0G", {}, false, 1},     {"G0", {}, false, 1},    {"", {}, false, 0},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.text);
        // A start value that no row expects shows that the count is written even when decoding
        // fails.
        int32_t n = -7;
        uint8_t *r = gen_hex_decode(c.text, &n);
        EXPECT_EQ(n, c.n);
        if (!c.valid) {
            EXPECT_EQ(r, nullptr);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(r, r + n), c.bytes);
        gen_free_hook(r);
    }
    // With null text the count pointer may be null as well.
    EXPECT_EQ(gen_hex_decode(nullptr, nullptr), nullptr);
}

TEST(GenHex, RoundTripOfAllBytes) {
    uint8_t all[256];
    for (int i = 0; i < 256; i++)
        all[i] = static_cast<uint8_t>(i);
    char *text = gen_hex_encode(all, sizeof all);
    int32_t n = 0;
    uint8_t *back = gen_hex_decode(text, &n);
    // This has to stop the test on a mismatch, because the memcmp below reads 256 bytes from the
    // decoded buffer.
    ASSERT_EQ(n, 256);
    EXPECT_EQ(memcmp(back, all, sizeof all), 0);
    gen_free_hook(text);
    gen_free_hook(back);
}

// ---- Escapes and quoting ----

TEST(GenUnescapeChar, Table) {
    struct EscCase {
        const char *text;
        int value;
        ptrdiff_t used;
    };
    // A hex escape takes at most two digits and an octal one at most three, so "\x414" uses 4
    // characters and leaves the last 4, and "\1234" is octal 123 (83) with the 4 left over. An
    // unknown escape yields the character itself. A lone backslash uses one character and empty
    // text none, so the pointer does not pass the terminator.
    const EscCase cases[] = {
        {"a", 'a', 1},    {"\\b", 8, 2},     {"\\f", 12, 2},      {"\\n", 10, 2},  {"\\r", 13, 2},
        {"\\t", 9, 2},    {"\\v", 11, 2},    {"\\a", 7, 2},       {"\\?", '?', 2}, {"\\\\", '\\', 2},
        {"\\'", '\'', 2}, {"\\\"", '"', 2},  {"\\x41Z", 'A', 4},  {"\\x4", 4, 3},  {"\\x414", 0x41, 4},
        {"\\xg", 0, 2},   {"\\101", 'A', 4}, {"\\1234", 0123, 4}, {"\\0", 0, 2},   {"\\08", 0, 2},
        {"\\8", '8', 2},  {"\\q", 'q', 2},   {"\\", 0, 1},        {"", 0, 0},
    };
    for (const EscCase &c : cases) {
        SCOPED_TRACE(c.text);
        const char *p = c.text;
        EXPECT_EQ(static_cast<unsigned char>(gen_unescape_char(&p)), c.value);
        EXPECT_EQ(p - c.text, c.used);
    }
    // The char ** form advances the same way.
    char buf[] = "\\tx";
    char *q = buf;
    EXPECT_EQ(gen_unescape_char(&q), '\t');
    EXPECT_EQ(q, buf + 2);
}

TEST(GenEscape, EscapeString) {
    EXPECT_EQ(take(gen_escape_c("a\tb\"c")), "a\\tb\\\"c");
    // The bytes 1, 2 and 3 come out as octal escapes without leading zeros, the others by their
    // letter.
    EXPECT_EQ(take(gen_escape_c("\n\r\t\x01\x02\x03\x07\x08\x0b\x0c")), "\\n\\r\\t\\1\\2\\3\\a\\b\\v\\f");
    // Other control bytes, and bytes above 0x7F, are copied unchanged.
    EXPECT_EQ(take(gen_escape_c("\x04\x1b\x7f\xc3\xa9")), "\x04\x1b\x7f\xc3\xa9");
    EXPECT_EQ(take(gen_escape_c("\\'")), "\\\\\\'");
    // The second argument is the character put around the text; the flag decides whether control
    // characters such as the newline are escaped or kept raw.
    EXPECT_EQ(take(gen_escape_string("a\nb", '|', false)), "|a\nb|");
    EXPECT_EQ(take(gen_escape_string("a\nb", '|', true)), "|a\\nb|");
    EXPECT_EQ(gen_escape_c(nullptr), nullptr);
    EXPECT_EQ(take(gen_escape_c("")), "");
}

// Quoting escapes both kinds of quote and the backslash, whichever quote surrounds the text, so
// the apostrophe in "it's" gets a backslash inside double quotes too. A tab is copied raw. Empty
// text still gets its pair of quotes.
TEST(GenEscape, QuoteDoubleAndSingle) {
    EXPECT_EQ(take(gen_quote_double("a\tb")), "\"a\tb\"");
    EXPECT_EQ(take(gen_quote_double("it's \"x\" \\")), "\"it\\'s \\\"x\\\" \\\\\"");
    EXPECT_EQ(take(gen_quote_single("it's")), "'it\\'s'");
    EXPECT_EQ(take(gen_quote_double("")), "\"\"");
    EXPECT_EQ(gen_quote_double(nullptr), nullptr);
    EXPECT_EQ(gen_quote_single(nullptr), nullptr);
}

// Each unescaped occurrence of the quote character is dropped, not just the outer pair. The flag
// turns on decoding of backslash escapes.
TEST(GenEscape, StripQuoteChar) {
    EXPECT_EQ(take(gen_strip_quote_char("a\"b\"c", '"', false)), "abc");
    EXPECT_EQ(take(gen_strip_quote_char("a\\tb", '"', false)), "a\\tb");
    // Decoding while scanning keeps an escaped quote character.
    EXPECT_EQ(take(gen_strip_quote_char("\"a\\\"b\"", '"', true)), "a\"b");
    // A quote character of 0 strips nothing, which leaves plain decoding.
    EXPECT_EQ(take(gen_strip_quote_char("a\\tb", 0, true)), "a\tb");
    EXPECT_EQ(take(gen_strip_quote_char("", '"', true)), "");
    EXPECT_EQ(gen_strip_quote_char(nullptr, '"', true), nullptr);
}

TEST(GenEscape, UnquoteFamily) {
    struct UnquoteCase {
        char *(*fn)(const char *);
        const char *name;
        const char *text;
        const char *result;
    };
    // The first character decides whether quotes are removed. gen_unquote_escaped takes either
    // kind and drops every unescaped match, so 'it''s' becomes its, while a"b keeps its quote
    // because it doesn't start with one. gen_unquote_single and gen_unquote_double ignore the
    // other kind, and gen_unescape keeps quotes and decodes. gen_unquote removes the outer quotes
    // alone and accepts a missing closing one.
    const UnquoteCase cases[] = {
        {gen_unquote_escaped, "unquote_escaped", "", ""},
        {gen_unquote_escaped, "unquote_escaped", "\"a\\\"b\"", "a\"b"},
        {gen_unquote_escaped, "unquote_escaped", "'x\\ty'", "x\ty"},
        {gen_unquote_escaped, "unquote_escaped", "'it''s'", "its"},
        {gen_unquote_escaped, "unquote_escaped", "plain\\n", "plain\n"},
        {gen_unquote_escaped, "unquote_escaped", "a\"b", "a\"b"},
        {gen_unquote_single, "unquote_single", "'a\\'b'", "a'b"},
        {gen_unquote_single, "unquote_single", "\"a\"", "\"a\""},
        {gen_unquote_double, "unquote_double", "\"a\\x41\"", "aA"},
        {gen_unquote_double, "unquote_double", "'a'", "'a'"},
        {gen_unescape, "unescape", "\"a\\101\"", "\"aA\""},
        // gen_unquote: single quotes copy backslashes, double quotes decode.
        {gen_unquote, "unquote", "'a\\tb'", "a\\tb"},
        {gen_unquote, "unquote", "'abc", "abc"},
        {gen_unquote, "unquote", "'", ""},
        {gen_unquote, "unquote", "''", ""},
        {gen_unquote, "unquote", "'a'b'", "a'b"},
        {gen_unquote, "unquote", "\"a\\tb\"", "a\tb"},
        {gen_unquote, "unquote", "abc\\t", "abc\\t"},
        {gen_unquote, "unquote", "", ""},
    };
    for (const UnquoteCase &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + c.text);
        EXPECT_EQ(take(c.fn(c.text)), c.result);
    }
    for (auto fn : {gen_unquote_escaped, gen_unquote_single, gen_unquote_double, gen_unescape, gen_unquote})
        EXPECT_EQ(fn(nullptr), nullptr);
}

TEST(GenEscape, NeedsQuotesAndQuoteIfNeeded) {
    // A space, a tab or a double quote calls for quotes; an apostrophe, empty text and null do
    // not.
    EXPECT_TRUE(gen_needs_quotes("a b"));
    EXPECT_TRUE(gen_needs_quotes("a\tb"));
    EXPECT_TRUE(gen_needs_quotes("a\"b"));
    EXPECT_FALSE(gen_needs_quotes("a'b"));
    EXPECT_FALSE(gen_needs_quotes("ab"));
    EXPECT_FALSE(gen_needs_quotes(""));
    EXPECT_FALSE(gen_needs_quotes(nullptr));

    EXPECT_EQ(take(gen_quote_if_needed("a b", true)), "\"a b\"");
    EXPECT_EQ(take(gen_quote_if_needed("a b", false)), "'a b'");
    // Double quotes bring escaping with them, while the single quoted form below copies the quote
    // and the backslash as they are. The two styles therefore need different decoding, as in
    // gen_unquote.
    EXPECT_EQ(take(gen_quote_if_needed("a\"b\\", true)), "\"a\\\"b\\\\\"");
    EXPECT_EQ(take(gen_quote_if_needed("a\"b\\", false)), "'a\"b\\'");
    // A backslash alone is no reason to quote, so this text comes back without quotes and with its
    // backslash not doubled.
    EXPECT_EQ(take(gen_quote_if_needed("a\\b", true)), "a\\b");
    EXPECT_EQ(gen_quote_if_needed(nullptr, true), nullptr);
}

// ---- Byte order ----

TEST(GenByteOrder, U32Bytes) {
    // The flag selects most significant byte first when true and least significant first when
    // false, whatever the order of the host.
    uint8_t out[4];
    ASSERT_TRUE(gen_u32_to_bytes(0x11223344u, out, true));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44}));
    ASSERT_TRUE(gen_u32_to_bytes(0x11223344u, out, false));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_FALSE(gen_u32_to_bytes(1, nullptr, true));

    const uint8_t in[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    uint32_t v = 0;
    ASSERT_TRUE(gen_bytes_to_u32(in, &v, true));
    EXPECT_EQ(v, 0xDEADBEEFu);
    ASSERT_TRUE(gen_bytes_to_u32(in, &v, false));
    EXPECT_EQ(v, 0xEFBEADDEu);
    EXPECT_FALSE(gen_bytes_to_u32(nullptr, &v, true));
    EXPECT_FALSE(gen_bytes_to_u32(in, nullptr, true));
}

TEST(GenByteOrder, Swaps) {
    EXPECT_EQ(gen_swap16(0x1234), 0x3412);
    EXPECT_EQ(gen_swap16(0x00FF), 0xFF00);
    EXPECT_EQ(gen_swap32(0x11223344u), 0x44332211u);
    EXPECT_EQ(gen_swap32(0x000000FFu), 0xFF000000u);
}

// Records the messages that reach the sink.
struct MessageCapture {
    // The sink is a plain function pointer without a context argument, so the record has to be
    // static. All captures share it.
    static inline std::vector<std::pair<unsigned, std::string>> seen;
    static void hook(gen_message_code code, const char *format, va_list args) {
        char buf[256];
        // The argument list is valid only during the call, so the text is formatted here and
        // stored as a string.
        gen_vsnprintf(buf, sizeof buf, format, args);
        seen.emplace_back(code, buf);
    }
    gen_message_fn saved;
    MessageCapture() : saved(gen_message_hook) {
        // Messages of an earlier capture are dropped before the hook goes in, so a test can count
        // from zero.
        seen.clear();
        gen_message_hook = hook;
    }
    ~MessageCapture() { gen_message_hook = saved; }
};

TEST(GenByteOrder, SwitchEndian) {
    // The buffer is changed in place and each step starts from the result of the one before. Units
    // of 4 give 4 3 2 1 8 7 6 5, units of 2 then give 3 4 1 2 7 8 5 6, and units of 1 change
    // nothing.
    uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(gen_switch_endian(buf, 8, 4));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{4, 3, 2, 1, 8, 7, 6, 5}));
    ASSERT_TRUE(gen_switch_endian(buf, 8, 2));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{3, 4, 1, 2, 7, 8, 5, 6}));
    ASSERT_TRUE(gen_switch_endian(buf, 8, 1));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{3, 4, 1, 2, 7, 8, 5, 6}));
    ASSERT_TRUE(gen_switch_endian(buf, 8, 8));
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{6, 5, 8, 7, 2, 1, 4, 3}));
    ASSERT_TRUE(gen_switch_endian(buf, 0, 4));

    const std::string message = "[gen_switch_endian] null buf or unit_size does not divide buf_size evenly";
    struct Bad {
        void *buf;
        int32_t size, unit;
    };
    // In order: a remainder of 2, no buffer, a zero unit, a negative unit and a negative size.
    const Bad bad[] = {{buf, 6, 4}, {nullptr, 8, 4}, {buf, 8, 0}, {buf, 8, -4}, {buf, -8, 4}};
    for (const Bad &b : bad) {
        SCOPED_TRACE("size " + std::to_string(b.size) + " unit " + std::to_string(b.unit));
        // A new capture for each row makes the count of 1 below refer to this call alone.
        MessageCapture capture;
        uint8_t before[8];
        // The copy proves that a refused call leaves the buffer untouched and does not stop
        // halfway.
        memcpy(before, buf, 8);
        EXPECT_FALSE(gen_switch_endian(b.buf, b.size, b.unit));
        ASSERT_EQ(MessageCapture::seen.size(), 1u);
        EXPECT_EQ(MessageCapture::seen[0].first, 3u); // error level
        EXPECT_EQ(MessageCapture::seen[0].second, message);
        EXPECT_EQ(memcmp(before, buf, 8), 0);
    }
}

// ---- Streams ----

FILE *file_with(const std::string &bytes) {
    FILE *f = tmpfile();
    // A non-fatal check, because the fatal assertions of googletest return without a value and
    // can't be used in a function that returns one.
    EXPECT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    // Standard C requires repositioning between writing and reading on one stream; it also puts
    // the position at 0, which the ftell checks rely on. The caller closes the stream.
    rewind(f);
    return f;
}

std::string contents(FILE *f) {
    rewind(f);
    std::string r;
    // The int keeps EOF apart from the byte 0xFF, which the large copy below contains.
    for (int c; (c = fgetc(f)) != EOF;)
        r.push_back(static_cast<char>(c));
    return r;
}

TEST(GenStreamCopy, CountsAndPadding) {
    struct CopyCase {
        int64_t count;
        int result;
        std::string copied;
        long position; // of the input afterwards
    };
    const std::string input = "abcdef";
    // Count 5 reads six bytes and writes five, which puts the input at 6. A negative count copies
    // up to the end of the input. Count 10 runs out of input and returns -1, yet the six bytes
    // that were there have been written.
    const CopyCase cases[] = {
        {3, 0, "abc", 4}, // the padding byte after an odd count is read
        {4, 0, "abcd", 4},   {0, 0, "", 0},      {-1, 0, "abcdef", 6},
        {6, 0, "abcdef", 6}, {5, 0, "abcde", 6}, {10, -1, "abcdef", 6},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        FILE *in = file_with(input);
        FILE *out = tmpfile();
        EXPECT_EQ(gen_stream_copy(in, out, c.count), c.result);
        EXPECT_EQ(ftell(in), c.position);
        EXPECT_EQ(contents(out), c.copied);
        fclose(in);
        fclose(out);
    }
}

TEST(GenStreamCopy, LargeCopiesInPieces) {
    std::string input(3000, '\0');
    // The factor 7 is odd, so each run of 256 bytes holds every byte value once, zero and 0xFF
    // included.
    for (size_t i = 0; i < input.size(); i++)
        input[i] = static_cast<char>(i * 7);
    // The odd count 2049 also checks that the padding byte stays out of the output of a larger
    // copy.
    for (int64_t count : {int64_t(-1), int64_t(3000), int64_t(2049)}) {
        SCOPED_TRACE(count);
        FILE *in = file_with(input);
        FILE *out = tmpfile();
        EXPECT_EQ(gen_stream_copy(in, out, count), 0);
        EXPECT_EQ(contents(out), count < 0 ? input : input.substr(0, static_cast<size_t>(count)));
        fclose(in);
        fclose(out);
    }
}

TEST(GenStreamCopy, ShortWrite) {
    FILE *in = file_with("abcdef");
    // A stream opened for reading only refuses every write.
    std::string path = testing::TempDir() + "gennum_readonly";
    // Creates the file first, since opening with "r" fails when it does not exist.
    FILE *made = fopen(path.c_str(), "w");
    ASSERT_NE(made, nullptr);
    fclose(made);
    FILE *out = fopen(path.c_str(), "r");
    ASSERT_NE(out, nullptr);
    // A failed write gives -2, which callers can tell from the -1 of an input that is too short.
    EXPECT_EQ(gen_stream_copy(in, out, 4), -2);
    fclose(in);
    fclose(out);
    remove(path.c_str());
}

} // namespace
