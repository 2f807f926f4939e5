// Page-tree iterator over the page cache.
#include "storage/read/zoq_iter.h"

#include <cstring>

#include "foundation/genout.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_records.h"

namespace {

// A key that never locks a page: its index lies beyond every page array.
constexpr uint64_t kNoPage = ~0ull;

uint64_t num_entries(const ZOQ_PageIterator *itr) {
    return itr->desc.ref->numEntries;
}
// Needs a depth of at least 1, since 0 would wrap around. Both initialisers turn away a tree
// without levels before they get here.
uint32_t leaf_level(const ZOQ_PageIterator *itr) {
    return itr->desc.depth - 1;
}

// Entries in the page of a level (counted from the root), from its range.
uint32_t entry_count(const ZOQ_PageIterator *itr, uint32_t rootLevel, uint64_t first, uint64_t max) {
    // Rounds up because the last entry may cover fewer records than the others: records 200 to 449
    // at 100 per entry give (250 + 99) / 100 = 3 entries.
    uint64_t per = itr->desc.recordsPerEntry[rootLevel];
    return (uint32_t)((max - first + per - 1) / per);
}

uint32_t entry_size(const ZOQ_PageIterator *itr, uint32_t rootLevel) {
    return rootLevel == leaf_level(itr) ? itr->desc.recordSize : ZOQ_BranchEntrySize;
}

// The bytes a page of the level holds in the file.
uint32_t page_bytes(const ZOQ_PageIterator *itr, uint32_t rootLevel, uint64_t first, uint64_t max) {
    return entry_count(itr, rootLevel, first, max) * entry_size(itr, rootLevel);
}

// The key outlives the lock, so ZOQ_PageIterLockLevel can ask for the same page again. A level
// without data holds no lock, which makes a repeated call harmless.
void give_up(ZOQ_PageIterator *itr, ZOQ_PageIterLevel *level) {
    if (level->data == nullptr) return;
    ZOQ_PageCacheReleaseByKey(itr->cache, level->pageKey);
    level->data = nullptr;
}

void give_up_unless_kept(ZOQ_PageIterator *itr, ZOQ_PageIterLevel *level) {
    if (!itr->keepPages) give_up(itr, level);
}

uint64_t entry_signature(const uint8_t *page, uint32_t entry) {
    return ZOQ_GetU64(page + entry * 24 + 16);
}
uint64_t entry_child(const uint8_t *page, uint32_t entry) {
    return ZOQ_GetU64(page + entry * 24 + 8);
}

// Overwrites the state without releasing locks, so an iterator that still holds pages must be
// destroyed first. The leaf pointer points into the iterator itself: a plain copy of the struct
// would still work on the original's leaf. The descriptor is copied, but its ref is read through
// for as long as the iterator is used.
void reset(ZOQ_PageIterator *itr, ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *desc) {
    std::memset(itr, 0, sizeof *itr);
    itr->cache = cache;
    itr->desc = *desc;
    itr->signatureMask = ~0ull;
    itr->keepPages = 1;
    itr->leaf = &itr->branch[desc->depth > 0 ? desc->depth - 1 : 0];
}

// Searches the subtree under entry `entry` of a locked branch page at
// rootLevel for its first (forward) or last (backward) leaf whose own branch
// entry meets the mask, reading the pages in between without disturbing the
// cursors. Returns the record index to seek to, or ~0 when none matches.
uint64_t find_in_subtree(ZOQ_PageIterator *itr, uint32_t rootLevel, uint64_t pageFirst, const uint8_t *page,
                         uint32_t entry, bool forward) {
    uint64_t first = pageFirst + entry * itr->desc.recordsPerEntry[rootLevel];
    uint64_t max = first + itr->desc.recordsPerEntry[rootLevel];
    if (max > num_entries(itr)) max = num_entries(itr);
    uint32_t childLevel = rootLevel + 1;
    // The caller has already tested this entry's signature, so a leaf is accepted without reading
    // it.
    if (childLevel == leaf_level(itr)) return forward ? first : max - 1;
    uint64_t key;
    const uint8_t *child = ZOQ_PageCacheGet(itr->cache, entry_child(page, entry),
                                            page_bytes(itr, childLevel, first, max), itr->readAhead, &key);
    uint32_t count = entry_count(itr, childLevel, first, max);
    uint64_t found = ~0ull;
    // An entry whose subtree yields nothing does not end the search; the loop goes on with its
    // sibling. The value ~0 can mark a miss because record indexes lie below numEntries.
    for (uint32_t k = 0; k < count && found == ~0ull; k++) {
        uint32_t e = forward ? k : count - 1 - k;
        if (entry_signature(child, e) & itr->signatureMask)
            found = find_in_subtree(itr, childLevel, first, child, e, forward);
    }
    // Released after the loop, since the recursion reads its entries from this page. The search
    // thus holds one extra page for each level it descends.
    ZOQ_PageCacheReleaseByKey(itr->cache, key);
    return found;
}

bool step_matching(ZOQ_PageIterator *itr, bool forward) {
    if (!itr->valid || itr->desc.depth <= 1) return false;
    ZOQ_PageIterLevel *leaf = itr->leaf;
    if (forward ? leaf->maxIndex == num_entries(itr) : leaf->firstIndex == 0) return false;
    // Tested apart from the search because a leaf with signature 0 shares no bit even with a full
    // mask and would be skipped there. The neighbouring leaf starts at maxIndex or ends at
    // firstIndex - 1.
    if (itr->signatureMask == ~0ull) {
        ZOQ_PageIterSeek(itr, forward ? leaf->maxIndex : leaf->firstIndex - 1);
        return true;
    }
    // From the level just above the leaves upwards, the nearest entry beyond
    // the current one whose subtree holds a matching leaf.
    for (int32_t l = (int32_t)leaf_level(itr) - 1; l >= 0; l--) {
        ZOQ_PageIterLevel *level = &itr->branch[l];
        ZOQ_PageIterLockLevel(itr, (uint32_t)l, true);
        uint32_t count = entry_count(itr, (uint32_t)l, level->firstIndex, level->maxIndex);
        uint64_t found = ~0ull;
        if (forward) {
            // Starts beyond the current entry, whose remaining leaves were covered one level
            // further down.
            for (uint32_t e = level->position + 1; e < count && found == ~0ull; e++)
                if (entry_signature(level->data, e) & itr->signatureMask)
                    found = find_in_subtree(itr, (uint32_t)l, level->firstIndex, level->data, e, true);
        } else {
            // Counts down without passing below zero: position 3 visits entries 2, 1 and 0, and
            // position 0 visits none.
            for (uint32_t e = level->position; e-- > 0 && found == ~0ull;)
                if (entry_signature(level->data, e) & itr->signatureMask)
                    found = find_in_subtree(itr, (uint32_t)l, level->firstIndex, level->data, e, false);
        }
        give_up_unless_kept(itr, level);
        if (found != ~0ull) {
            // The cursors move only once a target is known, so a search without a match leaves the
            // position as it was.
            ZOQ_PageIterSeek(itr, found);
            return true;
        }
    }
    return false;
}

// Whether a page beyond the end of the file was met since the count was
// taken. A step that met one ends the walk (the iterator stays usable, on
// pages of zeros); an initialisation that met one gives its pages up and
// leaves the iterator invalid, so the lookup fails.
bool failed_since(ZOQ_PageIterator *itr, uint64_t faults) {
    return ZOQ_PageCacheFaults(itr->cache) != faults;
}
bool init_failed_since(ZOQ_PageIterator *itr, uint64_t faults) {
    if (!failed_since(itr, faults)) return false;
    ZOQ_PageCache *cache = itr->cache;
    // Saved first because ZOQ_PageIterDestroy zeroes the iterator. That call does nothing on an
    // invalid iterator, so the initialisers set valid before they check for faults; otherwise the
    // locked pages would not be given back.
    ZOQ_StreamDescriptor desc = itr->desc;
    ZOQ_PageIterDestroy(itr);
    reset(itr, cache, &desc);
    return true;
}

} // namespace

void ZOQ_PageIterLockLevel(ZOQ_PageIterator *itr, uint32_t rootLevel, bool byKey) {
    ZOQ_PageIterLevel *level = &itr->branch[rootLevel];
    // Locking a page twice would leave one lock behind, as give_up releases once.
    if (level->data != nullptr) return;
    if (byKey) level->data = ZOQ_PageCacheLockByKey(itr->cache, level->pageKey);
    if (level->data == nullptr)
        level->data = ZOQ_PageCacheGet(itr->cache, level->pageOffset,
                                       page_bytes(itr, rootLevel, level->firstIndex, level->maxIndex),
                                       itr->readAhead, &level->pageKey);
}

void ZOQ_PageIterSeek(ZOQ_PageIterator *itr, uint64_t index) {
    for (uint32_t l = 0; l < itr->desc.depth; l++) {
        ZOQ_PageIterLevel *level = &itr->branch[l];
        // A level that keeps its page also leaves its parent's position correct, because that
        // position changes only when the child moves to another page.
        if (level->maxIndex != 0 && level->firstIndex <= index && index < level->maxIndex) continue;
        give_up(itr, level);
        level->pageKey = kNoPage; // the level moves to another page
        // An index beyond the tree stops here: at the first assertion when the root is already set
        // up, at the second on a fresh iterator.
        if (l == 0) {
            // The root covers the whole tree, so it is set up only once.
            gen_assert(itr->branch[0].maxIndex == 0 ? 1 : 0, "itr->branch[0].maxIndex == 0", __FILE__,
                       __LINE__, 0);
            GEN_ASSERT(index < num_entries(itr));
            level->pageOffset = itr->desc.ref->root;
            level->firstIndex = 0;
            level->maxIndex = num_entries(itr);
        } else {
            ZOQ_PageIterLevel *parent = &itr->branch[l - 1];
            uint64_t per = itr->desc.recordsPerEntry[l - 1];
            ZOQ_PageIterLockLevel(itr, l - 1, true);
            parent->position = (uint32_t)((index - parent->firstIndex) / per);
            level->pageOffset = entry_child(parent->data, parent->position);
            give_up_unless_kept(itr, parent);
            // Pages start at multiples of per. With 130 records and 50 per entry, index 120 under
            // a root gives position 2 and a page from 100 to 150, which is then cut to 130.
            level->firstIndex = index - index % per;
            level->maxIndex = level->firstIndex + per;
            if (level->maxIndex > num_entries(itr)) level->maxIndex = num_entries(itr);
        }
    }
    ZOQ_PageIterLevel *leaf = itr->leaf;
    // Locked even when it is given up again right away, so that the level has a key for later and
    // a page beyond the end of the file shows in the fault count.
    ZOQ_PageIterLockLevel(itr, leaf_level(itr), true);
    leaf->position = (uint32_t)(index - leaf->firstIndex);
    give_up_unless_kept(itr, leaf);
}

bool ZOQ_PageIterInitAtIndex(ZOQ_PageIterator *itr, ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *desc,
                             uint64_t index) {
    reset(itr, cache, desc);
    if (desc->depth == 0 || index >= desc->ref->numEntries) return false;
    uint64_t faults = ZOQ_PageCacheFaults(cache);
    ZOQ_PageIterSeek(itr, index);
    itr->valid = 1;
    return !init_failed_since(itr, faults);
}

bool ZOQ_PageIterInitAtKey(ZOQ_PageIterator *itr, ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *desc,
                           uint64_t key, uint8_t descending) {
    reset(itr, cache, desc);
    if (desc->depth == 0 || desc->ref->numEntries == 0) return false;
    uint64_t faults = ZOQ_PageCacheFaults(cache);
    for (uint32_t l = 0; l < desc->depth; l++) {
        ZOQ_PageIterLevel *level = &itr->branch[l];
        if (l == 0) {
            level->pageOffset = desc->ref->root;
            level->firstIndex = 0;
            level->maxIndex = num_entries(itr);
        } else {
            // The parent's page is still locked, since reset switched keepPages on. Going down
            // needs the entry just found there, so the levels must be handled from the root.
            const ZOQ_PageIterLevel *parent = &itr->branch[l - 1];
            uint64_t per = desc->recordsPerEntry[l - 1];
            level->pageOffset = entry_child(parent->data, parent->position);
            level->firstIndex = parent->firstIndex + parent->position * per;
            level->maxIndex = level->firstIndex + per;
            if (level->maxIndex > num_entries(itr)) level->maxIndex = num_entries(itr);
        }
        // The key is still the zero left by reset and belongs to no page of this level, so the
        // page is fetched by its offset.
        ZOQ_PageIterLockLevel(itr, l, false);
        uint32_t count = entry_count(itr, l, level->firstIndex, level->maxIndex);
        uint32_t stride = entry_size(itr, l);
        uint64_t at =
            ZOQ_SearchTimestamp(level->data, count * stride, key, stride, descending != 0, descending != 0);
        // The search answers with a byte offset. A result at or past the end of the page becomes
        // the last entry, which keeps the position valid for keys beyond all entries.
        uint64_t position = at / stride;
        level->position = (uint32_t)(position < count ? position : count - 1);
    }
    itr->valid = 1;
    return !init_failed_since(itr, faults);
}

bool ZOQ_PageIterNext(ZOQ_PageIterator *itr) {
    if (!itr->valid) return false;
    ZOQ_PageIterLevel *leaf = itr->leaf;
    // In a leaf holding records 100 to 149, position 49 gives 150, which is not below maxIndex,
    // and the step moves to another leaf. The signature mask applies just to that move: inside a
    // leaf the step goes record by record and reads no page.
    if (leaf->firstIndex + leaf->position + 1 < leaf->maxIndex) {
        leaf->position++;
        return true;
    }
    return ZOQ_PageIterNextMatching(itr);
}

bool ZOQ_PageIterPrev(ZOQ_PageIterator *itr) {
    if (!itr->valid) return false;
    ZOQ_PageIterLevel *leaf = itr->leaf;
    if (leaf->position > 0) {
        leaf->position--;
        return true;
    }
    return ZOQ_PageIterPrevMatching(itr);
}

bool ZOQ_PageIterNextMatching(ZOQ_PageIterator *itr) {
    // Counted before the step so that its own faults stand out. An invalid iterator may have no
    // cache to ask.
    uint64_t faults = itr->valid ? ZOQ_PageCacheFaults(itr->cache) : 0;
    // False can also mean that the step did move but met a page beyond the end of the file, so the
    // position is not necessarily the old one.
    return step_matching(itr, true) && !failed_since(itr, faults);
}
bool ZOQ_PageIterPrevMatching(ZOQ_PageIterator *itr) {
    uint64_t faults = itr->valid ? ZOQ_PageCacheFaults(itr->cache) : 0;
    return step_matching(itr, false) && !failed_since(itr, faults);
}

// The pointer leads into the locked leaf page and should not be used after the leaf is released or
// the iterator moves to another leaf.
const uint8_t *ZOQ_PageIterCurrent(ZOQ_PageIterator *itr) {
    GEN_ASSERT(itr->valid);
    ZOQ_PageIterLockLevel(itr, leaf_level(itr), true);
    return itr->leaf->data + (uint64_t)itr->leaf->position * itr->desc.recordSize;
}

void ZOQ_PageIterReleaseLeaf(ZOQ_PageIterator *itr) {
    if (itr->valid) give_up_unless_kept(itr, itr->leaf);
}

void ZOQ_PageIterKeepPages(ZOQ_PageIterator *itr) {
    // Locks nothing by itself; pages given up earlier come back when they are next needed.
    itr->keepPages = 1;
}

// Ranges, positions and keys stay, so the iterator can go on from the same record afterwards.
void ZOQ_PageIterReleasePages(ZOQ_PageIterator *itr) {
    itr->keepPages = 0;
    for (uint32_t l = 0; l < ZOQ_MaxTreeDepth; l++)
        give_up(itr, &itr->branch[l]);
}

void ZOQ_PageIterDestroy(ZOQ_PageIterator *itr) {
    // Zeroing clears valid as well, so a second call returns here.
    if (!itr->valid) return;
    for (uint32_t l = 0; l < ZOQ_MaxTreeDepth; l++)
        give_up(itr, &itr->branch[l]);
    std::memset(itr, 0, sizeof *itr);
}
