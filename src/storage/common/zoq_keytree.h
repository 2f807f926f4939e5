// Item key splay tree: an ordered map from a key of three u64 values to a u32
// value (an item index), as a top-down splay tree whose nodes are also
// threaded in key order on a doubly linked list through a header node.
//
// Keys compare lexicographically as unsigned values; equal keys are allowed
// and order by node address, the higher address first. Recently used keys stay
// near the root, so runs of lookups of one key cost little. The tree owns its
// nodes (allocated through the allocation hooks).
#pragma once

#include <cstdint>

struct ZOQ_ItemKey {
    uint64_t a, b, c;
};

struct ZOQ_KeyTreeNode {
    ZOQ_ItemKey key;
    uint32_t value;
    ZOQ_KeyTreeNode *left, *right; // children
    ZOQ_KeyTreeNode *prev, *next;  // neighbours in key order
};

struct ZOQ_KeyTree {
    ZOQ_KeyTreeNode *root;
    // The "not found" sentinel of ZOQ_KeyTreeSplay and the head of the
    // in-order list, whose links point to itself while the tree is empty.
    ZOQ_KeyTreeNode header;
    uint32_t count;
    ZOQ_ItemKey scratch[2]; // for the writer's item functions
};

ZOQ_KeyTree *ZOQ_KeyTreeCreate();
void ZOQ_KeyTreeDestroy(ZOQ_KeyTree *tree); // NULL does nothing
// Frees every node and leaves an empty tree that can be used again.
void ZOQ_KeyTreeClear(ZOQ_KeyTree *tree);
// Splays the tree around key and returns the node that matches it (with a
// node given, only that node among equal keys), else &tree->header.
ZOQ_KeyTreeNode *ZOQ_KeyTreeSplay(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key, const ZOQ_KeyTreeNode *node);
ZOQ_KeyTreeNode *ZOQ_KeyTreeFind(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key);
// Adds a node (also when the key exists); it becomes the root.
ZOQ_KeyTreeNode *ZOQ_KeyTreeInsert(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key, uint32_t value);
// The value slot of the node the splay reaches for key, inserting a node with
// value 0 when none has the key.
uint32_t *ZOQ_KeyTreeFindOrInsert(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key);
