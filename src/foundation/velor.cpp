/*
 * Keeps a binary event log for each thread and writes it to a file on request. The logging calls
 * build one record of 32-bit words: VELOR_BeginRecord claims the calling thread's log and stores
 * the time word, the caller adds the payload from the next word on, and end_record closes it. The
 * mutex is needed for creating a log and for the buffer size, while records are written without it
 * because a thread appends to its own buffer. A full buffer starts again at its beginning, so a
 * dump holds the latest records.
 */
#include "foundation/velor.h"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/genformat.h"
#include "foundation/genout.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

// Records are kept as native words and dumped as they are.
static_assert(std::endian::native == std::endian::little, "the event log stores little-endian words");

namespace {

// The table holds pointers, so growing it moves no log and the pointers cached in t_log stay
// valid. A null entry is a free slot that the next new thread may take.
struct VelorState {
    std::atomic<bool> started{false};
    std::mutex lock; // guards the table, the size and the start times
    VELOR_ThreadLog **table = nullptr;
    uint32_t count = 0;
    bool size_settled = false;
    uint32_t buffer_size = VELOR_DefaultBufferBytes;
    uint64_t start_filetime = 0;
    uint64_t start_counter = 0;
    char *dump_dir = nullptr;
};
VelorState state;

thread_local VELOR_ThreadLog *t_log = nullptr;
// Set while this thread creates its log: an event logged by a signal handler
// meanwhile is dropped instead of waiting for the lock this thread holds.
thread_local bool t_creating = false;

inline uint64_t read_counter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return velor_os_counter();
#endif
}

// The wrap test runs once, before a record starts. The margin behind the limit must therefore hold
// the largest record plus the two-word counter record that can precede it.
inline uint32_t *limit_of(uint32_t *start, uint32_t bytes) {
    return start + (bytes - VELOR_MarginBytes) / 4;
}

// Bytes a text of len characters takes: always a terminator, whole words.
inline uint32_t chunk_bytes(size_t len) { return static_cast<uint32_t>((len / 4 + 1) * 4); }

// The text's last word is cleared first: the copy then leaves its 1 to 4
// padding bytes zero without a second pass.
uint32_t *put_text(uint32_t *w, const char *s, size_t len, uint32_t bytes) {
    // For "hello", len is 5 and bytes is 8: word 1 is cleared, five characters are copied and
    // bytes 5 to 7 stay zero. With len 4 the whole second word stays zero as the terminator.
    w[bytes / 4 - 1] = 0;
    memcpy(w, s, len);
    return w + bytes / 4;
}

inline void end_record(VELOR_ThreadLog *log, uint32_t *w) { VELOR_EndRecord(log, w); }

// Call with state.lock held. A parser returns 0 for a missing or unusable setting, so the next
// source is tried and the default comes last.
void settle_size() {
    uint32_t size = VELOR_ParseLogSize(getenv("KYT_VELOR_LOG_SIZE"));
    if (!size) size = VELOR_ParseLogBytes(getenv("KYT_VELOR_LOG_BYTES"));
    if (!size) size = VELOR_DefaultBufferBytes;
    state.buffer_size = size;
    // File time and counter are read together, giving the dump header a common starting point for
    // both clocks.
    state.start_filetime = velor_os_filetime();
    state.start_counter = read_counter();
    state.size_settled = true;
}

// Decimal digits only, at least one; *end gets the first byte after them.
bool parse_decimal(const char *text, uint64_t *value, const char **end) {
    const char *p = text;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing after each digit keeps v below 2^32 before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > 0xFFFFFFFFull) return false;
        ++p;
    }
    if (p == text) return false;
    *value = v;
    *end = p;
    return true;
}

// Returns 0 for a size that is refused. "4G" gives 4294967296, one more than 32 bits hold, and is
// refused here.
uint32_t accept_size(uint64_t v) {
    if (v > 0xFFFFFFFFull || v < VELOR_MinBufferBytes) return 0;
    return static_cast<uint32_t>(v);
}

// Stores the low 32 bits of the address. The type is the last word, as in the other records, so a
// log can be decoded from its end backwards.
void log_address(const void *address, uint32_t type) {
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    uint32_t *w = log->write + 1;
    *w++ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address));
    *w++ = type;
    end_record(log, w);
}

void log_text_record(const char *name, uint32_t type, const char *text, uint32_t depth) {
    VELOR_LogNamedValue(name, text, type, depth);
}

void scope_log(VELOR_Scope *scope, uint32_t type, const char *text) {
    VELOR_LogNamedValue(scope->name, text, type, scope->depth);
}

} // namespace

// Accepts digits with at most one suffix letter: "64K" becomes 65536, while "64KB", "0" and "K"
// give 0.
uint32_t VELOR_ParseLogSize(const char *text) {
    if (!text) return 0;
    uint64_t v;
    const char *p;
    if (!parse_decimal(text, &v, &p) || v < 1) return 0;
    switch (*p) {
    case 0: break;
    case 'K': case 'k': v *= 1024; ++p; break;
    case 'M': case 'm': v *= 1048576; ++p; break;
    case 'G': case 'g': v *= 1073741824; ++p; break;
    default: return 0;
    }
    if (*p) return 0;
    return accept_size(v);
}

uint32_t VELOR_ParseLogBytes(const char *text) {
    if (!text) return 0;
    uint64_t v;
    const char *p;
    if (!parse_decimal(text, &v, &p) || *p || v < 1) return 0;
    return accept_size(v);
}

// Returns the calling thread's log, creating it on first use. The result is null when memory runs
// out or when a signal handler interrupts the creation; t_log then stays null, so a later call
// tries again.
VELOR_ThreadLog *VELOR_GetThreadLog() {
    state.started.store(true, std::memory_order_relaxed);
    if (t_log) return t_log;
    if (t_creating) return nullptr;
    t_creating = true;
    VELOR_ThreadLog *log = nullptr;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        if (!state.size_settled) settle_size();
        uint32_t tid = velor_os_thread_id();
        uint32_t slot = state.count;
        for (uint32_t i = 0; i < state.count; ++i) {
            VELOR_ThreadLog *entry = state.table[i];
            // A log already listed under this thread id is continued, with its records, instead of
            // adding a second one.
            if (entry && entry->thread_id == tid) {
                log = entry;
                break;
            }
            // slot equal to count means that no free entry has been seen yet. The search still
            // goes on, because a matching id may follow the hole.
            if (!entry && slot == state.count) slot = i;
        }
        if (!log) {
            if (slot == state.count) {
                // If this fails the old table remains intact and slot still equals count, which
                // skips the creation below.
                void *grown = realloc(state.table, (state.count + 1) * sizeof(VELOR_ThreadLog *));
                if (grown) {
                    state.table = static_cast<VELOR_ThreadLog **>(grown);
                    // The new entry is null until a log is complete, so a failed allocation leaves
                    // a free slot for a later call.
                    state.table[state.count++] = nullptr;
                }
            }
            if (slot < state.count) {
                auto *fresh = static_cast<VELOR_ThreadLog *>(calloc(1, sizeof(VELOR_ThreadLog)));
                auto *buffer = static_cast<uint32_t *>(calloc(1, state.buffer_size));
                if (fresh && buffer) {
                    fresh->thread_id = tid;
                    fresh->start = buffer;
                    fresh->limit = limit_of(buffer, state.buffer_size);
                    fresh->write = buffer;
                    fresh->tsc_high = static_cast<uint32_t>(read_counter() >> 32);
                    // The log is born busy: a signal handler running between the store to t_log
                    // and the start of the first record finds the flag set and drops its event.
                    // The creating path in begin_record does not test the flag.
                    fresh->in_record = 1;
                    fresh->usable = 1;
                    fresh->wrap = nullptr;
                    state.table[slot] = fresh;
                    log = fresh;
                } else {
                    free(fresh);
                    free(buffer);
                }
            }
        }
    }
    t_log = log;
    t_creating = false;
    return log;
}

namespace {

// VELOR_BeginRecord, inlined where a record is written in one piece.
inline VELOR_ThreadLog *begin_record() {
    // The thread's error code survives: only creating the log can change it,
    // the rest of a record makes no call that sets it.
    VELOR_ThreadLog *log = t_log;
    if (__builtin_expect(log != nullptr, 1)) {
        // The flag is set when a signal handler interrupted this thread in the middle of a record.
        // Writing now would overwrite the unfinished words, so the event is dropped.
        if (log->in_record) return nullptr;
    } else {
        int saved_errno = errno;
        log = VELOR_GetThreadLog();
        errno = saved_errno;
        if (!log) return nullptr;
    }
    log->in_record = 1;
    // A compiler fence is enough here, since the handler to guard against runs on this same
    // thread. It keeps the flag's store ahead of the changes to the log.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (log->write > log->limit) {
        // wrap remembers where the older records end, which WriteDump needs to know how much of
        // the buffer to save.
        log->wrap = log->write;
        log->write = log->start;
    }
    uint64_t tsc = read_counter();
    uint32_t high = static_cast<uint32_t>(tsc >> 32);
    // Records carry just the low half of the counter. When the high half changes, the previous one
    // is logged first: with tsc_high 5 and a counter of 0x600000010, the words 5 and
    // VELOR_TscHighType are written, then the record starts with 0x10. A reader going backwards
    // begins with the header's tsc_high and learns the older value here.
    if (high != log->tsc_high) {
        log->write[0] = log->tsc_high;
        log->write[1] = VELOR_TscHighType;
        log->write += 2;
        log->tsc_high = high;
    }
    // write is not advanced past this word; callers store their payload from write + 1 and pass
    // the end to end_record.
    log->write[0] = static_cast<uint32_t>(tsc);
    return log;
}

} // namespace

VELOR_ThreadLog *VELOR_BeginRecord() { return begin_record(); }

// The type decides how value is read: as text for the string and scope types, otherwise as one or
// two words. Lengths follow the data they describe. Name "abc" with text "hello" takes 4 and 8
// bytes, so the length word is 0x00080004.
void VELOR_LogNamedValue(const char *name, const void *value, uint32_t type, uint32_t depth) {
    GEN_ASSERT(type >= VELOR_StringType && type <= VELOR_ScopeEndType);
    if (!name) name = "";
    size_t name_len = strnlen(name, VELOR_MaxNameBytes - 1);
    uint32_t name_bytes = chunk_bytes(name_len);
    bool is_text = type < VELOR_FirstValue32Type || type >= VELOR_ScopeBeginType;
    const char *text = is_text ? static_cast<const char *>(value) : nullptr;
    size_t text_len = text ? strnlen(text, VELOR_MaxStringBytes - 1) : 0;
    // Null text has length 0, whereas empty text still takes 4 bytes for its terminator, so the
    // two stay distinguishable in the log.
    uint32_t text_bytes = text ? chunk_bytes(text_len) : 0;

    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    uint32_t *w = log->write + 1;
    w = put_text(w, name, name_len, name_bytes);
    if (is_text) {
        if (text) w = put_text(w, text, text_len, text_bytes);
        *w++ = (text_bytes << 16) | name_bytes;
        if (type >= VELOR_ScopeBeginType) *w++ = depth;
    } else {
        const auto *v = static_cast<const uint32_t *>(value);
        *w++ = v[0];
        // Scope types are above this bound too, but they took the text branch, so just the 64-bit
        // values get a second word.
        if (type >= VELOR_FirstValue64Type) *w++ = v[1];
        *w++ = name_bytes;
    }
    *w++ = type;
    end_record(log, w);
}

void VELOR_LogString(const char *name, const char *text) { log_text_record(name, VELOR_StringType, text, 0); }
void VELOR_LogPhase(const char *name, const char *text) { log_text_record(name, VELOR_PhaseType, text, 0); }

#define VELOR_VALUE32(n)                                                       \
    void VELOR_LogValue##n(const char *name, uint32_t value) {                 \
        VELOR_LogNamedValue(name, &value, n, 0);                               \
    }
// The low half comes first in the array and therefore in the record.
#define VELOR_VALUE64(n)                                                       \
    void VELOR_LogValue##n(const char *name, uint32_t low, uint32_t high) {    \
        const uint32_t halves[2] = {low, high};                                \
        VELOR_LogNamedValue(name, halves, n, 0);                               \
    }
VELOR_VALUE32(6)
VELOR_VALUE32(7)
VELOR_VALUE32(8)
VELOR_VALUE32(9)
VELOR_VALUE32(10)
VELOR_VALUE32(11)
VELOR_VALUE64(12)
VELOR_VALUE64(13)
VELOR_VALUE64(14)
VELOR_VALUE64(15)
VELOR_VALUE64(16)
VELOR_VALUE64(17)
#undef VELOR_VALUE32
#undef VELOR_VALUE64

void VELOR_LogFormatted(const char *name, uint32_t type, const char *format, va_list args, uint32_t depth) {
    if (!format) {
        VELOR_LogNamedValue(name, "(null)", type, depth);
        return;
    }
    // The plain "%s" case skips formatting and its buffers. A null argument is passed on and
    // logged as a record without text.
    if (strcmp(format, "%s") == 0) {
        va_list copy;
        va_copy(copy, args);
        const char *text = va_arg(copy, const char *);
        va_end(copy);
        VELOR_LogNamedValue(name, text, type, depth);
        return;
    }
    char local[128];
    va_list again;
    // The first formatting pass uses up args, so a second pass for long text needs its own copy.
    va_copy(again, args);
    int n = gen_vsnprintf(local, sizeof local, format, args);
    if (n >= 0 && n < static_cast<int>(sizeof local)) {
        va_end(again);
        VELOR_LogNamedValue(name, local, type, depth);
        return;
    }
    // A result of 200 asks for 201 bytes. Failures and very long results are capped, because
    // VELOR_LogNamedValue cuts the text at that bound anyway.
    uint32_t size = (n < 0 || static_cast<uint32_t>(n) > VELOR_MaxStringBytes ? VELOR_MaxStringBytes
                                                                               : static_cast<uint32_t>(n)) + 1;
    char *text = static_cast<char *>(calloc(1, size));
    if (text) gen_vsnprintf(text, static_cast<int>(size), format, again);
    va_end(again);
    // Without memory for the full text, the contents of local are logged instead.
    VELOR_LogNamedValue(name, text ? text : local, type, depth);
    free(text);
}

void VELOR_LogStringv(const char *name, const char *format, va_list args) {
    VELOR_LogFormatted(name, VELOR_StringType, format, args, 0);
}

void VELOR_LogStringf(const char *name, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VELOR_LogFormatted(name, VELOR_StringType, format, args, 0);
    va_end(args);
}

void VELOR_LogPhasev(const char *name, const char *format, va_list args) {
    VELOR_LogFormatted(name, VELOR_PhaseType, format, args, 0);
}

void VELOR_LogPhasef(const char *name, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VELOR_LogFormatted(name, VELOR_PhaseType, format, args, 0);
    va_end(args);
}

// The scope owns a copy of the name, and the caller releases both with VELOR_ScopeFree. Returns
// null when either allocation fails.
VELOR_Scope *VELOR_ScopeCreate(const char *name) {
    if (!name) name = "";
    size_t len = strlen(name);
    auto *scope = static_cast<VELOR_Scope *>(calloc(1, sizeof(VELOR_Scope)));
    char *copy = static_cast<char *>(calloc(1, len + 1));
    if (!scope || !copy) {
        free(scope);
        free(copy);
        return nullptr;
    }
    memcpy(copy, name, len);
    scope->name = copy;
    scope->depth = 0;
    return scope;
}

void VELOR_ScopeFree(VELOR_Scope *scope) {
    if (!scope) return;
    free(scope->name);
    free(scope);
}

void VELOR_ScopeBegin(VELOR_Scope *scope, const char *text) {
    // Counting up before logging here, and down after logging at the end, gives a matching pair
    // the same depth: two nested scopes log 1, 2, 2, 1.
    ++scope->depth;
    scope_log(scope, VELOR_ScopeBeginType, text);
}

void VELOR_ScopeBeginv(VELOR_Scope *scope, const char *format, va_list args) {
    ++scope->depth;
    VELOR_LogFormatted(scope->name, VELOR_ScopeBeginType, format, args, scope->depth);
}

void VELOR_ScopeBeginf(VELOR_Scope *scope, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VELOR_ScopeBeginv(scope, format, args);
    va_end(args);
}

void VELOR_ScopeEnd(VELOR_Scope *scope) { VELOR_ScopeEndText(scope, nullptr); }

void VELOR_ScopeEndText(VELOR_Scope *scope, const char *text) {
    // An end without a begin is ignored; otherwise the unsigned depth would wrap around.
    if (scope->depth == 0) return;
    scope_log(scope, VELOR_ScopeEndType, text);
    --scope->depth;
}

void VELOR_ScopeEndf(VELOR_Scope *scope, const char *format, ...) {
    if (scope->depth == 0) return;
    va_list args;
    va_start(args, format);
    VELOR_LogFormatted(scope->name, VELOR_ScopeEndType, format, args, scope->depth);
    va_end(args);
    --scope->depth;
}

void VELOR_LogBool(uint32_t value) {
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    uint32_t *w = log->write + 1;
    *w++ = value;
    *w++ = value ? VELOR_TrueType : VELOR_FalseType;
    end_record(log, w);
}

// Must not be inlined: the return address then lies in the function being logged, not in that
// function's caller.
__attribute__((noinline)) void VELOR_FunctionEntry() {
    log_address(__builtin_return_address(0), VELOR_FunctionEntryType);
}

__attribute__((noinline)) void VELOR_FunctionExit() {
    log_address(__builtin_return_address(0), VELOR_FunctionExitType);
}

void VELOR_FunctionExitAt(const void *address) { log_address(address, VELOR_FunctionExitType); }

// Resizes the calling thread's log and sets the size for logs created later. Other existing logs
// keep their buffers.
void VELOR_SetBufferSize(uint32_t bytes) {
    // Below the margin the limit would lie before the buffer's start and
    // the largest record would run past its end.
    if (bytes < VELOR_MinBufferBytes) return;
    // Opening a record claims the log, so events from signal handlers are dropped while the buffer
    // moves. It also settles the size settings first, so they cannot replace the new size later.
    // No record is finished; the flag is cleared by hand at the end.
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    // WriteDump skips an unusable log, so a dump from a signal handler does not read a buffer that
    // realloc may have released.
    log->usable = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    void *grown = realloc(log->start, bytes);
    // On failure the old buffer, its records and the size setting remain. On success the log
    // restarts empty, since the old positions do not fit the new buffer.
    if (grown) {
        auto *buffer = static_cast<uint32_t *>(grown);
        log->wrap = nullptr;
        log->start = buffer;
        log->write = buffer;
        log->limit = limit_of(buffer, bytes);
        log->tsc_high = static_cast<uint32_t>(read_counter() >> 32);
        std::lock_guard<std::mutex> guard(state.lock);
        state.buffer_size = bytes;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    log->usable = 1;
    log->in_record = 0;
}

// Gives the size for new logs, which can differ from that of an existing one. A first call here
// also fixes the environment settings.
uint32_t VELOR_GetBufferSize() {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.size_settled) settle_size();
    return state.buffer_size;
}

// Keeps its own copy; null clears the setting. A pointer obtained from VELOR_GetDumpDirectory is
// invalid after the next call. The dump functions use the directory passed to them, not this one.
void VELOR_SetDumpDirectory(const char *dir) {
    char *copy = nullptr;
    if (dir) {
        size_t len = strlen(dir);
        copy = static_cast<char *>(calloc(1, len + 1));
        if (copy) memcpy(copy, dir, len);
    }
    free(state.dump_dir);
    state.dump_dir = copy;
}

const char *VELOR_GetDumpDirectory() { return state.dump_dir; }

namespace {

// Writes bytewise because the header's two leading single bytes leave the later fields unaligned.
inline uint8_t *store32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

inline uint8_t *store64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) *p++ = static_cast<uint8_t>(v >> (8 * i));
    return p;
}

// Nanoseconds since 1970 from a file time.
inline uint64_t unix_ns(uint64_t filetime) { return (filetime - 116444736000000000ull) * 100; }

// Half an address is enough for the dump: the buffer is smaller than 4 GB, so differences between
// start, write and wrap remain exact modulo 2^32.
inline uint32_t low_address(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

} // namespace

void VELOR_WriteDump(const char *dir, const VELOR_ThreadLog *log) {
    if (!log || !log->usable) return;
    char path[VELOR_DumpPathBytes + 32];
    // Thread 1234 with a null dir gives "/tmp/1234.wez". A path that does not fit is not
    // shortened; no dump is written.
    int n = gen_snprintf(path, sizeof path, "%s/%d.wez", dir ? dir : "/tmp", static_cast<int>(log->thread_id));
    if (n < 0 || n >= static_cast<int>(sizeof path)) return;

    uint8_t header[VELOR_DumpHeaderBytes];
    uint8_t *p = header;
    *p++ = VELOR_DumpMagic;
    *p++ = VELOR_DumpVersion;
    // Start and present are stored for both clocks, so a reader can convert counter values into
    // time.
    p = store64(p, unix_ns(state.start_filetime));
    p = store64(p, unix_ns(velor_os_filetime()));
    p = store64(p, state.start_counter);
    p = store64(p, read_counter());
    p = store32(p, log->thread_id);
    p = store32(p, low_address(log->start));
    p = store32(p, low_address(log->write));
    p = store32(p, log->wrap ? low_address(log->wrap) : 0);
    p = store32(p, log->tsc_high);
    p = store32(p, VELOR_DumpPathBytes);
    p = store32(p, 0);
    velor_os_module_path(reinterpret_cast<char *>(p), VELOR_DumpPathBytes);
    p += VELOR_DumpPathBytes;
    GEN_ASSERT(p == header + sizeof header);

    // After a wrap the body extends to wrap, not write. With wrap at word 1000 and write at word
    // 40, 4000 bytes are saved, and words 0 to 39 are newer than what follows them.
    const uint32_t *end = log->wrap ? log->wrap : log->write;
    uint64_t body_bytes = static_cast<uint64_t>(end - log->start) * 4;
    velor_os_write_file(path, header, sizeof header, log->start, body_bytes);
}

void VELOR_DumpThread(const char *dir) {
    if (!state.started.load(std::memory_order_relaxed)) return;
    // Reads t_log directly, so a thread that has logged nothing does not get a log just to dump
    // it.
    VELOR_ThreadLog *log = t_log;
    if (log) VELOR_WriteDump(dir, log);
}

// The address belongs to the calling thread's variable; each thread must ask for its own.
VELOR_ThreadLog **VELOR_GetThreadSlot() { return &t_log; }

// Lets a loaded library write into the same thread logs. Nothing happens unless it exports both
// symbols and reports version 2, the version of the table passed here.
void VELOR_RegisterSharedLibrary(void *library) {
    if (!library) return;
    auto version = reinterpret_cast<int (*)()>(velor_os_find_symbol(library, "VELOR_GetSharedLibraryLoggingVersion"));
    if (!version || version() != 2) return;
    auto callback = reinterpret_cast<void (*)(const VELOR_RegistrationTable *)>(
        velor_os_find_symbol(library, "VELOR_SharedLibraryRegistrationCallbackV2"));
    if (!callback) return;
    // Static, so the table remains valid if the library keeps the pointer after the callback
    // returns.
    static const VELOR_RegistrationTable table = {
        2, VELOR_GetThreadLog, VELOR_GetThreadSlot, &state, free, calloc, 0,
    };
    callback(&table);
}
