/*
 * Checks the text scanners and the quoting pair, mostly from tables of input and expected stop
 * offset. A scanner returns a pointer to the first character it did not take, so offset 0 means
 * nothing matched. The copying forms return heap text, which take() compares by value and
 * releases, and report the same stop position through their end argument. Quoting and unquoting
 * are also run against each other, once in the C locale and once in a UTF-8 one.
 */
#include "eventloop/ut_quote.h"

#include <clocale>
#include <gtest/gtest.h>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/gensort.h"

namespace {

// The text is copied before it is freed. A null result becomes "<null>", so it cannot pass for an
// empty string.
std::string take(char *s) {
    std::string out = s == nullptr ? std::string("<null>") : std::string(s);
    gen_free_hook(s);
    return out;
}

TEST(UtQuote, EscapeLetters) {
    // The letter is what follows the backslash, and 0 means the character has no escape. The bytes
    // 1, 2 and 3 are their own letter, so quoting puts a backslash before the raw byte, while 4
    // goes out plain.
    const struct {
        int c;
        char letter;
    } cases[] = {{7, 'a'},   {8, 'b'},     {9, 't'},    {10, 'n'}, {11, 'v'}, {12, 'f'}, {13, 'r'},
                 {'"', '"'}, {'\'', '\''}, {'\\', '\\'}, {1, 1},    {2, 2},    {3, 3},    {0, 0},
                 {4, 0},     {'a', 0},     {'?', 0},     {0xE9, 0}, {127, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(ut_escape_letter(c.c), c.letter) << c.c;
}

TEST(UtQuote, QuoteForms) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"", "\"\""},
        {"a\tb", "\"a\\tb\""},
        {"\"\\", "\"\\\"\\\\\""},
        {"\x01\x02\x03\x04", "\"\\\x01\\\x02\\\x03\x04\""},
        {"\a\b\n\v\f\r", "\"\\a\\b\\n\\v\\f\\r\""},
        {"it's", "\"it\\'s\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(take(ut_quote(c.in)), c.out) << c.in;
    EXPECT_EQ(ut_quote(nullptr), nullptr);
    char *seven = ut_quote("a\tb");
    // Two quotes, a, b and the two characters of \t make six, plus the terminator.
    EXPECT_EQ(strlen(seven) + 1, 7u);
    gen_free_hook(seven);
}

TEST(UtQuote, UnquoteEdgeCases) {
    // The end offset counts the closing quote as consumed, so "abc" with its quotes ends at 5.
    // Digit limits decide where an escape stops: \0411 is octal 041, which is 33 or '!', followed
    // by a plain 1, and \x414 is 0x41 or 'A', followed by a plain 4. Refusing 4 as a first octal
    // digit keeps three digits within a byte, since \400 would be 256.
    const struct {
        const char *in, *out;
        size_t end;
    } cases[] = {
        {"\"abc\" rest", "abc", 5},
        {"\"abc", "abc", 4},                  // unterminated: to the end
        {"\"\\x41\\x4a\\x4A\"", "AJJ", 14},   // hex, either case
        {"\"\\101\"", "A", 6},                // octal
        {"\"\\4\"", "4", 4},                  // 4 cannot start an octal escape
        {"\"\\0411\"", "!1", 7},              // at most three octal digits
        {"\"\\x414\"", "A4", 7},              // at most two hex digits
        {"\"\\q\\?\"", "q?", 6},
        {"\"a\\\"b\"c", "a\"b", 6},
        {"\"\\t\\n\\r\\b\\f\\v\\a\"", "\t\n\r\b\f\v\a", 16},
        {"\"ab\\", "ab\\", 4},                // a trailing backslash is kept
        {"\"\"", "", 2},
        {"\"", "", 1},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(take(ut_unquote(c.in, &end)), c.out) << c.in;
        EXPECT_EQ(static_cast<size_t>(end - c.in), c.end) << c.in;
    }
    const char *text = "abc";
    const char *end = nullptr;
    // Without an opening quote nothing is decoded: the result is null and end stays at the start.
    EXPECT_EQ(ut_unquote(text, &end), nullptr);
    EXPECT_EQ(end, text);

    // \x without digits gives the byte 0, which ends the decoded text.
    char buf[16];
    ut_unquote_into(buf, "\"a\\xg\"");
    EXPECT_STREQ(buf, "a");
    // The opening character is skipped whatever it is.
    ut_unquote_into(buf, "'b'");
    // Only a double quote closes the text, so the second apostrophe is kept.
    EXPECT_STREQ(buf, "b'");
}

void expect_round_trips() {
    std::string all;
    // Zero is left out because it would end the C string. In a UTF-8 locale the upper half of this
    // run is not valid text, so it also covers bytes that form no character.
    for (int c = 1; c < 256; c++)
        all.push_back(static_cast<char>(c));
    // The last text looks like escapes but must return unchanged, which works because quoting
    // doubles its backslashes.
    const std::string texts[] = {"", "plain", "a\tb", "\\\\\"\"''", all, "caf\xC3\xA9 \xE2\x82\xAC", "\\x41\\101"};
    for (const std::string &s : texts) {
        char *quoted = ut_quote(s.c_str());
        const char *end = nullptr;
        char *back = ut_unquote(quoted, &end);
        EXPECT_EQ(std::string(back), s);
        // The whole quoted text has to be consumed, closing quote included.
        EXPECT_EQ(*end, '\0');
        gen_free_hook(quoted);
        gen_free_hook(back);
    }
}

TEST(UtQuote, RoundTripInTheCLocale) {
    expect_round_trips();
}

TEST(UtQuote, RoundTripWithMultibyteCharacters) {
    ASSERT_NE(gen_setlocale(LC_ALL, "C.UTF-8"), nullptr) << "no UTF-8 locale";
    // A character of several bytes is copied whole, also after a backslash.
    EXPECT_EQ(take(ut_quote("\xC3\xA9\t")), "\"\xC3\xA9\\t\"");
    EXPECT_EQ(take(ut_unquote("\"\\\xC3\xA9x\"", nullptr)), "\xC3\xA9x");
    expect_round_trips();
    // The locale belongs to the whole process, so the tests that follow need it set back.
    gen_setlocale(LC_ALL, "C");
}

TEST(UtQuote, Words) {
    // A slash continues a word but cannot start one, hence 7 for "abc/def ghi" and 0 for "/abc". A
    // quoted word may hold blanks and ends after its closing quote, at a line end or at the end of
    // the text. Where no word starts, the copy is an empty string, not null.
    const struct {
        const char *in;
        size_t end;
        const char *copy;
    } cases[] = {
        {"abc/def ghi", 7, "abc/def"}, {"\"a b\" c", 5, "a b"}, {"\"a b\nc", 4, "a b"},
        {"\"ab", 3, "ab"},             {"_x1-y", 3, "_x1"},     {" x", 0, ""},
        {"/abc", 0, ""},               {"9lives", 6, "9lives"}, {"\"\"", 2, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<size_t>(ut_skip_word(c.in) - c.in), c.end) << c.in;
        const char *end = nullptr;
        EXPECT_EQ(take(ut_copy_word(c.in, &end)), c.copy) << c.in;
        EXPECT_EQ(static_cast<size_t>(end - c.in), c.end) << c.in;
    }
    EXPECT_TRUE(ut_is_word_start('"'));
    EXPECT_TRUE(ut_is_word_start('7'));
    EXPECT_FALSE(ut_is_word_start('/'));
    EXPECT_FALSE(ut_is_word_start(0xE9));
}

TEST(UtQuote, Identifiers) {
    // Stricter than a word: a slash ends an identifier and a digit cannot start one.
    const struct {
        const char *in;
        size_t end;
    } cases[] = {{"_a1-b", 3}, {"abc", 3}, {"1ab", 0}, {"", 0}, {"a/b", 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<size_t>(ut_skip_ident(c.in) - c.in), c.end) << c.in;
        const char *end = nullptr;
        EXPECT_EQ(take(ut_copy_ident(c.in, &end)), std::string(c.in, c.end));
        EXPECT_EQ(static_cast<size_t>(end - c.in), c.end);
    }
}

TEST(UtQuote, Literals) {
    const struct {
        const char *in;
        size_t end;
    } cases[] = {{"\"a\\\"b\"c", 6}, {"abc", 0}, {"\"abc", 4}, {"\"a\\", 3}, {"\"\"x", 2}};
    for (const auto &c : cases)
        EXPECT_EQ(static_cast<size_t>(ut_skip_literal(c.in) - c.in), c.end) << c.in;
    EXPECT_TRUE(ut_is_literal_start('"'));
    EXPECT_FALSE(ut_is_literal_start('\''));
}

TEST(UtQuote, Numbers) {
    // The same text is read in two ways. As an unsigned number the prefix picks the base, so 017
    // is 15 and 0x1F is 31; as hex 017 is 0x17. For 1fz the first reading stops after the 1, the
    // second after the f.
    const struct {
        const char *in;
        size_t uint_end;
        uint32_t value;
        size_t hex_end;
        uint32_t hex;
    } cases[] = {
        {"123x", 3, 123, 3, 0x123}, {"0x1Fg", 4, 31, 4, 0x1F}, {"017 ", 3, 15, 3, 0x17},
        {"x", 0, 0, 0, 0},          {"9", 1, 9, 1, 9},        {"1fz", 1, 1, 2, 0x1F},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(static_cast<size_t>(ut_skip_uint(c.in) - c.in), c.uint_end) << c.in;
        EXPECT_EQ(static_cast<size_t>(ut_skip_hex(c.in) - c.in), c.hex_end) << c.in;
        const char *end = nullptr;
        EXPECT_EQ(ut_parse_uint(c.in, &end), c.value) << c.in;
        EXPECT_EQ(ut_parse_hex(c.in, &end), c.hex) << c.in;
    }
    // No start test in the value functions; a NULL text gives 0.
    EXPECT_EQ(ut_parse_hex("ff", nullptr), 255u);
    const char *ff = "ff";
    // Skipping needs a leading decimal digit while parsing does not, so a skip of length 0 does
    // not imply a parsed value of 0.
    EXPECT_EQ(ut_skip_hex(ff), ff);
    EXPECT_EQ(ut_parse_uint(nullptr, nullptr), 0u);
}

TEST(UtQuote, BlanksAndComments) {
    EXPECT_EQ(*ut_skip_blanks(" \t x"), 'x');
    EXPECT_EQ(*ut_skip_blanks(""), '\0');
    const char *t = "ab \t ";
    // The result points just behind the last character that is not blank; with blanks alone it is
    // the start.
    EXPECT_EQ(ut_trim_end(t) - t, 2);
    const char *blank = "   ";
    EXPECT_EQ(ut_trim_end(blank), blank);

    // The cut moves back over the blanks before the #, so "abc # x" is cut at 3 and not at 4. A #
    // inside either kind of quotes does not count, and a quote of the other kind inside them is
    // plain text.
    const struct {
        const char *in;
        long cut; // -1: the end of the text
    } cases[] = {
        {"abc # x", 3},         {"x  # y", 1},           {"a \"#\" b", -1},     {"'#' # c", 3},
        {"\"a\\\"#\" b", -1},   {"no comment", -1},      {"#", 0},              {"  #", 0},
        {"\"abc\\", -1},        {"'it''s' #x", 7},       {"\"'\" # q", 3},      {"'\"'#", 3},
    };
    for (const auto &c : cases) {
        const char *end = ut_cut_comment(c.in);
        long expected = c.cut < 0 ? static_cast<long>(strlen(c.in)) : c.cut;
        EXPECT_EQ(end - c.in, expected) << c.in;
    }
    EXPECT_EQ(ut_cut_comment(nullptr), nullptr);
}

} // namespace
