// Item key splay tree: lookup, insertion order, equal keys, the threaded
// in-order list and reuse after clearing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "storage/common/zoq_keytree.h"

// Found by argument-dependent lookup from the standard algorithms.
static bool operator==(const ZOQ_ItemKey &x, const ZOQ_ItemKey &y) { return x.a == y.a && x.b == y.b && x.c == y.c; }
// Compares a first, then b, then c, so {1, 7, 0} comes before {2, 0, 0}. Both before() and the
// sort in the mixed-key test rely on this order, which is computed apart from the tree's own.
static bool operator<(const ZOQ_ItemKey &x, const ZOQ_ItemKey &y) {
    return std::tie(x.a, x.b, x.c) < std::tie(y.a, y.b, y.c);
}

namespace {

// Order of the tree: keys, then the higher address first.
bool before(const ZOQ_KeyTreeNode *x, const ZOQ_KeyTreeNode *y) {
    if (x->key < y->key) return true;
    if (y->key < x->key) return false;
    // The addresses are compared as integers because relational operators on pointers to unrelated
    // objects give no specified order. The comparison is strict, so a node listed twice in a row
    // fails the check.
    return reinterpret_cast<uintptr_t>(x) > reinterpret_cast<uintptr_t>(y);
}

// Left subtree, node, right subtree: this follows only the child links, which makes it an
// independent witness against the next and prev links. The recursion goes as deep as the tree is
// high.
void in_order(const ZOQ_KeyTreeNode *n, std::vector<const ZOQ_KeyTreeNode *> *out) {
    if (n == nullptr) return;
    in_order(n->left, out);
    out->push_back(n);
    in_order(n->right, out);
}

// The nodes in list order, after checking that the list, the tree shape and
// the count agree and that the order is strict.
std::vector<const ZOQ_KeyTreeNode *> check(const ZOQ_KeyTree *tree) {
    std::vector<const ZOQ_KeyTreeNode *> listed, walked;
    // The header closes the list into a ring. It stands before the first node and after the last,
    // so in an empty tree it must point to itself both ways.
    const ZOQ_KeyTreeNode *prev = &tree->header;
    for (const ZOQ_KeyTreeNode *n = tree->header.next; n != &tree->header; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        prev = n;
        listed.push_back(n);
        // Stops at one node more than the count, so links that loop without reaching the header
        // give a failed test instead of an endless one.
        if (listed.size() > tree->count) break;
    }
    EXPECT_EQ(tree->header.prev, prev);
    in_order(tree->root, &walked);
    // Compares node addresses, not keys, so equal keys in a different order are noticed too.
    EXPECT_EQ(listed, walked);
    EXPECT_EQ(listed.size(), tree->count);
    for (size_t i = 1; i < listed.size(); ++i) EXPECT_TRUE(before(listed[i - 1], listed[i])) << i;
    return listed;
}

TEST(KeyTree, EmptyTree) {
    ZOQ_KeyTree *tree = ZOQ_KeyTreeCreate();
    ZOQ_ItemKey k{1, 2, 0};
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &k), nullptr);
    // A splay that finds nothing returns the header, whereas the find above returns null.
    EXPECT_EQ(ZOQ_KeyTreeSplay(tree, &k, nullptr), &tree->header);
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_EQ(tree->count, 0u);
    EXPECT_EQ(tree->header.next, &tree->header);
    EXPECT_EQ(tree->header.prev, &tree->header);
    ZOQ_KeyTreeDestroy(tree);
    ZOQ_KeyTreeDestroy(nullptr);
}

TEST(KeyTree, AscendingInsertFindsEveryKey) {
    ZOQ_KeyTree *tree = ZOQ_KeyTreeCreate();
    for (uint32_t i = 1; i <= 200; ++i) {
        ZOQ_ItemKey k{i, 7, 0};
        ZOQ_KeyTreeInsert(tree, &k, i * 10);
    }
    std::vector<const ZOQ_KeyTreeNode *> nodes = check(tree);
    ASSERT_EQ(nodes.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(nodes[i]->key.a, i + 1);
    for (uint32_t i = 200; i >= 1; --i) {
        ZOQ_ItemKey k{i, 7, 0};
        ZOQ_KeyTreeNode *n = ZOQ_KeyTreeFind(tree, &k);
        ASSERT_NE(n, nullptr) << i;
        EXPECT_EQ(n->value, i * 10);
        EXPECT_EQ(tree->root, n); // the found key is splayed to the root
    }
    // Three kinds of miss: {5, 8, 0} falls between stored keys and shares its first part with one,
    // {0, 0, 0} lies below them all and {201, 7, 0} above them all.
    ZOQ_ItemKey missing{5, 8, 0};
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &missing), nullptr);
    missing = {0, 0, 0};
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &missing), nullptr);
    missing = {201, 7, 0};
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &missing), nullptr);
    // Lookups move nodes about, so the links, order and count are checked again after the hits and
    // misses.
    check(tree);
    ZOQ_KeyTreeDestroy(tree);
}

TEST(KeyTree, MixedKeysOrderLexicographicallyUnsigned) {
    ZOQ_KeyTree *tree = ZOQ_KeyTreeCreate();
    std::vector<ZOQ_ItemKey> keys;
    uint64_t x = 12345;
    for (int i = 0; i < 500; ++i) {
        // The sequence starts from a fixed value and wraps modulo 2^64, so each run tests the same
        // keys.
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The lowest bit of x moves to bit 63 of a, so a is 0 to 15, or 2^63 plus 0 to 15. A
        // signed comparison would put the large ones first and fail. The small ranges of b and c
        // make ties in the earlier parts likely.
        ZOQ_ItemKey k{(x >> 60) | ((x & 1) << 63), (x >> 40) & 7, (x >> 20) & 3};
        // Repeated keys are skipped, since the next check expects a new slot and every key needs
        // one value of its own.
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        keys.push_back(k);
        uint32_t *slot = ZOQ_KeyTreeFindOrInsert(tree, &k);
        // A new slot starts at 0. The values stored are positions counted from 1, so the second
        // pass can tell a key it found from one just inserted.
        EXPECT_EQ(*slot, 0u);
        *slot = static_cast<uint32_t>(keys.size());
    }
    std::vector<const ZOQ_KeyTreeNode *> nodes = check(tree);
    std::vector<ZOQ_ItemKey> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_EQ(nodes.size(), sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(nodes[i]->key == sorted[i]) << i;
    for (size_t i = 0; i < keys.size(); ++i) {
        uint32_t *slot = ZOQ_KeyTreeFindOrInsert(tree, &keys[i]);
        EXPECT_EQ(*slot, i + 1);
    }
    // The second pass must have found every key and added none.
    EXPECT_EQ(tree->count, keys.size());
    check(tree);
    ZOQ_KeyTreeDestroy(tree);
}

TEST(KeyTree, EqualKeysAreKeptApart) {
    ZOQ_KeyTree *tree = ZOQ_KeyTreeCreate();
    // The low and high keys enclose the equal ones, so both ends of the list are known however the
    // equal nodes are arranged.
    ZOQ_ItemKey low{1, 0, 0}, same{5, 5, 5}, high{9, 0, 0};
    ZOQ_KeyTreeInsert(tree, &low, 100);
    ZOQ_KeyTreeNode *first = ZOQ_KeyTreeInsert(tree, &same, 1);
    ZOQ_KeyTreeInsert(tree, &high, 900);
    ZOQ_KeyTreeNode *second = ZOQ_KeyTreeInsert(tree, &same, 2);
    ZOQ_KeyTreeNode *third = ZOQ_KeyTreeInsert(tree, &same, 3);
    EXPECT_EQ(tree->count, 5u);
    std::vector<const ZOQ_KeyTreeNode *> nodes = check(tree);
    // Only the ends are checked by value, because the order among equal keys depends on where the
    // nodes were allocated.
    EXPECT_EQ(nodes.front()->value, 100u);
    EXPECT_EQ(nodes.back()->value, 900u);

    // With a node given, only that node matches among the equal keys.
    for (ZOQ_KeyTreeNode *n : {second, first, third}) {
        EXPECT_EQ(ZOQ_KeyTreeSplay(tree, &same, n), n);
        EXPECT_EQ(tree->root, n);
        check(tree);
    }
    ZOQ_KeyTreeNode stranger{};
    stranger.key = same;
    // The key matches but this node was never linked into the tree, so matching by address must
    // end in a miss.
    EXPECT_EQ(ZOQ_KeyTreeSplay(tree, &same, &stranger), &tree->header);

    // Without one, the node the splay reaches; nothing is inserted.
    ZOQ_KeyTreeNode *found = ZOQ_KeyTreeFind(tree, &same);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found == first || found == second || found == third);
    uint32_t *slot = ZOQ_KeyTreeFindOrInsert(tree, &same);
    // The slot is the value field inside the node now at the root, not a copy.
    EXPECT_EQ(slot, &tree->root->value);
    EXPECT_TRUE(*slot == 1 || *slot == 2 || *slot == 3);
    EXPECT_EQ(tree->count, 5u);
    check(tree);
    ZOQ_KeyTreeDestroy(tree);
}

TEST(KeyTree, ClearLeavesAReusableTree) {
    ZOQ_KeyTree *tree = ZOQ_KeyTreeCreate();
    for (uint64_t i = 0; i < 50; ++i) {
        // The second part makes each key unique, while i % 7 sends successive inserts to different
        // places in the order.
        ZOQ_ItemKey k{i % 7, i, 0};
        ZOQ_KeyTreeInsert(tree, &k, static_cast<uint32_t>(i));
    }
    ZOQ_KeyTreeClear(tree);
    EXPECT_EQ(tree->root, nullptr);
    EXPECT_EQ(tree->count, 0u);
    EXPECT_EQ(tree->header.next, &tree->header);
    ZOQ_ItemKey k{3, 3, 0};
    // {3, 3, 0} was inserted above with i = 3, so this miss shows that the old nodes are really
    // gone.
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &k), nullptr);
    *ZOQ_KeyTreeFindOrInsert(tree, &k) = 33;
    EXPECT_EQ(ZOQ_KeyTreeFind(tree, &k)->value, 33u);
    check(tree);
    ZOQ_KeyTreeDestroy(tree);
}

} // namespace
