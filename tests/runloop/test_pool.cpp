// Item pool: class creation, doubling, zero-filled reuse, large sizes kept
// sorted, and the full-stack check.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "runloop/pool.h"

namespace {

// Classes last as long as the process, so this test needs a size that nothing else in the program
// has used before it. Size 40 must stay reserved for it.
TEST(Pool, FirstUseMakesAClassOf128) {
    EXPECT_EQ(pool_find_class(40), nullptr);
    void *p = pool_alloc(40);
    const pool_size_class *cls = pool_find_class(40);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->item_size, 40);
    EXPECT_EQ(cls->num_items, 128);
    // tail counts the free items on the stack: 128 made, one handed out.
    EXPECT_EQ(cls->tail, 127);
    pool_free(p, 40);
    EXPECT_EQ(cls->tail, 128);
}

TEST(Pool, FreeAlsoMakesTheClass) {
    // A new class's stack is full, so a foreign item cannot join it.
    EXPECT_EQ(pool_find_class(41), nullptr);
    pool_free(nullptr, 41); // NULL: nothing, not even a class
    EXPECT_EQ(pool_find_class(41), nullptr);
    int item = 0;
    // The class is created by the free itself, with 128 items already on its stack. tail equals
    // num_items, there is no room for one more, and the check ends the process.
    EXPECT_EXIT(pool_free(&item, 41), ::testing::ExitedWithCode(1),
                "^Assertion \\(buf->tail != buf->num_items\\) failed in 'pool' on line [0-9]+");
}

TEST(Pool, The129thAllocationDoublesTheClass) {
    std::vector<void *> items;
    std::set<void *> distinct;
    for (int i = 0; i < 128; ++i) items.push_back(pool_alloc(48));
    const pool_size_class *cls = pool_find_class(48);
    EXPECT_EQ(cls->num_items, 128);
    EXPECT_EQ(cls->tail, 0);
    items.push_back(pool_alloc(48));
    // The empty class gains as many items as it had: 128 new ones, of which one is handed out at
    // once, leaving 127 free.
    EXPECT_EQ(cls->num_items, 256);
    EXPECT_EQ(cls->tail, 127);
    for (void *p : items) distinct.insert(p);
    // Growing must not hand out an address that is still in use, so the 129 pointers all have to
    // differ.
    EXPECT_EQ(distinct.size(), 129u);
    for (void *p : items) pool_free(p, 48);
    EXPECT_EQ(cls->tail, 256);
}

TEST(Pool, FreedItemComesBackZeroFilled) {
    auto *p = static_cast<unsigned char *>(pool_alloc(24));
    // Fills the item with a nonzero pattern so that bytes left over from the first use would show
    // up below.
    memset(p, 0xAB, 24);
    pool_free(p, 24);
    auto *q = static_cast<unsigned char *>(pool_alloc(24));
    EXPECT_EQ(q, p); // the stack hands the last freed item out first
    for (int i = 0; i < 24; ++i) EXPECT_EQ(q[i], 0) << i;
    pool_free(q, 24);
}

// With its one item returned, the class is full again, so the second free finds no room on the
// stack. It runs in the child process and leaves the class here untouched.
TEST(Pool, DoubleFreeOfAFullClassIsFatal) {
    void *p = pool_alloc(56);
    pool_free(p, 56);
    EXPECT_EXIT(pool_free(p, 56), ::testing::ExitedWithCode(1),
                "^Assertion \\(buf->tail != buf->num_items\\) failed in 'pool'");
}

TEST(Pool, LargeSizesKeptSorted) {
    // The sizes are out of order on purpose. 1023 is the largest one kept in the table indexed by
    // size; the other five go to the sorted array of large classes.
    const uint32_t sizes[] = {5000, 1024, 70000, 2048, 1500, 1023};
    std::vector<void *> items;
    for (uint32_t s : sizes) {
        auto *p = static_cast<unsigned char *>(pool_alloc(s));
        for (uint32_t i = 0; i < s; ++i) ASSERT_EQ(p[i], 0);
        items.push_back(p);
    }
    // At least, not exactly, five: other tests in the same process may have made large classes
    // too.
    ASSERT_GE(pool_classes.num_large, 5);
    for (int32_t i = 1; i < pool_classes.num_large; ++i)
        EXPECT_LT(pool_classes.large[i - 1]->item_size, pool_classes.large[i]->item_size);
    for (uint32_t s : sizes) {
        const pool_size_class *cls = pool_find_class(s);
        ASSERT_NE(cls, nullptr) << s;
        EXPECT_EQ(cls->item_size, static_cast<int32_t>(s));
    }
    EXPECT_EQ(pool_classes.small[1023], pool_find_class(1023));
    // Looking up a size does not create its class.
    EXPECT_EQ(pool_find_class(4096), nullptr);
    // The size has to be passed again on freeing, since it selects the class that takes the item
    // back.
    for (size_t i = 0; i < items.size(); ++i) pool_free(items[i], sizes[i]);
}

} // namespace
