/*
 * Exercises a doubly linked list whose nodes carry one integer item each. Tests build a list from
 * heap nodes, apply operations, and compare the result of items() with the expected sequence.
 * Since items() also checks the back links, the tail and the count, a content comparison is a
 * structure check too. Tests whose lists still hold nodes at the end empty them with clear().
 */
#include "eventloop/ut_list.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

UTListNode *node(uintptr_t item) {
    return new UTListNode{nullptr, nullptr, item};
}

// The items from head to tail, checking the links both ways on the way.
std::vector<uintptr_t> items(const UTList &list) {
    std::vector<uintptr_t> out;
    // Starting from null demands that the head has no predecessor. The checks are EXPECT because
    // ASSERT cannot be used in a function that returns a value.
    const UTListNode *prev = nullptr;
    for (const UTListNode *n = list.head(); n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(n->item);
        prev = n;
    }
    // prev is now the last node reached, or null if the loop never ran, so an empty list must have
    // a null tail.
    EXPECT_EQ(list.tail(), prev);
    EXPECT_EQ(static_cast<size_t>(list.count()), out.size());
    return out;
}

void fill(UTList &list, std::initializer_list<uintptr_t> values) {
    for (uintptr_t v : values)
        list.append(node(v));
}

// Lists of several values are parenthesised inside the macros, because the preprocessor would
// split them at the commas.
typedef std::vector<uintptr_t> Items;

TEST(UTList, AppendPrependAndInsertBefore) {
    UTList list;
    EXPECT_EQ(items(list), Items{});
    list.append(node(2));
    list.prepend(node(1));
    list.append(node(4));
    UTListNode *three = node(3);
    EXPECT_EQ(list.insertBefore(list.tail(), three), three);
    EXPECT_EQ(items(list), (Items{1, 2, 3, 4}));
    list.insertBefore(nullptr, node(5)); // NULL appends
    list.insertBefore(list.head(), node(0));
    EXPECT_EQ(items(list), (Items{0, 1, 2, 3, 4, 5}));
    list.clear();
    EXPECT_EQ(items(list), Items{});
    EXPECT_EQ(list.head(), nullptr);
}

TEST(UTList, UnlinkEraseAndRanges) {
    UTList list;
    fill(list, {1, 2, 3, 4, 5, 6});
    UTListNode *second = list.head()->next;
    // Unlinking clears both links but does not free the node, so the test can still read it and
    // must delete it.
    list.unlink(second);
    EXPECT_EQ(second->next, nullptr);
    EXPECT_EQ(second->prev, nullptr);
    delete second;
    EXPECT_EQ(items(list), (Items{1, 3, 4, 5, 6}));
    // Erasing returns the successor: the node of 3 here, and null for the tail below.
    UTListNode *after = list.erase(list.head());
    EXPECT_EQ(after->item, 3u);
    EXPECT_EQ(list.erase(list.tail()), nullptr);
    EXPECT_EQ(items(list), (Items{3, 4, 5}));
    UTListNode *five = list.tail();
    // The range excludes its end: 3 and 4 go, 5 stays and is returned. A null end erases through
    // the tail.
    EXPECT_EQ(list.eraseRange(list.head(), five), five);
    EXPECT_EQ(items(list), (Items{5}));
    EXPECT_EQ(list.eraseRange(list.head(), nullptr), nullptr);
    EXPECT_EQ(items(list), Items{});
}

TEST(UTList, FindRemoveItemAndFindIf) {
    UTList list;
    // The 7s sit at the head, in the middle and at the tail, so removeItem has to relink in each
    // position.
    fill(list, {7, 8, 7, 9, 7});
    EXPECT_EQ(list.find(8), list.head()->next);
    EXPECT_EQ(list.find(42), nullptr);
    uintptr_t wanted = 9;
    UTListNode *found = list.findIf(&wanted, [](UTListNode *n, void *ctx) {
        return n->item == *static_cast<uintptr_t *>(ctx);
    });
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->item, 9u);
    list.removeItem(7);
    EXPECT_EQ(items(list), (Items{8, 9}));
    list.clear();
}

TEST(UTList, CopiesAssignAndSplice) {
    UTList a, b;
    fill(a, {1, 2});
    fill(b, {3, 4});
    a.appendCopies(b);
    EXPECT_EQ(items(a), (Items{1, 2, 3, 4}));
    EXPECT_EQ(items(b), (Items{3, 4}));
    a.appendCopies(a); // its own items once
    EXPECT_EQ(items(a), (Items{1, 2, 3, 4, 1, 2, 3, 4}));
    a.assign(b);
    EXPECT_EQ(items(a), (Items{3, 4}));

    UTList c;
    fill(c, {10, 11});
    // Splicing moves the nodes and returns the source list, which is left empty and can be filled
    // again.
    EXPECT_EQ(&a.splice(a.tail(), c), &c); // before the tail
    EXPECT_EQ(items(a), (Items{3, 10, 11, 4}));
    EXPECT_EQ(items(c), Items{});
    fill(c, {0});
    a.splice(a.head(), c);
    fill(c, {99});
    a.splice(nullptr, c);
    EXPECT_EQ(items(a), (Items{0, 3, 10, 11, 4, 99}));

    UTList empty;
    UTList &same = a.splice(a.head(), empty);
    EXPECT_EQ(&same, &empty);
    EXPECT_EQ(items(a), (Items{0, 3, 10, 11, 4, 99}));
    UTList into_empty;
    into_empty.splice(nullptr, b);
    EXPECT_EQ(items(into_empty), (Items{3, 4}));
    a.clear();
    into_empty.clear();
}

TEST(UTList, Reverse) {
    UTList list;
    EXPECT_EQ(list.reverse(), nullptr);
    fill(list, {1});
    UTListNode *only = list.head();
    // With fewer than two nodes the result is null although the head is still there; longer lists
    // return their new head.
    EXPECT_EQ(list.reverse(), nullptr);
    EXPECT_EQ(list.head(), only);
    EXPECT_EQ(items(list), (Items{1}));
    fill(list, {2, 3});
    UTListNode *head = list.reverse();
    EXPECT_EQ(head, list.head());
    EXPECT_EQ(items(list), (Items{3, 2, 1}));
    list.clear();
}

TEST(UTList, Unique) {
    // Only neighbouring duplicates collapse, so the later 1 in the fourth case survives.
    const struct {
        Items in, out;
    } cases[] = {
        {{}, {}},
        {{5}, {5}},
        {{5, 5}, {5}},
        {{1, 1, 2, 2, 2, 1, 3, 3}, {1, 2, 1, 3}},
        {{1, 2, 3}, {1, 2, 3}},
    };
    for (const auto &c : cases) {
        UTList list;
        for (uintptr_t v : c.in)
            list.append(node(v));
        list.unique();
        EXPECT_EQ(items(list), c.out);
        list.clear();
    }
}

// Orders by the low byte only, so that items with equal keys show stability.
int by_low_byte(uintptr_t a, uintptr_t b) {
    // Both keys lie in 0 to 255, so the subtraction cannot overflow.
    return static_cast<int>(a & 0xFF) - static_cast<int>(b & 0xFF);
}

TEST(UTList, Sort) {
    UTList list;
    fill(list, {~static_cast<uintptr_t>(0), 3, 1, 2, 0});
    list.sort(false, nullptr, UTList::compareItems);
    EXPECT_EQ(items(list), (Items{0, 1, 2, 3, ~static_cast<uintptr_t>(0)})); // unsigned order
    list.clear();

    // The low bytes are 2, 1, 1, 2, 2. A stable sort puts 0x201 before 0x101, then keeps 0x102,
    // 0x302, 0x202 in their original order.
    fill(list, {0x102, 0x201, 0x101, 0x302, 0x202});
    // The comparison function travels as the context pointer.
    list.sort(true, reinterpret_cast<void *>(by_low_byte), UTList::compareWith);
    EXPECT_EQ(items(list), (Items{0x201, 0x101, 0x102, 0x302, 0x202}));
    list.clear();

    fill(list, {4});
    list.sort(false, nullptr, UTList::compareItems);
    EXPECT_EQ(items(list), (Items{4}));
    list.clear();
}

TEST(UTList, EraseFirstHelper) {
    UTList list;
    ut_list_erase_first(&list); // nothing on an empty list
    fill(list, {1, 2});
    ut_list_erase_first(&list);
    EXPECT_EQ(items(list), (Items{2}));
    ut_list_erase_first(&list);
    EXPECT_EQ(items(list), Items{});
}

} // namespace
