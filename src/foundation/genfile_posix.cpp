// The file-system calls of the file module: raw calls, status records,
// positions, creation, copying, comparing and memory mapping.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genout.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"

namespace {

// The unit of transfer for copying and comparing: copy_file allocates one such block and
// gen_cmpfiles allocates two in a single buffer.
constexpr size_t kBlock = 8192;

// Clearing the whole record first leaves the reserved fields at 0, so two records of the same file
// state compare equal byte for byte.
void fill_stat(const struct stat &s, gen_stat_t *st) {
    memset(st, 0, sizeof *st);
    st->dev = static_cast<uint64_t>(s.st_dev);
    st->mode = static_cast<uint32_t>(s.st_mode);
    st->nlink = static_cast<int32_t>(s.st_nlink);
    st->uid = static_cast<int32_t>(s.st_uid);
    st->gid = static_cast<int32_t>(s.st_gid);
    st->rdev = static_cast<uint64_t>(s.st_rdev);
    st->size = static_cast<uint64_t>(s.st_size);
    // Keeps the low 32 bits only, so a size of 0x100000005 gives 5 here; limit_32 is what turns
    // such a size into an error for the 32-bit calls.
    st->size32 = static_cast<uint32_t>(st->size);
    st->atime = static_cast<uint64_t>(s.st_atime);
    st->mtime = static_cast<uint64_t>(s.st_mtime);
    st->ctime = static_cast<uint64_t>(s.st_ctime);
    st->ino = static_cast<uint64_t>(s.st_ino);
}

// The 32-bit forms refuse sizes that do not fit their size field.
int limit_32(int r, gen_stat_t *st) {
    // The result is tested first because after a failed call st is unfilled and may even be NULL.
    // A size of 0xFFFFFFFF still passes, 0x100000000 does not; the record then stays filled
    // although the result is -1.
    if (r == 0 && st->size > 0xFFFFFFFFu) {
        errno = ERANGE;
        return -1;
    }
    return r;
}

// A read that is repeated when a signal interrupts it; every other failure
// is final (an EINVAL would fail again the same way).
long read_some(int fd, void *buf, size_t n) {
    for (;;) {
        ssize_t r = read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return static_cast<long>(r);
    }
}

// Continues after a short write until all n bytes are out: if write takes 5000 of 8192 bytes, the
// next round offers the remaining 3192. A result of 0 counts as failure, since repeating it could
// loop forever.
bool write_all(int fd, const char *buf, size_t n) {
    while (n > 0) {
        ssize_t r = write(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// For cleanup after a failure: close may set errno itself, and the caller should see the error
// that caused the cleanup.
void close_keep_errno(int fd) {
    int saved = errno;
    close(fd);
    errno = saved;
}

// force removes a target that cannot be opened and tries once more, and it makes sure errno is set
// when an open fails. mode64 takes the mode from the 64-bit status, which has no size limit; the
// other two go through gen_copy_mode.
enum class CopyKind { plain, force, mode64 };

int copy_file(const char *src, const char *dst, CopyKind kind) {
    if (!src || !dst) {
        errno = EINVAL;
        return -1;
    }
    // Cleared so that the force case can tell an open that failed without giving a reason from one
    // that set errno.
    errno = 0;
    int in = gen_open(src, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) {
        if (kind == CopyKind::force && errno == 0) errno = ENOENT;
        return -1;
    }
    errno = 0;
    int out = gen_open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The result of gen_remove is not needed: the second open decides whether the target can be
    // written.
    if (out < 0 && kind == CopyKind::force) {
        gen_remove(dst);
        errno = 0;
        out = gen_open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (out < 0 && errno == 0) errno = EPERM;
    }
    if (out < 0) {
        close_keep_errno(in);
        return -1;
    }
    char *buffer = static_cast<char *>(gen_calloc_hook(1, kBlock));
    bool ok = true;
    for (;;) {
        long n = read_some(in, buffer, kBlock);
        // A read of 0 bytes is the end of the source; an empty source therefore ends here at once
        // and leaves an empty target.
        if (n == 0) break;
        if (n < 0 || !write_all(out, buffer, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    gen_free_hook(buffer);
    close_keep_errno(in);
    // The close of the target is checked because some file systems report a failed write only
    // then.
    if (close(out) != 0) ok = false;
    // A partial target is deleted so that it is not mistaken for a complete copy, and errno is
    // carried across the deletion.
    if (!ok) {
        int saved = errno;
        gen_unlink(dst);
        errno = saved;
        return -1;
    }
    // The mask 07777 drops the file type bits and keeps the permission, set-id and sticky bits.
    // Neither branch changes the result: once the contents are written, the copy returns 0 even if
    // the mode could not be set.
    if (kind == CopyKind::mode64) {
        gen_stat_t st;
        if (gen_stat64_raw(src, &st) == 0) gen_os_chmod(dst, st.mode & 07777);
    } else {
        gen_copy_mode(dst, src);
    }
    return 0;
}

} // namespace

// ---- Raw calls ----

int gen_access_raw(const char *path, int mode) {
    return path ? access(path, mode) : -1;
}
int gen_chdir_raw(const char *path) {
    return path ? chdir(path) : -1;
}
int gen_creat_raw(const char *path, int mode) {
    return path ? open(path, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(mode)) : -1;
}
// The flags reach open unchanged, so a caller that wants the descriptor closed in child programs
// must pass O_CLOEXEC itself.
int gen_open_raw(const char *path, int flags, int mode) {
    return path ? open(path, flags, static_cast<mode_t>(mode)) : -1;
}

FILE *gen_fopen_noinherit(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    FILE *f = fopen(path, mode);
    if (f) gen_set_inherit(f, false);
    return f;
}

FILE *gen_fopen_nowait_raw(const char *path, const char *mode) {
    if (!path || !mode) return nullptr;
    // 0 means that the mode has no '+', in which case the first letter alone picks the access
    // below.
    int access = strchr(mode, '+') ? O_RDWR : 0;
    int flags = 0;
    // Translates the stdio mode into open flags, because fopen has no portable way to ask for
    // O_NONBLOCK. "w+" becomes O_RDWR, O_CREAT and O_TRUNC; "ab" becomes O_WRONLY, O_CREAT and
    // O_APPEND.
    switch (mode[0]) {
    case 'r': flags = access ? access : O_RDONLY; break;
    case 'w': flags = (access ? access : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': flags = (access ? access : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    if (strchr(mode, 'x')) flags |= O_EXCL;
    // Without O_NONBLOCK, opening a FIFO for writing waits for a reader; with
    // it the open fails at once with ENXIO when there is none.
    int fd = open(path, flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return nullptr;
    // Once open, the stream writes and reads as any other: blocking.
    int status = fcntl(fd, F_GETFL);
    FILE *f = status != -1 && fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != -1 ? fdopen(fd, mode) : nullptr;
    // Reached when either fcntl or fdopen failed. No stream owns the descriptor then, so it is
    // closed here.
    if (!f) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return f;
}

// With a NULL path or mode the stream is left alone; otherwise freopen closes the old file even if
// the new one cannot be opened.
FILE *gen_freopen_raw(const char *path, const char *mode, FILE *stream) {
    return path && mode ? freopen(path, mode, stream) : nullptr;
}

int gen_unlink_raw(const char *path) {
    return path ? unlink(path) : -1;
}

int gen_stat64_raw(const char *path, gen_stat_t *st) {
    if (!path || !st) return -1;
    struct stat s;
    // stat follows symbolic links, so the record describes the target. On failure st is not
    // touched.
    if (stat(path, &s) != 0) return -1;
    // The status reports the full 64-bit size, so no second look through an
    // open stream is needed (and opening a FIFO could block).
    fill_stat(s, st);
    return 0;
}

int gen_fstat64(int fd, gen_stat_t *st) {
    if (!st) return -1;
    struct stat s;
    if (fstat(fd, &s) != 0) return -1;
    fill_stat(s, st);
    return 0;
}

// A NULL st is passed on without harm: the 64-bit call returns -1 for it, and limit_32 then does
// not look at the record.
int gen_stat_raw(const char *path, gen_stat_t *st) {
    return limit_32(gen_stat64_raw(path, st), st);
}
int gen_fstat(int fd, gen_stat_t *st) {
    return limit_32(gen_fstat64(fd, st), st);
}

int gen_open64(const char *path, int flags, int mode) {
    return gen_open(path, flags, mode);
}
FILE *gen_fopen64(const char *path, const char *mode) {
    return gen_fopen(path, mode);
}
// The unnamed third argument only selects this overload and has no effect.
FILE *gen_fopen64(const char *path, const char *mode, int) {
    return gen_fopen(path, mode);
}
int gen_creat64(const char *path, int mode) {
    return gen_creat(path, mode);
}
int gen_creat64_raw(const char *path, int mode) {
    return gen_creat_raw(path, mode);
}
int gen_open64_raw(const char *path, int flags, int mode) {
    return gen_open_raw(path, flags, mode);
}
FILE *gen_fopen64_noinherit(const char *path, const char *mode) {
    return gen_fopen_noinherit(path, mode);
}
FILE *gen_freopen64(const char *path, const char *mode, FILE *stream) {
    return gen_freopen_raw(path, mode, stream);
}

// ---- Positions ----

int64_t gen_ftell64(FILE *stream) {
    return stream ? static_cast<int64_t>(ftello(stream)) : -1;
}
int gen_fseek64(FILE *stream, int64_t offset, int whence) {
    return stream ? fseeko(stream, static_cast<off_t>(offset), whence) : -1;
}
int64_t gen_lseek64(int fd, int64_t offset, int whence) {
    return static_cast<int64_t>(lseek(fd, static_cast<off_t>(offset), whence));
}

// A single read: unlike read_some, it hands an interruption or a short count to the caller.
long gen_read(int fd, void *buf, size_t n) {
    return static_cast<long>(read(fd, buf, n));
}
long gen_write(int fd, const void *buf, size_t n) {
    return static_cast<long>(write(fd, buf, n));
}
int gen_close(int fd) {
    return close(fd);
}
int gen_fsync(int fd) {
    return fsync(fd);
}

// A namespace-scope const is private to its source file by default; extern gives these external
// linkage, so other modules can use the system's numbers without including fcntl.h.
extern const int GEN_O_RDONLY = O_RDONLY, GEN_O_WRONLY = O_WRONLY, GEN_O_RDWR = O_RDWR, GEN_O_ACCMODE = O_ACCMODE;
extern const int GEN_O_CREAT = O_CREAT, GEN_O_EXCL = O_EXCL, GEN_O_TRUNC = O_TRUNC, GEN_O_APPEND = O_APPEND;
extern const int GEN_R_OK = R_OK;

// ---- Links ----

int gen_islink(const char *path) {
    return gen_os_is_link(path);
}

int gen_readlink(const char *path, char *buffer, int size) {
    if (!path || !buffer || size <= 0) return -1;
    // One byte is held back because readlink writes no terminator. A longer target is cut without
    // an error: with a size of 256, a target of 300 characters yields 255.
    ssize_t n = readlink(path, buffer, static_cast<size_t>(size - 1));
    if (n < 0) return -1;
    buffer[n] = '\0';
    return static_cast<int>(n);
}

// ---- Directories ----

int gen_mkdir_raw(const char *path, int mode) {
    return path ? mkdir(path, static_cast<mode_t>(mode)) : -1;
}

int gen_os_rmdir(const char *path) {
    return path ? rmdir(path) : -1;
}
int gen_os_chmod(const char *path, uint32_t mode) {
    return path ? chmod(path, static_cast<mode_t>(mode)) : -1;
}
int gen_os_rename(const char *from, const char *to) {
    return from && to ? rename(from, to) : -1;
}

int gen_os_utime(const char *path, uint64_t atime, uint64_t mtime, bool now) {
    if (!path) return -1;
    // A null time pointer asks the system for the current time; atime and mtime are ignored in
    // that case.
    if (now) return utimes(path, nullptr);
    struct timeval tv[2];
    tv[0].tv_sec = static_cast<time_t>(atime);
    tv[0].tv_usec = 0;
    tv[1].tv_sec = static_cast<time_t>(mtime);
    tv[1].tv_usec = 0;
    return utimes(path, tv);
}

// Claims a name by creating it as an empty file. O_EXCL makes the test for existence and the
// creation one step, so of two processes trying the same name only one gets 0.
int gen_os_create_new(const char *path) {
    if (!path) return -1;
    int fd;
    do {
        fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

void *gen_os_opendir(const char *path) {
    return path ? opendir(path) : nullptr;
}

// Stores the next entry name, cut to size - 1 characters; size must be at least 1. The entry is
// copied because a later readdir may overwrite the system's own buffer.
bool gen_os_readdir(void *handle, char *name, size_t size) {
    if (!handle) return false;
    // readdir returns NULL both at the end and on failure; with errno cleared first, a nonzero
    // errno after false means failure.
    errno = 0;
    struct dirent *e = readdir(static_cast<DIR *>(handle));
    if (!e) return false;
    size_t n = strlen(e->d_name);
    if (n >= size) n = size - 1;
    memcpy(name, e->d_name, n);
    name[n] = '\0';
    return true;
}

void gen_os_closedir(void *handle) {
    if (handle) closedir(static_cast<DIR *>(handle));
}

// lstat examines the link itself where stat would follow it. A missing or NULL path gives 0.
int gen_os_is_link(const char *path) {
    struct stat s;
    return path && lstat(path, &s) == 0 && S_ISLNK(s.st_mode) ? 1 : 0;
}

uint32_t gen_os_random32() {
    // Made on first use and kept, so later calls do not open the random source again.
    static std::random_device device;
    return static_cast<uint32_t>(device());
}

// ---- Copying, creating and comparing ----

int gen_copyfile(const char *src, const char *dst) {
    return copy_file(src, dst, CopyKind::plain);
}
int gen_copyfile_force(const char *src, const char *dst) {
    return copy_file(src, dst, CopyKind::force);
}
int gen_copyfile_mode(const char *src, const char *dst) {
    return copy_file(src, dst, CopyKind::mode64);
}

// Tries exclusive creation first, so a missing file is made without a separate existence test.
// Only EEXIST leads on to updating the times.
int gen_touch(const char *path) {
    if (!path) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EEXIST) return -1;
    if (gen_utime(path, 0, 0, true) == 0) return 0;
    if (errno != EACCES) return -1;
    // The file is made writable just for the second attempt. The old mode is 0 when it could not
    // be read, and then there is nothing to put back.
    uint32_t old = gen_make_writable(path, 0);
    int r = gen_utime(path, 0, 0, true);
    int saved = errno;
    if (old) gen_os_chmod(path, old & 07777);
    errno = saved;
    return r == 0 ? 0 : -1;
}

int gen_cmpfiles(const char *a, const char *b) {
    gen_stat_t sa, sb;
    int fa = -1, fb = -1;
    const char *names[2] = {a, b};
    gen_stat_t *stats[2] = {&sa, &sb};
    // The arrays let one loop examine and open both files. If the second one fails, only the first
    // can be open, hence the single close in the error path.
    int *fds[2] = {&fa, &fb};
    for (int i = 0; i < 2; i++) {
        if (gen_stat64(names[i], stats[i]) != 0 ||
            (*fds[i] = gen_open(names[i], O_RDONLY | O_CLOEXEC, 0)) < 0) {
            gen_error("Could not open file: %s", names[i] ? names[i] : "(null)");
            if (fa >= 0) close(fa);
            return -1;
        }
    }
    int result = 0;
    // Files of different size cannot be equal, so their contents are not read.
    if (sa.size != sb.size) {
        result = 1;
    } else {
        // One allocation serves both files: bb points at its second half, and only ba is freed.
        char *ba = static_cast<char *>(gen_calloc_hook(2, kBlock));
        char *bb = ba + kBlock;
        for (;;) {
            long na = read_some(fa, ba, kBlock);
            if (na < 0) {
                result = -1;
                break;
            }
            if (na == 0) break;
            // Asks for exactly as many bytes as the first file gave, which keeps both at the same
            // position. As the sizes were equal, another count is reported as an error, not as a
            // difference.
            long nb = read_some(fb, bb, static_cast<size_t>(na));
            if (nb != na) {
                result = -1;
                break;
            }
            if (memcmp(ba, bb, static_cast<size_t>(na)) != 0) {
                result = 1;
                break;
            }
        }
        gen_free_hook(ba);
    }
    close(fa);
    close(fb);
    return result;
}

// Reads at most n bytes and returns how many were stored, fewer when the file is shorter. No
// terminator is added.
int gen_read_file_into(const char *path, void *buf, int n) {
    int fd = gen_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int total = 0;
    while (total < n) {
        long r = read_some(fd, static_cast<char *>(buf) + total, static_cast<size_t>(n - total));
        if (r < 0) {
            close_keep_errno(fd);
            return -1;
        }
        if (r == 0) break;
        total += static_cast<int>(r);
    }
    close(fd);
    return total;
}

// The file must already exist, as no O_CREAT is given. Growing it fills the new part with zeros.
int gen_truncate(const char *path, int64_t size) {
    int fd = gen_open(path, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = ftruncate(fd, static_cast<off_t>(size));
    close_keep_errno(fd);
    return r == 0 ? 0 : -1;
}

int gen_ftruncate(int fd, int64_t size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}

// ---- Memory mapping ----

void *gen_mmap_fd(int fd, uint32_t size, uint64_t offset, bool readonly, gen_mmap_record **out) {
    if (!out) return nullptr;
    *out = nullptr;
    static const uint64_t granularity = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap accepts only page-aligned offsets, so the view starts at the page holding offset. With
    // 4096-byte pages, offset 5000 and size 100, start is 4096 and length is 100 + 904.
    uint64_t start = offset - offset % granularity;
    uint64_t length = static_cast<uint64_t>(size) + (offset - start);
    if (size == 0) {
        // Up to the end of the file, as a mapping of no given size does.
        struct stat s;
        // An offset at or past the end leaves nothing to map. For a file of 10000 bytes and offset
        // 5000, the length from 4096 is 5904.
        if (fstat(fd, &s) != 0 || static_cast<uint64_t>(s.st_size) <= offset) return nullptr;
        length = static_cast<uint64_t>(s.st_size) - start;
    }
    // The record holds the length in 32 bits, and gen_munmap depends on that value. The lead-in
    // before offset counts too.
    if (length > 0xFFFFFFFFu) {
        errno = EFBIG;
        return nullptr;
    }
    int prot = PROT_READ | (readonly ? 0 : PROT_WRITE);
    // MAP_SHARED makes writes through the view reach the file, so a writable mapping needs a
    // descriptor opened for reading and writing.
    void *view = mmap(nullptr, static_cast<size_t>(length), prot, MAP_SHARED, fd, static_cast<off_t>(start));
    if (view == MAP_FAILED) return nullptr;
    gen_mmap_record *record = static_cast<gen_mmap_record *>(gen_calloc_hook(1, sizeof(gen_mmap_record)));
    // The record keeps the whole mapping and its aligned start, not the size and address the
    // caller sees, because munmap needs those.
    record->size = static_cast<uint32_t>(length);
    record->zero = 0;
    record->view = view;
    *out = record;
    return static_cast<char *>(view) + (offset - start);
}

void *gen_mmap(const char *path, uint32_t size, uint64_t offset, bool readonly, gen_mmap_record **out) {
    if (out) *out = nullptr;
    int fd = gen_open(path, (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    void *p = gen_mmap_fd(fd, size, offset, readonly, out);
    // A mapping outlives its descriptor, so the file can be closed right away.
    close_keep_errno(fd);
    return p;
}

// The record is freed even when munmap fails, so it must not be used again after this call.
int gen_munmap(gen_mmap_record *record) {
    if (!record) return -1;
    int r = munmap(record->view, record->size);
    gen_free_hook(record);
    return r == 0 ? 0 : -1;
}

// ---- Exclusive creation from a template ----

int gen_create_excl(char *templ) {
    if (!templ) return -1;
    size_t n = strlen(templ);
    // Becomes the index of the first trailing X: 7 for "/tmp/abXXXX", whose length n is 11.
    size_t first = n;
    while (first > 0 && templ[first - 1] == 'X')
        first--;
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 3; attempt++) {
        for (size_t i = first; i < n; i++)
            templ[i] = 'X';
        for (size_t i = first; i < n; i++)
            templ[i] = kChars[gen_os_random32() % 36];
        int fd = open(templ, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Only a name already taken is worth another random try; other errors end the loop at
        // once.
        if (errno != EEXIST) break;
    }
    // On failure the X characters are put back, so the caller can use the same template again. On
    // success templ holds the name of the created file.
    for (size_t i = first; i < n; i++)
        templ[i] = 'X';
    return -1;
}

FILE *gen_create_excl_stream(char *templ, const char *mode) {
    int fd = gen_create_excl(templ);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, mode ? mode : "w+b");
    // A mode that fdopen rejects would leave an empty file behind, so the file is removed as well
    // as closed.
    if (!f) {
        int saved = errno;
        close(fd);
        unlink(templ);
        errno = saved;
    }
    return f;
}

// ---- Inheritance ----

// Not inherited means closed when a child program is started.
void gen_set_inherit(FILE *stream, bool inherit) {
    if (!stream) return;
    // A stream without a descriptor, such as a memory stream, gives a negative number and is left
    // as it is.
    int fd = fileno(stream);
    if (fd < 0) return;
    // The current flags are read first so that only the close-on-exec bit changes.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return;
    fcntl(fd, F_SETFD, inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC));
}

int gen_os_close_fd(int fd) {
    return close(fd);
}

// The stream must not be NULL; the flush of all streams that fflush(NULL) does is not offered
// here.
int gen_fflush_pending(FILE *stream) { return __fpending(stream) != 0 ? fflush(stream) : 0; }
