/*
 * Keeps strings in a doubly linked list with head, tail and count, and builds copying, joining,
 * splitting, sorting and bulk removal on two primitives. Each insertion ends in insertBefore with
 * a UTString and each removal ends in erase, so links and count are maintained in just these two
 * places. Sorting leaves the nodes linked as they are and moves the strings between them. A node
 * pointer handed out stays valid until that node is erased.
 */
#include "eventloop/text/ut_stringlist.h"

#include <cstring>
#include <new>

#include "foundation/genalloc.h"
#include "foundation/gensort.h"

UTStringList::UTStringList() : _head(nullptr), _tail(nullptr), _count(0) {}

UTStringList::UTStringList(const UTStringList &other) : UTStringList() { appendAll(other); }

UTStringList::~UTStringList() { clear(); }

void UTStringList::clear() {
    while (_head != nullptr)
        erase(_head);
}

void UTStringList::assign(const UTStringList &other) {
    // Without this check clear() would empty the source before it is copied.
    if (&other == this)
        return;
    clear();
    appendAll(other);
}

void UTStringList::appendAll(const UTStringList &other) {
    // Counted, so that appending a list to itself ends.
    UTStringListNode *node = other._head;
    // Appending {a, b} to itself runs twice and gives {a, b, a, b}; following next alone would
    // keep meeting the nodes just added.
    for (int32_t n = other._count; n > 0 && node != nullptr; n--, node = node->next)
        append(node->text);
}

UTStringList *UTStringList::clone(const UTStringList *list) { return list ? new UTStringList(*list) : nullptr; }

UTStringListNode *UTStringList::insertBefore(UTStringListNode *node, const UTString &text) {
    // The node copies the text before any link changes, and its next is already right for both
    // cases: null at the tail, otherwise node. The branches set prev and the neighbours or list
    // ends that must point to the new node.
    auto *fresh = new UTStringListNode{text, node, nullptr};
    if (node == nullptr) {
        fresh->prev = _tail;
        if (_tail != nullptr)
            _tail->next = fresh;
        else
            _head = fresh;
        _tail = fresh;
    } else {
        fresh->prev = node->prev;
        if (node->prev != nullptr)
            node->prev->next = fresh;
        else
            _head = fresh;
        node->prev = fresh;
    }
    _count++;
    return fresh;
}

UTStringListNode *UTStringList::insertBefore(UTStringListNode *node, const char *text) {
    return insertBefore(node, UTString(text));
}

namespace {
UTString concat(const char *a, const char *b, const char *c) {
    UTString s;
    s.assignConcat(a, b, c);
    return s;
}
} // namespace

void UTStringList::append(const UTString &text) { insertBefore(nullptr, text); }
void UTStringList::append(const char *text) { insertBefore(nullptr, UTString(text)); }
void UTStringList::append(const char *a, const char *b) { append(concat(a, b, nullptr)); }
void UTStringList::append(const char *a, const char *b, const char *c) { append(concat(a, b, c)); }
void UTStringList::prepend(const UTString &text) { insertBefore(_head, text); }
void UTStringList::prepend(const char *text) { insertBefore(_head, UTString(text)); }
void UTStringList::prepend(const char *a, const char *b) { prepend(concat(a, b, nullptr)); }
void UTStringList::prepend(const char *a, const char *b, const char *c) { prepend(concat(a, b, c)); }

UTStringListNode *UTStringList::erase(UTStringListNode *node) {
    if (node == nullptr)
        return nullptr;
    // Read before the delete, because callers that erase while walking continue from this node.
    UTStringListNode *next = node->next;
    if (node->prev != nullptr)
        node->prev->next = next;
    else
        _head = next;
    if (next != nullptr)
        next->prev = node->prev;
    else
        _tail = node->prev;
    delete node;
    _count--;
    return next;
}

void UTStringList::removeLast() {
    if (_tail != nullptr)
        erase(_tail);
}

void UTStringList::removeAll(const char *text) {
    // The text may be one of the list's own strings.
    UTString keep(text);
    for (UTStringListNode *node = _head; node != nullptr;)
        node = node->text == keep ? erase(node) : node->next;
}

void UTStringList::removeAllIn(const UTStringList &other) {
    // Each string would be found in the list itself, so the result is empty anyway; clear() gets
    // there without a search per node.
    if (&other == this) {
        clear();
        return;
    }
    for (UTStringListNode *node = _head; node != nullptr;)
        node = other.find(node->text) != nullptr ? erase(node) : node->next;
}

UTStringListNode *UTStringList::find(const char *text) const {
    for (UTStringListNode *node = _head; node != nullptr; node = node->next)
        if (node->text == text)
            return node;
    return nullptr;
}

bool UTStringList::equals(const UTStringList &other) const {
    // With equal counts both walks end together, so the loop need not check for a longer list.
    if (_count != other._count)
        return false;
    for (UTStringListNode *a = _head, *b = other._head; a && b; a = a->next, b = b->next)
        if (a->text != b->text)
            return false;
    return true;
}

int UTStringList::compareTexts(void * /*context*/, const void *a, const void *b) {
    return strcmp(static_cast<const UTString *>(a)->c_str(), static_cast<const UTString *>(b)->c_str());
}

// The strings are copied to an array, sorted there and written back from the head, so a node
// pointer held across this call may show another string afterwards.
void UTStringList::sort(bool stable, bool unique, bool /*unused*/, Compare compare) {
    if (_count < 2)
        return;
    if (compare == nullptr)
        compare = compareTexts;
    // The array holds one pointer-sized string per node.
    auto *array = static_cast<UTString *>(gen_calloc_hook(static_cast<uint32_t>(_count), sizeof(UTString)));
    int32_t n = 0;
    for (UTStringListNode *node = _head; node != nullptr; node = node->next)
        new (&array[n++]) UTString(node->text);
    if (stable)
        gen_qsort_stable(nullptr, array, static_cast<size_t>(n), sizeof(UTString), compare, nullptr);
    else
        gen_qsort(nullptr, array, static_cast<size_t>(n), sizeof(UTString), compare, nullptr);
    int32_t kept = n;
    if (unique) {
        kept = 1;
        // Sorting put equal strings side by side, so comparing with the last one kept is enough:
        // a, b, b gives kept = 2, and the spare tail node is removed at the end. Equality is what
        // compare says, so a custom comparator can drop strings whose texts differ.
        for (int32_t i = 1; i < n; i++)
            if (compare(nullptr, &array[i], &array[kept - 1]) != 0)
                array[kept++] = array[i];
    }
    UTStringListNode *node = _head;
    for (int32_t i = 0; i < kept; i++, node = node->next)
        node->text = array[i];
    // The copies were built with placement new, so their destructors must be run by hand before
    // the raw array is freed.
    for (int32_t i = 0; i < n; i++)
        array[i].~UTString();
    gen_free_hook(array);
    for (int32_t dropped = n - kept; dropped > 0; dropped--)
        removeLast();
}

void UTStringList::join(const char *separator, UTString *out) const {
    if (_count == 0)
        return;
    // With strings a and b and separator ",", an out of "x" becomes "x,a,b" and an empty out
    // becomes "a,b".
    bool was_empty = out->length() == 0;
    UTString result(*out);
    if (result.isNull())
        result = "";
    for (UTStringListNode *node = _head; node != nullptr; node = node->next) {
        if ((node != _head || !was_empty) && separator != nullptr)
            result.append(separator);
        result.append(node->text);
    }
    *out = result;
}

void UTStringList::split(const char *delimiters, const char *text) {
    if (text == nullptr || *text == '\0')
        return;
    if (delimiters == nullptr || *delimiters == '\0') {
        append(text);
        return;
    }
    const char *p = text;
    while (*p != '\0') {
        // Since *p either is a delimiter or is not, skip + run is at least 1 and the loop moves
        // on. With a blank as delimiter " a  b " appends a and b; the run of 0 after the last
        // blank adds no empty string.
        size_t skip = strspn(p, delimiters);
        p += skip;
        size_t run = strcspn(p, delimiters);
        if (run > 0)
            append(UTString(p, run));
        p += run;
    }
}
