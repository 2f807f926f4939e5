/*
 * Pins down a C-style utility library by example: sorting and searching, tokenizing, splitting,
 * joining and wrapping text, tab and column arithmetic, and stepping through multibyte text. Many
 * tests are tables of inputs with exact results, run through one loop, with output variables
 * preset to values the call must overwrite. Lists returned by the library belong to the caller,
 * and take_list copies and frees them. The multibyte tests depend on the process-wide locale and
 * on a maximum character length the library caches when the locale is set, so their fixture puts
 * both back after each test.
 */
#include "foundation/gensort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "foundation/genalloc.h"
#include "test_files.h"

namespace {


// Takes a NULL-terminated list from the library, checks its terminator and
// frees it.
std::vector<std::string> take_list(char **list, int count) {
    std::vector<std::string> r;
    // ASSERT_NE cannot be used in a function that returns a value, so the null case is reported
    // here and left by hand on the next line.
    EXPECT_NE(list, nullptr);
    if (!list) return r;
    // A null entry before the end becomes visible text, so the comparison fails readably instead
    // of building a std::string from a null pointer.
    for (int i = 0; i < count; i++)
        r.push_back(list[i] ? list[i] : "<NULL>");
    EXPECT_EQ(list[count], nullptr);
    // Only the local copies are passed by address. The caller's own pointer is stale after this
    // and must not be used again.
    gen_strlist_free(&list, &count);
    return r;
}

using Strings = std::vector<std::string>;

// ---- Sorting ----

struct Item {
    int key;
    int id; // the input position
};

// Looks at the key alone, so items with equal keys tie and their ids reveal where the sort put
// them. A non-null context is an int that counts the comparisons.
int cmp_key(void *context, const void *a, const void *b) {
    if (context) ++*static_cast<int *>(context);
    int x = static_cast<const Item *>(a)->key, y = static_cast<const Item *>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

int cmp_int(void *, const void *a, const void *b) {
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Two comparisons instead of x - y, which could overflow for values far apart.
    return x < y ? -1 : (x > y ? 1 : 0);
}

std::vector<Item> items_of(const std::vector<int> &keys) {
    std::vector<Item> r;
    for (size_t i = 0; i < keys.size(); i++)
        r.push_back({keys[i], static_cast<int>(i)});
    return r;
}

// Keys lie in 0 to range - 1, so range must be positive. The fixed seed gives the same data on
// every run, and a small range forces duplicates.
std::vector<int> random_keys(size_t n, int range, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<int> r(n);
    for (int &k : r)
        k = static_cast<int>(rng() % static_cast<unsigned>(range));
    return r;
}

TEST(GenQsort, SortsLikeStdSort) {
    // Covers no element, a single one, and both sides of 6, where the exchange sort ends.
    const size_t sizes[] = {0, 1, 2, 3, 5, 6, 7, 35, 36, 37, 64, 100, 1000, 4099};
    for (size_t n : sizes) {
        // A range of 3 must repeat keys from 4 elements on, while a range of 1000000 leaves few
        // repeats in the smaller arrays.
        for (int range : {3, 1000000}) {
            SCOPED_TRACE("n " + std::to_string(n) + " range " + std::to_string(range));
            std::vector<int> keys = random_keys(n, range, static_cast<unsigned>(n * 31 + range));
            std::vector<int> expect = keys;
            std::sort(expect.begin(), expect.end());
            gen_qsort(nullptr, keys.data(), keys.size(), sizeof(int), cmp_int, nullptr);
            EXPECT_EQ(keys, expect);
        }
    }
}

TEST(GenQsort, OrderedAndReversedInput) {
    for (size_t n : {6u, 36u, 500u}) {
        std::vector<int> up(n), down(n), expect(n);
        for (size_t i = 0; i < n; i++) {
            up[i] = expect[i] = static_cast<int>(i);
            // For n 6 this fills 5, 4, 3, 2, 1, 0, the exact reverse of the expected result.
            down[i] = static_cast<int>(n - 1 - i);
        }
        gen_qsort(nullptr, up.data(), n, sizeof(int), cmp_int, nullptr);
        gen_qsort(nullptr, down.data(), n, sizeof(int), cmp_int, nullptr);
        EXPECT_EQ(up, expect);
        EXPECT_EQ(down, expect);
    }
}

// Elements of an odd size and at an unaligned address take the byte swap.
TEST(GenQsort, OddElementSizeAndUnalignedBase) {
    // Three chars give an element size of 3, which is no multiple of a machine word.
    struct Rec {
        char text[3];
    };
    const std::vector<std::string> words = {"zq", "ab", "mm", "aa", "zz", "ba", "qq", "ab", "cd", "dc"};
    std::vector<char> storage(1 + words.size() * 3);
    Rec *recs = reinterpret_cast<Rec *>(storage.data() + 1);
    // Three bytes are two letters and the terminator, so strcmp can work on each record directly.
    for (size_t i = 0; i < words.size(); i++)
        memcpy(recs[i].text, words[i].c_str(), 3);
    auto cmp = [](void *, const void *a, const void *b) {
        return strcmp(static_cast<const Rec *>(a)->text, static_cast<const Rec *>(b)->text);
    };
    gen_qsort(nullptr, recs, words.size(), sizeof(Rec), cmp, nullptr);
    std::vector<std::string> sorted = words, got;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 0; i < words.size(); i++)
        got.push_back(recs[i].text);
    EXPECT_EQ(got, sorted);

    // 8-byte elements at an address that is not a multiple of 4.
    std::vector<char> raw(2 + 40 * 8);
    // The vector's storage is itself aligned, so adding 2 gives an address that is even but not a
    // multiple of 4.
    char *base = raw.data() + 2;
    std::vector<int64_t> values(40);
    // 7919 leaves 39 when divided by 40, so the values run -20, 19, 18 and so on down to -19: each
    // number from -20 to 19 exactly once.
    for (size_t i = 0; i < values.size(); i++)
        values[i] = static_cast<int64_t>((i * 7919) % 40) - 20;
    memcpy(base, values.data(), values.size() * 8);
    auto cmp64 = [](void *, const void *a, const void *b) {
        // Copied into locals because reading an int64_t through a misaligned pointer is undefined.
        int64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x < y ? -1 : (x > y ? 1 : 0);
    };
    gen_qsort(nullptr, base, values.size(), 8, cmp64, nullptr);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(memcmp(base, values.data(), values.size() * 8), 0);
}

TEST(GenQsort, CallersSwapIsUsed) {
    // Static because a lambda with captures does not convert to a function pointer. It is set to 0
    // separately so that repeating the test in one process starts afresh.
    static int swaps;
    swaps = 0;
    auto swap = [](void *a, void *b, size_t size) {
        swaps++;
        std::vector<char> t(size);
        memcpy(t.data(), a, size);
        memcpy(a, b, size);
        memcpy(b, t.data(), size);
    };
    std::vector<int> keys = {5, 4, 3, 2, 1, 0, 9, 8, 7, 6};
    gen_qsort(nullptr, keys.data(), keys.size(), sizeof(int), cmp_int, swap);
    EXPECT_EQ(keys, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_GT(swaps, 0);
}

// Below 6 elements every position i is compared with every later j.
TEST(GenQsort, FiveElementsUseTheExchangeSort) {
    // Both statics serve the comparator, which cannot capture: calls records the compared
    // positions and origin turns addresses into indexes.
    static std::vector<std::pair<ptrdiff_t, ptrdiff_t>> calls;
    static const int *origin;
    calls.clear();
    int keys[5] = {1, 1, 1, 1, 1};
    origin = keys;
    auto cmp = [](void *, const void *a, const void *b) {
        // The subtraction is valid only while the sort passes pointers into the array itself, not
        // into a temporary copy.
        calls.emplace_back(static_cast<const int *>(a) - origin, static_cast<const int *>(b) - origin);
        // Always reporting a tie gives the sort no reason to exchange, so the record shows the
        // plain visiting order.
        return 0;
    };
    gen_qsort(nullptr, keys, 5, sizeof(int), cmp, nullptr);
    // The ten pairs in order: (0,1), (0,2), (0,3), (0,4), (1,2) and so on to (3,4).
    std::vector<std::pair<ptrdiff_t, ptrdiff_t>> expect;
    for (int i = 0; i < 5; i++)
        for (int j = i + 1; j < 5; j++)
            expect.emplace_back(i, j);
    EXPECT_EQ(calls, expect);

    int mixed[5] = {3, 1, 4, 1, 5};
    gen_qsort(nullptr, mixed, 5, sizeof(int), cmp_int, nullptr);
    EXPECT_EQ(std::vector<int>(mixed, mixed + 5), (std::vector<int>{1, 1, 3, 4, 5}));
}

TEST(GenQsort, ThousandEqualKeysStayInPlace) {
    static int swaps;
    swaps = 0;
    // This swap ignores the size and exchanges whole Items, so it fits only this element type.
    auto swap = [](void *a, void *b, size_t) {
        swaps++;
        std::swap(*static_cast<Item *>(a), *static_cast<Item *>(b));
    };
    std::vector<Item> items = items_of(std::vector<int>(1000, 7));
    int comparisons = 0;
    gen_qsort(&comparisons, items.data(), items.size(), sizeof(Item), cmp_key, swap);
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(items[static_cast<size_t>(i)].id, i);
    // Unchanged ids alone could also come from swaps that cancel out; the counter rules that out.
    EXPECT_EQ(swaps, 0);
    EXPECT_GT(comparisons, 0);
}

// The partition decides where equal keys end up: with the pivot 2 (the median
// of positions 0, 3 and 5) the 3s leave the order b, c, a.
TEST(GenQsort, PartitionOrderOfEqualKeys) {
    // The ids of the 3s number them 0, 1, 2, which are the a, b, c above; the other items carry
    // their position as id.
    std::vector<Item> items = {{3, 0}, {1, 1}, {3, 1}, {2, 3}, {3, 2}, {0, 5}};
    gen_qsort(nullptr, items.data(), items.size(), sizeof(Item), cmp_key, nullptr);
    std::vector<std::pair<int, int>> got;
    for (const Item &it : items)
        got.emplace_back(it.key, it.id);
    // This pins the exact order of the ties, so a different pivot choice or partition scheme can
    // fail here while still sorting correctly.
    EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{0, 5}, {1, 1}, {2, 3}, {3, 1}, {3, 2}, {3, 0}}));
}

TEST(GenQsortStable, KeepsInputOrderOfEqualKeys) {
    // Around the 64 elements whose positions are kept on the stack.
    for (size_t n : {2u, 5u, 6u, 40u, 64u, 65u, 1000u, 5000u}) {
        SCOPED_TRACE(n);
        // Only five different keys, so from 6 elements on there must be ties whose order can be
        // checked.
        std::vector<Item> items = items_of(random_keys(n, 5, static_cast<unsigned>(n)));
        std::vector<Item> expect = items;
        std::stable_sort(expect.begin(), expect.end(),
                         [](const Item &a, const Item &b) { return a.key < b.key; });
        gen_qsort_stable(nullptr, items.data(), n, sizeof(Item), cmp_key, nullptr);
        for (size_t i = 0; i < n; i++) {
            EXPECT_EQ(items[i].key, expect[i].key);
            EXPECT_EQ(items[i].id, expect[i].id);
        }
    }
    std::vector<Item> equal = items_of(std::vector<int>(1000, 1));
    gen_qsort_stable(nullptr, equal.data(), equal.size(), sizeof(Item), cmp_key, nullptr);
    for (int i = 0; i < 1000; i++)
        EXPECT_EQ(equal[static_cast<size_t>(i)].id, i);
    // An empty array may come with a null base.
    gen_qsort_stable(nullptr, nullptr, 0, sizeof(Item), cmp_key, nullptr);
}

TEST(GenBsearch, FindsPresentKeysOnly) {
    std::vector<int> sorted = {1, 3, 5, 7, 9, 11, 13};
    // The search passes the key first and the element second; the order matters as soon as the two
    // have different types.
    auto cmp = [](void *, const void *key, const void *element) { return cmp_int(nullptr, key, element); };
    for (size_t i = 0; i < sorted.size(); i++) {
        int key = sorted[i];
        // The result is the address of the element inside the array, not merely an equal value.
        EXPECT_EQ(gen_bsearch(nullptr, &key, sorted.data(), sorted.size(), sizeof(int), cmp), &sorted[i]);
    }
    // One key below the smallest, two in gaps, and one above the largest.
    for (int key : {0, 2, 8, 14}) {
        EXPECT_EQ(gen_bsearch(nullptr, &key, sorted.data(), sorted.size(), sizeof(int), cmp), nullptr) << key;
    }
    int key = 1;
    // The key 1 is in the array, but a count of 0 means it must not be looked at.
    EXPECT_EQ(gen_bsearch(nullptr, &key, sorted.data(), 0, sizeof(int), cmp), nullptr);
}

TEST(GenStrcmpPtr, SortsStringArrays) {
    const char *words[] = {"pear", nullptr, "apple", "Zebra", "apple", ""};
    // The elements are char pointers, so the comparator receives pointers to pointers.
    gen_qsort(nullptr, words, 6, sizeof(char *), gen_strcmp_ptr, nullptr);
    // NULL counts as "", and upper case sorts before lower case.
    EXPECT_TRUE(words[0] == nullptr || *words[0] == '\0');
    // NULL and the empty string tie and this sort is not stable, so either may come first.
    EXPECT_TRUE(words[1] == nullptr || *words[1] == '\0');
    EXPECT_STREQ(words[2], "Zebra");
    EXPECT_STREQ(words[3], "apple");
    EXPECT_STREQ(words[4], "apple");
    EXPECT_STREQ(words[5], "pear");
}

// ---- Tokens ----

TEST(GenScanToken, Table) {
    // end is the offset where the token stops. A null seps stands for a default set, which here
    // stops at space, tab, CR and LF. n limits how many bytes of seps count: with n 0 the set ", "
    // is empty and "a b" is one token of 3 bytes.
    struct ScanCase {
        const char *text;
        const char *seps;
        int n;
        ptrdiff_t end;
    };
    const ScanCase cases[] = {
        {"abc def", nullptr, -1, 3},   {"abc\tdef", nullptr, -1, 3},
        {"\"a b\" c", nullptr, -1, 5}, {"\"a\\\"b\" c", nullptr, -1, 6},
        {"\"abc", nullptr, -1, 4},    // unterminated: to the end
        {"\"ab\\", nullptr, -1, 4},   // a final backslash takes nothing along
        {"x\"a b\"", nullptr, -1, 3}, // a quote inside a token opens no quoted run
        {"abc\r\n", nullptr, -1, 3},   {"abc\ndef", nullptr, -1, 3},
        {" abc", nullptr, -1, 1}, // a separator alone is a token
        {"\rx", nullptr, -1, 1},       {"a,b c", ",", 1, 1},
        {"a b,c", ",", 1, 3},          {"a b", ", ", 0, 3}, // an empty set
        {"", nullptr, -1, 0},
    };
    for (const ScanCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gen_scan_token(c.text, c.seps, c.n) - c.text, c.end);
    }
    EXPECT_EQ(gen_scan_token(nullptr, nullptr, -1), nullptr);
}

TEST(GenTakeToken, CopiesAndUnquotes) {
    char *end = nullptr;
    // In memory the backslash and the t are two characters, so the quoted token is 6 bytes long
    // and *end lands on the space after it.
    const char *text = "\"a\\tb\" rest";
    EXPECT_EQ(take(gen_take_token(text, nullptr, -1, &end, false)), "\"a\\tb\"");
    EXPECT_EQ(end, text + 6);
    EXPECT_EQ(take(gen_take_token(text, nullptr, -1, &end, true)), "a\tb");
    // Only a token that starts with a double quote is decoded.
    EXPECT_EQ(take(gen_take_token("a\\tb c", nullptr, -1, &end, true)), "a\\tb");
    const char *empty = "";
    // An empty text has no token: the result is null, yet *end still points at the start.
    EXPECT_EQ(gen_take_token(empty, nullptr, -1, &end, true), nullptr);
    EXPECT_EQ(end, empty);
}

TEST(GenNextToken, QuotedAndEscaped) {
    const char *text = "  \"say \\\"hi\\\"\" x";
    char *next = nullptr;
    // *next already lies past the separators after the token, directly on the x.
    EXPECT_EQ(take(gen_next_token(text, nullptr, -1, &next, true)), "say \"hi\"");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "x");
    EXPECT_EQ(take(gen_next_token(text, nullptr, -1, &next, false)), "\"say \\\"hi\\\"\"");
    EXPECT_STREQ(next, "x");

    // The last token leaves *next at the end, not NULL.
    EXPECT_EQ(take(gen_next_token(next, nullptr, -1, &next, true)), "x");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "");
    // No token: NULL and *next NULL.
    EXPECT_EQ(gen_next_token(next, nullptr, -1, &next, true), nullptr);
    EXPECT_EQ(next, nullptr);
    // A non-null start value makes the null check below prove that the call wrote to *next.
    next = const_cast<char *>(text);
    EXPECT_EQ(gen_next_token(" \t ", nullptr, -1, &next, true), nullptr);
    EXPECT_EQ(next, nullptr);
    next = const_cast<char *>(text);
    EXPECT_EQ(gen_next_token(nullptr, nullptr, -1, &next, true), nullptr);
    EXPECT_EQ(next, nullptr);

    // Walking a command line.
    Strings words;
    const char *p = "open \"C:\\\\trace files\\\\a.zoq\"  -x  \"\"";
    char *cursor = const_cast<char *>(p);
    // cursor is both the input and the output of the call. The quoted empty word at the end yields
    // an empty but non-null string, so the loop stores it and stops only on the following call.
    while (char *word = gen_next_token(cursor, nullptr, -1, &cursor, true))
        words.push_back(take(word));
    EXPECT_EQ(words, (Strings{"open", "C:\\trace files\\a.zoq", "-x", ""}));

    EXPECT_EQ(take(gen_next_word("  first second")), "first");
    // Unlike the loop above, gen_next_word leaves the quotes in place.
    EXPECT_EQ(take(gen_next_word("\"a b\" c")), "\"a b\"");
    EXPECT_EQ(gen_next_word("   "), nullptr);
}

TEST(GenParseNumberToken, Table) {
    struct NumberCase {
        const char *text;
        uint32_t value;
        bool failed;
        ptrdiff_t end;
    };
    // Digits may be followed by a complete suffix and blanks: "10UL " ends at 5. Otherwise *end
    // stays after the digits and the call fails, as for "10kb" at 2. Prefixes select the base, so
    // 0x1f is 31 and 017 is 15. Empty or blank text gives 0 without failing.
    const NumberCase cases[] = {
        {"10UL ", 10, false, 5}, {"10kb", 10, true, 2}, {"10ux", 10, true, 2}, {" 0x1f\t y", 31, false, 7},
        {"017", 15, false, 3},   {"42", 42, false, 2},  {"", 0, false, 0},     {"  ", 0, false, 2},
        {"abc", 0, true, 0},     {"  abc", 0, true, 2}, {"5,", 5, true, 1},
    };
    for (const NumberCase &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        // Starts as the opposite of the expected flag, so a call that never writes it is caught.
        bool failed = !c.failed;
        EXPECT_EQ(gen_parse_number_token(c.text, &end, &failed), c.value);
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(end - c.text, c.end);
    }
    // Just a non-null marker that is never dereferenced; the call has to replace it with null.
    char *end = reinterpret_cast<char *>(1);
    bool failed = false;
    EXPECT_EQ(gen_parse_number_token(nullptr, &end, &failed), 0u);
    EXPECT_TRUE(failed);
    EXPECT_EQ(end, nullptr);
}

TEST(GenSplit, PiecesBetweenSeparators) {
    struct SplitCase {
        const char *text;
        const char *seps;
        Strings pieces;
    };
    // Every separator ends a piece, so two separators make three pieces even when some are empty,
    // and an empty text is one empty piece. With an empty or null set nothing splits.
    const SplitCase cases[] = {
        {"a,b,", ",", {"a", "b", ""}}, {",,", ",", {"", "", ""}},        {"", ",", {""}},
        {"abc", ",", {"abc"}},         {"a,b;c", ",;", {"a", "b", "c"}}, {"a,b", "", {"a,b"}},
        {"a,b", nullptr, {"a,b"}},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.text);
        int count = -1;
        char **list = gen_split(c.text, c.seps, &count);
        EXPECT_EQ(count, static_cast<int>(c.pieces.size()));
        EXPECT_EQ(take_list(list, count), c.pieces);
    }
    int count = -1;
    EXPECT_EQ(gen_split(nullptr, ",", &count), nullptr);
    EXPECT_EQ(count, 0);

    // The two spaces in a row produce an empty piece, as in the table above.
    char **list = gen_split_char("x y  z", ' ', &count);
    EXPECT_EQ(take_list(list, count), (Strings{"x", "y", "", "z"}));
}

TEST(GenJoin, Table) {
    // The trailing null lets the same array be joined by count or, with -1, up to its terminator.
    const char *abc[] = {"a", "b", "c", nullptr};
    EXPECT_EQ(take(gen_join(abc, 3, ", ", false)), "a, b, c");
    EXPECT_EQ(take(gen_join(abc, 3, ", ", true)), "a, b, c, ");
    EXPECT_EQ(take(gen_join(abc, -1, "/", false)), "a/b/c");
    EXPECT_EQ(take(gen_join(abc, 2, "/", true)), "a/b/");
    EXPECT_EQ(take(gen_join(abc, 1, "/", false)), "a");
    EXPECT_EQ(take(gen_join(abc, 3, nullptr, false)), "abc");
    const char *one_empty[] = {"", nullptr};
    EXPECT_EQ(take(gen_join(one_empty, -1, "-", false)), "");
    // Nothing to join gives null, which differs from joining one empty string, where the result is
    // "".
    EXPECT_EQ(gen_join(abc, 0, ",", false), nullptr);
    // abc + 3 points at the terminator, so this is an empty list.
    EXPECT_EQ(gen_join(abc + 3, -1, ",", false), nullptr);
    EXPECT_EQ(gen_join(nullptr, 3, ",", false), nullptr);
}

TEST(GenTokenFit, LastWholeToken) {
    const char *text = "aaa bbb ccc";
    // The result is the end of the last token that fits within the limit: 8 still gives 7, since
    // ccc ends at 11. Limits too small for the first token return 3 anyway, so a caller cutting
    // pieces from the text always moves forward.
    const std::pair<int, ptrdiff_t> cases[] = {{100, 11}, {11, 11}, {10, 7}, {8, 7}, {7, 7},
                                               {6, 3},    {3, 3},   {2, 3},  {0, 3}};
    for (auto [limit, end] : cases)
        EXPECT_EQ(gen_token_fit(text, limit, nullptr, -1) - text, end) << limit;
    const char *blanks = "   ";
    // With no token to keep, the result runs past all the blanks despite the limit of 1.
    EXPECT_EQ(gen_token_fit(blanks, 1, nullptr, -1) - blanks, 3);
    const char *lead = "  ab cd";
    // Leading blanks count towards the limit: ab ends at 4, and cd would end at 7, beyond 5.
    EXPECT_EQ(gen_token_fit(lead, 5, nullptr, -1) - lead, 4);
}

TEST(GenWrap, Lines) {
    struct WrapCase {
        const char *text;
        // first limits the first piece and width the later ones. With 3 and 7, "aaa bbb ccc ddd"
        // becomes "aaa", "bbb ccc" and "ddd".
        int first, width;
        bool skip;
        Strings pieces;
    };
    // Without skip, the blank at a break opens the next piece and uses up its width: " ccc ddd" is
    // exactly 8. A word longer than the limit stays whole. An empty text gives an empty list, not
    // null.
    const WrapCase cases[] = {
        {"aaa bbb ccc ddd", 7, 8, true, {"aaa bbb", "ccc ddd"}},
        {"aaa bbb ccc ddd", 7, 8, false, {"aaa bbb", " ccc ddd"}},
        {"aaa bbb ccc ddd", 3, 7, true, {"aaa", "bbb ccc", "ddd"}},
        {"abcdefghij xy", 4, 4, true, {"abcdefghij", "xy"}},
        {"short", 80, 80, true, {"short"}},
        {"a b   ", 1, 1, true, {"a", "b"}},
        {"", 10, 10, true, {}},
    };
    for (const WrapCase &c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.skip ? " skip" : ""));
        int count = -1;
        char **list = gen_wrap_line(c.text, c.first, c.width, nullptr, -1, c.skip, &count);
        EXPECT_EQ(take_list(list, count), c.pieces);
    }
    int count = -1;
    EXPECT_EQ(gen_wrap_line(nullptr, 1, 1, nullptr, -1, true, &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(GenWrap, Text) {
    int count = -1;
    // LF, CR LF and a lone CR each end a line, and the pair counts once. The blank line survives
    // as an empty piece.
    char **list = gen_wrap_text("aaa bbb\n\nccc\r\nd\re", 3, 3, nullptr, -1, true, &count);
    EXPECT_EQ(take_list(list, count), (Strings{"aaa", "bbb", "", "ccc", "d", "e"}));
    // Here an empty text gives one empty piece, whereas gen_wrap_line gives none.
    list = gen_wrap_text("", 3, 3, nullptr, -1, true, &count);
    EXPECT_EQ(take_list(list, count), (Strings{""}));
}

TEST(GenCountNewlines, Table) {
    struct NlCase {
        const char *text;
        int n;
        int lines, last;
    };
    // lines counts the newlines and last the bytes after the final one, both within the first n
    // bytes. With n 4, "a\nbc\ndef" is cut to "a\nbc": one newline, then 2 bytes. An n beyond the
    // end stops at the terminator.
    const NlCase cases[] = {
        {"a\nbc\ndef", -1, 2, 3}, {"a\nbc\ndef", 4, 1, 2}, {"a\nbc\ndef", 0, 0, 0},
        {"abc\n", -1, 1, 0},      {"", -1, 0, 0},          {"ab", 10, 0, 2},
    };
    for (const NlCase &c : cases) {
        SCOPED_TRACE(c.text);
        int last = -1;
        EXPECT_EQ(gen_count_newlines(c.text, c.n, &last), c.lines);
        EXPECT_EQ(last, c.last);
    }
    EXPECT_EQ(gen_count_newlines(nullptr, -1, nullptr), 0);
}

TEST(GenExpandTabs, Table) {
    struct TabCase {
        const char *text;
        int width;
        bool leading;
        const char *result;
    };
    // A tab fills up to the next multiple of width: after "ab" it adds 2 blanks at width 4, but
    // after "abcd" a full 4. With leading set, tabs after the first other character stay as they
    // are. A width of 0 or less changes nothing.
    const TabCase cases[] = {
        {"\tx", 4, false, "    x"},
        {"ab\tc", 4, false, "ab  c"},
        {"abcd\te", 4, false, "abcd    e"},
        {"a\tb\tc", 3, false, "a  b  c"},
        {" \tx\ty", 4, true, "    x\ty"},
        {"x\ty", 4, true, "x\ty"},
        {"\t", 1, false, " "},
        {"a\tb", -1, false, "a\tb"},
        {"a\tb", 0, false, "a\tb"},
        {"", 4, false, ""},
    };
    for (const TabCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(take(gen_expand_tabs(c.text, c.width, c.leading)), c.result);
    }
    EXPECT_EQ(gen_expand_tabs(nullptr, 4, false), nullptr);
}

TEST(GenColumns, ColumnOfAndIndexOfColumn) {
    const char *s = "a\tb\tc";
    // Bytes: a(0) tab(1) b(2) tab(3) c(4); columns a 0, tab 1..3, b 4, tab 5..7, c 8.
    const std::pair<int, int> columns[] = {{0, 0}, {1, 1}, {2, 4}, {3, 5}, {4, 8}, {5, 9}, {7, 11}};
    // Beyond the end each position adds one column: index 5 is 9, so index 7 is 11.
    for (auto [index, column] : columns)
        EXPECT_EQ(gen_column_of(s, -1, index, 4), column) << index;
    // Byte 3 is a tab at column 5, but with n 3 it counts as a single column, hence 6 instead of
    // 8.
    EXPECT_EQ(gen_column_of(s, 3, 4, 4), 6); // past n every byte counts one
    EXPECT_EQ(gen_column_of(s, -1, 3, 1), 3);
    // A negative index comes back unchanged.
    EXPECT_EQ(gen_column_of(s, -1, -2, 4), -2);

    struct IndexCase {
        int column;
        bool before_tab;
        int index;
    };
    // Columns 2 and 3 fall inside the first tab: with before_tab the answer is the tab at index 1,
    // otherwise the b after it at index 2. Column 4 is the exact start of b, so the flag makes no
    // difference there.
    const IndexCase indexes[] = {
        {0, false, 0}, {1, false, 1}, {2, false, 2}, {2, true, 1},  {3, true, 1},  {4, false, 2},
        {4, true, 2},  {5, false, 3}, {6, true, 3},  {8, false, 4}, {9, false, 5}, {11, false, 7},
    };
    for (const IndexCase &c : indexes) {
        EXPECT_EQ(gen_index_of_column(s, -1, c.column, 4, c.before_tab), c.index)
            << c.column << (c.before_tab ? " before" : "");
    }
    EXPECT_EQ(gen_index_of_column(s, -1, 6, 1, true), 6);
}

TEST(GenTokens, PathCharsAndEnclosing) {
    // The bytes 0x80 and 0xFF are passed as positive ints; they count as path characters, so
    // non-ASCII names are not broken up.
    for (int c : std::initializer_list<int>{'.', '/', ':', '\\', '_', 'a', 'Z', '7', '$', 0x80, 0xFF})
        EXPECT_TRUE(gen_is_path_char(c)) << c;
    for (int c : std::initializer_list<int>{' ', '-', '*', '"', '\t', 0})
        EXPECT_FALSE(gen_is_path_char(c)) << c;

    EXPECT_EQ(take(gen_strip_enclosing("\"ab\"", '"')), "ab");
    EXPECT_EQ(take(gen_strip_enclosing("\"\"", '"')), "");
    EXPECT_EQ(take(gen_strip_enclosing("'ab'", 0)), "ab");
    // With 0 as the quote, any character that stands at both ends is removed, even a letter.
    EXPECT_EQ(take(gen_strip_enclosing("xabx", 0)), "ab");
    // A single quote character cannot be both the opening and the closing one, so it stays.
    EXPECT_EQ(take(gen_strip_enclosing("\"", '"')), "\"");
    EXPECT_EQ(take(gen_strip_enclosing("\"ab", '"')), "\"ab");
    EXPECT_EQ(take(gen_strip_enclosing("'ab'", '"')), "'ab'");
    EXPECT_EQ(take(gen_strip_enclosing("", 0)), "");
    EXPECT_EQ(gen_strip_enclosing(nullptr, '"'), nullptr);
}

TEST(GenSplitCommand, CommandAndArguments) {
    int argc = -1;
    char **argv = nullptr;
    const char *line = "\"my prog\" -a \"b c\"  d";
    // Only the command loses its quotes; the arguments keep theirs. The last parameter, when true,
    // leaves the command quoted as well.
    EXPECT_EQ(take(gen_split_command(line, &argc, &argv, nullptr, nullptr, false)), "my prog");
    EXPECT_EQ(argc, 3);
    EXPECT_EQ(take_list(argv, argc), (Strings{"-a", "\"b c\"", "d"}));

    EXPECT_EQ(take(gen_split_command(line, &argc, &argv, nullptr, nullptr, true)), "\"my prog\"");
    EXPECT_EQ(take_list(argv, argc), (Strings{"-a", "\"b c\"", "d"}));

    EXPECT_EQ(take(gen_split_command("  cmd", &argc, &argv, nullptr, nullptr, false)), "cmd");
    EXPECT_EQ(argc, 0);
    // No arguments still means a list that has to be freed, holding only its terminator.
    EXPECT_EQ(take_list(argv, argc), Strings{});

    // There is no command here, yet argv is again a list the caller must free; only a null line
    // leaves argv null.
    EXPECT_EQ(gen_split_command("", &argc, &argv, nullptr, nullptr, false), nullptr);
    EXPECT_EQ(take_list(argv, argc), Strings{});

    argc = 5;
    EXPECT_EQ(gen_split_command(nullptr, &argc, &argv, nullptr, nullptr, false), nullptr);
    EXPECT_EQ(argc, 0);
    EXPECT_EQ(argv, nullptr);
}

TEST(GenParseBool, Table) {
    // Words match in any case and numbers count as zero or not zero, with blanks allowed around
    // them. An empty text is 0, not an error; leftover characters, as in "2x" or "1 2", give -1.
    const std::pair<const char *, int> cases[] = {
        {" ON", 1},   {"yes", 1},  {"Y", 1},    {"true", 1},   {"T", 1},    {"on", 1},
        {"\tYeS", 1}, {"no", 0},   {"N", 0},    {"FALSE", 0},  {"f", 0},    {"Off", 0},
        {"0x10", 1},  {"0", 0},    {"7", 1},    {"1 ", 1},     {"10UL", 1}, {"", 0},
        {"2x", -1},   {"onx", -1}, {"1 2", -1}, {"maybe", -1},
    };
    for (auto [text, value] : cases)
        EXPECT_EQ(gen_parse_bool(text), value) << "'" << text << "'";
    EXPECT_EQ(gen_parse_bool(nullptr), -1);
}

// ---- Character lengths ----

// Sets a locale for one test and puts "C" back afterwards.
class GenMb : public testing::Test {
  protected:
    // Goes through gen_setlocale because plain setlocale would restore the locale but not the
    // cached maximum.
    void TearDown() override { gen_setlocale(LC_ALL, "C"); }
    // Systems differ in how they spell this locale's name, so both spellings are tried.
    bool use_utf8() {
        if (gen_setlocale(LC_ALL, "C.UTF-8")) return true;
        return gen_setlocale(LC_ALL, "C.utf8") != nullptr;
    }
};

TEST_F(GenMb, SetlocaleCachesMaximumLength) {
    ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
    EXPECT_EQ(gen_mb_cur_max(), 1);
    EXPECT_EQ(gen_setlocale(LC_ALL, "no-such-locale"), nullptr);
    // A failed change leaves the locale as it was but not the cache: it now says 8 instead of 1. A
    // successful call is needed to make it exact again.
    EXPECT_EQ(gen_mb_cur_max(), 8);
    ASSERT_NE(gen_setlocale(LC_ALL, "C"), nullptr);
    // A query changes nothing.
    EXPECT_STREQ(gen_setlocale(LC_ALL, nullptr), "C");
    EXPECT_EQ(gen_mb_cur_max(), 1);
    ASSERT_TRUE(use_utf8()) << "no UTF-8 locale";
    // A UTF-8 character takes up to 4 bytes, and C libraries may report a larger maximum.
    EXPECT_GE(gen_mb_cur_max(), 4);
}

TEST_F(GenMb, Mblen) {
    gen_setlocale(LC_ALL, "C");
    EXPECT_EQ(gen_mblen(nullptr), -1);
    EXPECT_EQ(gen_mblen(""), 0);
    EXPECT_EQ(gen_mblen("ab"), 1);
    // In the "C" locale the first byte of a two-byte character stands alone.
    EXPECT_EQ(gen_mblen("\xc3\xa9"), 1);
    EXPECT_TRUE(gen_is_mb_byte(0x80));
    // The cast is needed because 0xC3 does not fit a signed char.
    EXPECT_TRUE(gen_is_mb_byte(static_cast<char>(0xC3)));
    EXPECT_FALSE(gen_is_mb_byte(0x7F));
    ASSERT_TRUE(use_utf8()) << "no UTF-8 locale";
    EXPECT_EQ(gen_mblen("\xc3\xa9x"), 2);
    EXPECT_EQ(gen_mblen("\xe2\x82\xac"), 3);
    // Invalid and truncated sequences count as one byte, never 0, so a loop that advances by the
    // result cannot get stuck before the end.
    EXPECT_EQ(gen_mblen("\xff"), 1); // invalid
    EXPECT_EQ(gen_mblen("\xc3"), 1); // cut short by the end
    EXPECT_EQ(gen_mblen("\xe2\x82"), 1);
}

TEST_F(GenMb, PositionInAsciiText) {
    gen_setlocale(LC_ALL, "C");
    const char *s = "abcdef";
    struct PosCase {
        // pos is the byte offset of the chosen boundary, chars the characters before it, and len
        // the length of the character that starts there, 0 at the end of the text. With one-byte
        // characters the three modes agree, and limits outside the text are clamped to 0 and 6.
        int limit, mode;
        int pos, chars, len;
    };
    const PosCase cases[] = {
        {3, 0, 3, 3, 1},  {3, 1, 3, 3, 1}, {3, 2, 3, 3, 1},  {0, 1, 0, 0, 1},
        {-5, 2, 0, 0, 1}, {6, 1, 6, 6, 0}, {10, 0, 6, 6, 0}, {10, 2, 6, 6, 0},
    };
    for (const PosCase &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " mode " + std::to_string(c.mode));
        int pos = -1, chars = -1, len = -1;
        EXPECT_EQ(gen_mb_position(s, c.limit, c.mode, false, &pos, &chars, &len), s + c.pos);
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(chars, c.chars);
        EXPECT_EQ(len, c.len);
    }
    EXPECT_EQ(gen_mb_position(nullptr, 3, 1, false, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(GenMb, PositionAroundSeveralByteCharacters) {
    ASSERT_TRUE(use_utf8()) << "no UTF-8 locale";
    // a, e-acute (2 bytes), b: boundaries at 0, 1, 3, 4.
    const char *s = "a\xc3\xa9"
                    "b";
    struct PosCase {
        int limit, mode;
        int pos, chars, len;
    };
    // The limit 2 falls inside the e-acute, which occupies bytes 1 and 2, and is the only limit
    // here at which the modes differ.
    const PosCase cases[] = {
        {2, 1, 1, 1, 2}, // the character cut by the limit is left out
        {2, 2, 3, 2, 1}, // ... or taken in whole
        {2, 0, 0, 0, 1}, // ... or one more character is given back
        {3, 0, 3, 2, 1}, {3, 1, 3, 2, 1}, {3, 2, 3, 2, 1}, {1, 1, 1, 1, 2},
        {1, 2, 1, 1, 2}, {1, 0, 1, 1, 2}, {4, 1, 4, 3, 0},
    };
    for (const PosCase &c : cases) {
        SCOPED_TRACE("limit " + std::to_string(c.limit) + " mode " + std::to_string(c.mode));
        int pos = -1, chars = -1, len = -1;
        EXPECT_EQ(gen_mb_position(s, c.limit, c.mode, false, &pos, &chars, &len), s + c.pos);
        EXPECT_EQ(pos, c.pos);
        EXPECT_EQ(chars, c.chars);
        EXPECT_EQ(len, c.len);
    }
    // An invalid byte is one character, or the end of the walk with stop_invalid.
    const char *bad = "a\xff"
                      "bc";
    EXPECT_EQ(gen_mb_chars1(bad, 4), 4);
    int pos = -1, len = -1;
    // The walk stops in front of the invalid byte at offset 1 instead of counting it and going on
    // to 4.
    gen_mb_position(bad, 4, 1, true, &pos, nullptr, &len);
    EXPECT_EQ(pos, 1);
    EXPECT_EQ(len, 1);
}

TEST_F(GenMb, Shorthands) {
    ASSERT_TRUE(use_utf8()) << "no UTF-8 locale";
    // The literal is split because a hex escape takes every hex digit that follows, and b is one.
    const char *s = "a\xc3\xa9"
                    "b";
    // The digit at the end of each name is the mode of gen_mb_position: at limit 2, the boundaries
    // are 0, 1 and 3.
    EXPECT_EQ(gen_mb_ptr0(s, 2), s);
    EXPECT_EQ(gen_mb_ptr1(s, 2), s + 1);
    EXPECT_EQ(gen_mb_ptr2(s, 2), s + 3);
    EXPECT_EQ(gen_mb_bytes0(s, 2), 0);
    EXPECT_EQ(gen_mb_bytes1(s, 2), 1);
    EXPECT_EQ(gen_mb_bytes2(s, 2), 3);
    EXPECT_EQ(gen_mb_chars0(s, 2), 0);
    EXPECT_EQ(gen_mb_chars1(s, 2), 1);
    EXPECT_EQ(gen_mb_chars2(s, 2), 2);
    EXPECT_EQ(gen_mb_charlen0(s, 2), 1);
    EXPECT_EQ(gen_mb_charlen1(s, 2), 2);
    EXPECT_EQ(gen_mb_charlen2(s, 2), 1);
    // Without a character count the walk may start shortly before the limit;
    // the results are the same.
    const char *longer = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    // The text is ten two-byte characters. For limit 7, mode 1 rounds down to 6 bytes and 3
    // characters, while mode 2 rounds up to 8. Limit 21 lies past the end and is capped at 20.
    for (int limit = 0; limit <= 21; limit++) {
        SCOPED_TRACE(limit);
        EXPECT_EQ(gen_mb_bytes1(longer, limit), std::min(limit, 20) / 2 * 2);
        EXPECT_EQ(gen_mb_bytes2(longer, limit), std::min((limit + 1) / 2 * 2, 20));
        EXPECT_EQ(gen_mb_chars1(longer, limit), std::min(limit, 20) / 2);
    }
    for (auto fn : {gen_mb_bytes0, gen_mb_bytes1, gen_mb_bytes2, gen_mb_chars0, gen_mb_chars1, gen_mb_chars2,
                    gen_mb_charlen0, gen_mb_charlen1, gen_mb_charlen2})
        EXPECT_EQ(fn(nullptr, 3), kGenMbNullResult);
    for (auto fn : {gen_mb_ptr0, gen_mb_ptr1, gen_mb_ptr2})
        EXPECT_EQ(fn(nullptr, 3), nullptr);
}

// A cached maximum that is smaller than the locale's characters cannot serve
// the walk that starts before the limit.
TEST(GenMbDeathTest, CachedMaximumTooSmall) {
    // The body runs in a child process, so its locale changes do not reach other tests. Calling
    // setlocale directly changes the locale behind the cache, which keeps its 1. The final exit(0)
    // is reached only if the assertion does not fire, and then fails the test, since exit code 1
    // is expected.
    EXPECT_EXIT(
        {
            gen_setlocale(LC_ALL, "C"); // caches 1
            if (!setlocale(LC_ALL, "C.UTF-8")) setlocale(LC_ALL, "C.utf8");
            // a a e-acute a a a: the walk starts at byte 2, on the e-acute that the limit 3 cuts.
            gen_mb_position("aa\xc3\xa9"
                            "aaa",
                            3, 0, false, nullptr, nullptr, nullptr);
            exit(0);
        },
        testing::ExitedWithCode(1), "assertion: MB_CUR_MAX=1 too small");
}

TEST(GenWcslen, Lengths) {
    EXPECT_EQ(gen_wcslen(L"abc"), 3u);
    EXPECT_EQ(gen_wcslen(L""), 0u);
    // A null pointer counts as an empty string.
    EXPECT_EQ(gen_wcslen(nullptr), 0u);
}

} // namespace

TEST(MbsReverse, ReversesCharactersNotBytes) {
    char *r = gen_mbs_reverse("abc");
    EXPECT_STREQ(r, "cba");
    gen_free_hook(r);
    EXPECT_EQ(gen_mbs_reverse(nullptr), nullptr);
    // Empty text gives an allocated empty string that must be freed, unlike null, which gives
    // null.
    r = gen_mbs_reverse("");
    EXPECT_STREQ(r, "");
    gen_free_hook(r);
    const char *old = setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string that the query returned.
    std::string saved = old ? old : "C";
    // Where this locale does not exist, the multibyte checks are skipped without failing the test.
    if (setlocale(LC_CTYPE, "C.UTF-8")) {
        r = gen_mbs_reverse("a\xc3\xa9z"); // a, e-acute, z
        // The two bytes of the e-acute keep their order; reversing byte by byte would give an
        // invalid sequence.
        EXPECT_STREQ(r, "z\xc3\xa9" "a");
        gen_free_hook(r);
        EXPECT_EQ(gen_mbs_reverse("a\xc3"), nullptr); // cut character
    }
    setlocale(LC_CTYPE, saved.c_str());
}
