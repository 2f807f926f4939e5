/*
 * Checks the string class through its public calls, comparing text, length and, where sharing
 * matters, the buffer address itself. Copies share one buffer until one of them is changed, so
 * several tests keep a second copy and verify that it stays as it was. Null and empty are separate
 * states that compare equal to a null pointer alike, and the tests pin down which calls return
 * which. The rest covers positions and counts beyond the text, quoting, hashing and line wrapping,
 * mostly with small worked cases.
 */
#include "eventloop/text/ut_string.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(UTString, NullEmptyAndCopiesShare) {
    UTString none;
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.length(), 0u);
    UTString empty("");
    EXPECT_FALSE(empty.isNull());
    EXPECT_TRUE(UTString(static_cast<const char *>(nullptr)).isNull());
    EXPECT_TRUE(UTString("abc", 0).c_str()[0] == '\0');
    EXPECT_FALSE(UTString("abc", 0).isNull());

    UTString a("hello");
    UTString b(a);
    // Equal addresses prove the sharing. The append then has to give b a buffer of its own, which
    // leaves a as sole owner again.
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_TRUE(a.isShared());
    b.append(" world");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_STREQ(b.c_str(), "hello world");
    EXPECT_FALSE(a.isShared());
    a = a; // self-assignment changes nothing
    EXPECT_STREQ(a.c_str(), "hello");
}

TEST(UTString, AppendsInPlaceWhenGrowableAndUnshared) {
    UTString s("a");
    s.append('b');
    // Taken after the first append, which may itself move the text; from here on a short append
    // must keep the address.
    const char *where = s.c_str();
    s.append("c");
    EXPECT_EQ(s.c_str(), where);
    EXPECT_STREQ(s.c_str(), "abc");
    // Appending the string's own text to itself.
    s.append(s.c_str() + 1);
    // The source lies inside the buffer being extended: "abc" plus its own tail "bc". Releasing or
    // overwriting the old text before copying would corrupt the result.
    EXPECT_STREQ(s.c_str(), "abcbc");
    s.append(s);
    EXPECT_STREQ(s.c_str(), "abcbcabcbc");
    s.append('\0');
    EXPECT_EQ(s.length(), 10u);
    std::string big;
    UTString grown;
    for (int i = 0; i < 1000; i++) {
        grown.append("xy", 2);
        big += "xy";
    }
    EXPECT_EQ(std::string(grown.c_str()), big);
    EXPECT_EQ(grown.length(), 2000u);
}

TEST(UTString, SetCharWithNulShortensTheLength) {
    UTString s("abcdef");
    s.append("g");
    // The NUL at index 3 cuts off "defg" and the length follows, so the next append lands at index
    // 3 and not behind the old text.
    s.setChar(3, '\0');
    EXPECT_EQ(s.length(), 3u);
    EXPECT_STREQ(s.c_str(), "abc");
    s.append("Z");
    EXPECT_STREQ(s.c_str(), "abcZ");
    EXPECT_EQ(s.replaceChar(0, 'x'), 'a');
    // Index 9 is beyond the four characters: the call returns 0 and changes nothing.
    EXPECT_EQ(s.replaceChar(9, 'x'), 0);
    EXPECT_STREQ(s.c_str(), "xbcZ");
}

TEST(UTString, EraseAndReplace) {
    struct Case {
        const char *text;
        size_t index;
        uint32_t count;
        const char *want;
    } cases[] = {
        {"abcdef", 1, 2, "adef"}, {"abcdef", 2, 0xFFFFFFFFu, "ab"}, {"abcdef", 4, 10, "abcd"},
        {"abcdef", 6, 1, "abcdef"}, {"abcdef", 0, 0, "abcdef"},
    };
    for (const Case &c : cases) {
        UTString s(c.text);
        // This copy makes s shared, so erase must work on a separate buffer. A count beyond the
        // end is cut to what is left; 2 + 0xFFFFFFFF would wrap to 1 in 32-bit arithmetic.
        UTString shared(s);
        s.erase(c.index, c.count);
        EXPECT_STREQ(s.c_str(), c.want) << c.text << " " << c.index;
        EXPECT_STREQ(shared.c_str(), c.text);
    }
    UTString r("hello world");
    r.replace(6, 5, "there, everyone");
    EXPECT_STREQ(r.c_str(), "hello there, everyone");
    r.replace(0, 5, "hi");
    EXPECT_STREQ(r.c_str(), "hi there, everyone");
    // An index equal to the length appends, whatever the count; one beyond it, as in the next
    // call, leaves the text alone.
    r.replace(r.length(), 3, "!");
    EXPECT_STREQ(r.c_str(), "hi there, everyone!");
    r.replace(100, 1, "x");
    EXPECT_STREQ(r.c_str(), "hi there, everyone!");
    EXPECT_EQ(r.length(), strlen(r.c_str()));
}

TEST(UTString, QuotingAndConcatenation) {
    UTString q;
    q.assignQuoted("a\"b", 3);
    EXPECT_STREQ(q.c_str(), "\"a\\\"b\"");
    // Three characters, two enclosing quotes and one backslash before the inner quote make 6.
    EXPECT_EQ(UTString::quotedLength("a\"b", 3), 6u);
    q.assignQuoted(nullptr, 3);
    EXPECT_TRUE(q.isNull());
    q.assignQuoted("");
    EXPECT_STREQ(q.c_str(), "");
    EXPECT_FALSE(q.isNull());
    q.assignQuoted("x\\y");
    EXPECT_STREQ(q.c_str(), "\"x\\\\y\"");

    UTString m("cmd ");
    m.appendMaybeQuoted("plain");
    m.append(' ');
    m.appendMaybeQuoted("two words");
    m.append(' ');
    m.appendMaybeQuoted("it's", 2); // the apostrophe lies beyond n
    EXPECT_STREQ(m.c_str(), "cmd plain \"two words\" it");

    UTString c;
    // The result is null when all parts are null; one non-null part, even an empty one, makes it
    // non-null, and null parts add nothing.
    c.assignConcat(nullptr, nullptr);
    EXPECT_TRUE(c.isNull());
    c.assignConcat("", nullptr);
    EXPECT_FALSE(c.isNull());
    EXPECT_STREQ(c.c_str(), "");
    c.assignConcat("a", nullptr, "c");
    EXPECT_STREQ(c.c_str(), "ac");
    EXPECT_STREQ((UTString("x") + "y").c_str(), "xy");
    EXPECT_STREQ(("x" + UTString("y")).c_str(), "xy");
    EXPECT_STREQ((UTString("x") + UTString("y")).c_str(), "xy");
}

TEST(UTString, HashIsTheElfHashOfEveryByte) {
    EXPECT_EQ(UTString("abc").hash(1000003), ((97u * 16 + 98) * 16 + 99) % 1000003);
    EXPECT_EQ(UTString("").hash(7), 0u);
    // Long texts fold the top nibble back.
    uint32_t h = 0;
    const char *text = "a much longer text that overflows";
    for (const char *p = text; *p; p++) {
        h = h * 16 + static_cast<unsigned char>(*p);
        if (h > 0x0FFFFFFFu) {
            // Bits 28 to 31 are folded into bits 4 to 7 and then cleared: 0x12345678 becomes
            // 0x12345668 and then 0x02345668.
            h ^= (h & 0xF0000000u) >> 24;
            h &= 0x0FFFFFFFu;
        }
    }
    // h never exceeds 0x0FFFFFFF here, so this modulus leaves the hash unreduced.
    EXPECT_EQ(UTString(text).hash(0xFFFFFFFFu), h % 0xFFFFFFFFu);
}

TEST(UTString, SubstringFindAndCopyOut) {
    UTString s("hello world");
    EXPECT_EQ(s.substring(0, -1).c_str(), s.c_str()); // shared
    EXPECT_STREQ(s.substring(6, 3).c_str(), "wor");
    EXPECT_STREQ(s.substring(6, 50).c_str(), "world");
    // A start at the end or a count of zero gives a null string, not an empty one.
    EXPECT_TRUE(s.substring(11, 1).isNull());
    EXPECT_TRUE(s.substring(2, 0).isNull());
    EXPECT_EQ(s.find('o', 0), 4);
    EXPECT_EQ(s.find('o', 5), 7);
    EXPECT_EQ(s.find('z', 0), -1);
    EXPECT_EQ(s.find("wor", 0), 6);
    EXPECT_EQ(s.find("wor", 7), -1);
    EXPECT_EQ(s.findLast("o", -1), 7);
    // The match must lie wholly before the limit: the "o" at 7 is out, and "he" with limit 1 fails
    // because it ends at 2.
    EXPECT_EQ(s.findLast("o", 7), 4);
    EXPECT_EQ(s.findLast("he", 1), -1);
    char buffer[16];
    memset(buffer, 'x', sizeof buffer);
    // The 6 counts "world" and its NUL. The buffer was filled with 'x', so the comparison also
    // proves that the terminator was written.
    EXPECT_EQ(s.copyOut(buffer, -1, 6), 6u);
    EXPECT_STREQ(buffer, "world");
    EXPECT_EQ(s.copyOut(buffer, 2, 0), 2u);
    EXPECT_EQ(buffer[0], 'h');
}

TEST(UTString, Comparisons) {
    UTString a("abc");
    EXPECT_LT(a.compare("abd"), 0);
    EXPECT_GT(a.compare("ab"), 0);
    EXPECT_EQ(a.compare("abc"), 0);
    EXPECT_GT(a.compare(nullptr), 0);
    EXPECT_FALSE(a < nullptr);
    EXPECT_TRUE(a < "b");
    // The first byte is compared as signed.
    EXPECT_TRUE(UTString("\xC0") < "a");
    EXPECT_TRUE(UTString("") == nullptr);
    EXPECT_TRUE(UTString() == nullptr);
    EXPECT_FALSE(a == nullptr);
    EXPECT_TRUE(a == UTString("abc"));
    EXPECT_TRUE(a != "abd");
}

// A line with more text after it needs two spare columns: "aaa bbb" (7) stays whole at width 9 but
// breaks at 8, where the last line "bbb ccc" (7) still fits. Prefixes count towards the width, a
// word longer than the width is not split, and lines counts the breaks, including those already in
// the text.
TEST(UTString, WordWrap) {
    struct Case {
        int32_t width;
        const char *text, *first, *next, *want;
        int32_t lines;
    } cases[] = {
        {9, "aaa bbb ccc", "", "", "aaa bbb\nccc", 1},
        {8, "aaa bbb ccc", "", "", "aaa\nbbb ccc", 1},
        {40, "short", "> ", "  ", "> short", 0},
        {40, "one\ntwo", "", "- ", "one\n- two", 1},
        {6, "abcdefghij", "", "", "abcdefghij", 0},
        {11, "aaa bbb ccc ddd", "* ", "  ", "* aaa bbb\n  ccc ddd", 1},
        {10, "aaa bbb ccc ddd", "* ", "  ", "* aaa\n  bbb\n  ccc ddd", 2},
    };
    for (const Case &c : cases) {
        UTString out;
        // Starts at -1 so that an expected 0 must have been written by the call.
        int32_t lines = -1;
        UTString(c.text).wordWrap(c.width, c.first, c.next, &out, &lines);
        EXPECT_STREQ(out.c_str(), c.want) << c.text << " at " << c.width;
        EXPECT_EQ(lines, c.lines) << c.text;
    }
    UTString in_place("aaa bbb ccc");
    int32_t lines = 0;
    in_place.wordWrap(9, "", "", &lines);
    EXPECT_STREQ(in_place.c_str(), "aaa bbb\nccc");
}
