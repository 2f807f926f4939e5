// UTList: an intrusive doubly linked list of pointer-sized items.
//
// The caller allocates nodes (with new) for the insertions that take a node;
// the list frees nodes in erase, eraseRange, removeItem, clear and unique,
// and allocates the nodes of appendCopies itself. The destructor frees
// nothing: clear() releases the nodes. Misuse is reported by assertions.
#pragma once

#include <cstdint>

struct UTListNode {
    UTListNode *next;
    UTListNode *prev;
    uintptr_t item; // compared as an unsigned word
};

class UTList {
public:
    // Comparator over pointers to node pointers, as the foundation's sorts call it.
    typedef int (*Compare)(void *context, const void *a, const void *b);
    typedef bool (*Predicate)(UTListNode *node, void *context);
    typedef int (*ItemCompare)(uintptr_t a, uintptr_t b);

    UTList();
    ~UTList();
    UTList(const UTList &) = delete;
    UTList &operator=(const UTList &) = delete;

    UTListNode *head() const { return _head; }
    UTListNode *tail() const { return _tail; }
    int32_t count() const { return _count; }

    void append(UTListNode *node);
    void prepend(UTListNode *node);
    // Links node before `before`, at the tail when before is NULL; returns node.
    UTListNode *insertBefore(UTListNode *before, UTListNode *node);
    // Unlinks without freeing.
    void unlink(UTListNode *node);
    // Unlinks and frees node; returns the node that followed it.
    UTListNode *erase(UTListNode *node);
    // Erases from `from` up to, not including, `to`; returns to.
    UTListNode *eraseRange(UTListNode *from, UTListNode *to);
    void removeItem(uintptr_t item);
    void clear();
    UTListNode *find(uintptr_t item) const;
    UTListNode *findIf(void *context, Predicate predicate) const;
    // Appends a new node for each item of other, in order.
    void appendCopies(const UTList &other);
    void assign(const UTList &other);
    // Moves all nodes of other before `before` (at the end when NULL); other
    // is left empty and returned.
    UTList &splice(UTListNode *before, UTList &other);
    // Reverses a list of two or more nodes and returns the new head; NULL
    // (and no change) otherwise.
    UTListNode *reverse();
    void sort(bool stable, void *context, Compare compare);
    // Removes each node whose item equals the item of the node kept before it.
    void unique();

    // Orders by the items as unsigned words: -1, 0, 1.
    static int compareItems(void *context, const void *a, const void *b);
    // Calls the ItemCompare that context is with the two items.
    static int compareWith(void *function, const void *a, const void *b);

private:
    UTListNode *_head;
    UTListNode *_tail;
    int32_t _count;
};

// Removes the first node of list and frees it; nothing on an empty list.
void ut_list_erase_first(UTList *list);
