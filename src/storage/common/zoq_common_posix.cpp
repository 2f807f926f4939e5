// Checked file I/O of the trace-file reader and writer on POSIX descriptors
// and stdio streams.
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "foundation/genout.h"
#include "foundation/velor.h"
#include "storage/common/zoq_common.h"

namespace {

[[noreturn]] void write_failed(const char *what) {
    if (errno == ENOSPC) gen_fatal(1, "disk full");
    gen_fatal(1, "%s", what);
}

} // namespace

void ZOQ_WriteAt(ZOQ_FileWriter *fw, uint64_t position, const void *data, uint32_t length) {
    if (fw->undo != nullptr && position < fw->undo->limit) {
        uint64_t end = position + length < fw->undo->limit ? position + length : fw->undo->limit;
        std::vector<uint8_t> old(static_cast<size_t>(end - position));
        ssize_t n;
        do {
            n = pread(fw->fd, old.data(), old.size(), static_cast<off_t>(position));
        } while (n < 0 && errno == EINTR);
        if (n < 0) gen_fatal(1, "read call failed");
        old.resize(static_cast<size_t>(n));
        fw->undo->saved.emplace_back(position, std::move(old));
    }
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
    undo->saved.clear();
    fw->undo = undo;
}

void ZOQ_UndoWrites(ZOQ_FileWriter *fw) {
    ZOQ_WriteUndo *undo = fw->undo;
    if (undo == nullptr) return;
    // The log ends first: a write that fails here ends the process through
    // its message, and whatever that runs finds nothing left to take back.
    fw->undo = nullptr;
    // Each byte's old value is the one its oldest write replaced. Every byte
    // is written back once, in runs from the lowest offset up, so the header
    // comes back first and whole: from then on the old revision is the one
    // readers load, however the rest goes.
    std::map<uint64_t, uint8_t> old;
    for (const auto &[position, bytes] : undo->saved)
        for (size_t i = 0; i < bytes.size(); i++) old.emplace(position + i, bytes[i]);
    undo->saved.clear();
    std::vector<uint8_t> run;
    for (auto it = old.begin(); it != old.end();) {
        const uint64_t start = it->first;
        run.clear();
        for (; it != old.end() && it->first == start + run.size(); ++it) run.push_back(it->second);
        ZOQ_WriteAt(fw, start, run.data(), static_cast<uint32_t>(run.size()));
    }
    fw->fdPos = ~0ull;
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
        n = read(fd, buffer, length);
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
        ssize_t n = write(fd, p + done, length - done);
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
        pos = lseek(fd, static_cast<off_t>(offset), whence);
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
