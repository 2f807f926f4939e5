// Checked file I/O of the trace-file reader and writer on POSIX descriptors
// and stdio streams.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "foundation/genout.h"
#include "foundation/velor.h"
#include "storage/common/zoq_common.h"

ZOQ_IoFaultFn ZOQ_IoFaultHook = nullptr;

namespace {

[[noreturn]] void write_failed(const char *what) {
    if (errno == ENOSPC) gen_fatal(1, "disk full");
    gen_fatal(1, "%s", what);
}

// Whether a test's hook makes this call fail; errno is EIO when it does.
bool injected(ZOQ_IoCall call, int fd, uint64_t length) {
    if (ZOQ_IoFaultHook == nullptr || !ZOQ_IoFaultHook(call, fd, length)) return false;
    errno = EIO;
    return true;
}

// Saves the bytes below the log's limit that a write of length bytes at
// position replaces, where no earlier write saved them. They are read in one
// go, whatever the log holds already; only the parts that fall in the gaps
// between the saved extents are kept.
void save_old_bytes(ZOQ_FileWriter *fw, uint64_t position, uint32_t length) {
    ZOQ_WriteUndo *undo = fw->undo;
    uint64_t end = position + length < undo->limit ? position + length : undo->limit;
    std::vector<uint8_t> old(static_cast<size_t>(end - position));
    ssize_t n;
    do {
        n = injected(ZOQ_IoCall::Read, fw->fd, old.size())
                ? -1
                : pread(fw->fd, old.data(), old.size(), static_cast<off_t>(position));
    } while (n < 0 && errno == EINTR);
    if (n < 0) gen_fatal(1, "read call failed");
    end = position + static_cast<uint64_t>(n);
    auto &index = undo->index;
    // The first extent that starts after position; the one before it, if
    // any, may cover the start of the range.
    auto next = index.upper_bound(position);
    uint64_t at = position;
    if (next != index.begin()) {
        const ZOQ_UndoExtent &before = *std::prev(next)->second;
        at = std::max(at, before.start + before.bytes.size());
    }
    while (at < end) {
        uint64_t gapEnd = next != index.end() && next->first < end ? next->first : end;
        if (gapEnd > at) {
            auto extent = std::make_unique<ZOQ_UndoExtent>();
            extent->start = at;
            extent->bytes.assign(old.begin() + static_cast<ptrdiff_t>(at - position),
                                 old.begin() + static_cast<ptrdiff_t>(gapEnd - position));
            // Linked in behind the extent below it, whole, by one store.
            ZOQ_UndoExtent **link = next == index.begin() ? &undo->first : &std::prev(next)->second->next;
            extent->next = *link;
            std::atomic_signal_fence(std::memory_order_seq_cst);
            *link = extent.get();
            std::atomic_signal_fence(std::memory_order_seq_cst);
            index.emplace_hint(next, at, std::move(extent));
        }
        if (gapEnd == end) break;
        at = next->first + next->second->bytes.size();
        ++next;
    }
}

// Forgets the saved bytes (the extents go with the index that owns them).
void forget_saved(ZOQ_WriteUndo *undo) {
    undo->first = nullptr;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    undo->index.clear();
}

// Where ZOQ_UndoWrites gathers the extents of one run: memory of its own,
// so that taking the writes back needs no heap.
uint8_t g_undoRun[ZOQ_UndoRunBytes];

} // namespace

void ZOQ_WriteAt(ZOQ_FileWriter *fw, uint64_t position, const void *data, uint32_t length) {
    if (fw->undo != nullptr && !fw->undo->takingBack && position < fw->undo->limit)
        save_old_bytes(fw, position, length);
    if (position != fw->fdPos) {
        ZOQ_Seek(fw->fd, static_cast<int64_t>(position), SEEK_SET);
        fw->fdPos = position;
    }
    ZOQ_SafeWrite(fw->fd, data, length);
    fw->fdPos += length;
    GEN_ASSERT(fw->fdPos <= fw->fileSize);
}

void ZOQ_UndoStart(ZOQ_FileWriter *fw, ZOQ_WriteUndo *undo, uint64_t length) {
    undo->limit = length;
    forget_saved(undo);
    fw->undo = undo;
}

bool ZOQ_UndoWrites(ZOQ_FileWriter *fw) {
    ZOQ_WriteUndo *undo = fw->undo;
    if (undo == nullptr) return true;
    // A write that fails here ends the process through its message, and a
    // put-back run from there lands here again: the log says it is still
    // being taken back, and the answer is that it did not all go back.
    if (undo->takingBack) return false;
    undo->takingBack = true;
    // Every saved byte is written back once, from the lowest offset up, the
    // extents that touch gathered into runs, so the header comes back first
    // and whole: from then on the old revision is the one readers load,
    // however the rest goes. A run holds at most ZOQ_UndoRunBytes; an extent
    // larger than that is written alone, from where the log keeps it.
    uint32_t runLength = 0;
    uint64_t runStart = 0;
    for (const ZOQ_UndoExtent *extent = undo->first; extent != nullptr; extent = extent->next) {
        const uint64_t start = extent->start;
        const std::vector<uint8_t> &bytes = extent->bytes;
        const auto length = static_cast<uint32_t>(bytes.size());
        if (runLength != 0 && (start != runStart + runLength || runLength + uint64_t{length} > ZOQ_UndoRunBytes)) {
            ZOQ_WriteAt(fw, runStart, g_undoRun, runLength);
            runLength = 0;
        }
        if (length > ZOQ_UndoRunBytes) {
            ZOQ_WriteAt(fw, start, bytes.data(), length);
            continue;
        }
        if (runLength == 0) runStart = start;
        std::memcpy(g_undoRun + runLength, bytes.data(), length);
        runLength += length;
    }
    if (runLength != 0) ZOQ_WriteAt(fw, runStart, g_undoRun, runLength);
    fw->undo = nullptr;
    undo->takingBack = false;
    // After a fault the bytes stay where they are: nothing is freed.
    if (!gen_fault_ending()) forget_saved(undo);
    fw->fdPos = ~0ull;
    return true;
}

void ZOQ_UndoCut(ZOQ_FileWriter *fw, const ZOQ_WriteUndo *undo) {
    int r;
    do {
        r = ftruncate(fw->fd, static_cast<off_t>(undo->limit));
    } while (r != 0 && errno == EINTR);
    if (r != 0) gen_fatal(1, "ftruncate call failed");
    fw->fdPos = ~0ull;
}

int64_t ZOQ_SafeRead(int fd, void *buffer, uint32_t length) {
    ssize_t n;
    do {
        n = injected(ZOQ_IoCall::Read, fd, length) ? -1 : read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) gen_fatal(1, "read call failed");
    return n;
}

int64_t ZOQ_SafeWrite(int fd, const void *buffer, uint32_t length) {
    VELOR_LogValue6("write", length);
    const auto *p = static_cast<const char *>(buffer);
    uint32_t done = 0;
    // A short write is continued: the caller's position bookkeeping assumes
    // that every byte reached the file.
    while (done < length) {
        ssize_t n = injected(ZOQ_IoCall::Write, fd, length - done) ? -1 : write(fd, p + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            write_failed("write call failed");
        }
        done += static_cast<uint32_t>(n);
    }
    return length;
}

int64_t ZOQ_Seek(int fd, int64_t offset, int whence) {
    const uint64_t at = static_cast<uint64_t>(offset);
    VELOR_LogValue12("lseek64", static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32));
    off_t pos;
    do {
        pos = injected(ZOQ_IoCall::Seek, fd, 0) ? -1 : lseek(fd, static_cast<off_t>(offset), whence);
    } while (pos < 0 && errno == EINTR);
    if (pos < 0) gen_fatal(1, "lseek call failed");
    return pos;
}

size_t ZOQ_FRead(void *buffer, size_t size, size_t count, FILE *stream) {
    size_t n = fread(buffer, size, count, stream);
    if (n < count && ferror(stream)) gen_fatal(1, "fread call failed");
    return n;
}

size_t ZOQ_FWrite(const void *buffer, size_t size, size_t count, FILE *stream) {
    size_t n = fwrite(buffer, size, count, stream);
    if (n < count && ferror(stream)) write_failed("fwrite call failed");
    return n;
}

void ZOQ_FSeek(FILE *stream, int64_t offset, int whence) {
    if (fseeko(stream, static_cast<off_t>(offset), whence) != 0) gen_fatal(1, "fseek call failed");
}

int64_t ZOQ_FTell(FILE *stream) {
    off_t pos = ftello(stream);
    if (pos < 0) gen_fatal(1, "ftell call failed");
    return pos;
}
