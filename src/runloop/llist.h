// Doubly linked lists of untyped data pointers.
//
// A list is the pointer to its first node and NULL is the empty list; the
// first node's prev and the last node's next are NULL. Nodes come from the
// item pool (pool.h). The list never owns its data: freeing a list returns its
// nodes and leaves the data alone. Every operation that can change the head
// returns the new head.
#pragma once

struct llist_node {
    llist_node *prev;
    llist_node *next;
    void *data;
};

typedef void (*llist_fn)(void *data, void *arg);

llist_node *llist_append(llist_node *list, void *data); // walks to the end
llist_node *llist_prepend(llist_node *list, void *data);
// Appends in constant time with a kept tail pointer, updating *list and *tail.
void llist_append_tail(llist_node **list, llist_node **tail, void *data);
// Before node; a NULL node appends, the head as node prepends.
llist_node *llist_insert_before(llist_node *list, llist_node *node, void *data);
// Removes the first node holding data (pointer equality), if any.
llist_node *llist_remove(llist_node *list, void *data);
// Unlinks node and returns it to the pool.
llist_node *llist_remove_node(llist_node *list, llist_node *node);
llist_node *llist_find(llist_node *list, const void *data); // NULL when absent
llist_node *llist_last(llist_node *list);                   // NULL for the empty list
// Links b behind the last node of a; either one empty gives the other.
llist_node *llist_concat(llist_node *a, llist_node *b);
int llist_length(const llist_node *list);
// New nodes with the same data pointers in the same order.
llist_node *llist_copy(const llist_node *list);
// fn(data, arg) for every node, first to last.
void llist_foreach(llist_node *list, llist_fn fn, void *arg);
void llist_free(llist_node *list);
