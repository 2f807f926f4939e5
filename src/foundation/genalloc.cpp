/*
 * Carries heap requests through three replaceable hooks and ends the process when a request cannot
 * be met. Byte counts and array products are checked before they are narrowed to the hooks' 32-bit
 * sizes, and the default hooks then pass them to the C library. The duplicating helpers, the
 * string lists and the scratch ring are built on these checked calls. The ring is process-wide
 * state that hands out its buffers in turn, so callers copy whatever must outlast its next round.
 */
#include "foundation/genalloc.h"

#include <cstdlib>
#include <cstring>

#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"

// These are set by constant initialisation, so constructors of static objects in other files can
// already allocate through them.
gen_calloc_fn gen_calloc_hook = gen_calloc;
gen_realloc_fn gen_realloc_hook = gen_realloc;
gen_free_fn gen_free_hook = gen_free;

namespace {

// Products of count and size up to this sum always fit in 32 bits, so the
// division test is skipped for them.
constexpr uint32_t kSmallRequest = 0x1FFFF;

[[noreturn]] void attempt_too_large(size_t count, size_t size) {
    gen_fatal(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
}

struct ScratchSlot {
    uint32_t capacity;
    void *buffer;
};

// The scratch ring; its buffers are never freed.
struct ScratchRing {
    ScratchSlot *slots = nullptr;
    int count = 0;
    int index = -1;
};
ScratchRing scratch;

} // namespace

void *gen_calloc(uint32_t count, uint32_t size) {
    if (count == 0) return nullptr;
    uint64_t total = static_cast<uint64_t>(count) * size;
    // The largest product the shortcut lets through is 0xFFFF * 0x10000 = 0xFFFF0000, which still
    // fits in 32 bits.
    if (static_cast<uint64_t>(count) + size > kSmallRequest && total > 0xFFFFFFFFu) attempt_too_large(count, size);
    void *p = calloc(count, size);
    if (!p) gen_out_of_memory(static_cast<uint32_t>(total));
    return p;
}

void *gen_realloc(void *pointer, int32_t size) {
    // A size of zero or less means free, and the NULL returned replaces the caller's pointer.
    if (size <= 0) {
        gen_free_hook(pointer);
        return nullptr;
    }
    // A first allocation goes through the calloc hook, so it comes zero-filled, unlike the tail of
    // a grown block.
    if (!pointer) return gen_calloc_hook(1, static_cast<uint32_t>(size));
    void *p = realloc(pointer, static_cast<size_t>(size));
    if (!p) gen_out_of_memory(static_cast<uint32_t>(size));
    return p;
}

void gen_free(void *pointer) {
    if (pointer) free(pointer);
}

void *gen_realloc_array(void *pointer, size_t count, size_t size) {
    // The hook takes a signed 32-bit size: a product beyond it would be
    // taken as "free", so it ends like any request that cannot be met.
    if (size != 0 && count > static_cast<size_t>(INT32_MAX) / size) attempt_too_large(count, size);
    // The check above keeps the product within INT32_MAX, so the cast loses nothing. A zero count
    // or size reaches the hook as 0 and frees the block.
    return gen_realloc_hook(pointer, static_cast<int32_t>(count * size));
}

void *gen_alloc_size(size_t size) {
    if (size > 0xFFFFFFFFu) attempt_too_large(1, size);
    return gen_calloc_hook(1, static_cast<uint32_t>(size));
}

void gen_free_nothing(void *) {}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __lsan_ignore_object(const void *p);
void gen_left_at_exit(const void *pointer) {
    if (pointer) __lsan_ignore_object(pointer);
}
#else
void gen_left_at_exit(const void *) {}
#endif

void gen_free_and_null(void **pp) {
    if (!pp) return;
    gen_free_hook(*pp);
    *pp = nullptr;
}

void *gen_memdup(const void *p, size_t n) {
    if (!p) return nullptr;
    void *r = gen_alloc_size(n);
    if (n) memcpy(r, p, n);
    return r;
}

void gen_out_of_memory(uint32_t size) {
    gen_end_claim();
    const char *prog = gen_getprogname();
    if (prog) {
        gen_write_stderr_raw(prog, strlen(prog));
        gen_write_stderr_raw(": ", 2);
    }
    static const char kHead[] = "fatal: Out of memory (0x";
    gen_write_stderr_raw(kHead, sizeof kHead - 1);
    char hex[8];
    // Takes the digits from the highest four bits down, keeping leading zeros: 0x1A2B gives
    // 00001A2B.
    for (int i = 0; i < 8; i++) hex[i] = "0123456789ABCDEF"[(size >> (28 - 4 * i)) & 0xF];
    gen_write_stderr_raw(hex, sizeof hex);
    static const char kTail[] = " bytes requested)\n";
    gen_write_stderr_raw(kTail, sizeof kTail - 1);
    gen_debug_hook("OUT_OF_MEM", 0);
    gen_call_exit_hook(3);
}

void *gen_tmpbuf(int slots, size_t size) {
    // An empty request returns before the index moves, so it uses up no slot of the ring.
    if (size == 0) return nullptr;
    if (slots > scratch.count) {
        scratch.slots = static_cast<ScratchSlot *>(gen_realloc_array(scratch.slots, slots, sizeof(ScratchSlot)));
        // The grown part of the array is not zero-filled, so the new slots are set up by hand
        // before their capacity is read.
        for (int i = scratch.count; i < slots; i++) scratch.slots[i] = ScratchSlot{0, nullptr};
        scratch.count = slots;
    }
    gen_assert(scratch.count > 0, "scratch.count > 0", __FILE__, __LINE__, 0);
    scratch.index++;
    // With three slots successive calls use 0, 1, 2 and then 0 again, which is when the first
    // buffer is overwritten.
    if (scratch.index >= scratch.count) scratch.index = 0;
    ScratchSlot &slot = scratch.slots[scratch.index];
    // A slot's buffer grows but never shrinks, and what an earlier use left in it stays;
    // gen_tmpbuf_zeroed is for callers that need it blank.
    if (slot.capacity < size) {
        slot.buffer = gen_realloc_array(slot.buffer, size, 1);
        slot.capacity = static_cast<uint32_t>(size);
    }
    return slot.buffer;
}

void *gen_tmpbuf_zeroed(int slots, size_t size) {
    void *p = gen_tmpbuf(slots, size);
    if (p) memset(p, 0, size);
    return p;
}

char *gen_tmpstrdup(int slots, const char *s) {
    if (!s) return nullptr;
    size_t n = strlen(s);
    char *p = static_cast<char *>(gen_tmpbuf(slots, n + 1));
    // The size asked for is at least 1, so p is not NULL even for an empty string. The terminator
    // is copied along.
    memcpy(p, s, n + 1);
    return p;
}

void gen_strlist_init(char ***array, int32_t *count) {
    *array = nullptr;
    *count = 0;
}

void gen_strlist_free(char ***array, int32_t *count) {
    if (!*array) return;
    for (int32_t i = 0; i < *count; i++) gen_free_hook((*array)[i]);
    gen_free_hook(*array);
    *array = nullptr;
    *count = 0;
}

void gen_strlist_append(char ***array, int32_t *count, const char *s) {
    *array = static_cast<char **>(gen_realloc_array(*array, static_cast<size_t>(*count) + 1, sizeof(char *)));
    (*array)[(*count)++] = gen_strdup(s);
}

void gen_strlist_append_n(char ***array, int32_t *count, const char *s, int n) {
    *array = static_cast<char **>(gen_realloc_array(*array, static_cast<size_t>(*count) + 1, sizeof(char *)));
    (*array)[(*count)++] = gen_strndup(s, n);
}

// Overwrites *array without freeing it, so a list already held there has to be released first. The
// strings are duplicated, not shared.
void gen_strlist_copy(char ***array, int32_t *count, const char **source, int32_t n, bool terminate) {
    *array = nullptr;
    if (!source) {
        if (count) *count = 0;
        return;
    }
    // A count of -1 means the source ends with a NULL entry, which is not counted.
    if (n == -1) {
        n = 0;
        while (source[n]) n++;
    }
    // Three strings with terminate take four slots while the count stays 3. With no slots at all
    // the array stays NULL.
    size_t slots = static_cast<size_t>(n) + (terminate ? 1 : 0);
    if (slots > 0) {
        *array = static_cast<char **>(gen_realloc_array(nullptr, slots, sizeof(char *)));
        for (int32_t i = 0; i < n; i++) (*array)[i] = gen_strdup(source[i]);
        if (terminate) (*array)[n] = nullptr;
    }
    if (count) *count = n;
}
