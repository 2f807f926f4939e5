// The page cache of one open trace file: a client locks a page by its file
// offset, reads the returned bytes and releases it; unlocked pages stay valid
// until they are recycled. Sequential scans may be served from two
// process-wide 8 MiB read-ahead blocks.
//
// The cache owns its pages (allocated on first need, never freed before
// ZOQ_PageCacheDestroy) and reads them with the checked I/O, so read errors
// are fatal. A page key (index | lifeCycle << 32) lets a client release or
// re-lock a page without a search; it goes stale when the page is recycled.
// Misuse (every page locked, releasing what is not locked, clearing with a
// page locked) is a fatal assertion. One thread.
#pragma once

#include <cstdint>

struct ZOQ_Page {
    uint64_t offset;    // file offset of the page's bytes
    uint32_t bytesRead; // the size asked for at the last fill
    uint32_t index;     // place in the page array, never changes
    uint32_t lifeCycle; // 1 when created, +1 at each recycle or clear
    uint8_t *data;      // page buffer size bytes
    int32_t refCount;
    uint8_t outside; // its offset lay beyond the file's end: zeros, a fault at every lock
    ZOQ_Page *next;
    ZOQ_Page *prev;
};

struct ZOQ_PageCache {
    int32_t fd;
    uint32_t pageBufferSize;
    uint32_t pageCount; // pages created so far, also the next page index
    uint32_t maxPages;
    // Locked (refCount above 0), unlocked (refCount 0, contents valid) and
    // free (contents invalid) pages; heads are the most recent.
    ZOQ_Page *lockedHead, *lockedTail;
    ZOQ_Page *unlockedHead, *unlockedTail;
    ZOQ_Page *freeHead, *freeTail;
    ZOQ_Page **pages; // maxPages slots, page i at index i
    // The size of the file as last measured: a page that starts at or beyond
    // it is never read (a corrupt offset), it is served as zeros and counted
    // in faults, so that the lookup reading it can fail.
    uint64_t fileLimit;
    uint64_t faults;
    uint8_t faultReported; // one message per limit set
    // Set while a walk reads through the cache (a search, a browse, a
    // summary, a profile; see ZOQ_PageCacheWalk): a fault then spoils only
    // the lookup that met it, which ends with the walk's own reply, and is
    // reported as a warning. Every other read (a load, the dataset built
    // from it, the writer's reopen) reports a fault as an error.
    uint8_t walking;
};

constexpr uint32_t ZOQ_PageCacheMaxPages = 128;
constexpr uint32_t ZOQ_PageCacheSmallMaxPages = 16; // with UseSmallPageCache
constexpr uint32_t ZOQ_ReadAheadBlockSize = 8388608;

// A cache reading from fd with page buffers of pageBufferSize bytes. No page
// is allocated yet.
ZOQ_PageCache *ZOQ_PageCacheCreate(int32_t fd, uint32_t pageBufferSize, uint32_t maxPages);

// The data of the page at offset, locked once more; *key (when key is not
// NULL) gets its key. size is the number of bytes the page holds in the file
// (at most the page buffer size); a hit compares only the offset. readAhead
// lets a miss load a read-ahead block. Bytes beyond the end of the file read
// as zero; a page that starts beyond the limit is all zeros and a fault.
uint8_t *ZOQ_PageCacheGet(ZOQ_PageCache *cache, uint64_t offset, uint32_t size, uint8_t readAhead,
                          uint64_t *key);

// The file size pages are checked against (no limit until set), and the
// count of faults so far.
void ZOQ_PageCacheSetLimit(ZOQ_PageCache *cache, uint64_t fileSize);
inline uint64_t ZOQ_PageCacheFaults(const ZOQ_PageCache *cache) {
    return cache->faults;
}

// Whether the page at offset, holding size bytes of the file, lies beyond
// the limit: ZOQ_PageCacheGet then gives zeros and a fault. A reader that
// reads such a page by other means decides with it and reports the fault
// with ZOQ_PageCacheReportOutside.
inline bool ZOQ_PageCacheOutside(const ZOQ_PageCache *cache, uint64_t offset, uint32_t size) {
    return offset >= cache->fileLimit || offset > (uint64_t)INT64_MAX - size;
}

// Counts a fault for a page offset that a reader found beyond the end of the
// file before asking for it, with the same one message per limit.
void ZOQ_PageCacheReportOutside(ZOQ_PageCache *cache, uint64_t offset);

// Marks the reads through cache as those of a walk for as long as it lives
// (see walking), and puts back what was set before on every way out, so that
// a walk inside another leaves the outer one marked. A NULL cache marks
// nothing.
class ZOQ_PageCacheWalk {
public:
    explicit ZOQ_PageCacheWalk(ZOQ_PageCache *cache)
        : cache_(cache), before_(cache != nullptr ? cache->walking : 0) {
        if (cache_ != nullptr) cache_->walking = 1;
    }
    ~ZOQ_PageCacheWalk() {
        if (cache_ != nullptr) cache_->walking = before_;
    }
    ZOQ_PageCacheWalk(const ZOQ_PageCacheWalk &) = delete;
    ZOQ_PageCacheWalk &operator=(const ZOQ_PageCacheWalk &) = delete;

private:
    ZOQ_PageCache *cache_;
    uint8_t before_;
};

// Unlocks once; NULL is ignored.
void ZOQ_PageCacheRelease(ZOQ_PageCache *cache, const void *data);
void ZOQ_PageCacheReleaseByKey(ZOQ_PageCache *cache, uint64_t key);
// The page's data locked once more, or NULL when the page was recycled since.
uint8_t *ZOQ_PageCacheLockByKey(ZOQ_PageCache *cache, uint64_t key);

// Makes every unlocked page free (all keys go stale) and empties both
// read-ahead blocks. No page may be locked.
void ZOQ_PageCacheClear(ZOQ_PageCache *cache);
// Frees every page and the cache and empties both read-ahead blocks; NULL
// only empties the blocks. No page may be locked.
void ZOQ_PageCacheDestroy(ZOQ_PageCache *cache);

// ---- Read-ahead (process-wide) ----

struct ZOQ_ReadAheadBlock {
    int32_t fd;     // the file it was loaded from
    uint64_t stamp; // load stamp, 0 = empty
    uint64_t base;  // a whole number of 8 MiB
    uint8_t *data;  // ZOQ_ReadAheadBlockSize bytes
};

// The state the two blocks share. Block numbers are offsets / 8 MiB; both
// start at 8388608, a block number no file reaches.
struct ZOQ_ReadAheadState {
    ZOQ_ReadAheadBlock *blocks; // two, allocated on the first read that allows read-ahead
    uint64_t counter;           // next load stamp, from 1
    uint64_t lastMiss;
    uint64_t lastLoad;
};
extern ZOQ_ReadAheadState ZOQ_ReadAhead;

// Fills page (its offset set) with size bytes from the blocks; with allowLoad
// a block may be loaded. Returns whether the page was served.
bool ZOQ_ReadAheadCopy(ZOQ_PageCache *cache, ZOQ_Page *page, uint32_t size, bool allowLoad);
// The block (0 or 1) that holds offset for the cache's file, loading one by
// the double-miss rule when allowLoad is set; 2 for none.
uint32_t ZOQ_ReadAheadFind(ZOQ_PageCache *cache, uint64_t offset, bool allowLoad);
