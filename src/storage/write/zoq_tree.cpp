#include "storage/write/zoq_tree.h"

#include <cstdio>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/format/zoq_records.h"

namespace {

constexpr uint64_t kUnallocated = ~0ull;

// The resident list runs from the most recently used tree (mru end) to the
// least recently used one; a tree's mru link points toward the mru end.
struct TreeBudget {
    int32_t bytes = ZOQ_TreeDefaultBudget;
    ZOQ_TreeRoot *mru = nullptr;
    ZOQ_TreeRoot *lru = nullptr;
    uint32_t resident = 0;
    bool evicting = false;
    uint32_t overflowRecordSize = 0; // of the first tree that needed a level too many
};
TreeBudget g_budget;

void unlink_tree(ZOQ_TreeRoot *t) {
    if (t->mru) t->mru->lru = t->lru;
    else g_budget.mru = t->lru;
    if (t->lru) t->lru->mru = t->mru;
    else g_budget.lru = t->mru;
    t->mru = t->lru = nullptr;
}

void push_front(ZOQ_TreeRoot *t) {
    t->mru = nullptr;
    t->lru = g_budget.mru;
    if (g_budget.mru) g_budget.mru->mru = t;
    else g_budget.lru = t;
    g_budget.mru = t;
}

void read_at(ZOQ_FileWriter *fw, uint64_t position, void *buffer, uint32_t length) {
    ZOQ_Seek(fw->fd, static_cast<int64_t>(position), SEEK_SET);
    int64_t got = ZOQ_SafeRead(fw->fd, buffer, length);
    // The next write seeks again, wherever the read left the descriptor.
    fw->fdPos = ~0ull;
    if (got != length) gen_fatal(1, "short read of page tree at %llu", (unsigned long long)position);
}

void flush_tree(ZOQ_TreeRoot *t);
void evict_lru(uint32_t bytes, ZOQ_TreeRoot *self);

void evict(ZOQ_TreeRoot *t) {
    flush_tree(t);
    unlink_tree(t);
    for (ZOQ_TreeLevel &L : t->byHeight) {
        if (L.buffer == nullptr) continue;
        if (L.writePos >= L.entrySize) {
            L.savedLast = static_cast<uint8_t *>(gen_calloc_hook(1, L.entrySize));
            std::memcpy(L.savedLast, L.buffer + L.writePos - L.entrySize, L.entrySize);
        }
        gen_free_hook(L.buffer);
        L.buffer = nullptr;
        g_budget.bytes += static_cast<int32_t>(L.pageSize);
    }
    t->resident = 0;
    g_budget.resident--;
}

// Charges bytes to the budget; below 1, the least recently used tree other
// than self gives its buffers up. One tree per allocation, none while an
// eviction's own flush allocates.
void evict_lru(uint32_t bytes, ZOQ_TreeRoot *self) {
    g_budget.bytes -= static_cast<int32_t>(bytes);
    if (g_budget.bytes >= 1 || g_budget.evicting) return;
    ZOQ_TreeRoot *victim = g_budget.lru;
    if (victim == self) victim = victim->mru;
    if (victim == nullptr) return;
    g_budget.evicting = true;
    evict(victim);
    g_budget.evicting = false;
}

uint8_t *alloc_buffer(ZOQ_TreeRoot *t, uint32_t size) {
    evict_lru(size, t);
    auto *buffer = static_cast<uint8_t *>(gen_calloc_hook(1, size));
    ZOQ_Check(buffer != nullptr, "malloc");
    return buffer;
}

void make_resident(ZOQ_TreeRoot *t) {
    if (t->resident) {
        if (g_budget.mru != t) {
            unlink_tree(t);
            push_front(t);
        }
        return;
    }
    push_front(t);
    t->resident = 1;
    g_budget.resident++;
    for (ZOQ_TreeLevel &L : t->byHeight) {
        if (!L.used || L.buffer != nullptr) continue;
        L.buffer = alloc_buffer(t, L.pageSize);
        if (L.savedLast != nullptr) {
            std::memcpy(L.buffer + L.writePos - L.entrySize, L.savedLast, L.entrySize);
            gen_free_hook(L.savedLast);
            L.savedLast = nullptr;
        }
    }
}

void setup_level(ZOQ_TreeRoot *t, uint32_t h) {
    ZOQ_TreeLevel &L = t->byHeight[h];
    if (L.used) return;
    L.used = 1;
    L.pageSize = h == 0 ? t->leafPageSize : t->branchPageSize;
    L.entrySize = h == 0 ? t->recordSize : ZOQ_BranchEntrySize;
    L.end = L.pageSize - L.pageSize % L.entrySize;
    L.pageOffset = kUnallocated;
    L.parentFlagsAt = -1;
}

void start_page(ZOQ_FileWriter *fw, ZOQ_TreeRoot *t, uint32_t h, bool allocateNow) {
    setup_level(t, h);
    ZOQ_TreeLevel &L = t->byHeight[h];
    if (L.buffer == nullptr) L.buffer = alloc_buffer(t, L.pageSize);
    else std::memset(L.buffer, 0, L.pageSize);
    L.writePos = L.flushedPos = 0;
    L.prevPageFlags = L.pageFlags;
    L.pageFlags = 0;
    L.parentFlagsAt = -1;
    L.lastClaimed = 0;
    L.pageOffset = kUnallocated;
    if (allocateNow) {
        L.pageOffset = fw->fileSize;
        fw->fileSize += L.pageSize;
        ZOQ_WriteAt(fw, L.pageOffset, L.buffer, L.pageSize);
    }
}

int64_t push_entry(ZOQ_FileWriter *fw, ZOQ_TreeRoot *t, uint32_t h, uint64_t key, uint64_t child, uint64_t flags,
                   bool placeholder);

// A new root above the current one; a branch root starts with the entry of
// the old root. A tree that has all its levels gets none: it is noted, and
// the entry that needed the level goes nowhere, so that the tree is never
// published (its writer refuses the revision).
void make_top(ZOQ_FileWriter *fw, ZOQ_TreeRoot *t) {
    uint32_t h = t->depth;
    if (h >= ZOQ_MaxTreeDepth) {
        if (g_budget.overflowRecordSize == 0) g_budget.overflowRecordSize = t->recordSize;
        return;
    }
    t->depth++;
    start_page(fw, t, h, true);
    ZOQ_TreeLevel &L = t->byHeight[h];
    if (h > 0) {
        ZOQ_TreeLevel &C = t->byHeight[h - 1];
        bool rootIsCurrent = C.pageOffset == t->ref->root;
        ZOQ_BranchEntry e{t->firstKey, t->ref->root, rootIsCurrent ? C.pageFlags : C.prevPageFlags};
        ZOQ_BranchEntryEncode(L.buffer, &e);
        L.writePos = ZOQ_BranchEntrySize;
        L.pageFlags = e.signature;
        L.firstKey = e.key;
        if (rootIsCurrent) C.parentFlagsAt = 16;
    }
    t->ref->root = L.pageOffset;
}

// Writes the page's flag OR into its entry in the parent page; a changed
// entry makes the parent rewrite it.
void write_back_flags(ZOQ_TreeRoot *t, uint32_t h) {
    ZOQ_TreeLevel &L = t->byHeight[h];
    if (L.parentFlagsAt < 0 || h + 1 >= t->depth) return;
    ZOQ_TreeLevel &P = t->byHeight[h + 1];
    uint32_t at = static_cast<uint32_t>(L.parentFlagsAt);
    P.pageFlags |= L.pageFlags;
    if (ZOQ_GetU64(P.buffer + at) == L.pageFlags) return;
    ZOQ_PutU64(P.buffer + at, L.pageFlags);
    uint32_t entryStart = at - 16;
    if (P.flushedPos > entryStart) P.flushedPos = entryStart;
}

// Writes the unwritten part of the current page of level h. A leaf without
// a file offset is allocated now (written whole) and gets its parent entry.
void write_page(ZOQ_FileWriter *fw, ZOQ_TreeRoot *t, uint32_t h) {
    ZOQ_TreeLevel &L = t->byHeight[h];
    L.lastClaimed = 0;
    if (L.pageOffset == kUnallocated) {
        L.pageOffset = fw->fileSize;
        fw->fileSize += L.pageSize;
        ZOQ_WriteAt(fw, L.pageOffset, L.buffer, L.pageSize);
        L.flushedPos = L.writePos;
        L.parentFlagsAt = push_entry(fw, t, h + 1, L.firstKey, L.pageOffset, L.pageFlags, false);
        return;
    }
    if (L.flushedPos < L.writePos) {
        ZOQ_WriteAt(fw, L.pageOffset + L.flushedPos, L.buffer + L.flushedPos, L.writePos - L.flushedPos);
        L.flushedPos = L.writePos;
    }
    write_back_flags(t, h);
}

// Adds a branch entry at level h and returns the offset of its flags word in
// the level's buffer. A missing level becomes the new root; a full page is
// written and followed by a new page, whose own entry goes up at once with
// all flag bits set until its real OR is written back.
int64_t push_entry(ZOQ_FileWriter *fw, ZOQ_TreeRoot *t, uint32_t h, uint64_t key, uint64_t child, uint64_t flags,
                   bool placeholder) {
    if (h == t->depth) make_top(fw, t);
    if (h >= t->depth) return -1;
    ZOQ_TreeLevel &L = t->byHeight[h];
    if (L.writePos >= L.end) {
        write_page(fw, t, h);
        start_page(fw, t, h, true);
        L.firstKey = key;
        L.parentFlagsAt = push_entry(fw, t, h + 1, key, L.pageOffset, ~0ull, true);
    }
    ZOQ_BranchEntry e{key, child, flags};
    ZOQ_BranchEntryEncode(L.buffer + L.writePos, &e);
    if (L.writePos == 0) L.firstKey = key;
    if (!placeholder) L.pageFlags |= flags;
    int64_t at = L.writePos + 16;
    L.writePos += ZOQ_BranchEntrySize;
    return at;
}

void flush_tree(ZOQ_TreeRoot *t) {
    if (t->ref->numEntries != 0) {
        for (uint32_t h = 0; h < t->depth; h++) write_page(t->fw, t, h);
    }
    t->count = t->ref->numEntries;
}

} // namespace

ZOQ_TreeRoot *ZOQ_TreeCreate(bool reopen, ZOQ_FileWriter *fw, ZOQ_StreamRef *ref, uint64_t refOffset,
                             uint32_t recordSize, uint32_t leafPageSize, uint32_t branchPageSize) {
    GEN_ASSERT(recordSize > 0 && recordSize <= leafPageSize && 2 * ZOQ_BranchEntrySize <= branchPageSize);
    auto *t = static_cast<ZOQ_TreeRoot *>(gen_calloc_hook(1, sizeof(ZOQ_TreeRoot)));
    t->fw = fw;
    t->ref = ref;
    t->refOffset = refOffset;
    t->recordSize = recordSize;
    t->leafPageSize = leafPageSize;
    t->branchPageSize = branchPageSize;
    for (uint32_t h = 0; h < ZOQ_MaxTreeDepth; h++) t->byHeight[h].parentFlagsAt = -1;
    if (!reopen) {
        *ref = ZOQ_StreamRef{0, 0};
        return t;
    }
    uint64_t count = ref->numEntries;
    t->count = count;
    if (count == 0) return t;
    // Rebuild the write positions from the count: every page of a level is
    // full but the last, and a full last page keeps its positions at its end
    // so that the next record starts a new page.
    const uint64_t perLeaf = leafPageSize / recordSize;
    const uint64_t perBranch = branchPageSize / ZOQ_BranchEntrySize;
    uint64_t pages = (count + perLeaf - 1) / perLeaf;
    setup_level(t, 0);
    t->byHeight[0].writePos = static_cast<uint32_t>(((count - 1) % perLeaf + 1) * recordSize);
    t->depth = 1;
    while (pages >= 2) {
        GEN_ASSERT(t->depth < ZOQ_MaxTreeDepth);
        setup_level(t, t->depth);
        t->byHeight[t->depth].writePos = static_cast<uint32_t>(((pages - 1) % perBranch + 1) * ZOQ_BranchEntrySize);
        pages = (pages + perBranch - 1) / perBranch;
        t->depth++;
    }
    for (uint32_t h = 0; h < t->depth; h++) t->byHeight[h].flushedPos = t->byHeight[h].writePos;
    ZOQ_TreeLevel &top = t->byHeight[t->depth - 1];
    top.pageOffset = ref->root;
    top.firstKey = 0;
    top.pageFlags = ~0ull;
    // Every level's last entry is kept, as an eviction keeps it, so that the
    // level's buffer holds it again: a leaf's is the record ZOQ_TreeLastEntry
    // gives back to be amended; a branch's names the current page of the
    // level below, and a flag write-back rewrites it rather than zeros.
    for (uint32_t h = t->depth; h-- > 0;) {
        ZOQ_TreeLevel &L = t->byHeight[h];
        L.savedLast = static_cast<uint8_t *>(gen_calloc_hook(1, L.entrySize));
        read_at(fw, L.pageOffset + L.writePos - L.entrySize, L.savedLast, L.entrySize);
        if (h == 0) break;
        ZOQ_TreeLevel &C = t->byHeight[h - 1];
        ZOQ_BranchEntry e;
        ZOQ_BranchEntryDecode(&e, L.savedLast);
        C.pageOffset = e.child;
        C.firstKey = e.key;
        C.pageFlags = e.signature;
        C.parentFlagsAt = L.writePos - 8;
    }
    // The first key of the tree is the first u64 of its root page, which a
    // new root's first entry needs.
    uint8_t key[8];
    read_at(fw, ref->root, key, sizeof key);
    t->firstKey = ZOQ_GetU64(key);
    t->hasFirstKey = 1;
    t->flags = ~0ull;
    return t;
}

void addToStream(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree, const void *record, uint32_t size, uint64_t flags) {
    if (record != nullptr && size < tree->recordSize) ZOQ_Check(false, "addToStream");
    make_resident(tree);
    if (record == nullptr) {
        flush_tree(tree);
        return;
    }
    const auto *bytes = static_cast<const uint8_t *>(record);
    uint64_t key = ZOQ_GetU64(bytes);
    if (!tree->hasFirstKey) {
        tree->firstKey = key;
        tree->hasFirstKey = 1;
    }
    ZOQ_TreeLevel &L = tree->byHeight[0];
    if (tree->depth == 0) {
        make_top(fw, tree);
    } else if (L.writePos >= L.end) {
        write_page(fw, tree, 0);
        start_page(fw, tree, 0, false);
    }
    std::memcpy(L.buffer + L.writePos, bytes, tree->recordSize);
    if (L.writePos == 0) L.firstKey = key;
    L.pageFlags |= flags;
    tree->flags |= flags;
    L.writePos += tree->recordSize;
    tree->ref->numEntries++;
}

uint64_t ZOQ_TreeAddAt(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree, const void *record, uint32_t size, uint64_t flags) {
    make_resident(tree);
    ZOQ_TreeLevel &L = tree->byHeight[0];
    if (tree->depth > 0 && L.writePos < L.end) {
        ZOQ_TreeFlush(fw, tree);
        uint64_t position = L.pageOffset + L.writePos;
        addToStream(fw, tree, record, size, flags);
        return position;
    }
    addToStream(fw, tree, record, size, flags);
    ZOQ_TreeFlush(fw, tree);
    return L.pageOffset;
}

uint8_t *ZOQ_TreeLastEntry(ZOQ_FileWriter *, ZOQ_TreeRoot *tree) {
    make_resident(tree);
    ZOQ_TreeLevel &L = tree->byHeight[0];
    GEN_ASSERT(tree->depth > 0 && L.writePos >= tree->recordSize);
    uint32_t last = L.writePos - tree->recordSize;
    if (!L.lastClaimed) {
        if (L.flushedPos > last) L.flushedPos = last;
        L.lastClaimed = 1;
    }
    return L.buffer + last;
}

const uint8_t *ZOQ_TreeKeptLast(const ZOQ_TreeRoot *tree) {
    const ZOQ_TreeLevel &L = tree->byHeight[0];
    if (tree->depth == 0 || L.writePos < tree->recordSize) return nullptr;
    if (L.buffer != nullptr) return L.buffer + L.writePos - tree->recordSize;
    return L.savedLast;
}

bool ZOQ_TreeKeptPagesBelow(const ZOQ_TreeRoot *tree, uint64_t limit) {
    if (tree == nullptr) return true;
    for (uint32_t h = 0; h < tree->depth; h++) {
        const ZOQ_TreeLevel &L = tree->byHeight[h];
        if (L.pageOffset == kUnallocated) continue; // no page of its own yet
        if (limit < L.pageSize || L.pageOffset > limit - L.pageSize) return false;
    }
    return true;
}

void ZOQ_TreeFlush(ZOQ_FileWriter *, ZOQ_TreeRoot *tree) {
    if (tree == nullptr) return;
    make_resident(tree);
    flush_tree(tree);
}

void ZOQ_TreeWriteStreamRef(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree) {
    uint8_t bytes[ZOQ_StreamRefSize];
    ZOQ_StreamRefStore(bytes, tree->ref);
    ZOQ_WriteAt(fw, tree->refOffset, bytes, sizeof bytes);
}

uint64_t ZOQ_TreeCount(const ZOQ_TreeRoot *tree) { return tree ? tree->count : 0; }

void ZOQ_TreeSetStreamRef(ZOQ_TreeRoot *tree, ZOQ_StreamRef *ref) { tree->ref = ref; }

void ZOQ_TreeSetRefOffset(ZOQ_TreeRoot *tree, uint64_t refOffset) { tree->refOffset = refOffset; }

void ZOQ_TreeDestroy(ZOQ_TreeRoot *tree) {
    if (tree == nullptr) return;
    if (tree->resident) {
        unlink_tree(tree);
        g_budget.resident--;
    }
    for (ZOQ_TreeLevel &L : tree->byHeight) {
        if (L.buffer != nullptr) {
            gen_free_hook(L.buffer);
            g_budget.bytes += static_cast<int32_t>(L.pageSize);
        }
        gen_free_hook(L.savedLast);
    }
    gen_free_hook(tree);
}

uint32_t ZOQ_TreeOverflow() { return g_budget.overflowRecordSize; }
void ZOQ_TreeClearOverflow() { g_budget.overflowRecordSize = 0; }

void ZOQ_TreeSetBudget(int32_t bytes) { g_budget.bytes = bytes; }
int32_t ZOQ_TreeBudget() { return g_budget.bytes; }
uint32_t ZOQ_TreeResidentCount() { return g_budget.resident; }
