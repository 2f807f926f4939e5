// The writer's page trees: appending fixed-size records to a tree of leaf
// pages and 24-byte branch entries at the end of the file, pushing branch
// entries up as pages fill, rewriting a page's last record, flushing,
// reopening a tree of an existing file for appending, and keeping the page
// buffers of every open tree within one process-wide memory budget.
//
// Levels here count by height: byHeight[0] is the leaf level and
// byHeight[depth - 1] the root (the reader's iterator counts from the root).
// A tree keeps the stream reference its owner points it at current; the
// owner owns the tree and destroys it. Positions inside level buffers are
// byte offsets, so a tree can give its buffers up (eviction) and get them
// back without fixing pointers.
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/common/zoq_format.h"

struct ZOQ_TreeLevel {
    uint8_t *buffer;     // NULL while the level has no page or the tree is evicted
    uint32_t writePos;   // bytes in the current page
    uint32_t flushedPos; // bytes of the page already in the file
    uint32_t end;        // page size rounded down to whole entries
    uint32_t pageSize;
    uint32_t entrySize;  // the record size at height 0, 24 above
    uint64_t pageOffset; // file offset of the current page, all ones until allocated
    uint8_t used;        // the level exists (a page was started)
    uint8_t lastClaimed; // ZOQ_TreeLastEntry moved flushedPos back since the last flush
    uint64_t pageFlags;  // OR of the flag bits in the current page
    uint64_t prevPageFlags; // the same for the page before the current one
    int64_t parentFlagsAt;  // offset of this page's flags word in the parent buffer, -1 none
    uint64_t firstKey;      // first key of the current page
    uint8_t *savedLast;     // copy of the last entry while evicted
};

struct ZOQ_TreeRoot {
    uint32_t depth; // levels in use, 0 for an empty tree
    uint64_t refOffset; // where ZOQ_TreeWriteStreamRef writes the reference
    uint32_t leafPageSize, branchPageSize;
    uint32_t recordSize;
    uint64_t count; // records as of the last flush
    uint64_t firstKey;
    uint8_t hasFirstKey;
    uint64_t flags; // OR of the flag bits of every record
    uint8_t resident;
    ZOQ_StreamRef *ref; // kept current; owned by the tree's owner
    ZOQ_TreeRoot *mru, *lru; // resident-list neighbours
    ZOQ_FileWriter *fw;
    ZOQ_TreeLevel byHeight[ZOQ_MaxTreeDepth];
};

// A new tree (reference set to {0, 0}) or, with reopen, the tree the
// reference names in the file, continued from its last partial pages.
ZOQ_TreeRoot *ZOQ_TreeCreate(bool reopen, ZOQ_FileWriter *fw, ZOQ_StreamRef *ref, uint64_t refOffset,
                             uint32_t recordSize, uint32_t leafPageSize, uint32_t branchPageSize);
// Appends one record of at least the tree's record size (its first
// recordSize bytes) with its flag bits; NULL pushes every pending page up
// without appending (flush mode).
void addToStream(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree, const void *record, uint32_t size, uint64_t flags);
// Appends the record and returns the file position it occupies.
uint64_t ZOQ_TreeAddAt(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree, const void *record, uint32_t size, uint64_t flags);
// The last appended record, which the caller may change; the next flush
// writes it again.
uint8_t *ZOQ_TreeLastEntry(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree);
// The last record of the tree as its leaf level keeps it, without claiming
// it for a change (nothing is written again); NULL for an empty tree.
const uint8_t *ZOQ_TreeKeptLast(const ZOQ_TreeRoot *tree);
// Whether every page a reopened tree continues in place (the last page of
// each level, which its next flush writes again) lies wholly below limit.
// True for an empty tree and for NULL.
bool ZOQ_TreeKeptPagesBelow(const ZOQ_TreeRoot *tree, uint64_t limit);
// Writes every unwritten part of the tree (NULL does nothing).
void ZOQ_TreeFlush(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree);
// Writes the 16-byte reference at the tree's ref offset.
void ZOQ_TreeWriteStreamRef(ZOQ_FileWriter *fw, ZOQ_TreeRoot *tree);
uint64_t ZOQ_TreeCount(const ZOQ_TreeRoot *tree); // 0 for NULL
void ZOQ_TreeSetStreamRef(ZOQ_TreeRoot *tree, ZOQ_StreamRef *ref);
void ZOQ_TreeSetRefOffset(ZOQ_TreeRoot *tree, uint64_t refOffset);
void ZOQ_TreeDestroy(ZOQ_TreeRoot *tree); // NULL does nothing

// The record size of the first tree since the last clear that needed more
// than ZOQ_MaxTreeDepth levels (0 for none). Such a tree stops growing: the
// records that needed the level are not in it, and its file must not be
// published with it.
uint32_t ZOQ_TreeOverflow();
void ZOQ_TreeClearOverflow();

// The process-wide budget of page-buffer bytes (256 MiB at start). Setting
// it is for tests; eviction starts when an allocation takes it below 1.
constexpr int32_t ZOQ_TreeDefaultBudget = 268435456;
void ZOQ_TreeSetBudget(int32_t bytes);
int32_t ZOQ_TreeBudget();
// Trees currently holding their buffers, for tests.
uint32_t ZOQ_TreeResidentCount();
