// The item pool: zero-filled items of a fixed size from one free stack per
// size, for list nodes and other small records.
//
// A size class is made on the first use of its size with 128 items and
// doubles whenever an allocation finds its stack empty. Items are never given
// back to the heap: pool_free only pushes an item onto its class's stack, so
// a small record costs no heap call once its class exists.
#pragma once

#include <cstdint>

// One size class: the items it owns and the stack of those that are free.
struct pool_size_class {
    int32_t item_size;
    int32_t num_items; // items this class owns
    void **items;      // the free stack, room for num_items pointers
    int32_t tail;      // number of free items (the stack's top)
};

// Sizes below this sit in a table indexed by size; larger ones in a sorted array.
constexpr uint32_t POOL_SMALL_SIZES = 1024;

struct pool_state {
    pool_size_class *small[POOL_SMALL_SIZES];
    pool_size_class **large; // sorted by item size
    int32_t num_large;
};

// The process-wide pool (read by tests; the pool owns it).
extern pool_state pool_classes;

// A zero-filled item of size bytes.
void *pool_alloc(uint32_t size);
// Returns item to the class of size; NULL does nothing. Pushing onto a full
// stack (an item freed twice, or not from this class) is a fatal assertion.
void pool_free(void *item, uint32_t size);

// The class of size, or NULL while it does not exist yet.
const pool_size_class *pool_find_class(uint32_t size);
