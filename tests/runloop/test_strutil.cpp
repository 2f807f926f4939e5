// String scanners: where each scanner leaves the moving pointer on success
// and failure, the boolean words, base64 both ways, the one-line display form
// and the argument checks.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "runloop/strutil.h"

namespace {

// A text the scanners may move through, with the offset reached.
struct Cursor {
    // Must be declared before pos: members are initialised in declaration order, and pos takes its
    // start from this string's buffer. A copied Cursor would still point into the buffer of the
    // first one.
    std::string text;
    char *pos;
    explicit Cursor(const char *t) : text(t), pos(text.data()) {}
    // Distance from the start of the text, used to see how far a scanner has moved.
    long offset() const { return pos - text.data(); }
};

// ---- strutil_scan_word ----

TEST(StrutilScanWord, QuotedWordWithABlank) {
    // The quotes group "a b" into one word and are not part of the result. The scanner skips the
    // blanks before the word and stops right behind the closing quote, leaving the blank before c
    // for the next call.
    Cursor c("  \"a b\" c");
    char *word = nullptr;
    EXPECT_TRUE(strutil_scan_word(&c.pos, &word));
    EXPECT_STREQ(word, "a b");
    EXPECT_STREQ(c.pos, " c");
    // The word is newly allocated and the caller releases it through gen_free_hook.
    gen_free_hook(word);
    EXPECT_TRUE(strutil_scan_word(&c.pos, &word));
    EXPECT_STREQ(word, "c");
    EXPECT_STREQ(c.pos, "");
    gen_free_hook(word);
    // A non-null start value shows that the failing call itself clears the result.
    word = reinterpret_cast<char *>(1);
    EXPECT_FALSE(strutil_scan_word(&c.pos, &word));
    EXPECT_EQ(word, nullptr);
}

TEST(StrutilScanWord, PlainWordsEndAtSpaceOrTab) {
    Cursor c("\tload\tpath x");
    char *word = nullptr;
    EXPECT_TRUE(strutil_scan_word(&c.pos, &word));
    EXPECT_STREQ(word, "load");
    // One tab and four letters: the tab that ends the word is not consumed.
    EXPECT_EQ(c.offset(), 5);
    gen_free_hook(word);
    EXPECT_TRUE(strutil_scan_word(&c.pos, &word));
    EXPECT_STREQ(word, "path");
    gen_free_hook(word);
    Cursor blanks("  \t ");
    EXPECT_FALSE(strutil_scan_word(&blanks.pos, &word));
    EXPECT_EQ(word, nullptr);
}

TEST(StrutilScanWord, EscapesInQuotedWords) {
    // The scanned text holds a backslash followed by t, which becomes a real tab inside quotes.
    // The closing quote ends the word even though no blank follows it.
    Cursor c("\"tab\\there\"rest");
    char *word = nullptr;
    EXPECT_TRUE(strutil_scan_word(&c.pos, &word));
    EXPECT_STREQ(word, "tab\there");
    EXPECT_STREQ(c.pos, "rest");
    gen_free_hook(word);
}

// ---- strutil_scan_bool ----

struct BoolCase {
    // rest is the text expected at the moving pointer after the call, for failing cases as well;
    // value counts only if ok is set.
    const char *text;
    bool ok;
    uint8_t value;
    const char *rest;
};

// Lets GoogleTest name a failing case by its text instead of dumping the bytes of the structure.
void PrintTo(const BoolCase &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class StrutilScanBool : public ::testing::TestWithParam<BoolCase> {};

TEST_P(StrutilScanBool, Words) {
    const BoolCase &b = GetParam();
    Cursor c(b.text);
    // 99 is neither 0 nor 1, so a failing scan that wrote to the result would be noticed.
    uint8_t value = 99;
    EXPECT_EQ(strutil_scan_bool(&c.pos, &value), b.ok);
    EXPECT_EQ(value, b.ok ? b.value : 99);
    EXPECT_STREQ(c.pos, b.rest);
}

// The words match in any letter case but must be complete: "trueish" and "10" fail and leave the
// pointer in place. A text of blanks alone also fails, yet its blanks are consumed, so rest is
// empty there.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrutilScanBool,
    ::testing::Values(BoolCase{"TRUE", true, 1, ""}, BoolCase{" true x", true, 1, " x"},
                      BoolCase{"1", true, 1, ""}, BoolCase{"False", true, 0, ""},
                      BoolCase{"\t0\t", true, 0, "\t"}, BoolCase{"trueish", false, 0, "trueish"},
                      BoolCase{"yes", false, 0, "yes"}, BoolCase{"10", false, 0, "10"},
                      BoolCase{"  ", false, 0, ""}, BoolCase{"", false, 0, ""}));

// ---- strutil_scan_prefix ----

TEST(StrutilScanPrefix, WholeWordsOnly) {
    // The prefix must be followed by a blank or the end of the text, so "load" does not match the
    // start of "loader".
    Cursor loader("loader");
    EXPECT_FALSE(strutil_scan_prefix(&loader.pos, "load", 0));
    EXPECT_EQ(loader.offset(), 0);
    Cursor load("load x");
    EXPECT_TRUE(strutil_scan_prefix(&load.pos, "load", 0));
    EXPECT_STREQ(load.pos, " x");
    // With 0 as the last argument, letter case is ignored, and the end of the text counts as the
    // end of the word.
    Cursor at_end("  LOAD");
    EXPECT_TRUE(strutil_scan_prefix(&at_end.pos, "load", 0));
    EXPECT_STREQ(at_end.pos, "");
    // Case-sensitive: the blanks skipped so far stay skipped on failure.
    Cursor upper("  LOAD x");
    EXPECT_FALSE(strutil_scan_exact_prefix(&upper.pos, "load"));
    EXPECT_EQ(upper.offset(), 2);
    Cursor exact(" load\tx");
    EXPECT_TRUE(strutil_scan_exact_prefix(&exact.pos, "load"));
    EXPECT_STREQ(exact.pos, "\tx");
    // A text shorter than the prefix is no match.
    Cursor shorter("lo");
    EXPECT_FALSE(strutil_scan_prefix(&shorter.pos, "load", 1));
}

// ---- strutil_scan_fmt ----

TEST(StrutilScanFmt, OneConversion) {
    // On success the pointer moves past exactly what the conversion consumed. On failure both the
    // pointer and the result variable keep their old values.
    Cursor c("12 x");
    int n = 0;
    EXPECT_TRUE(strutil_scan_fmt(&c.pos, "%d", &n));
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(c.pos, " x");
    Cursor x("x");
    n = 5;
    EXPECT_FALSE(strutil_scan_fmt(&x.pos, "%d", &n));
    EXPECT_EQ(n, 5);
    EXPECT_STREQ(x.pos, "x");
    Cursor empty("");
    EXPECT_FALSE(strutil_scan_fmt(&empty.pos, "%d", &n));
    Cursor blanks("   ");
    EXPECT_FALSE(strutil_scan_fmt(&blanks.pos, "%d", &n)); // the end reached: -1
    // Unlike the word and boolean scanners, a failing scan here gives back the leading blanks too.
    EXPECT_EQ(blanks.offset(), 0);
    // The largest unsigned 64-bit value, which checks that nothing is lost on the way through the
    // variable argument.
    Cursor big(" 18446744073709551615 rest");
    unsigned long long u = 0;
    EXPECT_TRUE(strutil_scan_fmt(&big.pos, "%llu", &u));
    EXPECT_EQ(u, 18446744073709551615ull);
    EXPECT_STREQ(big.pos, " rest");
}

TEST(StrutilScanFmt, SuppressedConversions) {
    Cursor c("abc 7");
    int unused = 0;
    // A suppressed conversion stores nothing, and scanf-style functions do not count it, so
    // success has to be judged by the text consumed. The argument is still passed, as NULL is
    // refused, but it is left alone.
    EXPECT_TRUE(strutil_scan_fmt(&c.pos, "%*s", &unused));
    EXPECT_STREQ(c.pos, " 7");
    EXPECT_EQ(unused, 0);
    // A suppressed conversion that fails consumes nothing.
    Cursor x("x");
    EXPECT_FALSE(strutil_scan_fmt(&x.pos, "%*d", &unused));
    EXPECT_STREQ(x.pos, "x");
}

TEST(StrutilScanFmt, LiteralTextAfterTheConversionMustMatch) {
    Cursor c("12 y");
    int n = 0;
    // The number converts, but the x after it does not match y. The whole scan then fails and the
    // pointer returns to the start, before the 12.
    EXPECT_FALSE(strutil_scan_fmt(&c.pos, "%d x", &n));
    EXPECT_EQ(c.offset(), 0);
    Cursor ok("12 x!");
    EXPECT_TRUE(strutil_scan_fmt(&ok.pos, "%d x", &n));
    EXPECT_STREQ(ok.pos, "!");
}

// ---- atob and the boolean text ----

std::vector<std::string> warnings;
// Stands in for the message hook and records each message as code, colon, text, for example
// "4:atob got NULL string\n".
void capture(gen_message_code code, const char *format, va_list args) {
    char buf[256];
    gen_vsnprintf(buf, sizeof buf, format, args);
    warnings.push_back(std::to_string(code) + ":" + buf);
}

// Text that starts with "true" in any letter case is true, so "TrUeish" passes here although
// strutil_scan_bool rejects such a word. Otherwise the leading decimal number decides: "12abc"
// gives 12 and is true, " 0x1" stops after the 0 and is false. A number too large for 64 bits
// still counts as nonzero.
TEST(StrutilAtob, Texts) {
    const struct {
        const char *text;
        bool value;
    } cases[] = {{"true", true}, {"TrUeish", true}, {"7", true},   {" -3", true},  {"+1", true},
                 {"0", false},   {"no", false},     {"tru", false}, {"", false},   {"00", false},
                 {" 0x1", false}, {"12abc", true},  {"99999999999999999999", true}};
    for (const auto &c : cases) EXPECT_EQ(atob(c.text), c.value) << c.text;
    EXPECT_STREQ(strutil_bool_text(true), "true");
    EXPECT_STREQ(strutil_bool_text(false), "false");
}

TEST(StrutilAtob, NullWarns) {
    gen_message_fn saved = gen_message_hook;
    gen_message_hook = capture;
    warnings.clear();
    EXPECT_FALSE(atob(nullptr));
    // The hook is global, so it is put back before the check; later tests then get the normal
    // reporting again.
    gen_message_hook = saved;
    EXPECT_EQ(warnings, std::vector<std::string>{"4:atob got NULL string\n"});
}

// ---- base64 ----

std::string decode(const char *text, bool *ok) {
    uint8_t *bytes = nullptr;
    int32_t size = -1;
    *ok = strutil_base64_decode(text, &bytes, &size);
    // The output buffer is read and freed only after a successful decode.
    if (!*ok) return "";
    // Built with the decoded size, because the bytes may contain zeros.
    std::string out(reinterpret_cast<char *>(bytes), static_cast<size_t>(size));
    gen_free_hook(bytes);
    return out;
}

std::string encode(const std::string &bytes) {
    char *text = strutil_base64_encode(reinterpret_cast<const uint8_t *>(bytes.data()),
                                       static_cast<uint32_t>(bytes.size()));
    std::string out = text;
    gen_free_hook(text);
    return out;
}

TEST(StrutilBase64, Decode) {
    // Blanks, tabs, newlines and the byte 0x80 are skipped, while "*" and "-" make the decode
    // fail. The first "=" ends it, so the garbage behind "TWE=" is not looked at. "TWE" carries 18
    // bits, of which 16 give "Ma"; a single "T" carries 6, too few for one byte, and gives an
    // empty result.
    const struct {
        const char *text;
        bool ok;
        const char *bytes;
    } cases[] = {
        {"TWFu", true, "Man"},       {"T W\tF\nu", true, "Man"}, {"TW*u", false, ""},
        {"TQ==", true, "M"},         {"TWE=", true, "Ma"},       {"TWE=garbage*", true, "Ma"},
        {"", true, ""},              {"T", true, ""},            {"TWFuTWFu", true, "ManMan"},
        {"\x80TWFu", true, "Man"},   {"TW-u", false, ""},
    };
    for (const auto &c : cases) {
        bool ok = false;
        std::string got = decode(c.text, &ok);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(got, c.bytes) << c.text;
        }
    }
}

TEST(StrutilBase64, EncodeAndRoundTrip) {
    EXPECT_EQ(encode("M"), "TQ==");
    EXPECT_EQ(encode("Ma"), "TWE=");
    EXPECT_EQ(encode("Man"), "TWFu");
    EXPECT_EQ(encode(""), "");
    // The 24 set and clear bits split into 63, 63, 59 and 61, which are "/", "/", "7" and "9" in
    // the alphabet.
    EXPECT_EQ(encode("\xff\xfe\xfd"), "//79");
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // Steps of 7 give lengths with remainders 0, 1 and 2 modulo 3 in turn, so texts with no, two
    // and one padding characters are covered. The data begins with a zero byte, which must survive
    // as well.
    for (size_t n = 0; n <= all.size(); n += 7) {
        std::string part = all.substr(0, n);
        bool ok = false;
        EXPECT_EQ(decode(encode(part).c_str(), &ok), part) << n;
        EXPECT_TRUE(ok);
    }
}

// ---- Small text edits ----

TEST(StrutilText, RemoveChar) {
    std::string s = "a,b,,c,";
    strutil_remove_char(s.data(), ',');
    // The text is shortened in place by moving its end mark. The std::string still has its old
    // size, so the comparison uses the C string.
    EXPECT_STREQ(s.c_str(), "abc");
    strutil_remove_char(nullptr, ',');
}

TEST(StrutilText, QuoteAndUnquote) {
    char *q = strutil_quote("a\tb\"c");
    EXPECT_STREQ(q, "\"a\\tb\\\"c\"");
    // Quoting into a buffer writes the same bytes and ends at the NUL.
    char into[2 * 5 + 3];
    // The buffer allows for the worst case: each of the 5 characters may become two, plus two
    // quotes and the final NUL, 13 bytes in total.
    char *end = strutil_quote_into(into, "a\tb\"c");
    EXPECT_STREQ(into, q);
    EXPECT_EQ(end, into + std::strlen(q));
    // Unquoting reverses quoting: the outer quotes go and both escapes turn back into single
    // characters.
    char *u = strutil_unquote(q);
    EXPECT_STREQ(u, "a\tb\"c");
    gen_free_hook(q);
    gen_free_hook(u);
    EXPECT_EQ(strutil_quote(nullptr), nullptr);
    EXPECT_STREQ(strutil_skip_blanks(" \t x "), "x ");
}

TEST(StrutilText, SingleLine) {
    // A limit above 0 counts the final NUL, so limit 4 leaves room for three characters; 0 and -1
    // mean no limit. An escape is kept whole or dropped: "a\nb" with limit 4 gives a, backslash
    // and n, while limit 3 has room for half the escape and gives just "a".
    const struct {
        const char *text;
        int32_t limit;
        const char *result;
    } cases[] = {
        {"a\nb", 0, "a\\nb"},
        {"a\nb", 3, "a"},           // the escape does not fit in 2 characters
        {"a\nb", 4, "a\\n"},
        {"a\nb", 10, "a\\nb"},
        {"\r\t", -1, "\\r\\t"},
        {"abcdef", 4, "abc"},       // no control character: cut to L - 1
        {"abc", 10, "abc"},
        {"abcdef\n", 4, "abc"},     // the first control character lies beyond the limit
        {"abc\n", 4, "abc"},
        {"\nabc", 1, ""},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(strutil_single_line(c.text, c.limit), c.result) << c.text << " " << c.limit;
    EXPECT_EQ(strutil_single_line(nullptr, 5), nullptr);
    const char *plain = "no controls";
    EXPECT_EQ(strutil_single_line(plain, 0), plain); // the text itself
    // The buffer grows for long texts.
    std::string long_text(5000, '\t');
    // A tab becomes two characters, so 5000 tabs give 10000.
    EXPECT_EQ(strlen(strutil_single_line(long_text.c_str(), 0)), 10000u);
}

// ---- Argument checks ----

TEST(StrutilDeath, ArgumentChecks) {
    // A pointer to a null text pointer has to be caught as well as a null argument; the first two
    // checks cover one form each.
    char *null_text = nullptr;
    char text[] = "x";
    char *p = text;
    int n = 0;
    char *word = nullptr;
    uint8_t value = 0;
    EXPECT_EXIT(strutil_scan_word(nullptr, &word), ::testing::ExitedWithCode(1),
                "^Assertion \\(str != NULL && \\*str != NULL\\) failed in 'strutil' on line [0-9]+");
    EXPECT_EXIT(strutil_scan_bool(&null_text, &value), ::testing::ExitedWithCode(1),
                "^Assertion \\(str != NULL && \\*str != NULL\\) failed in 'strutil'");
    // From here on the text pointer is valid, so the check that fires is the one for the argument
    // under test.
    EXPECT_EXIT(strutil_scan_fmt(&p, nullptr, &n), ::testing::ExitedWithCode(1),
                "^Assertion \\(fmt != NULL\\) failed in 'strutil'");
    EXPECT_EXIT(strutil_scan_fmt(&p, "%d", nullptr), ::testing::ExitedWithCode(1),
                "^Assertion \\(arg != NULL\\) failed in 'strutil'");
    EXPECT_EXIT(strutil_scan_word(&p, nullptr), ::testing::ExitedWithCode(1),
                "^Assertion \\(arg != NULL\\) failed in 'strutil'");
    EXPECT_EXIT(strutil_scan_bool(&p, nullptr), ::testing::ExitedWithCode(1),
                "^Assertion \\(arg != NULL\\) failed in 'strutil'");
    EXPECT_EXIT(strutil_scan_prefix(&p, nullptr, 0), ::testing::ExitedWithCode(1),
                "^Assertion \\(prefix != NULL\\) failed in 'strutil'");
}

} // namespace
