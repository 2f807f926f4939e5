/*
 * Waits for sockets in the manner of select on top of a poll call, and hands out shared memory
 * mappings known by a 32-bit id. For sockets, gen_fdset_reset prepares a context, gen_fdset_add
 * fills its three sets, gen_select_wait cuts them down to the ready ones and records these in a
 * hash table, and gen_fdset_is_ready looks them up there. For shared memory, process-wide lists of
 * handles, views and created names decide when a name can be removed: after the creator's last
 * handle and view, or at exit.
 */
#include "foundation/genshm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/genplatform.h"
#include "foundation/gensys.h"

namespace {

constexpr uint32_t kFirstSlots = 64;
constexpr uint32_t kFirstBuckets = 16;
// Position i belongs to ctx->sets[i]. The same bits serve as the wanted and ready flags of a poll
// request and as the flags of a table entry.
constexpr uint32_t kSetFlags[3] = {GEN_FD_READ, GEN_FD_WRITE, GEN_FD_EXCEPT};

void *checked_alloc(size_t count, size_t size) {
    void *p = gen_calloc_hook(static_cast<uint32_t>(count), static_cast<uint32_t>(size));
    if (!p) gen_fatal(1, "could not allocate memory!");
    return p;
}

// The mask works only while size is a power of two, which holds because it starts at 16 and only
// doubles. With size 16 the low 4 bits of the hash pick the bucket.
gen_ready_entry **bucket_of(gen_ready_table *t, int32_t key) {
    return &t->buckets[gen_inthash(static_cast<uint32_t>(key)) & (t->size - 1)];
}

// Entries move to the free list instead of being freed, so that repeated waits reuse them; the
// bucket array keeps its grown size.
void clear_table(gen_ready_table *t) {
    for (uint32_t i = 0; i < t->size; ++i) {
        gen_ready_entry *e = t->buckets[i];
        while (e) {
            gen_ready_entry *next = e->next;
            e->next = t->free_list;
            t->free_list = e;
            e = next;
        }
        t->buckets[i] = nullptr;
    }
    t->count = 0;
}

void grow_table(gen_ready_table *t) {
    uint32_t old_size = t->size;
    gen_ready_entry **old = t->buckets;
    // The size has to change before bucket_of is called, since that derives the mask from it.
    // Going from 16 to 32, an entry of bucket 3 lands in 3 or 19. The entries themselves are
    // relinked, not copied.
    t->size = old_size * 2;
    t->buckets = static_cast<gen_ready_entry **>(checked_alloc(t->size, sizeof(gen_ready_entry *)));
    for (uint32_t i = 0; i < old_size; ++i) {
        gen_ready_entry *e = old[i];
        while (e) {
            gen_ready_entry *next = e->next;
            gen_ready_entry **b = bucket_of(t, e->key);
            e->next = *b;
            *b = e;
            e = next;
        }
    }
    gen_free_hook(old);
}

void mark_ready(gen_ready_table *t, int32_t key, uint32_t flag) {
    for (gen_ready_entry *e = *bucket_of(t, key); e; e = e->next) {
        if (e->key == key) {
            e->flags |= flag;
            return;
        }
    }
    // Growing comes after the search, so a key already present never triggers it: the 17th
    // distinct key doubles a table of 16. The bucket is looked up again below because growing
    // moves it.
    if (t->count >= t->size) grow_table(t);
    gen_ready_entry *e = t->free_list;
    if (e)
        t->free_list = e->next;
    else
        e = static_cast<gen_ready_entry *>(checked_alloc(1, sizeof(gen_ready_entry)));
    e->key = key;
    e->flags = flag;
    gen_ready_entry **b = bucket_of(t, key);
    e->next = *b;
    *b = e;
    t->count++;
}

void free_entries(gen_ready_entry *e) {
    while (e) {
        gen_ready_entry *next = e->next;
        gen_free_hook(e);
        e = next;
    }
}

// ---- Mapping table ----

constexpr int kSlots = 32;

// Pairs an open handle with the view last mapped from it, so that unmapping this view can also
// close the handle. A handle of -1 marks a free slot.
struct MappingSlot {
    int handle = -1;
    void *view = nullptr;
};

struct HandleRecord {
    int handle;
    uint32_t id;
};

struct ViewRecord {
    void *view;
    size_t size;
    bool named; // of a handle from gen_shm_create, whose name is id
    uint32_t id;
};

// A name this process made; only the process that made it removes it.
struct CreatedName {
    uint32_t id;
    // A forked child inherits this list. Comparing creator with the current process id stops the
    // child from removing names that its parent made.
    int creator;
};

struct ShmState {
    bool ready = false;
    bool exit_handler_installed = false;
    MappingSlot slots[kSlots];
    std::vector<HandleRecord> handles; // every handle gen_shm_create gave, while open
    std::vector<ViewRecord> views;     // every view gen_shm_map made, with its size
    std::vector<CreatedName> created;  // names still to remove
};
ShmState shm;

void setup_slots() {
    if (shm.ready) return;
    shm.ready = true;
    for (auto &s : shm.slots) s = MappingSlot{};
}

const HandleRecord *handle_record(int handle) {
    for (const auto &h : shm.handles)
        if (h.handle == handle) return &h;
    return nullptr;
}

// The record has to go together with the handle, or release_if_unused would still count the handle
// as a user of the name.
void close_handle(int handle) {
    gen_os_shm_close(handle);
    for (auto it = shm.handles.begin(); it != shm.handles.end(); ++it)
        if (it->handle == handle) {
            shm.handles.erase(it);
            break;
        }
}

// A named mapping lasts as long as its creator holds a handle or a view of
// it: the name goes with the creator's last one, so that nothing stays
// behind in the system once every user has unmapped it. Processes that
// have it mapped keep their views.
void release_if_unused(uint32_t id) {
    int me = gen_getpid();
    for (auto it = shm.created.begin(); it != shm.created.end(); ++it) {
        if (it->id != id) continue;
        if (it->creator != me) return;
        for (const auto &h : shm.handles)
            if (h.id == id) return;
        for (const auto &v : shm.views)
            if (v.named && v.id == id) return;
        gen_os_shm_unlink(id);
        shm.created.erase(it);
        return;
    }
}

// The handles of a process close when it ends: so do the names it made.
void remove_names_at_exit() {
    int me = gen_getpid();
    for (const auto &c : shm.created)
        if (c.creator == me) gen_os_shm_unlink(c.id);
    shm.created.clear();
}

} // namespace

// Mixes the higher bits into the low ones, which are all that bucket_of uses. The arithmetic
// wraps, as unsigned types allow. Key 0 gives 0x4636B9C9, which is bucket 9 of 16.
uint32_t gen_inthash(uint32_t k) {
    k += ~(k << 15);
    k ^= k >> 10;
    k *= 9;
    k ^= k >> 6;
    k += ~(k << 11);
    k ^= k >> 16;
    return k;
}

// A new context must be zeroed first, because null pointers are what tells this function to
// allocate. On later calls the arrays keep their capacity and only the counts return to 0.
void gen_fdset_reset(gen_fdset_ctx *ctx) {
    if (!ctx) return;
    ctx->nfds = 0;
    for (auto &set : ctx->sets) {
        if (!set.words) {
            set.capacity = kFirstSlots;
            set.words = static_cast<int32_t *>(checked_alloc(kFirstSlots + 1, sizeof(int32_t)));
        }
        set.words[0] = 0;
    }
    if (!ctx->ready) {
        ctx->ready = static_cast<gen_ready_table *>(checked_alloc(1, sizeof(gen_ready_table)));
        ctx->ready->size = kFirstBuckets;
        ctx->ready->buckets = static_cast<gen_ready_entry **>(checked_alloc(kFirstBuckets, sizeof(gen_ready_entry *)));
    }
    clear_table(ctx->ready);
}

void gen_fdset_add(int socket, gen_fdset_ctx *ctx, uint32_t flags) {
    if (!ctx || socket < 0) return;
    if (!ctx->ready) gen_fdset_reset(ctx);
    if (socket + 1 > ctx->nfds) ctx->nfds = socket + 1;
    for (int i = 0; i < 3; ++i) {
        if (!(flags & kSetFlags[i])) continue;
        gen_socket_set &set = ctx->sets[i];
        // Word 0 holds the count and the sockets follow, so an array has one word more than its
        // capacity: growing from 64 to 128 sockets asks for 129 words.
        uint32_t count = static_cast<uint32_t>(set.words[0]);
        if (count == set.capacity) {
            uint32_t capacity = set.capacity * 2;
            auto *words = static_cast<int32_t *>(gen_realloc_hook(set.words, static_cast<int32_t>((capacity + 1) * sizeof(int32_t))));
            if (!words) gen_fatal(1, "could not allocate memory!");
            set.words = words;
            set.capacity = capacity;
        }
        set.words[1 + count] = socket;
        set.words[0] = static_cast<int32_t>(count + 1);
    }
}

int gen_select_wait(gen_fdset_ctx *ctx, const struct timeval *timeout) {
    int timeout_ms = gen_os_timeval_ms(timeout);
    if (!ctx || !ctx->ready) {
        gen_os_poll(nullptr, 0, timeout_ms);
        return 0;
    }
    // Each socket gets one request even when it is in several sets; the wanted flags are merged.
    std::vector<gen_poll_request> requests;
    for (int i = 0; i < 3; ++i) {
        const gen_socket_set &set = ctx->sets[i];
        for (int32_t j = 1; j <= set.words[0]; ++j) {
            int32_t fd = set.words[j];
            bool found = false;
            for (auto &r : requests)
                if (r.fd == fd) {
                    r.wanted |= kSetFlags[i];
                    found = true;
                }
            if (!found) requests.push_back({fd, kSetFlags[i], 0});
        }
    }
    if (requests.empty()) {
        gen_os_poll(nullptr, 0, timeout_ms);
        clear_table(ctx->ready);
        return 0;
    }
    int n = gen_os_poll(requests.data(), requests.size(), timeout_ms);
    // Old results go before the error check, so a failed wait reports no socket as ready. The sets
    // themselves stay as they were then, and the wait can be repeated.
    clear_table(ctx->ready);
    if (n < 0) return -1;
    // As select does: each set keeps the sockets that became ready for it.
    int result = 0;
    for (int i = 0; i < 3; ++i) {
        gen_socket_set &set = ctx->sets[i];
        // Ready sockets are packed to the front in place; kept never overtakes j, so no unread
        // socket is overwritten. Sockets that are not ready drop out, so the sets must be filled
        // again before the next wait.
        int32_t kept = 0;
        for (int32_t j = 1; j <= set.words[0]; ++j) {
            int32_t fd = set.words[j];
            for (const auto &r : requests)
                if (r.fd == fd && (r.ready & kSetFlags[i])) {
                    set.words[1 + kept++] = fd;
                    break;
                }
        }
        set.words[0] = kept;
        // A socket ready for both reading and writing counts twice, once for each set.
        result += kept;
    }
    if (result > 0)
        for (int i = 0; i < 3; ++i)
            for (int32_t j = 1; j <= ctx->sets[i].words[0]; ++j) mark_ready(ctx->ready, ctx->sets[i].words[j], kSetFlags[i]);
    return result;
}

// Answers from the last gen_select_wait, limited to the flags asked for.
uint32_t gen_fdset_is_ready(int socket, const gen_fdset_ctx *ctx, uint32_t flags) {
    if (!ctx || !ctx->ready) return 0;
    for (gen_ready_entry *e = *bucket_of(ctx->ready, socket); e; e = e->next)
        if (e->key == socket) return e->flags & flags;
    return 0;
}

// Entries are in the buckets or on the free list, so both are walked. ctx itself is not freed, and
// its cleared pointers let gen_fdset_reset set it up again.
void gen_fdset_free(gen_fdset_ctx *ctx) {
    if (!ctx) return;
    for (auto &set : ctx->sets) {
        gen_free_hook(set.words);
        set = gen_socket_set{};
    }
    if (ctx->ready) {
        for (uint32_t i = 0; i < ctx->ready->size; ++i) free_entries(ctx->ready->buckets[i]);
        free_entries(ctx->ready->free_list);
        gen_free_hook(ctx->ready->buckets);
        gen_free_hook(ctx->ready);
        ctx->ready = nullptr;
    }
    ctx->nfds = 0;
}

int gen_shm_create(uint32_t *id, uint32_t size, bool create) {
    if (!id) return -1;
    setup_slots();
    int handle = -1;
    if (create) {
        // A random id may be taken already, so EEXIST leads to another try, up to 1000; any other
        // error ends the loop. *id is written only once an open has succeeded.
        for (int attempt = 0; attempt < 1000 && handle < 0; ++attempt) {
            uint32_t candidate = gen_os_random32();
            handle = gen_os_shm_open(candidate, size, true);
            if (handle >= 0) *id = candidate;
            else if (errno != EEXIST) break;
        }
    } else {
        handle = gen_os_shm_open(*id, 0, false);
    }
    if (handle < 0) return -1;
    shm.handles.push_back({handle, *id});
    if (create) {
        shm.created.push_back({*id, gen_getpid()});
        if (!shm.exit_handler_installed) {
            shm.exit_handler_installed = true;
            atexit(remove_names_at_exit);
        }
    }
    for (auto &slot : shm.slots)
        if (slot.handle < 0) {
            slot.handle = handle;
            slot.view = nullptr;
            break;
        }
    return handle;
}

void *gen_shm_map(int mapping, bool readonly) {
    if (mapping < 0) return nullptr;
    setup_slots();
    size_t size = 0;
    void *view = gen_os_shm_map(mapping, readonly, &size);
    if (!view) return nullptr;
    // A view of a handle that gen_shm_create did not give holds no name.
    const HandleRecord *record = handle_record(mapping);
    shm.views.push_back({view, size, record != nullptr, record ? record->id : 0});
    for (auto &slot : shm.slots)
        if (slot.handle == mapping) {
            slot.view = view;
            break;
        }
    return view;
}

int gen_shm_unmap(void *view) {
    if (!view) return -1;
    setup_slots();
    for (auto &slot : shm.slots)
        if (slot.handle >= 0 && slot.view == view) {
            close_handle(slot.handle);
            slot = MappingSlot{};
            break;
        }
    for (auto it = shm.views.begin(); it != shm.views.end(); ++it)
        if (it->view == view) {
            // The record is copied because erase invalidates the iterator. It has to leave the
            // list before release_if_unused runs, or the view would count as a user of its own
            // name.
            ViewRecord record = *it;
            shm.views.erase(it);
            int result = gen_os_shm_unmap(view, record.size);
            if (record.named) release_if_unused(record.id);
            return result;
        }
    errno = EINVAL;
    return -1;
}

// Forgetting the name first keeps a later unmap or the exit handler from removing it a second
// time, when another process may have taken the same id.
int gen_shm_unlink(uint32_t id) {
    for (auto it = shm.created.begin(); it != shm.created.end(); ++it)
        if (it->id == id) {
            shm.created.erase(it);
            break;
        }
    return gen_os_shm_unlink(id);
}
