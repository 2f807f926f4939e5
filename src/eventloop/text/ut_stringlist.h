// UTStringList: a doubly linked list of UTString, used for a child's
// environment additions and for command lines split into words.
//
// The list owns its nodes (global new) and the references of their strings.
#pragma once

#include <cstdint>

#include "eventloop/text/ut_string.h"

struct UTStringListNode {
    UTString text;
    UTStringListNode *next;
    UTStringListNode *prev;
};

class UTStringList {
public:
    // The comparator gets pointers to two UTString.
    typedef int (*Compare)(void *context, const void *a, const void *b);

    UTStringList();
    UTStringList(const UTStringList &other);
    ~UTStringList();
    UTStringList &operator=(const UTStringList &other) {
        assign(other);
        return *this;
    }

    UTStringListNode *head() const { return _head; }
    UTStringListNode *tail() const { return _tail; }
    int32_t count() const { return _count; }

    void clear();
    void assign(const UTStringList &other);
    void appendAll(const UTStringList &other);
    static UTStringList *clone(const UTStringList *list);

    void append(const UTString &text);
    void append(const char *text);
    void append(const char *a, const char *b);
    void append(const char *a, const char *b, const char *c);
    void prepend(const UTString &text);
    void prepend(const char *text);
    void prepend(const char *a, const char *b);
    void prepend(const char *a, const char *b, const char *c);
    // Before node, at the tail for NULL; the new node.
    UTStringListNode *insertBefore(UTStringListNode *node, const UTString &text);
    UTStringListNode *insertBefore(UTStringListNode *node, const char *text);
    // Unlinks and frees the node; the node after it.
    UTStringListNode *erase(UTStringListNode *node);
    void removeLast();
    void removeAll(const char *text);
    void removeAll(const UTString &text) { removeAll(text.c_str()); }
    void removeAllIn(const UTStringList &other);
    UTStringListNode *find(const char *text) const;
    UTStringListNode *find(const UTString &text) const { return find(text.c_str()); }
    bool equals(const UTStringList &other) const;

    // Sorts (stable on request); with unique drops every string equal to the
    // one kept before it.
    void sort(bool stable, bool unique, bool unused = false, Compare compare = nullptr);
    static int compareTexts(void *context, const void *a, const void *b);
    // Appends the strings to out with separator between them (and before
    // the first one when out was not empty); NULL writes no separator.
    void join(const char *separator, UTString *out) const;
    // Appends every maximal run of non-delimiters; an empty delimiter set
    // appends the whole text.
    void split(const char *delimiters, const char *text);

private:
    UTStringListNode *_head;
    UTStringListNode *_tail;
    int32_t _count;
};
