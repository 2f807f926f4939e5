/*
 * Stores key and value pointers in one flat array of slots and keeps the same keys in a linked
 * list for walking. Lookups, puts and removals share one probe that walks from the hash's home
 * slot. Each used slot remembers its list node, so a removal need not search the list. Growing and
 * shrinking rebuild both the slots and the list, so slot pointers and list nodes taken before a
 * put or removal may be stale after it.
 */
#include "runloop/hashtab.h"

#include <cstring>

#include "foundation/genalloc.h"

namespace {

hashtab_slot *new_slots(int32_t n) {
    return static_cast<hashtab_slot *>(gen_calloc_hook(static_cast<uint32_t>(n), sizeof(hashtab_slot)));
}

// With capacity 16 and hash 30 the probes visit 14, 15, 0, 1 and so on, meeting each slot once for
// i from 0 to 15.
uint32_t slot_index(uint32_t h, int32_t i, int32_t capacity) {
    uint32_t cap = static_cast<uint32_t>(capacity);
    return static_cast<uint32_t>((static_cast<uint64_t>(h % cap) + static_cast<uint32_t>(i)) % cap);
}

} // namespace

hashtab *hashtab_create(hashtab_hash_fn hash, hashtab_equal_fn equal, uint8_t shrink) {
    auto *table = static_cast<hashtab *>(gen_calloc_hook(1, sizeof(hashtab)));
    table->capacity = HASHTAB_INITIAL_CAPACITY;
    table->count = 0;
    table->slots = new_slots(HASHTAB_INITIAL_CAPACITY);
    table->shrink = shrink;
    table->hash = hash;
    table->equal = equal;
    return table;
}

void hashtab_destroy(hashtab *table) {
    if (!table) return;
    gen_free_hook(table->slots);
    llist_free(table->keys);
    gen_free_hook(table);
}

hashtab_slot *hashtab_find_slot(hashtab *table, const void *key) {
    uint32_t h = table->hash(key);
    for (int32_t i = 0; i < table->capacity; ++i) {
        hashtab_slot *slot = &table->slots[slot_index(h, i, table->capacity)];
        // Insertion takes the first slot not in use, so a key never lies beyond a slot that was
        // never used.
        if (!slot->ever_used) return nullptr;
        if (slot->in_use && table->equal(key, slot->key)) return slot;
    }
    return nullptr;
}

void hashtab_insert(hashtab *table, void *key, void *value) {
    uint32_t h = table->hash(key);
    for (int32_t i = 0; i < table->capacity; ++i) {
        hashtab_slot *slot = &table->slots[slot_index(h, i, table->capacity)];
        if (slot->in_use) continue;
        slot->in_use = 1;
        slot->ever_used = 1;
        slot->key = key;
        slot->value = value;
        table->count += 1;
        table->keys = llist_prepend(table->keys, key);
        slot->key_node = table->keys;
        return;
    }
    // The growth rule keeps at least three quarters of the slots free.
}

void hashtab_resize(hashtab *table, int32_t n) {
    if (n < table->count) return;
    hashtab_slot *old = table->slots;
    int32_t old_capacity = table->capacity;
    // Reinsertion follows slot order, so the key list can come out in a different order; the marks
    // of removed keys vanish with the old slots.
    llist_free(table->keys);
    table->keys = nullptr;
    table->slots = new_slots(n);
    table->count = 0;
    table->capacity = n;
    for (int32_t i = 0; i < old_capacity; ++i)
        if (old[i].in_use) hashtab_insert(table, old[i].key, old[i].value);
    gen_free_hook(old);
}

void *hashtab_get(hashtab *table, const void *key) {
    hashtab_slot *slot = hashtab_find_slot(table, key);
    return slot ? slot->value : nullptr;
}

void hashtab_put(hashtab *table, void *key, void *value) {
    hashtab_slot *slot = hashtab_find_slot(table, key);
    if (slot) {
        // The slot keeps its earlier key pointer; the equal key passed in is not stored.
        slot->value = value;
        return;
    }
    // Tested before the new key goes in: at capacity 16 the sixth key finds 5 > 4 and moves the
    // table to 64 slots.
    if (table->count > table->capacity / 4) hashtab_resize(table, table->capacity * 4);
    hashtab_insert(table, key, value);
}

void hashtab_remove(hashtab *table, const void *key) {
    hashtab_slot *slot = hashtab_find_slot(table, key);
    if (!slot) return;
    table->keys = llist_remove_node(table->keys, slot->key_node);
    slot->key_node = nullptr;
    slot->in_use = 0;
    table->count -= 1;
    // At capacity 64 the removal that leaves 15 keys rebuilds with 32 slots.
    if (table->shrink && table->count < table->capacity / 4 && table->capacity > HASHTAB_INITIAL_CAPACITY)
        hashtab_resize(table, table->capacity / 2);
}

llist_node *hashtab_keys(hashtab *table) { return table->keys; }

void *hashtab_find_key(hashtab *table, const void *key) {
    for (llist_node *n = table->keys; n; n = n->next)
        if (table->equal(key, n->data)) return n->data;
    return nullptr;
}

uint32_t hashtab_ptr_hash(const void *key) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) >> 2);
}

int hashtab_ptr_equal(const void *a, const void *b) { return a == b; }

uint32_t hashtab_str_hash(const void *key) {
    uint32_t h = 0xDEADBEEFu;
    for (const char *s = static_cast<const char *>(key); s && *s; ++s) {
        // The signed char cast gives bytes above 127 the same negative value whether or not plain
        // char is signed.
        int32_t c = static_cast<signed char>(*s);
        h = (h * 97u + static_cast<uint32_t>(c)) * 31u;
    }
    return h;
}

int hashtab_str_equal(const void *a, const void *b) {
    if (!a || !b) return a == b;
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b)) == 0;
}
