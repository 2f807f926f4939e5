/*
 * Keeps a doubly linked list through its head, tail and count, which must change together.
 * Insertions of single nodes all go through insertBefore and single removals through unlink, while
 * clear, splice, reverse and sort rewrite the links themselves. Erased nodes are released with
 * delete, so they must come from new, and clear has to run before the list is destroyed if its
 * nodes are to be freed.
 */
#include "eventloop/ut_list.h"

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/gensort.h"

UTList::UTList() : _head(nullptr), _tail(nullptr), _count(0) {}

UTList::~UTList() {}

void UTList::append(UTListNode *node) {
    insertBefore(nullptr, node);
}

void UTList::prepend(UTListNode *node) {
    insertBefore(_head, node);
}

// Overwrites both links of node, so node must not be in a list at the time. That before belongs to
// this list is a precondition that is not checked.
UTListNode *UTList::insertBefore(UTListNode *before, UTListNode *node) {
    GEN_ASSERT(node != nullptr);
    if (before == nullptr) {
        node->next = nullptr;
        node->prev = _tail;
        if (_tail != nullptr)
            _tail->next = node;
        else
            _head = node;
        _tail = node;
    } else {
        node->next = before;
        node->prev = before->prev;
        if (before->prev != nullptr)
            before->prev->next = node;
        else
            _head = node;
        before->prev = node;
    }
    _count++;
    return node;
}

void UTList::unlink(UTListNode *node) {
    GEN_ASSERT(node != nullptr && _count > 0);
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        _head = node->next;
    if (node->next != nullptr)
        node->next->prev = node->prev;
    else
        _tail = node->prev;
    // A detached node keeps no pointers into the list; callers that need the successor must read
    // it first, as erase does.
    node->next = node->prev = nullptr;
    _count--;
}

UTListNode *UTList::erase(UTListNode *node) {
    UTListNode *next = node->next;
    unlink(node);
    delete node;
    return next;
}

// A null to erases through the tail. The same happens when to does not follow from, because the
// walk then ends only at the end of the list.
UTListNode *UTList::eraseRange(UTListNode *from, UTListNode *to) {
    while (from != nullptr && from != to)
        from = erase(from);
    return to;
}

void UTList::removeItem(uintptr_t item) {
    UTListNode *node = _head;
    // Goes on after a match, so every node holding item is freed; erase supplies the successor
    // because the node itself is gone.
    while (node != nullptr)
        node = node->item == item ? erase(node) : node->next;
}

void UTList::clear() {
    UTListNode *node = _head;
    while (node != nullptr) {
        UTListNode *next = node->next;
        delete node;
        node = next;
    }
    _head = _tail = nullptr;
    _count = 0;
}

UTListNode *UTList::find(uintptr_t item) const {
    for (UTListNode *node = _head; node != nullptr; node = node->next)
        if (node->item == item)
            return node;
    return nullptr;
}

UTListNode *UTList::findIf(void *context, Predicate predicate) const {
    for (UTListNode *node = _head; node != nullptr; node = node->next)
        if (predicate(node, context))
            return node;
    return nullptr;
}

void UTList::appendCopies(const UTList &other) {
    // Counted, so that appending a list to itself copies each item once.
    UTListNode *node = other._head;
    // The count is read before the first append. For a list 1, 2 appended to itself, n starts at 2
    // and the result is 1, 2, 1, 2; a walk until null would keep meeting its own copies.
    for (int32_t n = other._count; n > 0; n--, node = node->next)
        append(new UTListNode{nullptr, nullptr, node->item});
}

void UTList::assign(const UTList &other) {
    // Without this check, clear would free the nodes about to be copied.
    if (&other == this)
        return;
    clear();
    appendCopies(other);
}

UTList &UTList::splice(UTListNode *before, UTList &other) {
    if (&other == this || other._head == nullptr)
        return other;
    UTListNode *first = other._head;
    UTListNode *last = other._tail;
    // In this branch last->next needs no change: it was the tail of other, so it is already null.
    if (before == nullptr) {
        first->prev = _tail;
        if (_tail != nullptr)
            _tail->next = first;
        else
            _head = first;
        _tail = last;
    } else {
        first->prev = before->prev;
        if (before->prev != nullptr)
            before->prev->next = first;
        else
            _head = first;
        last->next = before;
        before->prev = last;
    }
    _count += other._count;
    other._head = other._tail = nullptr;
    other._count = 0;
    return other;
}

UTListNode *UTList::reverse() {
    if (_count < 2)
        return nullptr;
    UTListNode *node = _head;
    while (node != nullptr) {
        // Saved before the swap, since afterwards the old successor is found in prev.
        UTListNode *next = node->next;
        node->next = node->prev;
        node->prev = next;
        node = next;
    }
    UTListNode *old_head = _head;
    _head = _tail;
    _tail = old_head;
    return _head;
}

void UTList::sort(bool stable, void *context, Compare compare) {
    if (_count < 2)
        return;
    // Sorts an array of node pointers and then relinks, so items stay in their nodes and node
    // pointers held by callers remain valid. The comparator therefore receives addresses of array
    // slots, not nodes.
    UTListNode **nodes = static_cast<UTListNode **>(gen_calloc_hook(static_cast<uint32_t>(_count), sizeof(UTListNode *)));
    int32_t n = 0;
    for (UTListNode *node = _head; node != nullptr; node = node->next)
        nodes[n++] = node;
    if (stable)
        gen_qsort_stable(context, nodes, static_cast<size_t>(n), sizeof(UTListNode *), compare, nullptr);
    else
        gen_qsort(context, nodes, static_cast<size_t>(n), sizeof(UTListNode *), compare, nullptr);
    for (int32_t i = 0; i < n; i++) {
        nodes[i]->prev = i > 0 ? nodes[i - 1] : nullptr;
        nodes[i]->next = i + 1 < n ? nodes[i + 1] : nullptr;
    }
    _head = nodes[0];
    _tail = nodes[n - 1];
    gen_free_hook(nodes);
}

// Compares neighbours only: 3, 3, 5, 3 becomes 3, 5, 3. Equal items must be adjacent, as after a
// sort with compareItems, for all duplicates to go.
void UTList::unique() {
    if (_count < 2)
        return;
    UTListNode *kept = _head;
    UTListNode *node = kept->next;
    while (node != nullptr) {
        if (node->item == kept->item) {
            node = erase(node);
        } else {
            kept = node;
            node = node->next;
        }
    }
}

int UTList::compareItems(void * /*context*/, const void *a, const void *b) {
    uintptr_t x = (*static_cast<UTListNode *const *>(a))->item;
    uintptr_t y = (*static_cast<UTListNode *const *>(b))->item;
    // Compared rather than subtracted, because the difference of two pointer-sized words may not
    // fit an int.
    return x < y ? -1 : (x > y ? 1 : 0);
}

int UTList::compareWith(void *function, const void *a, const void *b) {
    // The sort's context carries the function pointer itself, so it must have been cast from an
    // ItemCompare.
    ItemCompare compare = reinterpret_cast<ItemCompare>(function);
    return compare((*static_cast<UTListNode *const *>(a))->item, (*static_cast<UTListNode *const *>(b))->item);
}

void ut_list_erase_first(UTList *list) {
    if (list != nullptr && list->head() != nullptr)
        list->erase(list->head());
}
