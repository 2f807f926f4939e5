/*
 * Checks a growable text buffer with a read position, and a linked list of strings. The buffer
 * tests append, skip, cut, quote and detach, and compare the result as a C string, so that a lost
 * terminator shows up as well as wrong content. Detaching hands the storage to the caller, who
 * frees it with gen_free_hook, and leaves an empty buffer that can grow again. The list tests
 * flatten the nodes into one string, which checks content and order together.
 */
#include "eventloop/text/ut_charbuffer.h"

#include <gtest/gtest.h>

#include <string>

#include "eventloop/text/ut_string.h"
#include "eventloop/text/ut_stringlist.h"
#include "foundation/genalloc.h"

namespace {

// The bar after each item makes empty items and item borders visible: "a|b|" differs from "ab|".
std::string texts(const UTStringList &list) {
    std::string out;
    for (UTStringListNode *n = list.head(); n != nullptr; n = n->next)
        out += std::string(n->text.c_str()) + "|";
    return out;
}

} // namespace

TEST(UTCharBuffer, AppendsStopAtNulAndGrow) {
    UTCharBuffer b;
    EXPECT_EQ(b.capacity(), 8u);
    b.append("ab\0cd", 5);
    EXPECT_STREQ(b.text(), "ab");
    EXPECT_EQ(b.length(), 2u);
    for (int i = 0; i < 50; i++)
        b.appendChar('x');
    b.appendChar('\0');
    // 2 characters plus 50 make 52; appending a NUL character adds nothing to the length.
    EXPECT_EQ(b.length(), 52u);
    EXPECT_EQ(b.lastChar(), 'x');
    // Growing may move the storage while the source still points into it, so the append has to
    // cope with its own text as input.
    b.append(b.text(), 2); // from its own storage
    EXPECT_EQ(std::string(b.text()).substr(52), "ab");
    EXPECT_EQ(UTCharBuffer(static_cast<const char *>(nullptr)).length(), 0u);
    EXPECT_EQ(UTCharBuffer("abc", -1).length(), 0u);
    EXPECT_STREQ(UTCharBuffer("abcdef", 3).text(), "abc");
}

TEST(UTCharBuffer, ReadPositionEditsAndDetach) {
    UTCharBuffer b("  \thello world \t ");
    b.skipBlanks();
    b.trimEnd();
    EXPECT_STREQ(b.text(), "hello world");
    EXPECT_EQ(b.peek(), 'h');
    b.skip(6);
    EXPECT_STREQ(b.text(), "world");
    b.skip(100);
    EXPECT_EQ(b.length(), 0u);
    EXPECT_EQ(b.peek(), 0);

    UTCharBuffer e("abcdef");
    // Traced: removing two characters at 1 turns "abcdef" into "adef", and a count of -1 cuts from
    // position 2 to the end. A start beyond the text and a count of -2 change nothing.
    e.erase(1, 2);
    EXPECT_STREQ(e.text(), "adef");
    e.erase(2, -1);
    EXPECT_STREQ(e.text(), "ad");
    e.erase(5, 1);
    e.erase(0, -2);
    EXPECT_STREQ(e.text(), "ad");
    e.removeLast();
    EXPECT_STREQ(e.text(), "a");

    UTCharBuffer f("xyz hello");
    // After the skip, positions count from the read position, so the first 'l' of "hello" is at 2.
    // The detached text starts there too, without "xyz ".
    f.skip(4);
    EXPECT_EQ(f.find('l', 0), 2);
    EXPECT_EQ(f.find("llo"), 2);
    EXPECT_EQ(f.find('q', 0), -1);
    UTCharBuffer *sub = f.substring(1, 3);
    EXPECT_STREQ(sub->text(), "ell");
    delete sub;
    char out[8] = {};
    EXPECT_EQ(f.copyOut(out, 3, 2), 3u);
    EXPECT_STREQ(out, "llo");
    char *owned = f.detach(false);
    EXPECT_STREQ(owned, "hello");
    gen_free_hook(owned);
    EXPECT_EQ(f.length(), 0u);
}

// A buffer keeps no storage after detach; whatever grows it again leaves
// room for the terminating NUL, so its text stays a C string.
TEST(UTCharBuffer, GrowingAfterDetachKeepsTheTextTerminated) {
    // The lambdas capture nothing and so convert to plain function pointers, which lets one table
    // hold all the ways to grow.
    struct Case {
        const char *what;
        void (*fill)(UTCharBuffer &);
        const char *want;
    } cases[] = {
        {"appendChar", [](UTCharBuffer &b) { b.appendChar('a'); }, "a"},
        {"append", [](UTCharBuffer &b) { b.append("abc"); }, "abc"},
        {"append n", [](UTCharBuffer &b) { b.append("abcdef", 2); }, "ab"},
        {"append UTString", [](UTCharBuffer &b) { b.append(UTString("xyz")); }, "xyz"},
        {"appendNul", [](UTCharBuffer &b) { b.appendNul(); }, ""},
        {"reserve", [](UTCharBuffer &b) { b.reserve(0); }, ""},
        {"appendChar twice", [](UTCharBuffer &b) { b.appendChar('a'); b.appendChar('b'); }, "ab"},
    };
    for (const Case &c : cases) {
        UTCharBuffer b("start");
        gen_free_hook(b.detach(false));
        EXPECT_EQ(b.capacity(), 0u);
        c.fill(b);
        EXPECT_STREQ(b.text(), c.want) << c.what;
        ASSERT_GT(b.capacity(), b.length()) << c.what; // the NUL's byte is the buffer's own
        EXPECT_EQ(b.text()[b.length()], '\0') << c.what;
        char *again = b.detach(false);
        EXPECT_STREQ(again, c.want) << c.what;
        gen_free_hook(again);
    }
}

TEST(UTCharBuffer, Quoting) {
    UTCharBuffer b;
    b.appendMaybeQuoted("plain");
    b.appendChar(' ');
    // A text with a blank or quotes is put in quotes, with inner quotes and backslashes escaped by
    // a backslash, while "plain" stays bare.
    b.appendMaybeQuoted("a \"b\"");
    b.appendChar(' ');
    b.appendQuoted("c\\d");
    EXPECT_STREQ(b.text(), "plain \"a \\\"b\\\"\" \"c\\\\d\"");
}

TEST(UTStringList, SplitJoinAndSort) {
    UTStringList list;
    // Empty items are dropped, so two commas in a row and the one at the end add nothing.
    list.split(",", "a,,b,");
    EXPECT_EQ(texts(list), "a|b|");
    UTString out("");
    list.join(",", &out);
    EXPECT_STREQ(out.c_str(), "a,b");
    UTString prefixed("x");
    // Joining onto a text that is not empty puts a separator first; the empty one above got none.
    list.join(",", &prefixed);
    EXPECT_STREQ(prefixed.c_str(), "x,a,b");
    UTStringList whole;
    whole.split("", "a,b");
    EXPECT_EQ(texts(whole), "a,b|");

    UTStringList sorted;
    sorted.append("b");
    sorted.append("a");
    sorted.append("b");
    sorted.sort(false, true);
    EXPECT_EQ(texts(sorted), "a|b|");
    EXPECT_EQ(sorted.count(), 2);
}

TEST(UTStringList, EditingFindingAndCopies) {
    UTStringList list;
    list.append("two");
    list.prepend("one");
    // Several arguments are joined into one item, "xyz", rather than added as three.
    list.append("x", "y", "z");
    list.insertBefore(list.find("xyz"), "three");
    list.prepend("a", "b");
    EXPECT_EQ(texts(list), "ab|one|two|three|xyz|");
    UTStringList copy(list);
    EXPECT_TRUE(copy.equals(list));
    copy.removeLast();
    EXPECT_FALSE(copy.equals(list));
    list.append("two");
    list.removeAll("two");
    EXPECT_EQ(texts(list), "ab|one|three|xyz|");
    UTStringList drop;
    drop.append("one");
    drop.append("xyz");
    list.removeAllIn(drop);
    EXPECT_EQ(texts(list), "ab|three|");
    // Appending a list to itself must stop at the old end, or it would chase its own new nodes for
    // ever.
    list.appendAll(list);
    EXPECT_EQ(texts(list), "ab|three|ab|three|");
    UTStringList *clone = UTStringList::clone(&list);
    EXPECT_TRUE(clone->equals(list));
    delete clone;
    EXPECT_EQ(UTStringList::clone(nullptr), nullptr);
    // Here the list of texts to remove shrinks while it is being used.
    list.removeAllIn(list);
    EXPECT_EQ(list.count(), 0);
}
