// The global operators new and delete, routed through the allocation hooks:
// objects come zero-filled, exhaustion ends the process with exit code 3,
// and nothing is freed while the process exits.
#include <cstdint>
#include <cstring>
#include <new>

#include "foundation/genalloc.h"

namespace {

// Over-aligned blocks keep the hook's pointer just before the aligned address.
void *aligned_new(size_t size, std::align_val_t align) {
    size_t a = static_cast<size_t>(align);
    // The saved pointer needs a slot of its own size and alignment, so a smaller alignment is
    // raised to that of a pointer.
    if (a < sizeof(void *)) a = sizeof(void *);
    // This covers the pointer slot and the largest shift that rounding up can cause, so size bytes
    // still fit behind the aligned address.
    size_t extra = a + sizeof(void *);
    if (size > SIZE_MAX - extra) size = SIZE_MAX; // gen_alloc_size refuses it
    else size += extra;
    char *raw = static_cast<char *>(gen_alloc_size(size));
    // Skips room for the slot, then rounds up. With 8-byte pointers, a = 64 and raw = 0x1010 the
    // sum is 0x1057, which masks to 0x1040; raw is then stored at 0x1038.
    uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + sizeof(void *) + a - 1) & ~(uintptr_t)(a - 1);
    reinterpret_cast<void **>(p)[-1] = raw;
    return reinterpret_cast<void *>(p);
}

void aligned_delete(void *p) {
    // The null test comes first because the pointer to free is read from the slot just before p.
    if (p) gen_free_hook(static_cast<void **>(p)[-1]);
}

} // namespace

void *operator new(size_t size) { return gen_alloc_size(size); }
void *operator new[](size_t size) { return gen_alloc_size(size); }
// The nothrow forms share the ordinary path: with the default hooks, exhaustion ends the process
// here too instead of yielding NULL.
void *operator new(size_t size, const std::nothrow_t &) noexcept { return gen_alloc_size(size); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return gen_alloc_size(size); }
void *operator new(size_t size, std::align_val_t a) { return aligned_new(size, a); }
void *operator new[](size_t size, std::align_val_t a) { return aligned_new(size, a); }
void *operator new(size_t size, std::align_val_t a, const std::nothrow_t &) noexcept { return aligned_new(size, a); }
void *operator new[](size_t size, std::align_val_t a, const std::nothrow_t &) noexcept { return aligned_new(size, a); }

void operator delete(void *p) noexcept { gen_free_hook(p); }
void operator delete[](void *p) noexcept { gen_free_hook(p); }
// The size is ignored, since the hook frees by pointer alone.
void operator delete(void *p, size_t) noexcept { gen_free_hook(p); }
void operator delete[](void *p, size_t) noexcept { gen_free_hook(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { gen_free_hook(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { gen_free_hook(p); }
// Aligned blocks need their own path: p is not the address the hook returned, so passing it
// straight to the hook would free a wrong pointer.
void operator delete(void *p, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete[](void *p, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { aligned_delete(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { aligned_delete(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { aligned_delete(p); }
