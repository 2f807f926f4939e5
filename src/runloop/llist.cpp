/*
 * Builds, edits and walks doubly linked lists whose nodes are drawn from the item pool and
 * returned to it. Walks follow next only, so a list has to be passed by its first node. Removal
 * and insertion at a given node work from that node's own links and rely on it belonging to the
 * given list. Where a function returns a list, the caller must keep the result, since the old head
 * may be freed or no longer first.
 */
#include "runloop/llist.h"

#include <cstddef>

#include "foundation/genout.h"
#include "runloop/pool.h"

namespace {

// The pool zero-fills the item, so prev and next start as NULL and callers set only the links they
// need.
llist_node *new_node(void *data) {
    auto *node = static_cast<llist_node *>(pool_alloc(sizeof(llist_node)));
    node->data = data;
    return node;
}

void free_node(llist_node *node) { pool_free(node, sizeof(llist_node)); }

#define LLIST_ASSERT(cond) gen_assert((cond) ? 1 : 0, #cond, "llist", __LINE__, 0)

} // namespace

llist_node *llist_append(llist_node *list, void *data) {
    llist_node *node = new_node(data);
    if (!list) return node;
    llist_node *last = llist_last(list);
    last->next = node;
    node->prev = last;
    return list;
}

llist_node *llist_prepend(llist_node *list, void *data) {
    llist_node *node = new_node(data);
    node->next = list;
    if (list) list->prev = node;
    return node;
}

void llist_append_tail(llist_node **list, llist_node **tail, void *data) {
    LLIST_ASSERT(tail != NULL && list != NULL);
    // With only the tail set the nodes behind it would be lost; with only the head set the append
    // would write through NULL.
    LLIST_ASSERT((*list == NULL) == (*tail == NULL));
    LLIST_ASSERT(*list == NULL || ((*list)->prev == NULL && (*tail)->next == NULL));
    llist_node *node = new_node(data);
    if (!*list) {
        *list = node;
        *tail = node;
        return;
    }
    (*tail)->next = node;
    node->prev = *tail;
    *tail = node;
}

llist_node *llist_insert_before(llist_node *list, llist_node *node, void *data) {
    if (!node) return llist_append(list, data);
    if (node == list) return llist_prepend(list, data);
    llist_node *fresh = new_node(data);
    // Both links are copied before node->prev is overwritten below.
    fresh->prev = node->prev;
    fresh->next = node;
    if (node->prev) node->prev->next = fresh;
    node->prev = fresh;
    return list;
}

llist_node *llist_remove(llist_node *list, void *data) {
    llist_node *node = llist_find(list, data);
    if (!node) return list;
    return llist_remove_node(list, node);
}

llist_node *llist_remove_node(llist_node *list, llist_node *node) {
    if (!list || !node) return list;
    // The second node becomes the head, or NULL when the only node goes.
    if (node == list) {
        list = node->next;
        if (list) list->prev = nullptr;
    } else {
        if (node->prev) node->prev->next = node->next;
        if (node->next) node->next->prev = node->prev;
    }
    free_node(node);
    return list;
}

llist_node *llist_find(llist_node *list, const void *data) {
    for (llist_node *n = list; n; n = n->next)
        if (n->data == data) return n;
    return nullptr;
}

llist_node *llist_last(llist_node *list) {
    if (!list) return nullptr;
    while (list->next) list = list->next;
    return list;
}

llist_node *llist_concat(llist_node *a, llist_node *b) {
    if (!a) return b;
    if (!b) return a;
    llist_node *last = llist_last(a);
    last->next = b;
    b->prev = last;
    return a;
}

int llist_length(const llist_node *list) {
    int n = 0;
    for (; list; list = list->next) ++n;
    return n;
}

llist_node *llist_copy(const llist_node *list) {
    llist_node *head = nullptr;
    llist_node *tail = nullptr;
    // Keeping the tail avoids walking the growing copy again for every node.
    for (; list; list = list->next) llist_append_tail(&head, &tail, list->data);
    return head;
}

void llist_foreach(llist_node *list, llist_fn fn, void *arg) {
    for (llist_node *n = list; n;) {
        // Read before the call, so fn may remove the current node; it must not free the following
        // one.
        llist_node *next = n->next;
        fn(n->data, arg);
        n = next;
    }
}

void llist_free(llist_node *list) {
    while (list) {
        llist_node *next = list->next;
        free_node(list);
        list = next;
    }
}
