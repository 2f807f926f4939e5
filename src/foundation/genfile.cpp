/*
 * Provides the program's file work: type tests, modes, creation, removal and copying, reporting
 * stdio wrappers, line and word readers, directory walks and temporary names. The walkers share
 * gen_dir_iter, which is opened, filtered, read until NULL and then closed, also after a failed
 * open because the directory name is already copied. Strings handed out as new are the caller's to
 * free with gen_free_hook, while the temporary directory's text belongs to the module. Temporary
 * names draw on one process-wide state holding a counter that never goes back and a second
 * directory meant for a single call.
 */
#include "foundation/genfile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"

namespace {

constexpr uint32_t kModeTypeMask = 0170000;
constexpr uint32_t kModeDir = 0040000;
constexpr uint32_t kPermMask = 07777;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The type is a number within the mask and not a flag, so it is compared whole: a block device,
// 0060000, also contains the bit 0040000.
bool mode_is_dir(uint32_t mode) {
    return (mode & kModeTypeMask) == kModeDir;
}

// The temporary-name state of the process.
struct TmpState {
    // Shared by the names of the whole process and never reset, so a name given out once is not
    // built again from the same pid and counter.
    uint32_t counter = 0;
    // Set by gen_tmpnam_two_dirs and taken, then cleared, by the next gen_make_tmpnames.
    char *second_dir = nullptr;
    // Points at an entry of texts and is not freed by itself.
    const char *tmpdir = nullptr;
    bool tmpdir_from_hint = false;
    // Every directory text ever handed out stays valid: callers may keep the
    // pointer across a later call that looks again.
    std::vector<char *> texts;
    // At the end of the process, unless it ends through gen_exit.
    ~TmpState() {
        for (char *text : texts)
            gen_free_hook(text);
    }
};
TmpState tmp;

// Twenty bits, which is exactly the four base-32 digits counter_digits can print; a higher limit
// would lose the top digit and repeat names.
constexpr uint32_t kTmpCounterLimit = 0xFFFFF;
constexpr char kBase32[] = "0123456789abcdefghijklmnopqrstuv";

char *dup_string(const std::string &s) {
    return gen_strndup(s.c_str(), static_cast<int>(s.size()));
}

} // namespace

// The name makers ask for the directory through this pointer, so replacing it redirects them
// without touching gen_gettmpdir.
gen_tmpdir_fn gen_tmpdir_hook = gen_gettmpdir;

// ---- Sizes ----

int64_t gen_filesize64(const char *path) {
    FILE *f = gen_fopen(path, "rb");
    if (!f) return -1;
    int64_t size = -1;
    // The position at the end is the size. A stream that cannot seek, such as a pipe, leaves -1.
    if (gen_fseek64(f, 0, SEEK_END) == 0) size = gen_ftell64(f);
    fclose(f);
    return size;
}

// Uses the file's stat data and so, unlike gen_filesize64, does not need to open the file.
int64_t gen_filesize(const char *path) {
    gen_stat_t st;
    if (gen_stat64(path, &st) != 0) return -1;
    return static_cast<int64_t>(st.size);
}

// ---- Tests ----

int gen_isdir(const char *path) {
    // Distinct from 0, so callers have to compare with 1 and not test for non-zero.
    if (!path || !*path) return -1;
    std::string p(path);
    // A root path keeps or gains its separator, while another path loses one at its end: "dir/" is
    // asked about as "dir".
    if (gen_is_root_path(path, static_cast<int>(p.size()))) {
        if (!is_sep(p.back())) p += '/';
    } else if (p.size() > 1 && is_sep(p.back())) {
        p.pop_back();
    }
    gen_stat_t st;
    int r = gen_vp_active() ? gen_stat64(p.c_str(), &st) : gen_stat64_raw(p.c_str(), &st);
    return r == 0 && mode_is_dir(st.mode) ? 1 : 0;
}

int gen_isdir_in(const char *dir, const char *name) {
    char *p = gen_path_join_abs(dir, name);
    int r = gen_isdir(p);
    gen_free_hook(p);
    return r;
}

// Program files need no extension here.
int gen_exe_exists(const char *path) {
    // -1 means no path or nothing there, 0 a directory and 1 anything else. The execute permission
    // is not looked at.
    if (!path || !*path) return -1;
    gen_stat_t st;
    if (gen_stat64(path, &st) != 0) return -1;
    return mode_is_dir(st.mode) ? 0 : 1;
}

bool gen_exists(const char *path) {
    // Saved so that this test can be used in the middle of error handling without disturbing the
    // error being reported.
    int saved = errno;
    gen_stat_t st;
    bool r = gen_stat64(path, &st) == 0;
    errno = saved;
    return r;
}

bool gen_isemptydir(const char *dir) {
    if (gen_isdir(dir) != 1) return false;
    gen_dir_iter it;
    gen_dir_open(&it, dir);
    // Subdirectories, CVS and .svn included, count as content; "." and ".." do not, as otherwise
    // no directory would be empty.
    gen_dir_filter(&it, false, true, false);
    bool empty = gen_dir_read(&it) == nullptr;
    gen_dir_close(&it);
    return empty;
}

bool gen_is_vcs_name(const char *name) {
    return gen_streq(name, "CVS") || gen_streq(name, ".svn") || gen_streq(name, ".git");
}

// Compares path texts made absolute, not the files themselves. Two NULLs are the same and one NULL
// is not. One trailing separator is ignored, so "/a/b" and "/a/b/" match, and when a full path
// cannot be had the answer is no.
bool gen_samefile(const char *a, const char *b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    if (gen_strcaseeq(a, b)) return true;
    char *fa = gen_fullpath(a);
    char *fb = gen_fullpath(b);
    bool same = false;
    if (fa && fb) {
        size_t na = strlen(fa), nb = strlen(fb);
        // The length test keeps "/" from becoming empty.
        if (na > 1 && is_sep(fa[na - 1])) fa[--na] = '\0';
        if (nb > 1 && is_sep(fb[nb - 1])) fb[--nb] = '\0';
        same = na == nb && gen_strcaseeq(fa, fb);
    }
    gen_free_hook(fa);
    gen_free_hook(fb);
    return same;
}

bool gen_samefile_quick(const char *a, const char *b) {
    const char *ba = gen_basename(a);
    const char *bb = gen_basename(b);
    // Different last components settle the answer without building full paths. An empty one, or
    // NULL, decides nothing and leads to the full comparison.
    if (ba && bb && *ba && *bb && !gen_strcaseeq(ba, bb)) return false;
    return gen_samefile(a, b);
}

// A missing a gives -1 and a missing b gives 1, so a target that does not exist yet counts as out
// of date. Equal times give 0.
int gen_is_newer(const char *a, const char *b) {
    gen_stat_t sa, sb;
    if (gen_stat64(a, &sa) != 0) return -1;
    if (gen_stat64(b, &sb) != 0) return 1;
    return sa.mtime > sb.mtime ? 1 : 0;
}

int gen_is_newer_than(const char *path, uint64_t time) {
    gen_stat_t st;
    if (gen_stat64(path, &st) != 0) return -1;
    return st.mtime > time ? 1 : 0;
}

int gen_readlink_full(const char *path, char *buffer, int size) {
    char target[4096];
    if (gen_readlink(path, target, sizeof target) < 0) return -1;
    char *full;
    if (gen_isabspath(target)) {
        full = gen_strdup(target);
    } else {
        // A relative target is relative to the link's own directory and not to the current one:
        // "/a/b/link" with the target "../c" leads to "/a/c".
        char *dir = gen_dirname(path);
        char *joined = gen_path_join(dir ? dir : ".", target);
        full = gen_fullpath(joined);
        gen_free_hook(joined);
        gen_free_hook(dir);
    }
    int n = gen_strlen(full);
    int r = -1;
    // Strictly less, to leave room for the NUL: a path of 10 characters needs a size of at least
    // 11. The return value is the length without the NUL.
    if (buffer && n < size) {
        memcpy(buffer, full, static_cast<size_t>(n) + 1);
        r = n;
    } else {
        errno = ENAMETOOLONG;
    }
    gen_free_hook(full);
    return r;
}

// Returns 1 when the stream does not start like an archive, 2 to 5 for the entries of kMagic in
// order, 6 for a header damaged by carriage returns and 0 when the first four bytes fit but the
// rest does not. The stream is put back where it was.
int gen_archive_kind(FILE *stream, const char *name) {
    if (!stream) return 1;
    // The position in this table is part of the result, index plus 2, so "!<elfa>\n" gives 4.
    // Entries must not be reordered; the order of kMagicCr is free.
    static const char *const kMagic[4] = {"!<arch>\n", "<aiaff>\n", "!<elfa>\n", "!<arch64>\n"};
    static const char *const kMagicCr[4] = {"!<arch>\r\n", "!<elfa>\r\n", "<aiaff>\r\n", "!<arch64>\r\n"};
    int64_t pos = gen_ftell64(stream);
    char bytes[12] = {};
    // Eleven bytes cover the longest header, "!<arch64>\r\n".
    size_t n = fread(bytes, 1, 11, stream);
    // A file shorter than the request sets the end-of-file mark, which the caller should not find
    // on its stream.
    clearerr(stream);
    gen_fseek64(stream, pos, SEEK_SET);
    bool head = false;
    for (const char *m : kMagic)
        if (n >= 4 && memcmp(bytes, m, 4) == 0) head = true;
    // Four bytes are enough to tell that an archive was meant; what follows decides whether it is
    // an intact one.
    if (!head) return 1;
    for (int i = 0; i < 4; i++) {
        size_t len = strlen(kMagic[i]);
        if (n >= len && memcmp(bytes, kMagic[i], len) == 0) return 2 + i;
    }
    for (const char *m : kMagicCr) {
        size_t len = strlen(m);
        if (n >= len && memcmp(bytes, m, len) == 0) {
            gen_error(
                "archive file '%s' has had carriage-returns (\\r)\n\tinserted before new-lines (\\n) and is "
                "unusable.\n\tNOTE: This can be caused by some Windows archive managers, which\n\tcan "
                "corrupt binary files unless automatic CR/LF conversion is\n\texplicitly disabled.\n",
                name ? name : "<unknown>");
            return 6;
        }
    }
    return 0;
}

bool gen_is_elf_stream(FILE *stream) {
    if (!stream) return false;
    int64_t pos = gen_ftell64(stream);
    unsigned char b[4] = {};
    size_t n = fread(b, 1, 4, stream);
    clearerr(stream);
    gen_fseek64(stream, pos, SEEK_SET);
    // With fewer than four bytes read the answer is no; as in gen_archive_kind the position and
    // the stream's marks are put back first.
    return n == 4 && b[0] == 0x7F && b[1] == 'E' && b[2] == 'L' && b[3] == 'F';
}

// ---- Modes ----

uint32_t gen_getmode(const char *path, uint32_t *mode) {
    gen_stat_t st;
    uint32_t bits = gen_stat64(path, &st) == 0 ? st.mode : 0;
    // *mode is filled in when the caller left it 0 and kept otherwise. A file that cannot be
    // examined gives 0664 there, while the return value stays 0.
    if (mode && *mode == 0) *mode = bits ? bits : 0664;
    return bits;
}

namespace {

// Starts from mode, or from the file's present mode when mode is 0, clears before it sets, and
// returns the earlier mode so that the caller can put it back. With clear 022 and set 0200, 0666
// becomes 0644.
uint32_t change_mode(const char *path, uint32_t mode, uint32_t clear, uint32_t set) {
    uint32_t old = gen_getmode(path, nullptr);
    uint32_t base = mode ? mode : old;
    gen_os_chmod(path, ((base & ~clear) | set) & kPermMask);
    return old;
}

} // namespace

// Adds read and write for owner and group: 0444 becomes 0664.
uint32_t gen_make_writable(const char *path, uint32_t mode) {
    return change_mode(path, mode, 0, 0660);
}
// Takes write away from everyone: 0644 becomes 0444.
uint32_t gen_make_readonly(const char *path, uint32_t mode) {
    return change_mode(path, mode, 0222, 0);
}
uint32_t gen_make_group_writable(const char *path, uint32_t mode) {
    return change_mode(path, mode, 0, 0220);
}
uint32_t gen_make_owner_writable(const char *path, uint32_t mode) {
    return change_mode(path, mode, 022, 0200);
}
// Adds execute for owner and group but not for others: 0644 becomes 0754.
uint32_t gen_chmod_exec(const char *path) {
    return change_mode(path, 0, 0, 0110);
}

uint32_t gen_copy_mode(const char *dst, const char *src) {
    uint32_t mode = gen_getmode(src, nullptr);
    // Without a mode to copy, dst is left alone; otherwise a failed lookup would strip its
    // permissions.
    if (mode == 0) return 0;
    gen_os_chmod(dst, mode & kPermMask);
    return mode;
}

int gen_copy_times(const char *src, const char *dst) {
    int saved = errno;
    gen_stat_t st;
    int r = -1;
    if (gen_stat64(src, &st) == 0) r = gen_utime(dst, st.atime, st.mtime, false);
    // Put back after success and failure alike, so the outcome shows in the return value alone.
    errno = saved;
    return r == 0 ? 0 : -1;
}

int gen_utime(const char *path, uint64_t atime, uint64_t mtime, bool now) {
    return gen_os_utime(path, atime, mtime, now) == 0 ? 0 : -1;
}

// ---- Directories and removal ----

int gen_mkdir(const char *path, int mode) {
    // An empty path gives 1, apart from 0 for a directory that exists or was made and -1 for a
    // failure.
    if (!path || !*path) return 1;
    std::string p(path);
    if (gen_is_root_path(path, static_cast<int>(p.size()))) {
        if (!is_sep(p.back())) p += '/';
    } else if (p.size() > 1 && is_sep(p.back())) {
        p.pop_back();
    }
    int kind = gen_isdir(p.c_str());
    if (kind == 1) return 0;
    // Something other than a directory holds the name. It is reported as EEXIST without attempting
    // to create anything.
    if (gen_exists(p.c_str())) {
        errno = EEXIST;
        return -1;
    }
    if (gen_mkdir_raw(p.c_str(), mode) == 0) return 0;
    // Another process may have made it in the meantime.
    if (errno == EEXIST && gen_isdir(p.c_str()) == 1) return 0;
    return -1;
}

int gen_mkdir_p(const char *path, int mode) {
    if (!path || !*path) return gen_mkdir(path, mode);
    char *parent = gen_dirname(path);
    // Climbs until a parent exists or gen_dirname gives the path back unchanged, then creates on
    // the way down. For "/a/b/c" with just "/a" present, the call for "/a/b" runs first and "c"
    // follows. A parent's failure is not looked at here, since creating the child then fails and
    // returns it.
    if (parent && *parent && strcmp(parent, path) != 0 && gen_isdir(parent) != 1) gen_mkdir_p(parent, mode);
    gen_free_hook(parent);
    return gen_mkdir(path, mode);
}

bool gen_mkdir_parents(const char *path, int mode) {
    // An empty path is success here, unlike the 1 gen_mkdir gives.
    if (!path || !*path || gen_isdir(path) == 1) return true;
    return gen_mkdir_p(path, mode) == 0;
}

int gen_remove(const char *path) {
    if (!path || !*path || gen_isdir(path) == 1) return -1;
    if (gen_unlink(path) == 0) return 0;
    // A second attempt with write permission added, for cases where the first was refused because
    // of the file's mode.
    uint32_t old = gen_make_writable(path, 0);
    if (gen_unlink(path) == 0) return 0;
    int saved = errno;
    // The file is still there, so its earlier mode is put back; errno keeps the reason the second
    // unlink gave.
    if (old) gen_os_chmod(path, old & kPermMask);
    errno = saved;
    return -1;
}

// Failures on single entries are not returned. With remove_self they show up at the end, because a
// directory that still has entries cannot be removed; without it the result is 0 once the
// directory was opened.
int gen_rmtree_contents(const char *dir, bool remove_self) {
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) return -1;
    // Relies on gen_dir_open switching skip_dots on: reading ".." here would carry the removal up
    // into the parent.
    while (gen_dir_read(&it)) {
        // A link is removed as a link: its target is never entered.
        if (gen_islink(it.path))
            gen_unlink_raw(it.path);
        else if (it.is_dir)
            gen_rmtree_contents(it.path, true);
        else
            gen_remove(it.path);
    }
    gen_dir_close(&it);
    if (remove_self) return gen_os_rmdir(dir);
    return 0;
}

int gen_rmtree(const char *dir) {
    return gen_rmtree_contents(dir, true);
}
int gen_rmtree_keep(const char *dir) {
    return gen_rmtree_contents(dir, false);
}

namespace {

int delete_files(const char *dir, const char *ext, const char *a, const char *b, const char *c) {
    gen_dir_iter it;
    // The second test is needed because gen_dir_open accepts a directory that does not exist.
    if (!gen_dir_open(&it, dir) || gen_isdir(dir) != 1) {
        gen_dir_close(&it);
        return -1;
    }
    gen_dir_filter(&it, true, true, true);
    gen_dir_filter_files(&it, false, ext);
    int result = 0;
    while (const char *name = gen_dir_read(&it)) {
        // The iterator applies its version-control filter to directories, so a plain file with
        // such a name has to be kept here.
        if (gen_is_vcs_name(name)) continue;
        if ((a && strcmp(name, a) == 0) || (b && strcmp(name, b) == 0) || (c && strcmp(name, c) == 0))
            continue;
        // One failure does not stop the others; it is remembered in the result.
        if (gen_remove(it.path) != 0) result = -1;
    }
    gen_dir_close(&it);
    return result;
}

} // namespace

int gen_delete_files(const char *dir) {
    return delete_files(dir, nullptr, nullptr, nullptr, nullptr);
}
int gen_delete_files_ext(const char *dir, const char *ext) {
    // NULL becomes "" because delete_files reads NULL as no extension filter, which would take in
    // files of any extension.
    return delete_files(dir, ext ? ext : "", nullptr, nullptr, nullptr);
}
int gen_delete_files_except(const char *dir, const char *a, const char *b, const char *c) {
    return delete_files(dir, nullptr, a, b, c);
}

// rename(2) replaces an existing target atomically, so no removal of the
// target is ever needed (removing it after a failed rename would lose it).
int gen_rename(const char *from, const char *to) {
    if (!from || !*from || !to || !*to) return -1;
    // Directories are refused at both ends although rename(2) could move them, so gen_move and
    // gen_move_files handle files alone.
    if (gen_isdir(to) == 1 || gen_isdir(from) == 1) return -1;
    return gen_os_rename(from, to) == 0 ? 0 : -1;
}

// Kernel transactions do not exist here; a rename is atomic by itself.
int gen_rename_transacted(const char *from, const char *to) {
    return gen_rename(from, to);
}

// When the rename fails, for instance between two file systems, the file is copied with its mode
// and the source removed. If that removal fails the result is -1 while the complete copy stays at
// to.
int gen_move(const char *from, const char *to) {
    if (gen_rename(from, to) == 0) return 0;
    if (!from || !to || gen_isdir(from) == 1 || gen_isdir(to) == 1) return -1;
    if (gen_copyfile_mode(from, to) != 0) return -1;
    return gen_remove(from);
}

int gen_move_files(const char *dir, const char *todir, const char *ext) {
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir) || gen_isdir(dir) != 1) {
        gen_dir_close(&it);
        return -1;
    }
    gen_dir_filter(&it, true, true, false);
    // "*" and NULL both mean any extension.
    gen_dir_filter_files(&it, false, ext && strcmp(ext, "*") != 0 ? ext : nullptr);
    int result = 0;
    while (const char *name = gen_dir_read(&it)) {
        char *target = gen_path_join(todir, name);
        if (gen_move(it.path, target) != 0) result = -1;
        gen_free_hook(target);
    }
    gen_dir_close(&it);
    return result;
}

// ---- Checked stdio ----

FILE *gen_safe_fopen(const char *path, const char *what, const char *mode) {
    const char *direction = "input";
    // The first of r, w and a decides the word in the message, so "r+" is reported as input. It
    // has no effect on how the file is opened.
    for (const char *m = mode; m && *m; m++) {
        if (*m == 'w' || *m == 'a') {
            direction = "output";
            break;
        }
        if (*m == 'r') break;
    }
    FILE *f = nullptr;
    // Opening a directory for reading succeeds on Linux and fails at the first read, so it is
    // caught here with a clear reason.
    if (gen_isdir(path) == 1) {
        errno = EISDIR;
    } else {
        f = gen_fopen64(path, mode);
        // Moves to the end at once, so a position asked for before the first write is the file's
        // size.
        if (f && mode && strchr(mode, 'a')) gen_fseek64(f, 0, SEEK_END);
    }
    if (!f) {
        if (what)
            gen_perror_exit(1, "Unable to open %s '%s' for %s", what, path ? path : "(null)", direction);
        gen_perror_exit(1, "Unable to open %s for %s", path ? path : "(null)", direction);
    }
    return f;
}

long gen_safe_fread(const char *name, void *buf, size_t size, size_t count, FILE *stream) {
    if (!buf) {
        gen_error("internal: null buffer passed to gen_safe_fread");
        return -1;
    }
    size_t r = fread(buf, size, count, stream);
    // A short read is left to the caller: 3 of 5 items return 3 without a message. An error is
    // reported when not even one item arrived, which includes plain end of file.
    if (r < 1) {
        if (name)
            gen_error_errno("Error reading from '%s'", name);
        else
            gen_error_errno("Error reading from file");
    }
    return static_cast<long>(r);
}

void *gen_safe_fread_alloc(const char *name, FILE *stream, void *buf, size_t size) {
    // A NULL buf asks for a new buffer, which the caller frees. The buffer is returned even when
    // the read failed, after gen_safe_fread has reported it.
    if (!buf) buf = gen_alloc_size(size);
    gen_safe_fread(name, buf, size, 1, stream);
    return buf;
}

size_t gen_safe_fwrite(const char *name, const void *buf, size_t size, size_t count, FILE *stream) {
    size_t r = fwrite(buf, size, count, stream);
    // Stricter than gen_safe_fread: anything less than the full count is reported, as a partly
    // written file is of no use.
    if (r < count) {
        if (name)
            gen_error_errno("Error writing to '%s'", name);
        else
            gen_error_errno("Error writing to file");
    }
    return r;
}

// The full 64-bit counts reach fwrite, so no piece of a large write is lost.
uint64_t gen_safe_fwrite64(const char *name, const void *buf, uint64_t size, uint64_t count, FILE *stream) {
    return gen_safe_fwrite(name, buf, static_cast<size_t>(size), static_cast<size_t>(count), stream);
}

int gen_safe_fclose(const char *path, const char *kind, FILE *stream) {
    char *label = kind ? gen_strcat4(kind, " '", path, "'") : gen_strdup(path ? path : "");
    int r;
    if (!stream) {
        gen_error("Attempt to close NULL file %s", label);
        r = -1;
    } else {
        // Closing writes out what stdio still holds, so a full disk may show here for the first
        // time. The stream is gone even when this fails and must not be closed again.
        r = fclose(stream);
        if (r != 0) gen_error_errno("Error closing %s", label);
    }
    gen_free_hook(label);
    return r;
}

// Returns nothing but 0, because both failure messages end in gen_perror_exit.
int gen_safe_fseek(const char *name, FILE *stream, long offset, int whence) {
    if (stream && fseek(stream, offset, whence) == 0) return 0;
    if (name) gen_perror_exit(1, "seek failed to %d in '%s'", static_cast<int>(offset), name);
    gen_perror_exit(1, "seek failed to %d in file", static_cast<int>(offset));
}

int gen_safe_fseek64(const char *name, FILE *stream, int64_t offset, int whence) {
    if (gen_fseek64(stream, offset, whence) == 0) return 0;
    // Shown as an unsigned hexadecimal number, so an offset of -1 appears as 0xffffffffffffffff.
    unsigned long long shown = static_cast<unsigned long long>(offset);
    if (name) gen_perror_exit(1, "seek failed to 0x%llx in '%s'", shown, name);
    gen_perror_exit(1, "seek failed to 0x%llx in file", shown);
}

// ---- Readers ----

char *gen_fgetline(FILE *stream) {
    if (!stream) return nullptr;
    uint32_t capacity = 2048;
    // Zeroed, so at end of input the result is "" and not NULL. A newline that was read stays in
    // the text, which tells an empty line from the end. The caller frees the buffer.
    char *buf = static_cast<char *>(gen_calloc_hook(1, capacity));
    size_t n = 0;
    for (;;) {
        if (!fgets(buf + n, static_cast<int>(capacity - n), stream)) break;
        n += strlen(buf + n);
        if (n > 0 && buf[n - 1] == '\n') break;
        if (n + 1 < capacity) continue; // a NUL byte inside the line; go on reading
        // The buffer is full without a newline: 2047 characters and the NUL fill 2048 bytes, and
        // reading goes on at the NUL in a buffer of 4096.
        capacity *= 2;
        buf = static_cast<char *>(gen_realloc_hook(buf, static_cast<int32_t>(capacity)));
    }
    buf[n] = '\0';
    return buf;
}

namespace {

// Grows 0, 248, 504, 1016 and so on, about doubling, so long lines do not reallocate for each
// character. A NULL buffer is allocated whatever capacity says.
void grow_line(char **buf, uint32_t *capacity, uint32_t needed) {
    if (*buf && *capacity >= needed) return;
    uint32_t cap = *capacity;
    while (cap < needed)
        cap = cap < 248 ? 248 : cap * 2 + 8;
    *buf = static_cast<char *>(gen_realloc_hook(*buf, static_cast<int32_t>(cap)));
    *capacity = cap;
}

} // namespace

// Ends a line at "\n", "\r\n" or a lone "\r" and drops the ending. An empty line gives "", and
// NULL at the end of input means that not one byte was left. The buffer is reused from call to
// call and grows as needed, so a line has to be copied to outlive the next read.
char *gen_read_line(FILE *stream, char **buf, uint32_t *capacity) {
    if (!stream || !buf || !capacity) return nullptr;
    uint32_t n = 0;
    bool any = false;
    // Makes room for the NUL even when no character follows; (*buf)[n] below is written without
    // another check.
    grow_line(buf, capacity, 1);
    for (;;) {
        int c = getc(stream);
        if (c == EOF) break;
        any = true;
        if (c == '\n') break;
        if (c == '\r') {
            int next = getc(stream);
            // A carriage return alone ends the line too, so the character read to find that out
            // goes back to the stream.
            if (next != '\n' && next != EOF && ungetc(next, stream) == EOF) return nullptr;
            break;
        }
        // Room for this character and for the NUL after it.
        grow_line(buf, capacity, n + 2);
        (*buf)[n++] = static_cast<char>(c);
    }
    if (!any) return nullptr;
    (*buf)[n] = '\0';
    return *buf;
}

// The result may point past the start of *buf, because leading blanks are stepped over. It is *buf
// that gets freed, not the result. With strip_comments "  a b  # c" gives "a b".
char *gen_read_text_line(FILE *stream, char **buf, uint32_t *capacity, bool skip_empty, bool strip_comments) {
    for (;;) {
        char *line = gen_read_line(stream, buf, capacity);
        if (!line) return nullptr;
        while (*line == ' ' || *line == '\t')
            line++;
        if (strip_comments) {
            char *hash = strchr(line, '#');
            if (hash) *hash = '\0';
        }
        // Measured after the comment is cut, so that the blanks in front of the "#" are trimmed as
        // well.
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t'))
            line[--n] = '\0';
        // A line that held nothing but blanks or a comment is empty by now and is skipped too.
        if (skip_empty && n == 0) continue;
        return line;
    }
}

char *gen_read_word(FILE *stream, char **buf, uint32_t *capacity) {
    if (!stream || !buf || !capacity) return nullptr;
    int c;
    do {
        c = getc(stream);
    } while (c != EOF && gen_isspace(c));
    if (c == EOF) return nullptr;
    uint32_t n = 0;
    // The white space that ends the word is consumed, so a caller cannot tell a following newline
    // from a blank.
    while (c != EOF && !gen_isspace(c)) {
        if (!*buf || n + 2 > *capacity) {
            *capacity += 250;
            *buf = static_cast<char *>(gen_realloc_hook(*buf, static_cast<int32_t>(*capacity)));
        }
        (*buf)[n++] = static_cast<char>(c);
        c = getc(stream);
    }
    (*buf)[n] = '\0';
    return *buf;
}

int gen_count_lines(const char *path) {
    FILE *f = gen_fopen(path, "rb");
    if (!f) return 0;
    int lines = 0;
    // Starts as a newline so that an empty file counts 0 lines. "a\n" counts 1 and "a\nb" counts
    // 2, the unfinished last line being added after the loop.
    int last = '\n';
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) {
        for (size_t i = 0; i < n; i++)
            if (block[i] == '\n') lines++;
        last = block[n - 1];
    }
    fclose(f);
    if (last != '\n') lines++;
    return lines;
}

char *gen_read_file(const char *path) {
    char *data = nullptr;
    uint32_t length = 0;
    // An empty file is treated like one that cannot be read: both end in gen_fatal, so a result
    // always has content.
    if (gen_read_file_alloc(path, &data, &length) != 0 || length == 0) {
        gen_free_hook(data);
        gen_fatal(1, "Cannot open file '%s'\n", path ? path : "(null)");
    }
    return data;
}

// The data is followed by a NUL that *length does not count, so text can be used as a string.
// *data is NULL after a failure, and data that contains a NUL needs the length.
int gen_read_file_alloc(const char *path, char **data, uint32_t *length) {
    if (data) *data = nullptr;
    if (length) *length = 0;
    if (!data) return -1;
    FILE *f = gen_fopen(path, "rb");
    if (!f) return -1;
    std::string text;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0) {
        text.append(block, n);
        // Stops before sizes that no longer fit an int; the check below turns this into EFBIG.
        if (text.size() >= 0x7FFFFFFF) break;
    }
    // Asked before fclose, after which the stream may not be touched.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed || text.size() >= 0x7FFFFFFF) {
        if (!failed) errno = EFBIG;
        return -1;
    }
    *data = static_cast<char *>(gen_memdup(text.c_str(), text.size() + 1));
    if (length) *length = static_cast<uint32_t>(text.size());
    return 0;
}

// The line comes without its ending, in a new string. A file with no bytes gives NULL just like a
// missing one, while a file that starts with a newline gives "".
char *gen_read_first_line(const char *path) {
    FILE *f = gen_fopen(path, "r");
    if (!f) return nullptr;
    char *buf = nullptr;
    uint32_t capacity = 0;
    char *line = gen_read_line(f, &buf, &capacity);
    fclose(f);
    if (!line) {
        gen_free_hook(buf);
        return nullptr;
    }
    // The same pointer as line, because gen_read_line returns the start of the buffer.
    return buf;
}

char *gen_read_first_line_of(const char *dir, const char *a, const char *b, const char *fallback) {
    char *path = gen_path_join3_abs(dir, a, b);
    char *line = gen_read_first_line(path);
    gen_free_hook(path);
    // The fallback is copied, so the caller frees the result in either case.
    return line ? line : gen_strdup(fallback);
}

// The array is new and ends with a NULL entry. Text made of white space alone gives an array
// holding just that NULL and a count of 0, whereas NULL or "" gives no array at all.
char **gen_split_words(const char *text, uint32_t *count) {
    if (count) *count = 0;
    if (!text || !*text) return nullptr;
    std::vector<std::string> words;
    const char *p = text;
    for (;;) {
        while (*p && gen_isspace(*p))
            p++;
        if (!*p) break;
        const char *start = p;
        while (*p && !gen_isspace(*p))
            p++;
        words.emplace_back(start, static_cast<size_t>(p - start));
    }
    char **array =
        static_cast<char **>(gen_calloc_hook(static_cast<uint32_t>(words.size() + 1), sizeof(char *)));
    for (size_t i = 0; i < words.size(); i++)
        array[i] = dup_string(words[i]);
    if (count) *count = static_cast<uint32_t>(words.size());
    return array;
}

char **gen_read_words(const char *path, uint32_t *count) {
    if (count) *count = 0;
    char *data = nullptr;
    if (gen_read_file_alloc(path, &data, nullptr) != 0) return nullptr;
    char **words = gen_split_words(data, count);
    gen_free_hook(data);
    return words;
}

// n has to be the count that came with the array, as the NULL entry at the end is not looked for.
void gen_free_words(char **words, uint32_t n) {
    if (!words) return;
    for (uint32_t i = 0; i < n; i++)
        gen_free_hook(words[i]);
    gen_free_hook(words);
}

// Opens, appends and closes on each call, so the text is handed to the system before the call
// returns.
int gen_fprintf_file(const char *path, const char *format, ...) {
    FILE *f = gen_fopen(path, "at");
    if (!f) return -1;
    va_list args;
    va_start(args, format);
    gen_vfprintf(f, format, args);
    va_end(args);
    fclose(f);
    return 0;
}

namespace {

int copy_to_stream(const char *path, FILE *stream, const char *mode) {
    if (!stream) return -1;
    FILE *f = gen_fopen(path, mode);
    if (!f) return -1;
    char block[8192];
    size_t n;
    int result = 0;
    while ((n = fread(block, 1, sizeof block, f)) > 0) {
        if (fwrite(block, 1, n, stream) != n) {
            result = -1;
            break;
        }
    }
    if (ferror(f)) result = -1;
    fclose(f);
    // Flushed so that a write error still held back by stdio counts in the result. The stream
    // stays open and keeps whatever was copied before a failure.
    if (fflush(stream) != 0) result = -1;
    return result;
}

} // namespace

int gen_copy_to_stream(const char *path, FILE *stream) {
    return copy_to_stream(path, stream, "rb");
}
int gen_copy_text_to_stream(const char *path, FILE *stream) {
    return copy_to_stream(path, stream, "r");
}

char *gen_symfile_name(const char *path) {
    const char *ext = gen_getenv("ZANTOSYM", ".sym");
    // The dot is dropped because gen_replace_ext gets the bare extension; ZANTOSYM may be given as
    // ".abc" or "abc".
    if (*ext == '.') ext++;
    return gen_replace_ext(path, ext);
}

// ---- Directory iteration ----

bool gen_dir_open(gen_dir_iter *it, const char *dir) {
    memset(it, 0, sizeof *it);
    it->skip_dots = 1;
    it->dir = gen_strdup(dir);
    // False just for a path that exists and is no directory. A missing directory opens and then
    // yields no entries, so callers that care ask gen_isdir as well.
    return !(gen_exists(dir) && gen_isdir(dir) != 1);
}

void gen_dir_filter(gen_dir_iter *it, bool skip_dirs, bool skip_dots, bool skip_vcs) {
    it->skip_dirs = skip_dirs;
    it->skip_dots = skip_dots;
    it->skip_vcs = skip_vcs;
}

// ext is copied into the iterator; NULL switches the extension test off.
void gen_dir_filter_files(gen_dir_iter *it, bool skip_files, const char *ext) {
    it->skip_files = skip_files;
    gen_strassign(&it->ext, ext);
}

// handle and name together give the state: both NULL before the first read, handle set while
// reading, and name alone set once the end was reached.
const char *gen_dir_next(gen_dir_iter *it) {
    if (!it->dir) return nullptr;
    if (!it->handle) {
        if (it->name) return nullptr; // already at the end
        it->handle = gen_os_opendir(it->dir);
        // name is still NULL here, so a later call tries to open the directory again.
        if (!it->handle) return nullptr;
    }
    if (!gen_os_readdir(it->handle, it->entry, sizeof it->entry)) {
        gen_os_closedir(it->handle);
        it->handle = nullptr;
        // Marks the end, so that another call returns NULL and does not start the listing over.
        it->name = it->entry;
        it->entry[0] = '\0';
        return nullptr;
    }
    it->name = it->entry;
    // The iterator owns path and entry, and both are replaced by the next step; a caller that
    // keeps them needs a copy.
    gen_free_hook(it->path);
    it->path = gen_path_join_abs(it->dir, it->entry);
    gen_stat_t st;
    // An entry that cannot be examined, because it vanished meanwhile for example, counts as a
    // file.
    it->is_dir = gen_stat64_raw(it->path, &st) == 0 && mode_is_dir(st.mode);
    return it->name;
}

// Files are filtered by skip_files and ext, directories by the other three flags; an extension
// filter therefore still lets directories through unless skip_dirs is set.
const char *gen_dir_read(gen_dir_iter *it) {
    while (const char *name = gen_dir_next(it)) {
        if (!it->is_dir) {
            if (it->skip_files) continue;
            if (it->ext && !gen_has_ext(name, it->ext)) continue;
            return name;
        }
        if (it->skip_dirs) continue;
        if (it->skip_dots && (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)) continue;
        if (it->skip_vcs && (strcmp(name, "CVS") == 0 || strcmp(name, ".svn") == 0)) continue;
        return name;
    }
    return nullptr;
}

void gen_dir_close(gen_dir_iter *it) {
    gen_free_hook(it->dir);
    gen_free_hook(it->path);
    gen_free_hook(it->ext);
    gen_os_closedir(it->handle);
    // Zeroed so that no freed pointer stays behind; gen_dir_next on a closed iterator returns
    // NULL.
    memset(it, 0, sizeof *it);
}

// With names NULL the entries are merely counted. Otherwise *names gets a new array ending in
// NULL, even for an empty directory, but it stays NULL when dir exists and is no directory.
int gen_listdir(const char *dir, char ***names) {
    if (names) *names = nullptr;
    gen_dir_iter it;
    if (!gen_dir_open(&it, dir)) {
        gen_dir_close(&it);
        return 0;
    }
    int count = 0;
    int capacity = 0;
    char **array = nullptr;
    while (const char *name = gen_dir_read(&it)) {
        if (names) {
            // Keeps a place for the closing NULL: with a capacity of 32 the array grows when the
            // 32nd name arrives.
            if (count + 1 >= capacity) {
                capacity = capacity ? capacity * 2 : 32;
                array = static_cast<char **>(
                    gen_realloc_array(array, static_cast<size_t>(capacity), sizeof(char *)));
            }
            array[count] = gen_strdup(name);
            array[count + 1] = nullptr;
        }
        count++;
    }
    gen_dir_close(&it);
    if (names) {
        if (!array) array = static_cast<char **>(gen_calloc_hook(1, sizeof(char *)));
        *names = array;
    }
    return count;
}

char *gen_find_in_tree(const char *dir, const char *name, int mode, bool recursive) {
    // A name with directory parts is refused, so the search stays inside dir.
    if (!gen_is_barename(name) || gen_isdir(dir) != 1) return nullptr;
    char *candidate = gen_path_join(dir, name);
    // dir itself is tested before its subdirectories are entered, so a match higher on the same
    // branch wins.
    if (gen_access(candidate, mode) == 0 && gen_isdir(candidate) != 1) return candidate;
    gen_free_hook(candidate);
    if (!recursive) return nullptr;
    gen_dir_iter it;
    gen_dir_open(&it, dir);
    // Files are skipped since directories alone are needed to descend; "." and ".." are already
    // off from gen_dir_open.
    gen_dir_filter_files(&it, true, nullptr);
    char *found = nullptr;
    while (!found && gen_dir_read(&it)) {
        // Links are not followed, so a link to an ancestor cannot loop.
        if (gen_islink(it.path)) continue;
        found = gen_find_in_tree(it.path, name, mode, true);
    }
    gen_dir_close(&it);
    return found;
}

// ---- Temporary names ----

namespace {

const char *keep_text(char *text) {
    tmp.texts.push_back(text);
    return text;
}

} // namespace

// The first usable of TMP, TEMP, TMPDIR and the hint, else "/tmp", else ".".
const char *gen_gettmpdir(const char *hint) {
    // The remembered directory is used when no hint is given and it did not come from an earlier
    // hint. A hint belongs to its own call, and giving one has the environment read again.
    if (tmp.tmpdir && !hint && !tmp.tmpdir_from_hint) return tmp.tmpdir;
    tmp.tmpdir_from_hint = false;
    // Taken as it stands, while TEMP and TMPDIR below have to pass gen_access_read.
    const char *found = gen_getenv_nonempty("TMP");
    if (!found) {
        for (const char *name : {"TEMP", "TMPDIR"}) {
            const char *value = gen_getenv_nonempty(name);
            if (value && gen_access_read(value, 3) == 0) {
                found = value;
                break;
            }
        }
    }
    if (!found && hint && *hint) {
        found = hint;
        tmp.tmpdir_from_hint = true;
    }
    if (!found) found = gen_isdir("/tmp") == 1 ? "/tmp" : ".";
    if (tmp.tmpdir && strcmp(tmp.tmpdir, found) == 0) return tmp.tmpdir;
    // An earlier text is reused, so callers that alternate between hints do not make the list
    // grow.
    for (char *text : tmp.texts)
        if (strcmp(text, found) == 0) return tmp.tmpdir = text;
    tmp.tmpdir = keep_text(gen_strdup(found));
    return tmp.tmpdir;
}

namespace {

std::string base32(uint64_t value, int top_bit, bool leading_zeros) {
    std::string out;
    // top_bit is the place of the lowest bit of the first digit, so 30 gives seven digits and 15
    // gives four. Pid 1000 is 31 * 32 + 8 and prints as "00000v8"; without leading zeros 32 prints
    // as "10".
    for (int shift = top_bit; shift >= 0; shift -= 5) {
        unsigned digit = static_cast<unsigned>((value >> shift) & 31);
        // The last digit is printed in any case, so zero gives "0" and not an empty text.
        if (digit == 0 && out.empty() && !leading_zeros && shift > 0) continue;
        out += kBase32[digit];
    }
    return out;
}

// The stems already end in a dot, so ".o" and "o" lead to the same name.
const char *skip_dot(const char *ext) {
    if (!ext) return "";
    return *ext == '.' ? ext + 1 : ext;
}

// One stem per directory; rebuilt in place when the counter steps.
struct Stem {
    std::string dir;
    std::string text;
};

std::string join_text(const std::string &dir, const std::string &name) {
    char *joined = gen_path_join(dir.c_str(), name.c_str());
    std::string s(joined ? joined : "");
    gen_free_hook(joined);
    return s;
}

std::string dirname_text(const std::string &path) {
    char *d = gen_dirname(path.c_str());
    std::string s(d ? d : ".");
    gen_free_hook(d);
    return s;
}

bool step_counter() {
    if (tmp.counter >= kTmpCounterLimit) return false;
    tmp.counter++;
    return true;
}

std::string counter_digits() {
    return base32(tmp.counter, 15, false);
}

// Takes name for this process: created exclusively, so that nobody can have
// put a file or a link there before us. 1 taken, 0 ours, -1 failure.
int claim(const std::string &name) {
    if (gen_os_create_new(name.c_str()) == 0) return 0;
    return errno == EEXIST ? 1 : -1;
}

bool store(char *buf, const std::string &name) {
    // Buffers passed in must hold GEN_TMPNAM_MAX bytes, the NUL included.
    if (name.size() >= static_cast<size_t>(GEN_TMPNAM_MAX)) return false;
    memcpy(buf, name.c_str(), name.size() + 1);
    return true;
}

} // namespace

// Creates one to three empty files and returns the first name, in buf1 or as a new string when
// buf1 is NULL. On success the files exist and the caller removes them; NULL means that no name
// was given out.
char *gen_make_tmpnames(const char *dir, char *buf1, const char *ext1, char *buf2, const char *ext2,
                        char *buf3, const char *ext3) {
    ext1 = skip_dot(ext1);
    ext2 = skip_dot(ext2);
    ext3 = skip_dot(ext3);
    std::string base_dir = dir && *dir ? dir : ".";
    char *second_dir = tmp.second_dir;
    // Cleared at once, so that an early return cannot leave the directory to an unrelated later
    // call.
    tmp.second_dir = nullptr;
    const char *builder = getenv("BUILDER_TEMPORARY_NAME");
    // Padded to a fixed seven digits, so the digits of the counter that follow cannot be mistaken
    // for part of the pid.
    std::string pid_digits = base32(static_cast<uint32_t>(gen_getpid()), 30, true);

    Stem stems[2];
    int nstems = second_dir ? 2 : 1;
    stems[0].dir = base_dir;
    if (second_dir) stems[1].dir = second_dir;
    gen_free_hook(second_dir);

    if (builder) {
        for (int i = 0; i < nstems; i++) {
            stems[i].text = join_text(stems[i].dir, builder);
            if (stems[i].text.empty() || stems[i].text.back() != '.') stems[i].text += '.';
            // The given name may carry directory parts of its own, so names built after a
            // collision go beside it.
            stems[i].dir = dirname_text(stems[i].text);
        }
    } else {
        if (!step_counter()) return nullptr;
        // Pid 1000 and counter 1 in "/tmp" give "/tmp/ky_00000v81.", to which the extension is
        // added.
        for (int i = 0; i < nstems; i++)
            stems[i].text = join_text(stems[i].dir, "ky_" + pid_digits) + counter_digits() + ".";
    }

    std::string names[3];
    bool accepted[3] = {false, false, false};
    // The first name is made even without buf1, as it is the return value.
    bool wanted[3] = {true, buf2 != nullptr, buf3 != nullptr};
    const char *exts[3] = {ext1, ext2, ext3};
    // The second name uses the second directory when there is one; with a single stem nstems - 1
    // is 0.
    int stem_of[3] = {0, nstems - 1, 0};
    bool failed = false;
    // A round claims the names still missing. After a collision the counter steps, the stems are
    // rebuilt and the names already taken are kept, so the names of one set may carry different
    // counters.
    for (;;) {
        bool collision = false;
        for (int i = 0; i < 3 && !collision && !failed; i++) {
            if (!wanted[i] || accepted[i]) continue;
            names[i] = stems[stem_of[i]].text + exts[i];
            int r = claim(names[i]);
            if (r == 0)
                accepted[i] = true;
            else if (r == 1)
                collision = true;
            else
                failed = true;
        }
        if (failed || !collision) break;
        if (!step_counter()) {
            errno = EEXIST;
            failed = true;
            break;
        }
        for (int i = 0; i < nstems; i++) {
            // With a given name, the counter replaces that name from the first collision on.
            if (builder)
                stems[i].text = join_text(stems[i].dir, counter_digits()) + ".";
            else
                stems[i].text = join_text(stems[i].dir, "ky_" + pid_digits) + counter_digits() + ".";
        }
    }

    // A set of names is only of use whole: past the counter's limit (or on a
    // failure) the names taken so far are given back.
    if (failed) {
        int saved = errno;
        for (int i = 0; i < 3; i++)
            if (accepted[i]) gen_unlink_raw(names[i].c_str());
        errno = saved;
        return nullptr;
    }
    char *bufs[3] = {buf1, buf2, buf3};
    for (int i = 0; i < 3; i++) {
        // One name too long for its buffer gives back the whole set, including names stored
        // already.
        if (!bufs[i] || store(bufs[i], names[i])) continue;
        for (int j = 0; j < 3; j++)
            if (accepted[j]) gen_unlink_raw(names[j].c_str());
        errno = ENAMETOOLONG;
        return nullptr;
    }
    return buf1 ? buf1 : dup_string(names[0]);
}

char *gen_tmpnam_ex(const char *hint, char *buf1, const char *ext1, char *buf2, const char *ext2, char *buf3,
                    const char *ext3) {
    return gen_make_tmpnames(gen_tmpdir_hook(hint), buf1, ext1, buf2, ext2, buf3, ext3);
}

char *gen_tmpnam(const char *hint, char *buf, const char *ext) {
    return gen_tmpnam_ex(hint, buf, ext, nullptr, nullptr, nullptr, nullptr);
}

char *gen_tmpnam_two_dirs(const char *hint, char *buf, const char *ext, const char *otherdir,
                          const char *ext2) {
    char *second = static_cast<char *>(gen_calloc_hook(1, GEN_TMPNAM_MAX));
    // Asked before second_dir is set: a replaced hook that makes temporary names itself would
    // otherwise use up the second directory.
    const char *dir = gen_tmpdir_hook(hint);
    gen_strassign(&tmp.second_dir, otherdir && *otherdir ? otherdir : ".");
    // A second name is made when its buffer is not NULL, which is what the scratch buffer is for.
    // Its text is dropped afterwards, while the file in otherdir remains.
    char *r = gen_make_tmpnames(dir, buf, ext, second, ext2, nullptr, nullptr);
    gen_free_hook(second);
    return r;
}

// Makes the name in path's own directory, so a later rename onto path stays within one directory.
// Without a path it falls back to the temporary directory.
char *gen_tmpnam_near(const char *path, const char *ext) {
    if (!path) return gen_tmpnam(nullptr, nullptr, ext);
    char *dir = gen_dirname(path);
    char *r = gen_make_tmpnames(dir ? dir : ".", nullptr, ext, nullptr, nullptr, nullptr, nullptr);
    gen_free_hook(dir);
    return r;
}

namespace {

// 'a' to 'z', then '0' to '9'; false when c would step past '9'.
bool step_char(char &c) {
    if (c >= 'a' && c < 'z') {
        c++;
        return true;
    }
    if (c == 'z') {
        c = '0';
        return true;
    }
    if (c >= '0' && c < '9') {
        c++;
        return true;
    }
    return false;
}

} // namespace

// Finds a name that does not exist but creates nothing. Pid 1000 gives "ky03E8aa"; larger pids
// keep their low 16 bits, 70000 giving "ky1170aa".
char *gen_tmpnam_counter(const char *hint) {
    char name[16];
    gen_snprintf(name, sizeof name, "ky%04Xaa", static_cast<unsigned>(gen_getpid()) & 0xFFFFu);
    char *path = gen_path_join(gen_tmpdir_hook(hint), name);
    size_t n = strlen(path);
    while (gen_exists(path)) {
        // The name keeps its length, so the two last characters are changed in place.
        char &last = path[n - 1];
        char &second = path[n - 2];
        // Counts like an odometer: "aa" to "az", "a0" to "a9", then "ba". After 36 * 36 = 1296
        // names in use the result is NULL.
        if (!step_char(last)) {
            last = 'a';
            if (!step_char(second)) {
                gen_free_hook(path);
                return nullptr;
            }
        }
    }
    return path;
}

char *gen_tmpnam_created(const char *hint, int mode) {
    char *name = gen_tmpnam_counter(hint);
    // Makes a directory of that name. If another process took it since the test, the creation
    // fails and the result is NULL rather than a directory shared with it.
    if (name && gen_mkdir_raw(name, mode) != 0) {
        gen_free_hook(name);
        return nullptr;
    }
    return name;
}
