// Files, directories and temporary names: NULL-safe raw calls, 64-bit
// positions and sizes, a status record of fixed layout, existence and type
// tests, mode changes, directory creation and removal, renaming, copying and
// comparing, memory mapping, line and word readers, checked stdio calls that
// report through the message sink, a filtered directory iterator and unique
// temporary names.
//
// Path names go through the viewpathing layer (genvp.h) where a function
// says gen_open, gen_fopen, gen_stat, gen_access, gen_creat or gen_unlink.
// Failures are results (-1, NULL, false) with errno, unless a function names
// a message. Every new string or buffer comes from gen_calloc_hook and is
// freed by the caller through gen_free_hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- File status ----

// The file status record. size32 is the low 32 bits of the size; the 32-bit
// calls (gen_stat_raw, gen_fstat, gen_stat) fail with ERANGE when the size
// does not fit in it, the 64-bit ones never do.
struct gen_stat_t {
    uint64_t dev;
    uint32_t mode; // permission and type bits
    int32_t nlink;
    int32_t uid;
    int32_t gid;
    uint64_t rdev;
    uint32_t size32;
    uint32_t reserved1;
    uint32_t reserved2;
    uint64_t atime; // seconds since 1970
    uint64_t mtime;
    uint64_t ctime;
    uint64_t ino;
    uint64_t size;
    uint64_t reserved3;
};

// ---- Raw calls (no viewpathing; a NULL path gives -1 or NULL) ----

int gen_access_raw(const char *path, int mode);
int gen_chdir_raw(const char *path);
int gen_creat_raw(const char *path, int mode);
int gen_open_raw(const char *path, int flags, int mode);
FILE *gen_fopen_noinherit(const char *path, const char *mode);
// gen_fopen_noinherit whose open never waits: a FIFO opened for writing
// without a reader fails at once with ENXIO instead of blocking until one
// comes. Once open, the stream blocks as usual.
FILE *gen_fopen_nowait_raw(const char *path, const char *mode);
FILE *gen_freopen_raw(const char *path, const char *mode, FILE *stream);
int gen_unlink_raw(const char *path);
int gen_stat_raw(const char *path, gen_stat_t *st);
int gen_fstat(int fd, gen_stat_t *st);
int gen_stat64_raw(const char *path, gen_stat_t *st);
int gen_fstat64(int fd, gen_stat_t *st);
// 64-bit spellings of the calls above (positions and sizes are 64-bit anyway).
int gen_open64(const char *path, int flags, int mode);
FILE *gen_fopen64(const char *path, const char *mode);
FILE *gen_fopen64(const char *path, const char *mode, int ignored);
int gen_creat64(const char *path, int mode);
int gen_creat64_raw(const char *path, int mode);
int gen_open64_raw(const char *path, int flags, int mode);
FILE *gen_fopen64_noinherit(const char *path, const char *mode);
FILE *gen_freopen64(const char *path, const char *mode, FILE *stream);

// ---- Positions and sizes ----

// fflush of a stream that holds unwritten bytes; nothing (and 0) for one that
// holds none, without taking the stream's lock: a caller that flushes after
// every reply line pays for a flush only when a line went through the stream.
int gen_fflush_pending(FILE *stream);
int64_t gen_ftell64(FILE *stream);
int gen_fseek64(FILE *stream, int64_t offset, int whence);
int64_t gen_lseek64(int fd, int64_t offset, int whence);
// The end position of the file opened "rb"; -1 on any failure.
int64_t gen_filesize64(const char *path);
// The size from the 64-bit status; -1 on failure.
int64_t gen_filesize(const char *path);

// ---- Tests ----

// 1 directory, 0 not (or missing), -1 for NULL or "".
int gen_isdir(const char *path);
int gen_isdir_in(const char *dir, const char *name);
// 1 a program file (anything but a directory), 0 a directory, -1 missing, NULL or "".
int gen_exe_exists(const char *path);
bool gen_exists(const char *path); // errno is left as it was
bool gen_isemptydir(const char *dir);
bool gen_is_vcs_name(const char *name); // "CVS", ".svn", ".git"
// Equal names, or equal absolute forms (ASCII case ignored).
bool gen_samefile(const char *a, const char *b);
bool gen_samefile_quick(const char *a, const char *b);
// 1 when a was modified later than b, 0 when not; -1 when a, 1 when b cannot be examined.
int gen_is_newer(const char *a, const char *b);
int gen_is_newer_than(const char *path, uint64_t time);
// 1 for a symbolic link. The readlink calls give the length stored (the text
// is NUL-terminated) or -1; the _full form gives the link's target made
// absolute against the link's directory.
int gen_islink(const char *path);
int gen_readlink(const char *path, char *buffer, int size);
int gen_readlink_full(const char *path, char *buffer, int size);
// 1 no archive, 2-5 "!<arch>\n", "<aiaff>\n", "!<elfa>\n", "!<arch64>\n",
// 6 one of them with CR LF line ends (reported), 0 otherwise. The stream
// position is restored.
int gen_archive_kind(FILE *stream, const char *name);
bool gen_is_elf_stream(FILE *stream);

// ---- Modes (each examines the file with gen_stat first) ----

// The mode bits, 0 on failure; when mode is given and *mode is 0 the bits
// are stored there (0664 when the file cannot be examined).
uint32_t gen_getmode(const char *path, uint32_t *mode);
// Each sets the mode derived from mode (the file's own when 0) and returns the old mode.
uint32_t gen_make_writable(const char *path, uint32_t mode);       // | 0660
uint32_t gen_make_readonly(const char *path, uint32_t mode);       // & ~0222
uint32_t gen_make_group_writable(const char *path, uint32_t mode); // | 0220
uint32_t gen_make_owner_writable(const char *path, uint32_t mode); // & ~022 | 0200
uint32_t gen_chmod_exec(const char *path);                         // | 0110
// dst gets the mode of src; returns it, 0 when src cannot be examined.
uint32_t gen_copy_mode(const char *dst, const char *src);
// dst gets the access and modification times of src; errno is preserved.
int gen_copy_times(const char *src, const char *dst);
int gen_utime(const char *path, uint64_t atime, uint64_t mtime, bool now);

// ---- Directories and removal ----

int gen_mkdir_raw(const char *path, int mode);
// 0 created or already a directory; 1 for NULL or ""; -1 a file or failure.
int gen_mkdir(const char *path, int mode);
int gen_mkdir_p(const char *path, int mode); // parents first
bool gen_mkdir_parents(const char *path, int mode);
// Removes a file (made writable first when needed); -1 for a directory.
int gen_remove(const char *path);
int gen_rmtree_contents(const char *dir, bool remove_self);
int gen_rmtree(const char *dir);
int gen_rmtree_keep(const char *dir);
// Remove the files directly in dir (no subdirectories or version-control
// entries); 0, or -1 when dir cannot be read or a removal failed.
int gen_delete_files(const char *dir);
int gen_delete_files_ext(const char *dir, const char *ext);
int gen_delete_files_except(const char *dir, const char *a, const char *b, const char *c);
// -1 when either end is a directory; an existing target is replaced.
int gen_rename(const char *from, const char *to);
int gen_rename_transacted(const char *from, const char *to);
int gen_move(const char *from, const char *to); // rename, else copy and remove
// Moves the files of dir (with extension ext unless ext is "*") into todir.
int gen_move_files(const char *dir, const char *todir, const char *ext);
int gen_copyfile(const char *src, const char *dst);
int gen_copyfile_force(const char *src, const char *dst);
int gen_copyfile_mode(const char *src, const char *dst);
// Creates an empty file, or sets an existing file's times to now.
int gen_touch(const char *path);
// 0 equal, 1 different, -1 error.
int gen_cmpfiles(const char *a, const char *b);

// ---- Checked stdio (a NULL name is allowed) ----

// Fatal (exit code 1) when the file cannot be opened; an 'a' mode seeks to the end.
FILE *gen_safe_fopen(const char *path, const char *what, const char *mode);
// The fread result (an error message when below 1); -1 for a NULL buffer.
long gen_safe_fread(const char *name, void *buf, size_t size, size_t count, FILE *stream);
// One record of size bytes into buf, or into a new zeroed block for a NULL buf.
void *gen_safe_fread_alloc(const char *name, FILE *stream, void *buf, size_t size);
size_t gen_safe_fwrite(const char *name, const void *buf, size_t size, size_t count, FILE *stream);
uint64_t gen_safe_fwrite64(const char *name, const void *buf, uint64_t size, uint64_t count, FILE *stream);
int gen_safe_fclose(const char *path, const char *kind, FILE *stream);
// Both are fatal (exit code 1) when the seek fails.
int gen_safe_fseek(const char *name, FILE *stream, long offset, int whence);
int gen_safe_fseek64(const char *name, FILE *stream, int64_t offset, int whence);
long gen_read(int fd, void *buf, size_t n);
long gen_write(int fd, const void *buf, size_t n);
// 0, or -1 with errno.
int gen_close(int fd);
int gen_fsync(int fd);

// ---- Flags of the raw calls ----

// Open flags of gen_open and its kin, and the access test of gen_access, as
// the system numbers them.
extern const int GEN_O_RDONLY, GEN_O_WRONLY, GEN_O_RDWR, GEN_O_ACCMODE;
extern const int GEN_O_CREAT, GEN_O_EXCL, GEN_O_TRUNC, GEN_O_APPEND;
extern const int GEN_R_OK;

// ---- Readers ----

// One whole line with its newline in a new buffer; "" at the end of input,
// NULL only for a NULL stream.
char *gen_fgetline(FILE *stream);
// A line without its end (LF, CR or CR LF) in *buf, which grows as needed
// (*capacity is its size); NULL at the end of input when nothing was read.
char *gen_read_line(FILE *stream, char **buf, uint32_t *capacity);
// gen_read_line without leading and trailing blanks, optionally cut at '#'
// and skipping empty results; a pointer into *buf.
char *gen_read_text_line(FILE *stream, char **buf, uint32_t *capacity, bool skip_empty, bool strip_comments);
// The next white-space separated word in *buf; NULL at the end of input.
char *gen_read_word(FILE *stream, char **buf, uint32_t *capacity);
int gen_count_lines(const char *path);
int gen_read_file_into(const char *path, void *buf, int n);
// The whole file, NUL-terminated; an unreadable or empty file is fatal.
char *gen_read_file(const char *path);
// The whole file in a new NUL-terminated buffer: 0, or -1 with *data NULL.
int gen_read_file_alloc(const char *path, char **data, uint32_t *length);
char *gen_read_first_line(const char *path);
char *gen_read_first_line_of(const char *dir, const char *a, const char *b, const char *fallback);
// A NULL-terminated array of copies of the words; NULL for NULL or "".
char **gen_split_words(const char *text, uint32_t *count);
char **gen_read_words(const char *path, uint32_t *count);
void gen_free_words(char **words, uint32_t n);
// Appends the formatted text to the file; -1 when it cannot be opened.
int gen_fprintf_file(const char *path, const char *format, ...) __attribute__((format(printf, 2, 3)));
int gen_copy_to_stream(const char *path, FILE *stream);
int gen_copy_text_to_stream(const char *path, FILE *stream);
// path with the extension named by ZANTOSYM (default "sym").
char *gen_symfile_name(const char *path);

// ---- Memory mapping ----

struct gen_mmap_record {
    uint32_t size; // bytes mapped
    uint32_t zero;
    void *view; // start of the mapped view
};

// Maps size bytes from offset; the result points at the byte at offset and
// *out receives the record to unmap with. NULL (and *out NULL) on failure.
void *gen_mmap(const char *path, uint32_t size, uint64_t offset, bool readonly, gen_mmap_record **out);
void *gen_mmap_fd(int fd, uint32_t size, uint64_t offset, bool readonly, gen_mmap_record **out);
int gen_munmap(gen_mmap_record *record);

// ---- Directory iteration ----

struct gen_dir_iter {
    char *dir;        // owned copy
    const char *name; // the current entry's name (inside the iterator)
    char *path;       // owned: dir joined with name
    uint8_t is_dir;
    uint8_t skip_files;
    uint8_t skip_dirs;
    uint8_t skip_dots;
    uint8_t skip_vcs;
    uint8_t spare;
    char *ext;       // owned extension filter, or NULL
    void *handle;    // the open directory stream, NULL when none
    char entry[256]; // the current entry's name
};

// False when dir exists but is no directory. Dots are skipped by default.
bool gen_dir_open(gen_dir_iter *it, const char *dir);
void gen_dir_filter(gen_dir_iter *it, bool skip_dirs, bool skip_dots, bool skip_vcs);
void gen_dir_filter_files(gen_dir_iter *it, bool skip_files, const char *ext);
// The next raw entry name; NULL at the end.
const char *gen_dir_next(gen_dir_iter *it);
// The next entry that passes the filters; NULL at the end.
const char *gen_dir_read(gen_dir_iter *it);
void gen_dir_close(gen_dir_iter *it);
// The number of entries; with names, also a NULL-terminated array of copies.
int gen_listdir(const char *dir, char ***names);
char *gen_find_in_tree(const char *dir, const char *name, int mode, bool recursive);

// ---- Temporary names ----

// Buffers handed to the temporary-name functions hold this many bytes.
constexpr int GEN_TMPNAM_MAX = 4096;

// The temporary directory; the result belongs to the module.
typedef const char *(*gen_tmpdir_fn)(const char *hint);
extern gen_tmpdir_fn gen_tmpdir_hook; // default gen_gettmpdir
// TMP, TEMP, TMPDIR, the hint, "/tmp", else ".".
const char *gen_gettmpdir(const char *hint);

// Up to three names with one stem in dir (ext2 with the second directory of
// gen_tmpnam_two_dirs). Each name is created empty (mode 0600) so that it is
// this process's own; a collision steps the counter. Returns the first name
// (buf1 when given, else a new string) or NULL.
char *gen_make_tmpnames(const char *dir, char *buf1, const char *ext1, char *buf2, const char *ext2,
                        char *buf3, const char *ext3);
char *gen_tmpnam_ex(const char *hint, char *buf1, const char *ext1, char *buf2, const char *ext2, char *buf3,
                    const char *ext3);
char *gen_tmpnam(const char *hint, char *buf, const char *ext);
char *gen_tmpnam_two_dirs(const char *hint, char *buf, const char *ext, const char *otherdir,
                          const char *ext2);
char *gen_tmpnam_near(const char *path, const char *ext);
// "ky%04Xaa" stepped to the first free name in the temporary directory (not
// created); NULL when all are taken.
char *gen_tmpnam_counter(const char *hint);
// gen_tmpnam_counter, then a directory of that name is created.
char *gen_tmpnam_created(const char *hint, int mode);
// Fills the template's trailing X characters and creates the file
// exclusively (mode 0600); the descriptor or -1.
int gen_create_excl(char *templ);
FILE *gen_create_excl_stream(char *templ, const char *mode);
