/*
 * Gives each user scratch directories whose entry names carry process ids, so that a later run can
 * judge from a name whether its owner still runs. Work on a session directory takes the path
 * cached in the shared state, checks ownership through own_dir and holds a DirLock before entries
 * are touched. Registry files are appended to by gen_set_deletable_data_pid and consumed through
 * collect_records; stale cleaning skips them, so their records last until they are read. Temporary
 * directories go the other way: they are made here and removed by gen_clean_stale_dir once no live
 * process claims them.
 */
#include "foundation/gensession.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genlock.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"

namespace {

constexpr char kPrefix[] = "KYTSD_";
constexpr char kDataPrefix[] = "DATA_PID_";
constexpr char kAlternatePrefix[] = "ALTERNATE_PID_";
constexpr int kStaleAge = 100;
// Collecting and cleaning pass this timeout and give up without the lock, leaving the work to a
// later call; making directories and registering data pass -1 instead.
constexpr int kCleanTimeout = 30;
constexpr uint32_t kFirstRecords = 5;

// Values computed once and then reused. A known flag is set only after a temporary directory was
// found, so a failed lookup is tried again on the next call. The strings are owned here and freed
// in gen_session_reset.
struct SessionState {
    char *dir = nullptr;
    bool dir_known = false;
    char *data_dir = nullptr;
    bool data_dir_known = false;
    int counter = 0;
    char *user = nullptr;
};
SessionState state;

// The user name, "" when it cannot be read.
const char *user_name() {
    if (!state.user) {
        state.user = gen_getusername();
        if (!state.user) state.user = gen_strdup("");
    }
    return state.user;
}

void missing_session_dir() { gen_error("Internal error: Could not find KYT user directory."); }

// The session directory, made when missing, when it is this user's own.
bool own_dir(const char *dir, bool create) {
    int r = gen_session_os_own_dir(dir, create);
    if (r == -2) gen_error("Internal error: Directory '%s' does not belong to this user; it is not used.", dir);
    if (r == -3) gen_error("Internal error: Directory '%s' can be written by other users; it is not used.", dir);
    return r == 0;
}

// Holds the lock for one scope, so early returns release it as well. Locking can fail, so held()
// has to be checked before the directory is touched. Copying is barred because two owners would
// unlock the same lock twice.
class DirLock {
public:
    DirLock(const char *dir, int timeout) { gen_lockfile_simple(dir, &lock_, timeout, kStaleAge); }
    ~DirLock() {
        if (lock_) gen_unlockfile(lock_);
    }
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;
    bool held() const { return lock_ != nullptr; }

private:
    gen_lock_t *lock_ = nullptr;
};

struct Names {
    char **names = nullptr;
    int count = 0;
    explicit Names(const char *dir) { count = gen_listdir(dir, &names); }
    ~Names() {
        for (int i = 0; i < count; ++i) gen_free_hook(names[i]);
        gen_free_hook(names);
    }
    Names(const Names &) = delete;
    Names &operator=(const Names &) = delete;
};

// The number at the start of text; false when there is none.
bool leading_pid(const char *text, int *pid) {
    if (!text || *text < '0' || *text > '9') return false;
    long long v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        v = v * 10 + (*text - '0');
        // Tested after each digit, so v cannot overflow: 2147483647 is accepted, 2147483648 is
        // not. Text after the digits is ignored ("123_tmp_4" gives 123), and *pid is written only
        // on success.
        if (v > 0x7fffffff) return false;
    }
    *pid = static_cast<int>(v);
    return true;
}

// This process does not count as foreign, so its own entries are collected and cleaned like those
// of ended processes.
bool foreign_live_pid(int pid) { return pid != gen_getpid() && gen_pid_alive(pid); }

// Whether the registry file entry (a name starting "DATA_PID_") is taken for name.
bool registry_selected(const char *entry, const char *name) {
    // For "DATA_PID_123_abc_", rest is "123_abc_", cut stands on its first '_', and the part
    // compared with name is "abc", 3 characters long.
    const char *rest = entry + sizeof kDataPrefix - 1;
    const char *cut = strchr(rest, '_');
    size_t first_length = cut ? static_cast<size_t>(cut - rest) : strlen(rest);
    if (first_length == 0) return true; // no process id: taken whatever its name
    char *first = gen_strndup(rest, static_cast<int>(first_length));
    int pid = 0;
    bool has_pid = leading_pid(first, &pid);
    gen_free_hook(first);
    // Records of another running process wait until it has ended. A first part that is no valid
    // number has no owner to wait for, so the name alone decides.
    if (has_pid && foreign_live_pid(pid)) return false;
    if (!cut) return false;
    const char *second = cut + 1;
    const char *end = strchr(second, '_');
    int length = end ? static_cast<int>(end - second) : static_cast<int>(strlen(second));
    return gen_strlen(name) == length && gen_strncaseeq(second, name, length);
}

// Reads the selected registry files of dir (deleting them) into records.
void collect_records(const char *dir, const char *name, std::vector<void *> &records) {
    if (!dir || !*dir || gen_streq(dir, "/") || gen_isdir(dir) != 1) return;
    if (!own_dir(dir, false)) return;
    // The lock spans reading, deleting and the final rmdir; otherwise another process could append
    // a record between the read and the delete, and that record would be lost.
    DirLock lock(dir, kCleanTimeout);
    if (!lock.held()) return;
    {
        Names entries(dir);
        for (int i = 0; i < entries.count; ++i) {
            const char *entry = entries.names[i];
            if (!gen_strprefix(entry, kDataPrefix) || !registry_selected(entry, name)) continue;
            char *path = gen_path_join(dir, entry);
            int n = 0;
            void **got = gen_read_data_records(path, &n, true);
            for (int j = 0; j < n; ++j) records.push_back(got[j]);
            gen_free_hook(got);
            gen_free_hook(path);
        }
    }
    // The lock is still held here. Its file lies beside the directory, not in it, so it does not
    // stop the directory from being empty.
    if (gen_isemptydir(dir)) gen_os_rmdir(dir);
}

bool write_records(const char *path, void *const *records, int count, int skip) {
    FILE *f = gen_fopen(path, "wb");
    if (!f) return false;
    bool ok = true;
    for (int i = 0; i < count; ++i) {
        if (i == skip) continue;
        uint32_t length = gen_data_record_length(records[i]);
        // A record looks the same in memory and in the file, so one write covers the 4 length
        // bytes and the data: 14 bytes for 10 bytes of data. After a failure ok skips the
        // remaining writes.
        ok = ok && fwrite(records[i], 1, 4 + static_cast<size_t>(length), f) == 4 + static_cast<size_t>(length);
    }
    // fclose stands first so that the file is closed even after a failed write.
    return fclose(f) == 0 && ok;
}

void free_records(void **records, int count) {
    for (int i = 0; i < count; ++i) gen_free_hook(records[i]);
    gen_free_hook(records);
}

// A directory entry of a process that no longer runs is kept while a live
// process other than this one has marked it as its own too.
bool kept_by_alternate(const char *path) {
    // The mark is in the entry's name alone; its contents are not read. A mark of this process
    // does not keep the directory.
    Names entries(path);
    for (int i = 0; i < entries.count; ++i) {
        int pid = 0;
        if (gen_strprefix(entries.names[i], kAlternatePrefix) &&
            leading_pid(entries.names[i] + sizeof kAlternatePrefix - 1, &pid) && foreign_live_pid(pid))
            return true;
    }
    return false;
}

} // namespace

const char *gen_session_prefix() { return kPrefix; }

const char *gen_session_dir() {
    if (!state.dir_known) {
        const char *tmp = gen_tmpdir_hook(nullptr);
        if (!tmp) return nullptr;
        state.dir_known = true;
        // The "/" has to be part of name: gen_path_join keeps a trailing separator only when there
        // was one, and gen_make_temp_dir appends the process id directly to this path.
        char *name = gen_strcat3(kPrefix, user_name(), "/");
        state.dir = gen_path_join(tmp, name);
        gen_free_hook(name);
    }
    return state.dir;
}

const char *gen_session_data_dir() {
    if (!state.data_dir_known) {
        const char *tmp = gen_tmpdir_hook(nullptr);
        if (!tmp) return nullptr;
        state.data_dir_known = true;
        size_t n = strlen(tmp);
        // The pieces are joined as they stand, without normalising, so a separator is added only
        // when tmp lacks one.
        bool ends_in_sep = n > 0 && gen_is_path_sep(tmp[n - 1]);
        char sep[2] = {gen_get_path_separator(), 0};
        state.data_dir = gen_strcat7(tmp, ends_in_sep ? "" : sep, "KYTSessionData_", gen_gethostname(), "_",
                                     user_name(), sep);
    }
    return state.data_dir;
}

bool gen_in_session_dir(const char *path) {
    const char *dir = gen_session_dir();
    return dir && path && gen_path_has_prefix(dir, path);
}

char *gen_make_temp_dir(const char *prefix, int mode, int pid) {
    const char *dir = gen_session_dir();
    if (!dir) {
        missing_session_dir();
        return nullptr;
    }
    // Locking before own_dir puts the creation of the directory under the lock too, which works
    // because the lock file does not lie inside it.
    DirLock lock(dir, -1);
    if (!lock.held() || !own_dir(dir, true)) return nullptr;
    if (pid == -1) pid = gen_getpid();
    int n = ++state.counter;
    // With pid 123, prefix "tmp" and n 3 the name is "123_tmp_3"; gen_clean_stale_dir later reads
    // the 123 back. The counter is this process's even when pid names another, and a failed
    // attempt still uses up its number.
    char *path = prefix ? gen_strdupf("%s%d_%s_%d", dir, pid, prefix, n) : gen_strdupf("%s%d_%d", dir, pid, n);
    if (gen_session_os_mkdir(path, mode) != 0) {
        gen_error("Internal error: Temporary directory '%s' could not be created", path);
        gen_free_hook(path);
        return nullptr;
    }
    return path;
}

char *gen_make_temp_dir_mine(const char *prefix, int mode) { return gen_make_temp_dir(prefix, mode, -1); }

bool gen_mark_alternate_pid(const char *dir, int pid) {
    if (!dir) return false;
    char name[64];
    gen_snprintf(name, sizeof name, "%s%d", kAlternatePrefix, pid);
    char *path = gen_path_join(dir, name);
    bool ok = gen_touch(path) == 0;
    gen_free_hook(path);
    return ok;
}

char *gen_data_registry_name(const char *name, int pid) {
    return gen_strdupf("%s%d_%s_", kDataPrefix, pid, name ? name : "");
}

int gen_set_deletable_data_pid(const char *name, uint32_t length, const void *data, int pid) {
    const char *dir = gen_session_dir();
    if (!dir) {
        missing_session_dir();
        return -1;
    }
    DirLock lock(dir, -1);
    if (!lock.held()) {
        gen_warning("gen_set_deletable_data_pid failed to lock deletable dir.");
        return -1;
    }
    if (!own_dir(dir, true)) {
        gen_warning("gen_set_deletable_data_pid failed to create deletable dir.");
        return -1;
    }
    if (pid == -1) pid = gen_getpid();
    char *file = gen_data_registry_name(name, pid);
    char *path = gen_path_join(dir, file);
    gen_free_hook(file);
    FILE *f = gen_fopen(path, "ab+");
    if (!f) {
        gen_error("Internal error: Data file '%s' could not be opened: %s", path, strerror(errno));
        gen_free_hook(path);
        return -1;
    }
    gen_free_hook(path);
    int result = 0;
    // The length goes first so that a reader can find the end of the record. If the data falls
    // short, gen_read_data_records meets a length beyond the end of the file and drops the record.
    size_t written = fwrite(&length, sizeof length, 1, f);
    if (written != 1) {
        gen_warning("gen_set_deletable_data_pid fwrite1 failed: 1 != %d", static_cast<int>(written));
        result = -1;
    } else if (length > 0 && (written = fwrite(data, 1, length, f)) != length) {
        gen_warning("gen_set_deletable_data_pid fwrite2 failed: %d != %d", static_cast<int>(written),
                    static_cast<int>(length));
        result = -1;
    }
    // Writes are buffered, so an error such as a full disk may show only at the close.
    int closed = fclose(f);
    if (closed != 0) {
        gen_warning("gen_set_deletable_data_pid fclose failed: %d", closed);
        result = -1;
    }
    return result;
}

int gen_set_deletable_data(const char *name, uint32_t length, const void *data) {
    return gen_set_deletable_data_pid(name, length, data, -1);
}

int gen_remove_deletable_data(const char *name, uint32_t length, const void *data) {
    const char *dir = gen_session_dir();
    if (!dir || gen_isdir(dir) != 1 || !own_dir(dir, false)) return -1;
    DirLock lock(dir, -1);
    if (!lock.held()) return -1;
    char *file = gen_data_registry_name(name, gen_getpid());
    char *path = gen_path_join(dir, file);
    gen_free_hook(file);
    int count = 0;
    void **records = gen_read_data_records(path, &count, false);
    // Lengths are compared before memcmp, so it cannot read past a shorter record. Length 0
    // matches without looking at data, which may then be null.
    int match = -1;
    for (int i = 0; i < count && match < 0; ++i)
        if (gen_data_record_length(records[i]) == length &&
            (length == 0 || memcmp(gen_data_record_bytes(records[i]), data, length) == 0))
            match = i;
    int result = -1;
    if (match >= 0) {
        if (count == 1)
            result = gen_remove(path) == 0 ? 0 : -1;
        else
            result = write_records(path, records, count, match) ? 0 : -1;
    }
    free_records(records, count);
    gen_free_hook(path);
    return result;
}

uint32_t gen_data_record_length(const void *record) {
    uint32_t length = 0;
    if (record) memcpy(&length, record, sizeof length);
    return length;
}

const uint8_t *gen_data_record_bytes(const void *record) {
    return record ? static_cast<const uint8_t *>(record) + sizeof(uint32_t) : nullptr;
}

void **gen_read_data_records(const char *path, int *count, bool remove) {
    if (count) *count = 0;
    FILE *f = path ? gen_fopen(path, "rb") : nullptr;
    if (!f) return nullptr;
    int64_t size = gen_filesize64(path);
    // left counts the unread bytes and limits each length before memory is allocated for it. In a
    // 12-byte file whose first length is 5, that record takes 9 bytes; the remaining 3 cannot hold
    // a length, so the loop ends.
    uint64_t left = size > 0 ? static_cast<uint64_t>(size) : 0;
    void **records = nullptr;
    uint32_t n = 0, capacity = 0;
    uint32_t length;
    while (left >= sizeof length && fread(&length, sizeof length, 1, f) == 1) {
        left -= sizeof length;
        // A length beyond the end of the file marks a torn record: the rest is dropped.
        if (length > left) break;
        auto *record = static_cast<uint8_t *>(gen_alloc_size(sizeof length + static_cast<size_t>(length)));
        memcpy(record, &length, sizeof length);
        if (length > 0 && fread(record + sizeof length, 1, length, f) != length) {
            gen_free_hook(record);
            break;
        }
        left -= length;
        if (n == capacity) {
            capacity = capacity ? capacity * 2 : kFirstRecords;
            records = static_cast<void **>(gen_realloc_array(records, capacity, sizeof(void *)));
        }
        records[n++] = record;
    }
    fclose(f);
    if (remove) gen_remove(path);
    if (count) *count = static_cast<int>(n);
    return records;
}

// Reads the session directory only, unlike gen_foreach_deletable_data. The files are gone on
// return, so the buffers are the only copy left.
void **gen_get_deletable_data(const char *name, int *count) {
    std::vector<void *> records;
    collect_records(gen_session_dir(), name, records);
    if (count) *count = static_cast<int>(records.size());
    if (records.empty()) return nullptr;
    auto **array = static_cast<void **>(gen_realloc_array(nullptr, records.size(), sizeof(void *)));
    for (size_t i = 0; i < records.size(); ++i) array[i] = records[i];
    return array;
}

int gen_foreach_deletable_data(const char *name, gen_deletable_fn fn) {
    std::vector<void *> records;
    collect_records(gen_session_dir(), name, records);
    collect_records(gen_session_data_dir(), name, records);
    for (void *record : records) {
        // collect_records has released its locks by now, so fn may itself register or remove data.
        // The buffer is freed right after the call, so fn must copy what it wants to keep. A null
        // fn still consumes the records.
        if (fn) fn(gen_data_record_bytes(record), gen_data_record_length(record));
        gen_free_hook(record);
    }
    return static_cast<int>(records.size());
}

bool gen_clean_stale_dirs() {
    // Two separate calls, because chaining them with && would skip the second directory when the
    // first fails.
    bool a = gen_clean_stale_dir(gen_session_dir());
    bool b = gen_clean_stale_dir(gen_session_data_dir());
    return a && b;
}

bool gen_clean_stale_dir(const char *dir) {
    if (!dir || gen_isdir(dir) != 1) return true;
    if (gen_streq(dir, "/") || !own_dir(dir, false)) return false;
    DirLock lock(dir, kCleanTimeout);
    if (!lock.held()) return false;
    bool ok = true;
    {
        // The names are read first, so lock files made below are not visited.
        Names entries(dir);
        for (int i = 0; i < entries.count; ++i) {
            const char *entry = entries.names[i];
            if (gen_strprefix(entry, kDataPrefix)) continue;
            // Both "PID_123" and "123_tmp_1" give 123. An entry without a leading number has no
            // known owner and is treated as stale.
            const char *number = gen_strprefix(entry, "PID_") ? entry + 4 : entry;
            int pid = 0;
            if (leading_pid(number, &pid) && foreign_live_pid(pid)) continue;
            char *path = gen_path_join(dir, entry);
            // A link to a directory takes the other branch, where the link itself is unlinked and
            // its target stays untouched.
            if (gen_isdir(path) == 1 && gen_islink(path) != 1) {
                // The alternate marks are read and the tree is deleted under the entry's own lock.
                // Failing to get that lock leaves ok unchanged.
                gen_lock_t *entry_lock = nullptr;
                // A directory someone holds locked is in use and stays.
                if (gen_lockfile_simple(path, &entry_lock, 0, kStaleAge)) {
                    if (!kept_by_alternate(path) && gen_rmtree(path) != 0) ok = false;
                    gen_unlockfile(entry_lock);
                }
            } else if (gen_lock_os_is_held(path) || gen_unlink_raw(path) != 0) {
                // A lock file that its holder keeps open cannot go.
                ok = false;
            }
            gen_free_hook(path);
        }
    }
    if (gen_isemptydir(dir)) gen_os_rmdir(dir);
    return ok;
}

// Pointers handed out earlier by the directory getters dangle after this. The counter restarts
// too, so a new name can meet a directory still on disk, and gen_make_temp_dir then fails.
void gen_session_reset() {
    gen_free_hook(state.dir);
    gen_free_hook(state.data_dir);
    gen_free_hook(state.user);
    state = SessionState{};
}
