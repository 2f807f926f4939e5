/*
 * Hands out zeroed items by size from stacks of free pointers, creating and growing the stacks on
 * demand. Allocation and release both pick the class by the byte size given, so an item has to be
 * released with the size it was allocated with. Items in use are not listed anywhere; their number
 * is num_items minus tail.
 */
#include "runloop/pool.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"

// Static storage starts zeroed, which reads as no classes at all, so no set-up call is needed.
pool_state pool_classes;

namespace {

constexpr int32_t kFirstItems = 128;

// Allocates count new items of the class and pushes them, all free.
void add_items(pool_size_class *cls, int32_t count) {
    // The caller must have made room for count more pointers above tail.
    for (int32_t i = 0; i < count; ++i)
        cls->items[cls->tail++] = gen_calloc_hook(1, static_cast<uint32_t>(cls->item_size));
}

pool_size_class *new_class(uint32_t size) {
    auto *cls = static_cast<pool_size_class *>(gen_calloc_hook(1, sizeof(pool_size_class)));
    cls->item_size = static_cast<int32_t>(size);
    cls->num_items = kFirstItems;
    cls->items = static_cast<void **>(gen_calloc_hook(kFirstItems, sizeof(void *)));
    add_items(cls, kFirstItems);
    return cls;
}

// The index of the first large class whose size is not below size.
int32_t large_lower_bound(uint32_t size) {
    int32_t lo = 0;
    int32_t hi = pool_classes.num_large;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        if (static_cast<uint32_t>(pool_classes.large[mid]->item_size) < size)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

pool_size_class *find_class(uint32_t size) {
    if (size < POOL_SMALL_SIZES) return pool_classes.small[size];
    int32_t at = large_lower_bound(size);
    if (at < pool_classes.num_large && static_cast<uint32_t>(pool_classes.large[at]->item_size) == size)
        return pool_classes.large[at];
    return nullptr;
}

pool_size_class *get_class(uint32_t size) {
    pool_size_class *cls = find_class(size);
    if (cls) return cls;
    cls = new_class(size);
    if (size < POOL_SMALL_SIZES) {
        pool_classes.small[size] = cls;
        return cls;
    }
    // With classes 1100 and 3000 present, 2000 gets index 1 and 3000 moves to index 2, which keeps
    // the order the binary search needs.
    int32_t at = large_lower_bound(size);
    int32_t n = pool_classes.num_large;
    pool_classes.large = static_cast<pool_size_class **>(
        gen_realloc_array(pool_classes.large, static_cast<size_t>(n) + 1, sizeof(pool_size_class *)));
    memmove(pool_classes.large + at + 1, pool_classes.large + at, static_cast<size_t>(n - at) * sizeof(pool_size_class *));
    pool_classes.large[at] = cls;
    pool_classes.num_large = n + 1;
    return cls;
}

} // namespace

void *pool_alloc(uint32_t size) {
    pool_size_class *cls = get_class(size);
    if (cls->tail == 0) {
        // Doubling: room for twice the items, and as many new ones, all free.
        int32_t more = cls->num_items;
        // A class of 128 items with none free becomes 256 owned and 128 free before the pop.
        cls->items = static_cast<void **>(
            gen_realloc_array(cls->items, static_cast<size_t>(cls->num_items) * 2, sizeof(void *)));
        cls->num_items += more;
        add_items(cls, more);
    }
    void *item = cls->items[--cls->tail];
    // A reused item still holds the bytes of its last use.
    memset(item, 0, size);
    return item;
}

void pool_free(void *item, uint32_t size) {
    if (!item) return;
    // A size not seen before gets a new class here, whose stack is already full, so the check
    // below fails.
    pool_size_class *buf = get_class(size);
    gen_assert(buf->tail != buf->num_items, "buf->tail != buf->num_items", "pool", __LINE__, 0);
    buf->items[buf->tail++] = item;
}

const pool_size_class *pool_find_class(uint32_t size) { return find_class(size); }
