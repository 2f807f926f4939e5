/*
 * Keeps item keys in a splay tree whose nodes also form a circular list in key order through the
 * header. Find and insert both go through the splay, which moves the last node reached to the
 * root; insert then splits the tree at that root, which is the new node's neighbour in order.
 * Splaying changes only child links, while insert and clear maintain the list as well.
 */
#include "storage/common/zoq_keytree.h"

#include <new>

#include "foundation/genalloc.h"

namespace {

// Compares rather than subtracts, since a 64-bit difference would not fit the int result. {1, 9,
// 0} orders before {2, 0, 0}.
int compare_keys(const ZOQ_ItemKey &x, const ZOQ_ItemKey &y) {
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (x.b != y.b) return x.b < y.b ? -1 : 1;
    if (x.c != y.c) return x.c < y.c ? -1 : 1;
    return 0;
}

// Direction of the descent from t: -1 toward smaller keys, 1 toward larger,
// 0 to stop. Among equal keys a given node continues the descent, toward
// smaller keys when its address is not below t's (higher addresses first).
int direction(const ZOQ_ItemKey &key, const ZOQ_KeyTreeNode *node, const ZOQ_KeyTreeNode *t) {
    int c = compare_keys(key, t->key);
    if (c != 0) return c;
    // Without a node, the first equal key met ends the descent, so which duplicate is found
    // depends on the tree's current shape.
    if (node == nullptr || node == t) return 0;
    auto na = reinterpret_cast<uintptr_t>(node), ta = reinterpret_cast<uintptr_t>(t);
    return na >= ta ? -1 : 1;
}

void reset_header(ZOQ_KeyTree *tree) {
    tree->header = ZOQ_KeyTreeNode{};
    tree->header.prev = tree->header.next = &tree->header;
}

} // namespace

ZOQ_KeyTree *ZOQ_KeyTreeCreate() {
    auto *tree = new ZOQ_KeyTree{};
    reset_header(tree);
    return tree;
}

void ZOQ_KeyTreeDestroy(ZOQ_KeyTree *tree) {
    if (tree == nullptr) return;
    ZOQ_KeyTreeClear(tree);
    delete tree;
}

// Walks the list instead of the tree, so a deep, one-sided tree needs no recursion; the next link
// is read before its node is freed.
void ZOQ_KeyTreeClear(ZOQ_KeyTree *tree) {
    ZOQ_KeyTreeNode *n = tree->header.next;
    while (n != &tree->header) {
        ZOQ_KeyTreeNode *next = n->next;
        gen_free_hook(n);
        n = next;
    }
    tree->root = nullptr;
    tree->count = 0;
    reset_header(tree);
}

ZOQ_KeyTreeNode *ZOQ_KeyTreeSplay(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key, const ZOQ_KeyTreeNode *node) {
    ZOQ_KeyTreeNode *t = tree->root;
    if (t == nullptr) return &tree->header;
    // Roots of the left (smaller) and right (larger) assembly trees hang off
    // the scratch node; l and r are their current attachment points.
    ZOQ_KeyTreeNode assembly{};
    ZOQ_KeyTreeNode *l = &assembly, *r = &assembly;
    int dir;
    for (;;) {
        dir = direction(*key, node, t);
        if (dir < 0) {
            if (t->left == nullptr) break;
            // Two steps the same way rotate first, which shortens long chains. With 30 over 20
            // over 10 and a search for 10, 20 rises above 30, is linked into the right tree with
            // 30 below it, and 10 becomes t.
            if (direction(*key, node, t->left) < 0) {
                ZOQ_KeyTreeNode *y = t->left; // rotate right
                t->left = y->right;
                y->right = t;
                t = y;
                // The rotation may bring up a node without a left child; going on would make t
                // null.
                if (t->left == nullptr) break;
            }
            r->left = t; // link right
            r = t;
            t = t->left;
        } else if (dir > 0) {
            if (t->right == nullptr) break;
            if (direction(*key, node, t->right) > 0) {
                ZOQ_KeyTreeNode *y = t->right; // rotate left
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == nullptr) break;
            }
            l->right = t; // link left
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    // The subtrees of t go to the open inner ends before t takes over both assembled trees. If
    // nothing was linked on a side, l or r is still the scratch node and t simply gets its own
    // subtree back.
    l->right = t->left;
    r->left = t->right;
    t->left = assembly.right;
    t->right = assembly.left;
    tree->root = t;
    // A miss still leaves the last node reached at the root, which insertion relies on.
    return direction(*key, node, t) == 0 ? t : &tree->header;
}

// Even a lookup relinks nodes and changes the root, so callers sharing a tree must treat it as a
// write.
ZOQ_KeyTreeNode *ZOQ_KeyTreeFind(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key) {
    if (tree->root == nullptr) return nullptr;
    ZOQ_KeyTreeNode *n = ZOQ_KeyTreeSplay(tree, key, nullptr);
    return n == &tree->header ? nullptr : n;
}

ZOQ_KeyTreeNode *ZOQ_KeyTreeInsert(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key, uint32_t value) {
    auto *node = static_cast<ZOQ_KeyTreeNode *>(gen_calloc_hook(1, sizeof(ZOQ_KeyTreeNode)));
    node->key = *key;
    node->value = value;
    tree->count++;
    if (tree->root == nullptr) {
        node->prev = node->next = &tree->header;
        tree->header.next = tree->header.prev = node;
        tree->root = node;
        return node;
    }
    // The new node is not in the tree yet, so this never matches; passing it makes the descent
    // pass equal keys by address and end next to the node's place.
    ZOQ_KeyTreeSplay(tree, key, node);
    ZOQ_KeyTreeNode *root = tree->root;
    int c = compare_keys(root->key, *key);
    if (c <= 0 && (c < 0 || reinterpret_cast<uintptr_t>(node) <= reinterpret_cast<uintptr_t>(root))) {
        // The old root orders before the new node.
        node->left = root;
        // No key lies between the old root and the new node, so everything right of the root also
        // belongs right of the node.
        node->right = root->right;
        root->right = nullptr;
        node->prev = root;
        node->next = root->next;
    } else {
        node->right = root;
        node->left = root->left;
        root->left = nullptr;
        node->next = root;
        node->prev = root->prev;
    }
    // At either end of the order the neighbour is the header, so its first or last link is updated
    // here without a special case.
    node->prev->next = node;
    node->next->prev = node;
    tree->root = node;
    return node;
}

uint32_t *ZOQ_KeyTreeFindOrInsert(ZOQ_KeyTree *tree, const ZOQ_ItemKey *key) {
    ZOQ_KeyTreeNode *n = ZOQ_KeyTreeFind(tree, key);
    if (n == nullptr) n = ZOQ_KeyTreeInsert(tree, key, 0);
    // Splaying never moves a node in memory, so the pointer stays good until the tree is cleared
    // or destroyed.
    return &n->value;
}
