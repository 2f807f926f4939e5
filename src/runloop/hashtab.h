// An open-addressing hash table with caller-given hash and equality
// functions, probing linearly.
//
// The table owns its slots and its key list, never the keys or values. A
// removed slot stays marked as ever used, so that probing for a later key
// still walks past it. A put grows the table fourfold as soon as more than a
// quarter of its slots are in use; with the shrink flag a removal that leaves
// fewer than a quarter in use halves it (never below 16).
#pragma once

#include <cstdint>

#include "runloop/llist.h"

typedef uint32_t (*hashtab_hash_fn)(const void *key);
typedef int (*hashtab_equal_fn)(const void *a, const void *b); // nonzero when equal

struct hashtab_slot {
    int32_t in_use;
    int32_t ever_used;
    void *key;
    void *value;
    llist_node *key_node; // the key's node in hashtab.keys
};

struct hashtab {
    int32_t capacity;
    int32_t count; // keys in use
    hashtab_slot *slots;
    llist_node *keys; // every key in use, newest first
    uint8_t shrink;
    hashtab_hash_fn hash;
    hashtab_equal_fn equal;
};

constexpr int32_t HASHTAB_INITIAL_CAPACITY = 16;

hashtab *hashtab_create(hashtab_hash_fn hash, hashtab_equal_fn equal, uint8_t shrink);
void hashtab_destroy(hashtab *table);
// The value stored for key, or NULL.
void *hashtab_get(hashtab *table, const void *key);
void hashtab_put(hashtab *table, void *key, void *value);
void hashtab_remove(hashtab *table, const void *key);
// The head of the key list (walk it with next).
llist_node *hashtab_keys(hashtab *table);
// The first key of the key list equal to key, or NULL.
void *hashtab_find_key(hashtab *table, const void *key);

// The steps behind the operations above.
// The slot holding key, or NULL.
hashtab_slot *hashtab_find_slot(hashtab *table, const void *key);
// Puts key into the first slot not in use, without looking for it first.
void hashtab_insert(hashtab *table, void *key, void *value);
// Rebuilds the table with n slots; does nothing when n is below the count.
void hashtab_resize(hashtab *table, int32_t n);

// Keys that are pointers: the pointer shifted right by 2; pointer equality.
uint32_t hashtab_ptr_hash(const void *key);
int hashtab_ptr_equal(const void *a, const void *b);
// Keys that are NUL-terminated strings; NULL is equal only to NULL.
uint32_t hashtab_str_hash(const void *key);
int hashtab_str_equal(const void *a, const void *b);
