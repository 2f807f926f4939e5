// Page cache with locked, unlocked and free lists, page keys and the
// process-wide read-ahead blocks.
#include "storage/read/zoq_page_cache.h"

#include <cstdio>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/velor.h"
#include "storage/common/zoq_common.h"

// The assertion texts name the fields as they are compared.
#define ZOQ_CACHE_ASSERT(cond, text) gen_assert((cond) ? 1 : 0, text, __FILE__, __LINE__, 0)

// Shared by all page caches of the process, which is why a block records the descriptor it was
// read from. Stamps count from 1, since 0 marks an empty block; the blocks themselves are
// allocated by ZOQ_ReadAheadCopy on first need.
ZOQ_ReadAheadState ZOQ_ReadAhead = {nullptr, 1, 8388608, 8388608};

namespace {

// A page in use is in one list: Locked while its refCount is above zero, Unlocked when nobody
// holds it but its contents are still good, Free after ZOQ_PageCacheClear has discarded them.
enum class List { Locked, Unlocked, Free };

// Returns the address of the list's end, so that the unlink and push functions can change it in
// place.
ZOQ_Page **head_of(ZOQ_PageCache *c, List l) {
    return l == List::Locked ? &c->lockedHead : l == List::Unlocked ? &c->unlockedHead : &c->freeHead;
}
ZOQ_Page **tail_of(ZOQ_PageCache *c, List l) {
    return l == List::Locked ? &c->lockedTail : l == List::Unlocked ? &c->unlockedTail : &c->freeTail;
}

// Zero stamps make ZOQ_ReadAheadFind pass over the blocks; their memory stays allocated for the
// next load.
void empty_read_ahead() {
    if (ZOQ_ReadAhead.blocks == nullptr) return;
    ZOQ_ReadAhead.blocks[0].stamp = 0;
    ZOQ_ReadAhead.blocks[1].stamp = 0;
}

void read_direct(ZOQ_PageCache *cache, ZOQ_Page *page, uint32_t size) {
    VELOR_LogPhasef("Read for page cache", "%llu", (unsigned long long)page->offset);
    ZOQ_Seek(cache->fd, (int64_t)page->offset, SEEK_SET);
    int64_t n = ZOQ_SafeRead(cache->fd, page->data, size);
    // Zeros what a short or failed read did not fill, or a reused page would show bytes of its
    // former offset. With size 4096 and n = 1000, bytes 1000 to 4095 are cleared; a negative n
    // clears them all.
    if (n < (int64_t)size) std::memset(page->data + (n > 0 ? n : 0), 0, size - (uint32_t)(n > 0 ? n : 0));
    VELOR_LogPhase("Read for page cache", nullptr);
}

// A page whose offset lies beyond the file's end: zeros, and a fault.
void outside_page(ZOQ_PageCache *cache, ZOQ_Page *page) {
    page->outside = 1;
    std::memset(page->data, 0, cache->pageBufferSize);
    ZOQ_PageCacheReportOutside(cache, page->offset);
}

ZOQ_Page *find_by_offset(ZOQ_Page *p, uint64_t offset) {
    for (; p != nullptr; p = p->next)
        if (p->offset == offset) return p;
    return nullptr;
}

// The page must be in the list named: a missing neighbour is taken to mean that the page is that
// list's head or tail, and that end is rewritten.
void ZOQ_PageListUnlink(ZOQ_PageCache *cache, List list, ZOQ_Page *page) {
    if (page->prev != nullptr)
        page->prev->next = page->next;
    else
        *head_of(cache, list) = page->next;
    if (page->next != nullptr)
        page->next->prev = page->prev;
    else
        *tail_of(cache, list) = page->prev;
    page->next = page->prev = nullptr;
}

// Pushing at the head keeps the unlocked list in order of release, with the page unused for
// longest at its tail.
void ZOQ_PageListPushHead(ZOQ_PageCache *cache, List list, ZOQ_Page *page) {
    ZOQ_Page **head = head_of(cache, list);
    page->prev = nullptr;
    page->next = *head;
    if (*head != nullptr)
        (*head)->prev = page;
    else
        *tail_of(cache, list) = page;
    *head = page;
}

} // namespace

ZOQ_PageCache *ZOQ_PageCacheCreate(int32_t fd, uint32_t pageBufferSize, uint32_t maxPages) {
    GEN_ASSERT(maxPages >= 1);
    ZOQ_PageCache *cache = static_cast<ZOQ_PageCache *>(gen_calloc_hook(1, sizeof(ZOQ_PageCache)));
    cache->fd = fd;
    cache->pageBufferSize = pageBufferSize;
    cache->maxPages = maxPages;
    // Just the pointer table is allocated here; ZOQ_PageCacheGet makes the pages as they are
    // needed.
    cache->pages = static_cast<ZOQ_Page **>(gen_calloc_hook(maxPages, sizeof(ZOQ_Page *)));
    cache->fileLimit = UINT64_MAX;
    return cache;
}

void ZOQ_PageCacheReportOutside(ZOQ_PageCache *cache, uint64_t offset) {
    // Each use of an outside page is counted, but the message appears once until
    // ZOQ_PageCacheSetLimit allows it again.
    cache->faults++;
    if (!cache->faultReported) {
        cache->faultReported = 1;
        auto report = cache->walking ? gen_warning : gen_error;
        report("ZOQ: Page at offset %llu lies beyond the end of the file (%llu bytes)", (unsigned long long)offset,
               (unsigned long long)cache->fileLimit);
    }
}

// Pages already cached keep their outside mark under the new limit until they are cleared or
// reused.
void ZOQ_PageCacheSetLimit(ZOQ_PageCache *cache, uint64_t fileSize) {
    cache->fileLimit = fileSize;
    cache->faultReported = 0;
}

// Returns the page at offset locked, so each call needs one release. A miss takes a free page
// first, then a new one up to maxPages, and then reuses the unlocked page released longest ago.
uint8_t *ZOQ_PageCacheGet(ZOQ_PageCache *cache, uint64_t offset, uint32_t size, uint8_t readAhead,
                          uint64_t *key) {
    GEN_ASSERT(size <= cache->pageBufferSize);
    ZOQ_Page *page = find_by_offset(cache->unlockedHead, offset);
    if (page != nullptr) {
        page->refCount = 1;
        ZOQ_PageListUnlink(cache, List::Unlocked, page);
        ZOQ_PageListPushHead(cache, List::Locked, page);
        if (page->outside) cache->faults++;
    } else if ((page = find_by_offset(cache->lockedHead, offset)) != nullptr) {
        page->refCount++;
        if (page->outside) cache->faults++;
    } else {
        if (cache->freeHead != nullptr) {
            page = cache->freeHead;
            ZOQ_PageListUnlink(cache, List::Free, page);
        } else if (cache->pageCount < cache->maxPages) {
            page = static_cast<ZOQ_Page *>(gen_calloc_hook(1, sizeof(ZOQ_Page)));
            page->index = cache->pageCount++;
            page->lifeCycle = 1;
            page->data = static_cast<uint8_t *>(gen_calloc_hook(1, cache->pageBufferSize));
            cache->pages[page->index] = page;
        } else {
            // With every page locked there is none to reuse, so callers must hold fewer than
            // maxPages pages when they ask for another.
            ZOQ_CACHE_ASSERT(cache->unlockedTail != nullptr, "cache->unlockedTail != ((void *)0)");
            page = cache->unlockedTail;
            ZOQ_PageListUnlink(cache, List::Unlocked, page);
            // Makes keys to the old contents stale. Pages from the free list had this done by
            // ZOQ_PageCacheClear.
            page->lifeCycle++;
        }
        page->offset = offset;
        page->bytesRead = size;
        page->refCount = 1;
        page->outside = 0;
        // The limit is tested first, so that nothing is read for an outside page. If the
        // read-ahead copy fails halfway, read_direct fills the whole page again.
        if (ZOQ_PageCacheOutside(cache, offset, size))
            outside_page(cache, page);
        else if (!ZOQ_ReadAheadCopy(cache, page, size, readAhead != 0))
            read_direct(cache, page, size);
        ZOQ_PageListPushHead(cache, List::Locked, page);
    }
    // The low half is the page's index and the high half its lifeCycle: page 3 in life 2 gives
    // 0x200000003.
    if (key != nullptr) *key = (uint64_t)page->index | (uint64_t)page->lifeCycle << 32;
    return page->data;
}

namespace {

// The last release keeps the contents and moves the page to the head of the unlocked list, so it
// is reused last.
void unlock(ZOQ_PageCache *cache, ZOQ_Page *page) {
    if (--page->refCount == 0) {
        ZOQ_PageListUnlink(cache, List::Locked, page);
        ZOQ_PageListPushHead(cache, List::Unlocked, page);
    }
}

} // namespace

// Searches the locked pages for data, which must be the very pointer that was handed out.
// ZOQ_PageCacheReleaseByKey finds its page without a search.
void ZOQ_PageCacheRelease(ZOQ_PageCache *cache, const void *data) {
    if (data == nullptr) return;
    ZOQ_Page *page = cache->lockedHead;
    while (page != nullptr && page->data != data)
        page = page->next;
    ZOQ_CACHE_ASSERT(page != nullptr, "page != ((void *)0)");
    unlock(cache, page);
}

void ZOQ_PageCacheReleaseByKey(ZOQ_PageCache *cache, uint64_t pageKey) {
    ZOQ_CACHE_ASSERT((uint32_t)pageKey < cache->pageCount, "(uint32_t)pageKey < cache->pageCount");
    ZOQ_Page *page = cache->pages[(uint32_t)pageKey];
    ZOQ_CACHE_ASSERT(pageKey >> 32 == page->lifeCycle, "pageKey>>32 == page->lifeCycle");
    ZOQ_CACHE_ASSERT(page->refCount >= 1, "page->refCount >= 1");
    unlock(cache, page);
}

// Locks a page again without a search by offset. NULL means that its contents have been replaced
// or cleared, and the caller has to use ZOQ_PageCacheGet.
uint8_t *ZOQ_PageCacheLockByKey(ZOQ_PageCache *cache, uint64_t pageKey) {
    if ((uint32_t)pageKey >= cache->pageCount) return nullptr;
    ZOQ_Page *page = cache->pages[(uint32_t)pageKey];
    if (pageKey >> 32 != page->lifeCycle) return nullptr;
    // A page with no references is surely in the unlocked list here: moving one to the free list
    // raises its lifeCycle, so the test above has refused its old keys.
    if (page->refCount++ == 0) {
        ZOQ_PageListUnlink(cache, List::Unlocked, page);
        ZOQ_PageListPushHead(cache, List::Locked, page);
    }
    if (page->outside) cache->faults++;
    return page->data;
}

// Forgets all contents but keeps the page memory for reuse. Every page must have been released,
// since the raised lifeCycle makes existing keys stale.
void ZOQ_PageCacheClear(ZOQ_PageCache *cache) {
    ZOQ_CACHE_ASSERT(cache->lockedHead == nullptr, "cache->lockedHead == ((void *)0)");
    while (cache->unlockedHead != nullptr) {
        ZOQ_Page *page = cache->unlockedHead;
        ZOQ_PageListUnlink(cache, List::Unlocked, page);
        page->lifeCycle++;
        ZOQ_PageListPushHead(cache, List::Free, page);
    }
    empty_read_ahead();
}

void ZOQ_PageCacheDestroy(ZOQ_PageCache *cache) {
    // Done even for a NULL cache. Blocks are matched by descriptor number, which the system may
    // give to another file later.
    empty_read_ahead();
    if (cache == nullptr) return;
    ZOQ_CACHE_ASSERT(cache->lockedHead == nullptr, "cache->lockedHead == ((void *)0)");
    for (uint32_t i = 0; i < cache->pageCount; i++) {
        gen_free_hook(cache->pages[i]->data);
        gen_free_hook(cache->pages[i]);
    }
    gen_free_hook(cache->pages);
    gen_free_hook(cache);
}

// Returns the block that holds offset, loading it if allowed, or 2 when there is none.
uint32_t ZOQ_ReadAheadFind(ZOQ_PageCache *cache, uint64_t offset, bool allowLoad) {
    ZOQ_ReadAheadBlock *blocks = ZOQ_ReadAhead.blocks;
    for (uint32_t b = 0; b < 2; b++) {
        // base <= offset is tested before the subtraction, which would wrap around for a smaller
        // offset.
        if (blocks[b].stamp != 0 && blocks[b].base <= offset &&
            offset - blocks[b].base < ZOQ_ReadAheadBlockSize && blocks[b].fd == cache->fd)
            return b;
    }
    if (!allowLoad) return 2;
    // A random access misses twice in one block before the block is loaded;
    // a scan that walks into a neighbour of the last loaded block loads it at once.
    uint64_t number = offset / ZOQ_ReadAheadBlockSize;
    if (number != ZOQ_ReadAhead.lastMiss) {
        ZOQ_ReadAhead.lastMiss = number;
        // After block 5 was loaded, a miss in block 6 loads at once. A miss in block 20 returns 2,
        // and loads if the next miss is in block 20 as well.
        if (number != ZOQ_ReadAhead.lastLoad + 1 && number != ZOQ_ReadAhead.lastLoad - 1) return 2;
    }
    uint32_t victim;
    if (blocks[0].stamp == 0)
        victim = 0;
    else if (blocks[1].stamp == 0)
        victim = 1;
    else
        victim = blocks[1].stamp < blocks[0].stamp ? 1 : 0;
    ZOQ_ReadAheadBlock *b = &blocks[victim];
    b->base = number * ZOQ_ReadAheadBlockSize;
    b->fd = cache->fd;
    ZOQ_Seek(cache->fd, (int64_t)b->base, SEEK_SET);
    int64_t n = ZOQ_SafeRead(cache->fd, b->data, ZOQ_ReadAheadBlockSize);
    if (n < (int64_t)ZOQ_ReadAheadBlockSize)
        std::memset(b->data + (n > 0 ? n : 0), 0, ZOQ_ReadAheadBlockSize - (uint32_t)(n > 0 ? n : 0));
    b->stamp = ZOQ_ReadAhead.counter++;
    ZOQ_ReadAhead.lastLoad = number;
    return victim;
}

bool ZOQ_ReadAheadCopy(ZOQ_PageCache *cache, ZOQ_Page *page, uint32_t size, bool allowLoad) {
    if (ZOQ_ReadAhead.blocks == nullptr) {
        // A caller that does not want read-ahead never causes the allocation, though it may still
        // copy from blocks that others have loaded.
        if (!allowLoad) return false;
        ZOQ_ReadAheadBlock *blocks =
            static_cast<ZOQ_ReadAheadBlock *>(gen_calloc_hook(2, sizeof(ZOQ_ReadAheadBlock)));
        uint8_t *data = static_cast<uint8_t *>(gen_calloc_hook(2, ZOQ_ReadAheadBlockSize));
        blocks[0].data = data;
        blocks[1].data = data + ZOQ_ReadAheadBlockSize;
        ZOQ_ReadAhead.blocks = blocks;
    }
    uint32_t b = ZOQ_ReadAheadFind(cache, page->offset, allowLoad);
    if (b == 2) return false;
    const ZOQ_ReadAheadBlock *first = &ZOQ_ReadAhead.blocks[b];
    uint64_t within = page->offset - first->base;
    if (within + size <= ZOQ_ReadAheadBlockSize) {
        std::memcpy(page->data, first->data + within, size);
        return true;
    }
    // The page straddles the block's end: the rest must come from the next block.
    uint32_t head = (uint32_t)(ZOQ_ReadAheadBlockSize - within);
    uint32_t rest = size - head;
    if (rest > ZOQ_ReadAheadBlockSize) return false; // spans more than two blocks
    // The head must be copied before the next lookup, which may load its block over this one.
    std::memcpy(page->data, first->data + within, head);
    uint64_t nextBase = first->base + ZOQ_ReadAheadBlockSize;
    uint32_t b2 = ZOQ_ReadAheadFind(cache, nextBase, allowLoad);
    if (b2 == 2) return false;
    std::memcpy(page->data + head, ZOQ_ReadAhead.blocks[b2].data, rest);
    return true;
}
