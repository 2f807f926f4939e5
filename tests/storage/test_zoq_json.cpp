// JSON value text: double formatting, string quoting and parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/genalloc.h"
#include "storage/common/zoq_json.h"

namespace {

// Checks turning doubles into text, quoting strings and reading doubles back, mainly with tables
// whose rows pair an input with the exact result expected. Formatting goes through one helper with
// a 64-byte buffer. Quoting goes through another that swaps the global allocation hook for a
// recording one, so the text and its allocated size are checked together. The last test feeds
// formatted text back to the parser, which ties the two directions together.
std::string format(double v) {
    char buf[64];
    json_format_double(buf, sizeof buf, v);
    return buf;
}

TEST(JsonFormat, NineSignificantDigits) {
    struct Case {
        double value;
        const char *text;
    } cases[] = {
        {0.1, "0.1"},
        {1e21, "1E+21"},
        {1099511627776.0, "1.09951163E+12"}, // 2^40
        {-0.0, "-0"},
        {0.0, "0"},
        {1.5, "1.5"},
        {100.0, "100"},
        {123456789.0, "123456789"},
        {1234567890.0, "1.23456789E+09"},
        {1e-5, "1E-05"},
        {0.0001, "0.0001"},
        {-2.5e-300, "-2.5E-300"},
        {1.0 / 3.0, "0.333333333"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {-std::numeric_limits<double>::quiet_NaN(), "-nan"},
    };
    // The comparison is on text, so "-0" and "0" count as different although the doubles compare
    // equal.
    for (const Case &c : cases) EXPECT_EQ(format(c.value), c.text) << c.value;
}

TEST(JsonFormat, BoundedBuffer) {
    json_format_double(nullptr, 10, 1.0); // nothing happens
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The size includes the terminator: 3 bytes hold '-', 'i' and the NUL, which leaves buf[3] as
    // it was.
    json_format_double(buf, 3, -std::numeric_limits<double>::infinity());
    EXPECT_STREQ(buf, "-i");
    EXPECT_EQ(buf[3], 'x'); // nothing beyond size bytes
    json_format_double(buf, 4, 0.125);
    EXPECT_STREQ(buf, "0.1");
    EXPECT_EQ(buf[4], 'x');
}

uint32_t last_calloc_size;
void *recording_calloc(uint32_t count, uint32_t size) {
    last_calloc_size = count * size;
    return gen_calloc(count, size);
}

// The quoted text and the size it was allocated with.
std::pair<std::string, uint32_t> quote(const char *text) {
    gen_calloc_fn saved = gen_calloc_hook;
    gen_calloc_hook = recording_calloc;
    // Cleared so that a size left by an earlier call cannot pass for this one if quoting bypasses
    // the hook.
    last_calloc_size = 0;
    char *q = json_quote_string(text);
    gen_calloc_hook = saved;
    // The string copies the text, so q can be freed before returning.
    std::pair<std::string, uint32_t> result{q, last_calloc_size};
    gen_free_hook(q);
    return result;
}

TEST(JsonQuote, EscapesBytesNeverDecodingUtf8) {
    struct Case {
        const char *text;
        const char *quoted;
    } cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"a\tb\xE9", "\"a\\tb\\u00e9\""},
        {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\""},
        {"\x01\x1F\x7F\x80\xFF", "\"\\u0001\\u001f\x7F\\u0080\\u00ff\""},
        {"\xC3\xA9", "\"\\u00c3\\u00a9\""}, // UTF-8 bytes one by one
        {nullptr, "null"},
    };
    for (const Case &c : cases) {
        auto [text, allocated] = quote(c.text);
        EXPECT_EQ(text, c.quoted);
        // For plain the quoted text has 7 characters, so 8 bytes must have been requested; for a
        // null text, "null" takes 5.
        EXPECT_EQ(allocated, text.size() + 1) << c.quoted; // exactly sized
    }
}

TEST(JsonParse, WordsNumbersAndEnds) {
    struct Case {
        const char *text;
        double value;
        bool negative;
        long end; // offset of *end from the text
    } cases[] = {
        {"  -Infinity", -INFINITY, true, 11},
        {"nanx", NAN, false, 3},
        {"-nan", NAN, true, 4},
        {"INF", INFINITY, false, 3},
        {"infin", INFINITY, false, 3},
        {"iNfInItYz", INFINITY, false, 8},
        {"  12.5e1z", 125.0, false, 8},
        {"-5", -5.0, true, 2},
        {" +5", 5.0, false, 3},
        {"0x10", 16.0, false, 4},
        {"\t\n1", 1.0, false, 3},
        {"abc", 0.0, false, 0},
        {"", 0.0, false, 0},
    };
    for (const Case &c : cases) {
        const char *end = nullptr;
        double v = json_parse_double(c.text, &end);
        // NaN equals nothing, itself included, so it needs its own check; signbit below still
        // tells "-nan" from "nan".
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(v)) << c.text;
        else
            EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(std::signbit(v), c.negative) << c.text;
        // Skipped blanks count towards the offset: "  12.5e1z" stops at 2 + 6 = 8. Without a
        // number the end is the start of the text, and "infin" stops after "inf".
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
    const char *end = "unchanged";
    EXPECT_TRUE(std::isnan(json_parse_double(nullptr, &end)));
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(json_parse_double("7", nullptr), 7.0);
}

TEST(JsonParse, RoundTripsTheFormattedText) {
    for (double v : {0.1, -2.5e-300, 1e21, 123456789.0, 1.0 / 3.0}) {
        std::string text = format(v);
        const char *end = nullptr;
        double back = json_parse_double(text.c_str(), &end);
        EXPECT_EQ(*end, '\0');
        // Nine significant digits leave a relative error of at most 5e-9, so 1e-8 accepts the
        // rounding but not the loss of another digit in general.
        EXPECT_NEAR(back, v, std::fabs(v) * 1e-8) << text;
    }
}

} // namespace
