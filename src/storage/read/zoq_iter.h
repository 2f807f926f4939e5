// The page-tree iterator: walks the records of one page tree by record index,
// with one cursor per level, through the page cache.
//
// Levels here count from the root: branch[0] is the root page and
// branch[depth - 1] the leaf (the writer's trees count the other way, from
// the leaves). Cursors hold their pages by page key, so a level can give its
// page up and get it back without a search. After initialisation every level
// keeps its page locked (keepPages); with keepPages cleared only the page
// being read stays locked. The iterator owns the locks it holds and must be
// destroyed (or its pages released) before the page cache is cleared.
// Positions come from the tree geometry; a seek beyond the tree is a fatal
// assertion.
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/read/zoq_page_cache.h"

struct ZOQ_PageIterLevel {
    uint64_t pageOffset;
    uint64_t pageKey;    // key of the page while or since it was locked
    uint64_t firstIndex; // first record index under the page
    uint64_t maxIndex;   // one past the last record index under the page, at most numEntries
    uint8_t *data;       // the page while locked, else NULL
    uint32_t position;   // entry (branch) or record (leaf) within the page
};

struct ZOQ_PageIterator {
    ZOQ_PageCache *cache;
    uint8_t valid;
    uint8_t keepPages;
    uint8_t readAhead; // passed to every page lock; initialisation sets 0
    ZOQ_StreamDescriptor desc;
    uint64_t signatureMask;                     // all ones after initialisation
    ZOQ_PageIterLevel branch[ZOQ_MaxTreeDepth]; // from the root down
    ZOQ_PageIterLevel *leaf;                    // &branch[depth - 1]
};

// Positions at record index; false (and invalid) when index is not below
// numEntries or the tree has no levels.
bool ZOQ_PageIterInitAtIndex(ZOQ_PageIterator *itr, ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *desc,
                             uint64_t index);
// Positions by key; false for an empty tree. Descending (data trees, newest
// first): the oldest record whose key lies above key, or record 0 when none
// does. Ascending (string-block tables): the last record whose key lies
// below key, or record 0 when none does.
bool ZOQ_PageIterInitAtKey(ZOQ_PageIterator *itr, ZOQ_PageCache *cache, const ZOQ_StreamDescriptor *desc,
                           uint64_t key, uint8_t descending);
// Positions every level on index (below numEntries); only the levels whose
// range does not hold index read a page.
void ZOQ_PageIterSeek(ZOQ_PageIterator *itr, uint64_t index);
// One record forward (higher index) or back; false at the end or the start,
// the position unchanged.
bool ZOQ_PageIterNext(ZOQ_PageIterator *itr);
bool ZOQ_PageIterPrev(ZOQ_PageIterator *itr);
// To the first record of the next leaf, or the last record of the previous
// one, whose branch entry shares a bit with the signature mask (any leaf when
// the mask is all ones); false, the position unchanged, when there is none.
bool ZOQ_PageIterNextMatching(ZOQ_PageIterator *itr);
bool ZOQ_PageIterPrevMatching(ZOQ_PageIterator *itr);
// The current record; the leaf page is locked again when it was given up.
const uint8_t *ZOQ_PageIterCurrent(ZOQ_PageIterator *itr);
// The record index of the current record.
inline uint64_t ZOQ_PageIterIndex(const ZOQ_PageIterator *itr) {
    return itr->leaf->firstIndex + itr->leaf->position;
}
// Gives up the leaf page unless keepPages is set.
void ZOQ_PageIterReleaseLeaf(ZOQ_PageIterator *itr);
void ZOQ_PageIterKeepPages(ZOQ_PageIterator *itr);
// Clears keepPages and gives up every page held.
void ZOQ_PageIterReleasePages(ZOQ_PageIterator *itr);
// Gives up every page and zeroes the iterator; an invalid iterator is left alone.
void ZOQ_PageIterDestroy(ZOQ_PageIterator *itr);
// Makes the page of a level (counted from the root) resident: by its key when
// byKey is set and the page was not recycled, else read again at its offset.
void ZOQ_PageIterLockLevel(ZOQ_PageIterator *itr, uint32_t rootLevel, bool byKey);
