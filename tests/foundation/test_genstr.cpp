/*
 * Checks the gen_* string functions against fixed expected results: character classes,
 * comparisons, searches, copies and concatenations, tokenizers, URL pieces and hashes. Much of it
 * is table driven: a local Case struct pairs inputs with expected results, and a loop runs the
 * functions over the rows and labels a failure with its row. Functions that return new strings are
 * read through take, under which a NULL result compares equal to nullopt and stays distinct from
 * "". Ownership tests first put a HookRecorder on the stack, which swaps the allocation hooks,
 * logs blocks in static records, and puts the hooks back on scope exit. Those statics are shared,
 * so two recorders must not be alive at once.
 */
#include "foundation/genstr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "foundation/genalloc.h"
#include "take_text.h"

namespace {


// Records the blocks handed out and freed through the hooks, so tests can
// check ownership: who allocates through the hooks and who frees what. The
// records are fixed arrays, since the hooks also serve operator new.
struct HookRecorder {
    // Upper bound per record. Past it add drops the pointer silently, so a test that keeps more
    // than 256 blocks live, or frees more than that between clears, would get false from from_hook
    // or was_freed.
    static constexpr int kMax = 256;
    // An unordered bag of addresses. Pointers are compared but not dereferenced, so entries may
    // refer to blocks that are already released.
    struct Record {
        void *blocks[kMax];
        int count;
        void clear() { count = 0; }
        bool empty() const { return count == 0; }
        bool has(void *p) const {
            for (int i = 0; i < count; i++)
                if (blocks[i] == p) return true;
            return false;
        }
        void add(void *p) {
            if (count < kMax) blocks[count++] = p;
        }
        void remove(void *p) {
            for (int i = 0; i < count; i++)
                if (blocks[i] == p) {
                    // Fills the hole with the last entry instead of shifting, so order is not
                    // kept: removing p from {p, q, r} leaves {r, q}. One match is removed per
                    // call, which pairs one free with one allocation.
                    blocks[i] = blocks[--count];
                    return;
                }
        }
    };
    // Static because the hooks are plain function pointers with no context argument, so calloc_rec
    // and free_rec have no object to reach.
    static inline Record live;
    // A history, not a state: an address stays here until clear, even if the allocator hands the
    // same block out again.
    static inline Record freed;
    static inline gen_calloc_fn saved_calloc;
    static inline gen_free_fn saved_free;

    static void *calloc_rec(uint32_t count, uint32_t size) {
        void *p = saved_calloc(count, size);
        live.add(p);
        return p;
    }
    // NULL is forwarded without being recorded, so freeing nothing leaves freed empty. A block
    // allocated before the recorder existed is absent from live, so its removal does nothing and
    // it shows up in freed alone.
    static void free_rec(void *p) {
        if (p) {
            live.remove(p);
            freed.add(p);
        }
        saved_free(p);
    }
    // Empties the records before installing the hooks, so nothing from an earlier test counts. The
    // current hooks must be saved before they are overwritten, because the recording functions
    // forward to the saved ones; constructing a second recorder inside the first would save
    // calloc_rec itself and make it call itself without end.
    HookRecorder() {
        live.clear();
        freed.clear();
        saved_calloc = gen_calloc_hook;
        saved_free = gen_free_hook;
        gen_calloc_hook = calloc_rec;
        gen_free_hook = free_rec;
    }
    // Restoring in the destructor also covers a test that returns early from a failed ASSERT, so
    // later tests do not run with the recording hooks.
    ~HookRecorder() {
        gen_calloc_hook = saved_calloc;
        gen_free_hook = saved_free;
    }
    static bool was_freed(void *p) { return freed.has(p); }
    // True while the block is still live: once free_rec has seen it, the answer turns false.
    static bool from_hook(void *p) { return live.has(p); }
};

// ---- Character classes ----

TEST(GenStrClasses, SpotValues) {
    struct Case {
        // An int rather than a char, so the table can pass the same byte both as 0xC4 and as its
        // sign-extended negative value and demand equal answers.
        int c;
        int space, alnum, upper, blank, special, blank_char, op, path_sep, ident, word_break;
    };
    // Near neighbours differ on purpose. '\f' is a space but '\v' is not; '\r' is a space yet not
    // a blank char, so its word break class is 3 instead of 2. '_' is neither alnum nor ident but
    // still has word break class 0, like letters, while '$' is ident. ';' is special although it
    // lies above 32. The end of the string has its own word break class, -1.
    const Case cases[] = {
        // c      sp an up bl sc bc op ps id wb
        {' ', 1, 0, 0, 1, 1, 2, 0, 0, 0, 2},
        {'\t', 1, 0, 0, 1, 1, 2, 0, 0, 0, 2},
        {'\n', 1, 0, 0, 0, 1, 2, 0, 0, 0, 2},
        {'\r', 1, 0, 0, 0, 1, 0, 0, 0, 0, 3},
        {'\f', 1, 0, 0, 0, 1, 0, 0, 0, 0, 3},
        {'\v', 0, 0, 0, 0, 1, 0, 0, 0, 0, 3},
        {'\0', 0, 0, 0, 0, 1, 0, 0, 0, 0, -1},
        {'!', 0, 0, 0, 0, 0, 0, 9, 0, 0, 3},
        {'~', 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
        {127, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3},
        {';', 0, 0, 0, 0, 1, 0, 0, 0, 0, 3},
        {'A', 0, 1, 1, 0, 0, 0, 0, 0, 1, 0},
        {'Z', 0, 1, 1, 0, 0, 0, 0, 0, 1, 0},
        {'z', 0, 1, 0, 0, 0, 0, 0, 0, 1, 0},
        {'7', 0, 1, 0, 0, 0, 0, 0, 0, 1, 0},
        {'_', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {'$', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
        {'/', 0, 0, 0, 0, 0, 0, 9, 1, 0, 3},
        {'\\', 0, 0, 0, 0, 0, 0, 0, 1, 0, 3},
        {'|', 0, 0, 0, 0, 0, 0, 9, 0, 0, 3},
        {'&', 0, 0, 0, 0, 0, 0, 9, 0, 0, 3},
        {':', 0, 0, 0, 0, 0, 0, 9, 0, 0, 3},
        {'%', 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
        {'^', 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
        {0x80, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
        {0xFF, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
        // A high byte passed as a sign-extended plain char.
        {static_cast<int>(static_cast<signed char>(0xC4)), 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
        // Letters beyond ASCII are not letters.
        {0xC4, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0},
    };
    for (const Case &t : cases) {
        SCOPED_TRACE(t.c);
        EXPECT_EQ(gen_isspace(t.c), t.space);
        EXPECT_EQ(gen_isalnum(t.c), t.alnum);
        EXPECT_EQ(gen_isupper(t.c), t.upper);
        EXPECT_EQ(gen_isblank(t.c), t.blank);
        EXPECT_EQ(gen_is_special_char(t.c), t.special);
        EXPECT_EQ(gen_is_blank_char(t.c), t.blank_char);
        EXPECT_EQ(gen_is_operator_char(t.c), t.op);
        EXPECT_EQ(gen_is_path_sep(t.c), t.path_sep);
        EXPECT_EQ(gen_is_ident_char(t.c), t.ident);
        EXPECT_EQ(gen_word_break_class(t.c), t.word_break);
    }
    // The boundary of "below 33".
    EXPECT_EQ(gen_is_special_char(32), 1);
    EXPECT_EQ(gen_is_special_char(33), 0);
    EXPECT_EQ(gen_is_special_char(126), 0);
    // The operator characters that the table above leaves out. A match returns 9, not 1, so a
    // caller may test for nonzero but must not compare with 1.
    for (int c : {'=', '>', '<', '+', '-', '*'})
        EXPECT_EQ(gen_is_operator_char(c), 9) << char(c);
}

TEST(GenStrClasses, BlankString) {
    // An empty string counts as blank but NULL does not. A newline makes the string non-blank, in
    // line with gen_isblank, which rejects '\n'.
    EXPECT_EQ(gen_isblankstr(""), 1);
    EXPECT_EQ(gen_isblankstr(" \t \t"), 1);
    EXPECT_EQ(gen_isblankstr(nullptr), 0);
    EXPECT_EQ(gen_isblankstr(" x "), 0);
    EXPECT_EQ(gen_isblankstr(" \n"), 0);
}

// ---- Comparisons ----

TEST(GenStrCompare, EqualityNullRules) {
    struct Case {
        const char *a, *b;
        // Used by the two length-limited functions; eq and caseeq ignore it.
        int n;
        bool eq, caseeq, neq, ncaseeq;
    };
    // NULL equals NULL and nothing else, and that test comes before the length: "" against NULL is
    // unequal even with n = 0. For two real strings n <= 0 means equal. "abc" and "ab" agree for n
    // = 2, but at n = 3 'c' meets the terminator and they differ. The last two rows would wrongly
    // match if folding just set bit 0x20: '[' is 0x5B and '{' is 0x7B.
    const Case cases[] = {
        {nullptr, nullptr, 3, true, true, true, true},
        {nullptr, "", 3, false, false, false, false},
        {"", nullptr, 0, false, false, false, false},
        {"", "", 3, true, true, true, true},
        {"abc", "abc", 3, true, true, true, true},
        {"abc", "ABC", 3, false, true, false, true},
        {"abc", "abd", 2, false, false, true, true},
        {"abc", "ab", 2, false, false, true, true},
        {"abc", "ab", 3, false, false, false, false},
        {"abc", "xyz", 0, false, false, true, true},
        {"abc", "xyz", -4, false, false, true, true},
        // Only A-Z fold.
        {"\xC4", "\xE4", 1, false, false, false, false},
        {"[", "{", 1, false, false, false, false},
    };
    for (const Case &t : cases) {
        // NULL is replaced by a label because building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(t.a ? t.a : "(null)") + " / " + (t.b ? t.b : "(null)"));
        EXPECT_EQ(gen_streq(t.a, t.b), t.eq);
        EXPECT_EQ(gen_strcaseeq(t.a, t.b), t.caseeq);
        EXPECT_EQ(gen_strneq(t.a, t.b, t.n), t.neq);
        EXPECT_EQ(gen_strncaseeq(t.a, t.b, t.n), t.ncaseeq);
    }
}

// Unlike the equality functions, the ordering functions treat NULL as an empty string, so NULL
// against "" gives 0 here while gen_streq gives false.
TEST(GenStrCompare, ThreeWay) {
    struct Case {
        const char *a, *b;
        int n;
        // For gen_strcmp just the sign is compared, as its magnitude is not fixed by the test; the
        // other three must return exactly -1, 0 or 1.
        int cmp_sign, casecmp, ncmp, ncasecmp;
    };
    // "abc" against "ABD" shows the split between the families: by raw bytes 'a' (97) is above 'A'
    // (65), giving 1, but folded the first difference is 'c' against 'd', giving -1. With n <= 0
    // the limited forms compare nothing and return 0.
    const Case cases[] = {
        {nullptr, "", 5, 0, 0, 0, 0},
        {nullptr, nullptr, 5, 0, 0, 0, 0},
        {nullptr, "a", 5, -1, -1, -1, -1},
        {"a", nullptr, 5, 1, 1, 1, 1},
        {"abc", "ABD", 5, 1, -1, 1, -1},
        {"abc", "abd", 2, -1, -1, 0, 0},
        {"abc", "abd", 3, -1, -1, -1, -1},
        {"abc", "abd", 0, -1, -1, 0, 0},
        {"abc", "abd", -1, -1, -1, 0, 0},
        {"ab", "abc", 5, -1, -1, -1, -1},
        {"abc", "ab", 5, 1, 1, 1, 1},
        {"ABC", "abc", 5, -1, 0, -1, 0},
        // Folding goes to lower case: '[' (0x5B) sorts before 'a' (0x61) but after 'A'.
        {"[", "A", 5, 1, -1, 1, -1},
        // Signed bytes: 0x80 is below 'a' for the three-way family, above for strcmp.
        {"\x80", "a", 5, 1, -1, -1, -1},
        {"a", "\x80", 5, -1, 1, 1, 1},
        // Where the second string ends, a negative byte of the first is still smaller.
        {"\x80", "", 5, 1, -1, -1, -1},
        {"x\x80", "x", 5, 1, -1, -1, -1},
    };
    // Reduces a result to -1, 0 or 1 as a difference of two booleans: 5 gives 1 - 0 = 1, and -5
    // gives 0 - 1 = -1.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const Case &t : cases) {
        SCOPED_TRACE(std::string(t.a ? t.a : "(null)") + " / " + (t.b ? t.b : "(null)") +
                     " n=" + std::to_string(t.n));
        EXPECT_EQ(sign(gen_strcmp(t.a, t.b)), t.cmp_sign);
        EXPECT_EQ(gen_strcasecmp(t.a, t.b), t.casecmp);
        EXPECT_EQ(gen_strncmp(t.a, t.b, t.n), t.ncmp);
        EXPECT_EQ(gen_strncasecmp(t.a, t.b, t.n), t.ncasecmp);
    }
}

TEST(GenStrCompare, Length) {
    EXPECT_EQ(gen_strlen("abc"), 3);
    EXPECT_EQ(gen_strlen(""), 0);
    EXPECT_EQ(gen_strlen(nullptr), 0);
}

TEST(GenStrCompare, PrefixAndSuffix) {
    // The second argument is the prefix. A NULL prefix matches whatever the string is, even NULL,
    // while a NULL string fails against a real prefix, including the empty one.
    EXPECT_TRUE(gen_strprefix("abc", nullptr));
    EXPECT_TRUE(gen_strprefix(nullptr, nullptr));
    EXPECT_FALSE(gen_strprefix(nullptr, "a"));
    EXPECT_FALSE(gen_strprefix(nullptr, ""));
    EXPECT_TRUE(gen_strprefix("abc", ""));
    EXPECT_TRUE(gen_strprefix("abc", "ab"));
    EXPECT_TRUE(gen_strprefix("abc", "abc"));
    EXPECT_FALSE(gen_strprefix("ab", "abc"));
    EXPECT_FALSE(gen_strprefix("abc", "AB"));
    EXPECT_TRUE(gen_strcaseprefix("abc", "AB"));
    EXPECT_FALSE(gen_strcaseprefix(nullptr, "AB"));
    EXPECT_TRUE(gen_strcaseprefix(nullptr, nullptr));

    EXPECT_TRUE(gen_strnprefix("abx", "abc", 2));
    EXPECT_FALSE(gen_strnprefix("abx", "abc", 3));
    // A limit beyond the prefix is harmless: comparison ends at the end of "abc", so 10 acts like
    // 3.
    EXPECT_TRUE(gen_strnprefix("abc", "abc", 10));
    EXPECT_TRUE(gen_strnprefix("xyz", "abc", 0));
    // The NULL check precedes the length check, so even n = 0 does not make a NULL string match.
    EXPECT_FALSE(gen_strnprefix(nullptr, "abc", 0));
    EXPECT_TRUE(gen_strnprefix(nullptr, nullptr, 3));
    EXPECT_TRUE(gen_strncaseprefix("ABx", "abc", 2));
    EXPECT_FALSE(gen_strncaseprefix("ABx", "abc", 3));

    EXPECT_TRUE(gen_strsuffix("abc", nullptr));
    EXPECT_TRUE(gen_strsuffix(nullptr, nullptr));
    EXPECT_FALSE(gen_strsuffix(nullptr, "c"));
    EXPECT_TRUE(gen_strsuffix("abc", ""));
    EXPECT_TRUE(gen_strsuffix("abc", "bc"));
    EXPECT_TRUE(gen_strsuffix("abc", "abc"));
    // A suffix longer than the string must be refused before comparing, or the comparison would
    // start ahead of the string's first byte.
    EXPECT_FALSE(gen_strsuffix("bc", "abc"));
    EXPECT_FALSE(gen_strsuffix("abc", "BC"));
}

TEST(GenStrCompare, CaseKind) {
    // The kinds are 0 for upper case letters alone, 1 for lower case alone, 2 for a mix and 3 when
    // there is no ASCII letter. Digits and punctuation do not affect the kind: "A1-B" is still 0.
    // Bytes such as \xC4 are not letters, so they give 3, as do "" and NULL.
    const std::pair<const char *, int> cases[] = {
        {"ABC", 0}, {"A1-B", 0}, {"abc", 1}, {"a_b", 1},   {"aB", 2},       {"Ab", 2},
        {"A1b", 2}, {"123", 3},  {"", 3},    {nullptr, 3}, {"\xC4\xE4", 3},
    };
    for (auto [s, kind] : cases)
        EXPECT_EQ(gen_strcase_kind(s), kind) << (s ? s : "(null)");
}

// ---- Searches ----

TEST(GenStrSearch, FirstAndLast) {
    // Offsets in this text: a=0, b=1, X=2, a=3, b=4, so "ab" occurs at 0 and at 3.
    const char *s = "abXab";
    EXPECT_EQ(gen_strstr(s, "ab"), s);
    EXPECT_EQ(gen_strstr(s, "Xa"), s + 2);
    EXPECT_EQ(gen_strstr(s, "xa"), nullptr);
    // The search functions disagree on an empty needle: gen_strstr finds nothing, gen_strcasestr
    // returns the start of a non-empty text, and gen_strrstr returns its end. Callers cannot swap
    // one for another without handling this case.
    EXPECT_EQ(gen_strstr(s, ""), nullptr);
    // The cast picks the const overload; a bare nullptr would fit the mutable one just as well and
    // the call would be ambiguous.
    EXPECT_EQ(gen_strstr(static_cast<const char *>(nullptr), "a"), nullptr);
    EXPECT_EQ(gen_strstr(s, nullptr), nullptr);

    EXPECT_EQ(gen_strcasestr(s, "xA"), s + 2);
    EXPECT_EQ(gen_strcasestr(s, "AB"), s);
    EXPECT_EQ(gen_strcasestr(s, ""), s);
    // With both strings empty the result is NULL, although gen_strrstr returns the text itself for
    // the same input.
    EXPECT_EQ(gen_strcasestr("", ""), nullptr);
    EXPECT_EQ(gen_strcasestr(s, "abxabx"), nullptr);
    EXPECT_EQ(gen_strcasestr(static_cast<const char *>(nullptr), ""), nullptr);

    EXPECT_EQ(gen_strrstr(s, "ab"), s + 3);
    EXPECT_EQ(gen_strrstr(s, "abXab"), s);
    EXPECT_EQ(gen_strrstr(s, "abXabX"), nullptr);
    EXPECT_EQ(gen_strrstr(s, ""), s + 5);
    // Kept in a variable so that the argument and the expected pointer are the same address; two
    // separate "" literals need not share one.
    const char *empty = "";
    EXPECT_EQ(gen_strrstr(empty, ""), empty);
    EXPECT_EQ(gen_strrstr(s, "AB"), nullptr);
    EXPECT_EQ(gen_strcaserstr(s, "AB"), s + 3);
    EXPECT_EQ(gen_strcaserstr(s, "bxa"), s + 1);
    EXPECT_EQ(gen_strrstr(static_cast<const char *>(nullptr), "a"), nullptr);
    EXPECT_EQ(gen_strcaserstr(s, nullptr), nullptr);

    // The mutable overloads hand back mutable pointers into the same string.
    char buf[] = "key=value";
    char *eq = gen_strstr(buf, "=");
    // ASSERT rather than EXPECT, because the next statement writes through eq.
    ASSERT_EQ(eq, buf + 3);
    *eq = '\0';
    EXPECT_STREQ(buf, "key");
}

// ---- Copies and concatenations ----

TEST(GenStrCopy, DuplicatesAndCase) {
    // NULL in gives NULL out, which must stay distinguishable from a copy of "".
    EXPECT_EQ(take(gen_strdup(nullptr)), std::nullopt);
    EXPECT_EQ(take(gen_strdup("")), "");
    EXPECT_EQ(take(gen_strdup("abc")), "abc");
    EXPECT_EQ(take(gen_strndup("abc", 2)), "ab");
    EXPECT_EQ(take(gen_strndup("abc", 9)), "abc");
    // Zero is a valid length and yields an allocated empty string, whereas a negative length
    // yields NULL. A length past the end is cut to the string.
    EXPECT_EQ(take(gen_strndup("abc", 0)), "");
    EXPECT_EQ(take(gen_strndup("abc", -1)), std::nullopt);
    EXPECT_EQ(take(gen_strndup(nullptr, 3)), std::nullopt);
    // Case mapping touches ASCII letters alone: '-' and the byte \xC4 come through unchanged.
    EXPECT_EQ(take(gen_strtolower("AbC-\xC4z")), "abc-\xC4z");
    EXPECT_EQ(take(gen_strtoupper("aBc-\xE4Z")), "ABC-\xE4Z");
    EXPECT_EQ(take(gen_strtolower(nullptr)), std::nullopt);
    EXPECT_EQ(take(gen_strtoupper(nullptr)), std::nullopt);
}

TEST(GenStrCopy, NewStringsComeFromTheHook) {
    HookRecorder rec;
    char *a = gen_strdup("x");
    char *b = gen_strcat4("a", "b", nullptr, "d");
    char *c = gen_strcat_long("n", 5);
    EXPECT_TRUE(HookRecorder::from_hook(a));
    EXPECT_TRUE(HookRecorder::from_hook(b));
    EXPECT_TRUE(HookRecorder::from_hook(c));
    // Released through the hook, not with free, so free_rec sees the blocks and takes them out of
    // live.
    gen_free_hook(a);
    gen_free_hook(b);
    gen_free_hook(c);
    EXPECT_TRUE(HookRecorder::live.empty());
}

TEST(GenStrCopy, ReplaceAndAssign) {
    HookRecorder rec;
    // The copy is made before old is freed, so s may lie inside old.
    char *old = gen_strdup("hello");
    char *r = gen_strdup_replace(old, old + 1);
    EXPECT_TRUE(HookRecorder::was_freed(old));
    EXPECT_STREQ(r, "ello");
    // r is "ello", so two characters from r + 1 give "ll". The source lies inside the block being
    // replaced, so it has to be copied before that block is freed.
    r = gen_strndup_replace(r, r + 1, 2);
    EXPECT_STREQ(r, "ll");

    // Assigning the same pointer changes and frees nothing.
    char *p = r;
    // freed already holds the two blocks replaced above, so it must be cleared for the emptiness
    // check below to speak about this assignment alone.
    HookRecorder::freed.clear();
    EXPECT_EQ(gen_strassign(&p, p), r);
    EXPECT_EQ(p, r);
    EXPECT_TRUE(HookRecorder::freed.empty());

    EXPECT_STREQ(gen_strassign(&p, "new"), "new");
    EXPECT_TRUE(HookRecorder::was_freed(r));
    // Keeps the old address, since the next call overwrites p and the test still has to ask
    // whether that block was freed.
    char *q = p;
    // p is "new", so one character from p + 1 is "e", again read from the string being replaced.
    EXPECT_STREQ(gen_strnassign(&p, p + 1, 1), "e");
    EXPECT_TRUE(HookRecorder::was_freed(q));
    // Assigning NULL frees the old string and leaves p NULL, which is what allows live to be empty
    // at the end.
    gen_strassign(&p, nullptr);
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(HookRecorder::live.empty());
}

TEST(GenStrCopy, Concatenations) {
    struct Case {
        const char *name;
        // got is filled while the table is being built, so the calls have finished before the
        // comparing loop starts.
        Str got, want;
    };
    // In the two- and three-part forms a missing tail after an empty head gives NULL: ("", NULL)
    // is NULL, but (NULL, "") is "". With four or more parts, NULLs count as empty and the result
    // is "" even if nothing was given. gen_strjoin_char puts its separator in when both sides are
    // non-NULL, so "" and "x" give ";x" while NULL and "x" give "x"; a '\0' separator adds
    // nothing.
    const Case cases[] = {
        {"cat2 a b", take(gen_strcat2("a", "b")), "ab"},
        {"cat2 \"\" NULL", take(gen_strcat2("", nullptr)), std::nullopt},
        {"cat2 NULL \"\"", take(gen_strcat2(nullptr, "")), ""},
        {"cat2 NULL NULL", take(gen_strcat2(nullptr, nullptr)), std::nullopt},
        {"cat2 a NULL", take(gen_strcat2("a", nullptr)), "a"},
        {"cat2 \"\" \"\"", take(gen_strcat2("", "")), ""},
        {"ncat2 ab cde 2", take(gen_strncat2("ab", "cde", 2)), "abcd"},
        {"ncat2 ab cde 9", take(gen_strncat2("ab", "cde", 9)), "abcde"},
        {"ncat2 ab cde 0", take(gen_strncat2("ab", "cde", 0)), "ab"},
        {"ncat2 ab NULL 3", take(gen_strncat2("ab", nullptr, 3)), "ab"},
        {"ncat2 \"\" cde 1", take(gen_strncat2("", "cde", 1)), "c"},
        {"ncat2 NULL cde -1", take(gen_strncat2(nullptr, "cde", -1)), std::nullopt},
        {"ncat2 NULL NULL 1", take(gen_strncat2(nullptr, nullptr, 1)), std::nullopt},
        {"cat3 a b c", take(gen_strcat3("a", "b", "c")), "abc"},
        {"cat3 \"\" \"\" \"\"", take(gen_strcat3("", "", "")), ""},
        {"cat3 NULL \"\" x", take(gen_strcat3(nullptr, "", "x")), "x"},
        {"cat3 a NULL c", take(gen_strcat3("a", nullptr, "c")), "ac"},
        {"cat3 \"\" b NULL", take(gen_strcat3("", "b", nullptr)), "b"},
        {"cat3 \"\" NULL NULL", take(gen_strcat3("", nullptr, nullptr)), std::nullopt},
        {"cat3 NULL NULL \"\"", take(gen_strcat3(nullptr, nullptr, "")), ""},
        {"join \"\" ; x", take(gen_strjoin_char("", ';', "x")), ";x"},
        {"join a ; \"\"", take(gen_strjoin_char("a", ';', "")), "a;"},
        {"join a ; NULL", take(gen_strjoin_char("a", ';', nullptr)), "a"},
        {"join NULL ; x", take(gen_strjoin_char(nullptr, ';', "x")), "x"},
        {"join NULL ; NULL", take(gen_strjoin_char(nullptr, ';', nullptr)), std::nullopt},
        {"join a NUL b", take(gen_strjoin_char("a", '\0', "b")), "ab"},
        {"join \"\" NUL NULL", take(gen_strjoin_char("", '\0', nullptr)), std::nullopt},
        {"join a / b", take(gen_strjoin_char("a", '/', "b")), "a/b"},
        {"cat4 NULLs", take(gen_strcat4(nullptr, nullptr, nullptr, nullptr)), ""},
        {"cat4", take(gen_strcat4("a", nullptr, "", "d")), "ad"},
        {"cat5", take(gen_strcat5("1", "2", "3", "4", "5")), "12345"},
        {"cat6", take(gen_strcat6("1", "2", nullptr, "4", "5", "6")), "12456"},
        {"cat7", take(gen_strcat7("1", "2", "3", "4", "5", "6", "7")), "1234567"},
        {"cat8", take(gen_strcat8("1", "2", "3", "4", "5", "6", "7", "8")), "12345678"},
        {"cat9", take(gen_strcat9("1", "2", "3", "4", "5", "6", "7", "8", "9")), "123456789"},
        {"cat9 NULLs",
         take(gen_strcat9(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)),
         ""},
        {"cat_long", take(gen_strcat_long("n=", -5)), "n=-5"},
        {"cat_long NULL", take(gen_strcat_long(nullptr, 7)), "7"},
        {"cat_long \"\"", take(gen_strcat_long("", 0)), "0"},
        {"join_long", take(gen_strjoin_long("a", ',', 1234567890123L)), "a,1234567890123"},
        {"join_long NULL", take(gen_strjoin_long(nullptr, ',', -3)), "-3"},
        {"join_long NUL", take(gen_strjoin_long("a", '\0', 42)), "a42"},
    };
    for (const Case &t : cases)
        EXPECT_EQ(t.got, t.want) << t.name;
}

TEST(GenStrCopy, FreeFormsFreeTheirFirstArgument) {
    HookRecorder rec;
    struct Case {
        const char *name;
        // A plain function pointer, which works because the lambdas capture nothing.
        char *(*build)(char *);
        Str want;
    };
    // The first argument is consumed by the call. cat2 and cat3 pass a again as a later part:
    // "abab" can come out only if the new string is finished before a is freed.
    const Case cases[] = {
        {"cat2", [](char *a) { return gen_strcat2_free(a, a); }, "abab"},
        {"ncat2", [](char *a) { return gen_strncat2_free(a, "xyz", 1); }, "abx"},
        {"cat3", [](char *a) { return gen_strcat3_free(a, "-", a); }, "ab-ab"},
        {"join", [](char *a) { return gen_strjoin_char_free(a, ':', "c"); }, "ab:c"},
        {"cat4", [](char *a) { return gen_strcat4_free(a, "1", "2", "3"); }, "ab123"},
        {"cat5", [](char *a) { return gen_strcat5_free(a, "1", "2", "3", "4"); }, "ab1234"},
        {"cat6", [](char *a) { return gen_strcat6_free(a, "1", "2", "3", "4", "5"); }, "ab12345"},
        {"cat7", [](char *a) { return gen_strcat7_free(a, "1", "2", "3", "4", "5", "6"); }, "ab123456"},
        {"cat8", [](char *a) { return gen_strcat8_free(a, "1", "2", "3", "4", "5", "6", "7"); }, "ab1234567"},
        {"cat9", [](char *a) { return gen_strcat9_free(a, "1", "2", "3", "4", "5", "6", "7", "8"); },
         "ab12345678"},
        {"cat_long", [](char *a) { return gen_strcat_long_free(a, 12); }, "ab12"},
        {"join_long", [](char *a) { return gen_strjoin_long_free(a, '#', 3); }, "ab#3"},
    };
    for (const Case &t : cases) {
        char *a = gen_strdup("ab");
        EXPECT_EQ(take(t.build(a)), t.want) << t.name;
        // Uses a as an address to look up; its contents are gone by now.
        EXPECT_TRUE(HookRecorder::was_freed(a)) << t.name;
    }
    // A NULL first argument is fine.
    EXPECT_EQ(take(gen_strcat2_free(nullptr, "x")), "x");
    // Proves there is no leak on either side: the consumed arguments and the results handed to
    // take have both been released.
    EXPECT_TRUE(HookRecorder::live.empty());
}

// ---- Tokenizers ----

TEST(GenStrTokens, StrtokSkipsEmptyTokens) {
    // Must be a writable array, since the tokenizer ends a token by writing '\0' over its
    // delimiter. The two leading commas are skipped, the comma at index 3 is overwritten, and next
    // points at "b" at index 4.
    char text[] = ",,a,b";
    char *next = text;
    char *tok = gen_strtok_r(next, ",", &next);
    EXPECT_STREQ(tok, "a");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "b");
    tok = gen_strtok_r(next, ",", &next);
    EXPECT_STREQ(tok, "b");
    // NULL marks that the text ended with this token; passing that NULL back in is allowed and
    // returns NULL again.
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(gen_strtok_r(next, ",", &next), nullptr);

    char only[] = ";;,";
    next = only;
    // A text made up of delimiters has no token, and next is set to NULL so that a caller's loop
    // ends.
    EXPECT_EQ(gen_strtok_r(only, ",;", &next), nullptr);
    EXPECT_EQ(next, nullptr);

    // Longer delimiter sets, and no next pointer.
    char words[] = "  one,\ttwo";
    EXPECT_STREQ(gen_strtok_r(words, " \t,", nullptr), "one");
    // Exactly one delimiter is consumed after a token: the comma at index 5 becomes '\0' and the
    // tab at index 6 stays, to be skipped as a leading delimiter by a following call.
    EXPECT_STREQ(words + 6, "\ttwo");

    // An empty set makes the whole rest one token.
    char whole[] = "a,b c";
    next = whole;
    EXPECT_STREQ(gen_strtok_r(whole, "", &next), "a,b c");
    EXPECT_EQ(next, nullptr);
    char empty[] = "";
    EXPECT_EQ(gen_strtok_r(empty, "", &next), nullptr);
}

TEST(GenStrTokens, StrsepKeepsEmptyTokens) {
    char text[] = ",,a,b";
    char *next = text;
    std::vector<std::string> got;
    // In contrast to gen_strtok_r, two adjacent delimiters enclose an empty token, so the leading
    // commas give two empty strings before "a".
    while (next) {
        char *tok = gen_strsep(next, ",", &next);
        // Needed for text that ends in a delimiter: next then points at an empty rest, for which
        // gen_strsep returns NULL without changing next. A loop testing next alone would not end.
        if (!tok) break;
        got.push_back(tok);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"", "", "a", "b"}));
    EXPECT_EQ(next, nullptr);

    // A known non-NULL value in next tells "left untouched" apart from "set to NULL" in the
    // failing calls that follow.
    char sentinel[] = "x";
    next = sentinel;
    char empty[] = "";
    EXPECT_EQ(gen_strsep(empty, ",", &next), nullptr);
    EXPECT_EQ(next, sentinel);
    EXPECT_EQ(gen_strsep(nullptr, ",", &next), nullptr);
    EXPECT_EQ(next, sentinel);
    char abc[] = "a,b";
    // An empty delimiter set yields no token here, while gen_strtok_r returns the whole text as
    // one.
    EXPECT_EQ(gen_strsep(abc, "", &next), nullptr);
    EXPECT_EQ(next, sentinel);
    EXPECT_STREQ(abc, "a,b");

    // A delimiter at the very end leaves an empty rest, which yields no token.
    char tail[] = "a;";
    next = tail;
    EXPECT_STREQ(gen_strsep(next, ";:,", &next), "a");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "");
    EXPECT_EQ(gen_strsep(next, ";:,", &next), nullptr);
}

TEST(GenStrTokens, Wildmatch) {
    struct Case {
        const char *pattern, *s;
        // Number of characters of s to match; s itself may be longer.
        int length;
        bool case_sensitive, match;
    };
    // The pattern has to cover exactly the first length characters: "abc" matches "abcdef" for
    // length 3 but not for 4. '?' needs one character, so it fails on an empty text, while '*'
    // accepts none.
    const Case cases[] = {
        {"a*c", "abbc", 4, true, true},
        {"a*c", "abbc", 3, true, false},
        {"?", "", 0, true, false},
        {"?", "x", 1, true, true},
        {"??", "x", 1, true, false},
        {"*", "", 0, true, true},
        {"", "", 0, true, true},
        {"", "a", 1, true, false},
        {"abc", "abcdef", 3, true, true},
        {"abc", "abcdef", 4, true, false},
        {"a?c", "abc", 3, true, true},
        {"*b", "abbc", 4, true, false},
        {"*c*", "abcd", 4, true, true},
        {"**c", "abc", 3, true, true},
        {"a*b*c", "axxbyyc", 7, true, true},
        {"a*b*c", "axxbyy", 6, true, false},
        {"A*C", "abbc", 4, true, false},
        {"A*C", "abbc", 4, false, true},
        {"a", "A", 1, false, true},
        // Only letters ignore case: '@' | 0x20 is '`', but '@' matches only itself.
        {"@", "`", 1, false, false},
        {"[", "{", 1, false, false},
        // A star does not stop at the length.
        {"*x", "abcx", 3, true, false},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(gen_wildmatch(t.pattern, t.s, t.length, t.case_sensitive), t.match)
            << t.pattern << " vs " << std::string(t.s, static_cast<size_t>(t.length));
    }
    // Many stars over a long text that cannot match still finish.
    std::string text(200, 'a');
    // Trying each way of spreading the stars over 200 equal letters would take practically
    // forever, so the matcher must not go back through earlier stars. The second pattern drops the
    // final 'b' and must succeed on the same text.
    EXPECT_FALSE(gen_wildmatch("*a*a*a*a*a*a*a*a*a*a*b", text.c_str(), 200, true));
    EXPECT_TRUE(gen_wildmatch("*a*a*a*a*a*a*a*a*a*a", text.c_str(), 200, true));
}

TEST(GenStrTokens, SplitCmdword) {
    struct Case {
        const char *line;
        const char *word;
        int next; // offset into line, -1 for NULL
    };
    // A quote pair around the whole word is stripped, as in "a b" with next at offset 6, but
    // quotes within a word stay and merely protect the blank, as in x"a b"y with next at 8. Up to
    // two enclosing pairs go: ""x"" becomes x, and """x""" keeps one pair. A backslash stays in
    // the word and stops the quote after it from opening or closing. A leading blank is not
    // skipped; it ends an empty word.
    const Case cases[] = {
        {"abc def", "abc", 4},
        {"abc", "abc", -1},
        {"", "", -1},
        {" x", "", 1},
        {"a\tb", "a", 2},
        {"\"a b\" c", "a b", 6},
        {"x\"a b\"y z", "x\"a b\"y", 8},
        {"a\\\"b c", "a\\\"b", 5},
        {"a\\\\ b", "a\\\\", 4},
        {"\"a\\\" b\" c", "a\\\" b", 8},
        {"\"\"x\"\"", "x", -1},
        {"\"\"\"x\"\"\"", "\"x\"", -1},
        {"\"", "\"", -1},
        {"\"\"", "", -1},
        {"\"open quote", "\"open quote", -1},
    };
    for (const Case &t : cases) {
        char *word = nullptr;
        // A non-NULL start value, so the rows that expect NULL fail if the function does not write
        // next.
        const char *next = "unset";
        gen_split_cmdword(t.line, &word, &next);
        EXPECT_EQ(take(word), t.word) << t.line;
        if (t.next < 0)
            EXPECT_EQ(next, nullptr) << t.line;
        else
            EXPECT_EQ(next, t.line + t.next) << t.line;
    }
}

TEST(GenStrTokens, CharClass) {
    struct Case {
        int prev, cur, next;
        bool backslash, comments;
        int cls;
    };
    const Case cases[] = {
        {'a', 0, 0, true, true, 0},
        {'a', '\\', 'n', true, false, 8},
        {'\\', 'n', ' ', true, false, 8},
        {'a', '\\', 'n', false, false, 13},
        {'\\', 'n', ' ', false, false, 1},
        {' ', 'x', ' ', false, false, 1},
        {' ', '_', ' ', false, false, 1},
        {' ', '$', ' ', false, false, 1},
        {' ', 0xC4, ' ', false, false, 1},
        {'n', '\'', 't', false, false, 1},
        {' ', '\'', 't', false, false, 13},
        {'n', '\'', ' ', false, false, 13},
        {'a', ' ', 'b', false, false, 2},
        {'a', '\n', 'b', false, false, 2},
        {'a', '-', 'b', false, false, 9},
        {'a', ';', 'b', false, false, 3},
        {'a', ',', 'b', false, false, 4},
        {' ', '/', '/', false, true, 10},
        {'/', '/', ' ', false, true, 10},
        {' ', '/', '*', false, true, 10},
        {'*', '/', ' ', false, true, 10},
        {'/', '*', ' ', false, true, 10},
        {' ', '*', '/', false, true, 10},
        {' ', '/', '/', false, false, 13},
        {' ', '*', '*', false, true, 13},
        {' ', '/', ' ', false, true, 13},
        {' ', '(', 'x', false, false, 5},
        {' ', '{', 'x', false, false, 6},
        {' ', '[', 'x', false, false, 7},
        {'(', '.', ' ', false, false, 5},
        {'{', '+', ' ', false, false, 6},
        {'[', '"', ' ', false, false, 7},
        {'(', ')', ' ', false, false, 12},
        {'{', '}', ' ', false, false, 12},
        {'[', ']', ' ', false, false, 12},
        {'(', ']', ' ', false, false, 5},
        {' ', ')', ' ', false, false, 13},
        {' ', '.', ' ', false, false, 13},
        // Earlier classes win over "after an opener".
        {'(', 'x', ' ', false, false, 1},
        {'(', ' ', ' ', false, false, 2},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(gen_char_class(t.prev, t.cur, t.next, t.backslash, t.comments), t.cls)
            << "prev=" << t.prev << " cur=" << t.cur << " next=" << t.next;
    }
}

TEST(GenStrTokens, QuoteCharFor) {
    // The result is the quote to put around the string, or 0 for none. Blanks, parentheses, ';'
    // and an empty string call for '"'; a '"' inside switches to '\''. With both quotes inside
    // neither fits, giving 0, unless a blank forces '"'. Text fully enclosed in backquotes is left
    // alone, but an unclosed backquote is not.
    const std::pair<const char *, int> cases[] = {
        {"", '"'},          {"plain", 0},     {"a b", '"'},         {"a\tb", '"'}, {"f(x)", '"'},
        {"x)", '"'},        {"a;b", '"'},     {"say\"hi", '\''},    {"it's", '"'}, {"both\"'", 0},
        {"both\"' x", '"'}, {"`cmd arg`", 0}, {"`unclosed x", '"'},
    };
    for (auto [s, q] : cases)
        EXPECT_EQ(gen_quote_char_for(s), q) << s;
}

// ---- URL pieces ----

TEST(GenStrUrl, Pieces) {
    EXPECT_TRUE(gen_is_url("file://x"));
    EXPECT_TRUE(gen_is_url("http://host:80/path"));
    // The first ':' or '/' must already begin "://". Here the first colon is followed by "/x", so
    // the later "://" does not count.
    EXPECT_FALSE(gen_is_url("c:/x://y"));
    EXPECT_FALSE(gen_is_url("a:b://c"));
    EXPECT_FALSE(gen_is_url("a/b://c"));
    EXPECT_FALSE(gen_is_url("no url"));
    EXPECT_FALSE(gen_is_url(nullptr));

    // The host piece keeps its port.
    EXPECT_EQ(take(gen_url_host("http://h:80/p/q")), "h:80");
    EXPECT_EQ(take(gen_url_host("http://h")), "h");
    // Nothing between "://" and the next '/' means an empty host, "", whereas a text without "://"
    // has no host at all and gives NULL.
    EXPECT_EQ(take(gen_url_host("file:///x")), "");
    EXPECT_EQ(take(gen_url_host("host/p")), std::nullopt);
    EXPECT_EQ(take(gen_url_host(nullptr)), std::nullopt);

    const char *u = "http://h/p/q";
    EXPECT_EQ(gen_url_path(u), u + 8);
    const char *bare = "http://h";
    // A URL without a path yields a pointer to the terminator, not NULL, so the caller can read it
    // as an empty string.
    EXPECT_EQ(gen_url_path(bare), bare + 8);
    EXPECT_EQ(gen_url_path("h/p"), nullptr);

    EXPECT_EQ(take(gen_url_scheme("http://h")), "http");
    // gen_url_scheme just takes what precedes "://", so it accepts this text although gen_is_url
    // rejects it.
    EXPECT_EQ(take(gen_url_scheme("a:b://c")), "a:b");
    EXPECT_EQ(take(gen_url_scheme("://c")), "");
    EXPECT_EQ(take(gen_url_scheme("none")), std::nullopt);
}

// ---- Hashes ----

TEST(GenStrHash, KnownValues) {
    // Worked through the recurrence by hand and by a separate script.
    EXPECT_EQ(gen_strhash("a", 1), 0x166969F7);
    // The byte enters sign-extended: 0xFFFFFF80 ^ 0x96696996.
    EXPECT_EQ(gen_strhash("\x80", 1), 0x69969616);
    EXPECT_EQ(gen_strhash("ab", 2), 0x2DD2D350);
    EXPECT_EQ(gen_strhash("hello", 5), 0x5E64675E);
    EXPECT_EQ(gen_strhash("abcdefghijklmnopqrst", 20), 0x5397FFBD);
    // The literal is split because 'a', 'b' and 'c' are hex digits and would otherwise be read as
    // part of the \x80 escape.
    EXPECT_EQ(gen_strhash("\xFF\xFE\x80"
                          "abc",
                          6),
              0x4117BE96);
    EXPECT_EQ(gen_strhash_full("a", 1), 0x7E29668B);
    EXPECT_EQ(gen_strhash_full("\x80", 1), 0x13646896);
    EXPECT_EQ(gen_strhash_full("hello", 5), 0x4C7835DB);
    EXPECT_EQ(gen_strhash_full("abcdefghijklmnopqrst", 20), 0x695A0EB1);
    EXPECT_EQ(gen_strhash("", 0), 0);
}

TEST(GenStrHash, LongStringsSampleNineBytes) {
    const std::string base = "abcdefghijklmnopqrst"; // 20 bytes
    // The first three bytes, the last three, and three around the middle: with 20 / 2 = 10 those
    // are 9, 10 and 11.
    const std::set<int> sampled = {0, 1, 2, 9, 10, 11, 17, 18, 19};
    const int h0 = gen_strhash(base.c_str(), 20);
    for (int pos = 0; pos < 20; pos++) {
        std::string changed = base;
        // '#' does not occur in base, so the string really changes at each position.
        changed[static_cast<size_t>(pos)] = '#';
        int h = gen_strhash(changed.c_str(), 20);
        if (sampled.count(pos))
            EXPECT_NE(h, h0) << "position " << pos;
        else
            EXPECT_EQ(h, h0) << "position " << pos;
    }
    // The nine samples, in order, hash like a 9-byte string of them.
    std::string nine;
    for (int pos : {0, 1, 2, 9, 10, 11, 17, 18, 19})
        nine += base[static_cast<size_t>(pos)];
    EXPECT_EQ(h0, gen_strhash(nine.c_str(), 9));
    EXPECT_EQ(h0, gen_strhash_full(nine.c_str(), 9));
    // An odd length: half is 10 for 21 bytes.
    const std::string odd = "0123456789ABCDEFGHIJK";
    // 21 / 2 rounds down to 10, so the middle sample starts at index 9 and is "9AB".
    std::string odd_nine = "012" + odd.substr(9, 3) + "IJK";
    EXPECT_EQ(gen_strhash(odd.c_str(), 21), gen_strhash(odd_nine.c_str(), 9));
}

TEST(GenStrHash, FullHashPadsWithSpaces) {
    // Three bytes plus six spaces make nine, so a short string and its space-padded form hash
    // alike.
    EXPECT_EQ(gen_strhash_full("abc", 3), gen_strhash_full("abc      ", 9));
    EXPECT_EQ(gen_strhash_full("", 0), gen_strhash_full("         ", 9));
    EXPECT_NE(gen_strhash_full("abc", 3), gen_strhash("abc", 3));
    // Nine bytes need no padding and are not thinned out by sampling, so here both functions must
    // agree.
    EXPECT_EQ(gen_strhash_full("abcdefghi", 9), gen_strhash("abcdefghi", 9));
    // Every byte of a long string counts.
    EXPECT_NE(gen_strhash_full("abcdefghijklmnopqrst", 20), gen_strhash_full("abcdefgXijklmnopqrst", 20));
    // Only the given length is read.
    EXPECT_EQ(gen_strhash_full("abcXYZ", 3), gen_strhash_full("abc", 3));
}

} // namespace
