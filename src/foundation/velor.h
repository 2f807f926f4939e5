// The event log: time-stamped events of every thread, recorded into a
// per-thread ring buffer in memory and written out only by a dump.
//
// A record is a run of little-endian 32-bit words that ends with its type
// word, so that a reader can walk a buffer backwards from its write position.
// Every record but the counter-high record (type 3) starts with the low word
// of the time-stamp counter. Names and strings are stored NUL-terminated in
// whole 4-byte chunks; names are cut to 255 characters, strings to 16383.
//
// The log takes its memory from the runtime's own allocator (calloc/free),
// not from the allocation hooks: it must keep working while the process
// exits (when the free hook does nothing) and inside a fault handler, and a
// failed allocation just drops logging. Logs are never freed; a thread's log
// is found again through its thread id.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct VELOR_ThreadLog {
    uint32_t *write;    // next free word
    uint8_t in_record;  // a record is being written; nested events are dropped
    uint32_t *start;    // the buffer
    uint32_t *limit;    // a record begun beyond it wraps to start
    uint32_t tsc_high;  // high word of the time-stamp counter at the last record
    uint32_t thread_id;
    uint32_t *wrap;     // write position at the last wrap (end of the older data), NULL before
    uint8_t usable;     // 0 while the buffer is being reallocated
};

// Record types.
enum : uint32_t {
    VELOR_FunctionEntryType = 1,
    VELOR_FunctionExitType = 2,
    VELOR_TscHighType = 3,
    VELOR_StringType = 4,
    VELOR_PhaseType = 5,
    VELOR_FirstValue32Type = 6,   // 6 to 11: a name and a 32-bit value
    VELOR_FirstValue64Type = 12,  // 12 to 17: a name and a 64-bit value
    VELOR_ScopeBeginType = 18,
    VELOR_ScopeEndType = 19,
    VELOR_TrueType = 20,
    VELOR_FalseType = 21,
};

// Sizes. The margin between limit and the buffer's end holds the largest
// record (a scope record with a full name and string, 16656 bytes) plus the
// counter-high record that may precede it; a buffer must be at least that big.
constexpr uint32_t VELOR_MaxNameBytes = 256;
constexpr uint32_t VELOR_MaxStringBytes = 16384;
constexpr uint32_t VELOR_LargestRecordBytes = 4 + VELOR_MaxNameBytes + VELOR_MaxStringBytes + 4 + 4 + 4;
constexpr uint32_t VELOR_MarginBytes = VELOR_LargestRecordBytes + 8;
static_assert(VELOR_MarginBytes == 16664);
constexpr uint32_t VELOR_MinBufferBytes = VELOR_MarginBytes;
constexpr uint32_t VELOR_DefaultBufferBytes = 10485760;

// Dump file: a fixed header and the records.
constexpr uint8_t VELOR_DumpMagic = 17;
constexpr uint8_t VELOR_DumpVersion = 55;
constexpr uint32_t VELOR_DumpPathBytes = 4096;
constexpr uint32_t VELOR_DumpHeaderBytes = 1 + 1 + 4 * 8 + 7 * 4 + VELOR_DumpPathBytes;
static_assert(VELOR_DumpHeaderBytes == 4158);

// The calling thread's log, created on first use (NULL when its buffer cannot
// be allocated). A log created here is handed out inside a record
// (in_record set): the caller is the one beginning a record.
VELOR_ThreadLog *VELOR_GetThreadLog();

// Starts a record: sets in_record and writes the counter's low word at write.
// The caller writes the rest, advances write and clears in_record. NULL drops
// the event (a record of this thread is already being written, or no log).
VELOR_ThreadLog *VELOR_BeginRecord();

// One named record of types 4 to 19. For the string types (4, 5, 18, 19)
// value points at the text (NULL: no string); for 6 to 11 at one uint32_t;
// for 12 to 17 at two uint32_t halves, low first. depth is written by 18 and 19.
void VELOR_LogNamedValue(const char *name, const void *value, uint32_t type, uint32_t depth);

void VELOR_LogString(const char *name, const char *text);
void VELOR_LogPhase(const char *name, const char *text);

// A name or text the program holds as a literal, kept as the words a record
// stores (its characters, NUL-padded to whole words). Literals are short:
// none is cut.
template <size_t N> struct VELOR_Literal {
    static_assert(N >= 1 && N - 1 < VELOR_MaxNameBytes - 1, "a literal is logged uncut");
    static constexpr uint32_t kBytes = static_cast<uint32_t>(((N - 1) / 4 + 1) * 4);
    uint32_t words[kBytes / 4];
    constexpr VELOR_Literal(const char (&text)[N]) : words{} {
        for (size_t i = 0; i + 1 < N; i++)
            words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(text[i])) << (8 * (i % 4));
    }
};

// Ends a record begun by VELOR_BeginRecord at w, the word after its last.
inline void VELOR_EndRecord(VELOR_ThreadLog *log, uint32_t *w) {
    log->write = w;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    log->in_record = 0;
}

// The bodies of the records VELOR_LogString and VELOR_LogValue12 to 17
// write, of literals, at w (the word after the counter's low word): their
// sizes are known here, so a record is a few stores. Each returns the word
// after the record.
template <size_t N, size_t M>
inline uint32_t *VELOR_PutStringOf(uint32_t *w, const VELOR_Literal<N> &name, const VELOR_Literal<M> &text) {
    memcpy(w, name.words, name.kBytes);
    w += name.kBytes / 4;
    memcpy(w, text.words, text.kBytes);
    w += text.kBytes / 4;
    *w++ = (text.kBytes << 16) | name.kBytes;
    *w++ = VELOR_StringType;
    return w;
}
template <uint32_t Type, size_t N>
inline uint32_t *VELOR_PutValue64Of(uint32_t *w, const VELOR_Literal<N> &name, uint32_t low, uint32_t high) {
    static_assert(Type >= VELOR_FirstValue64Type && Type < VELOR_ScopeBeginType, "a 64-bit value type");
    memcpy(w, name.words, name.kBytes);
    w += name.kBytes / 4;
    *w++ = low;
    *w++ = high;
    *w++ = name.kBytes;
    *w++ = Type;
    return w;
}

template <size_t N, size_t M> inline void VELOR_LogStringOf(const VELOR_Literal<N> &name, const VELOR_Literal<M> &text) {
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    VELOR_EndRecord(log, VELOR_PutStringOf(log->write + 1, name, text));
}
template <uint32_t Type, size_t N> inline void VELOR_LogValue64Of(const VELOR_Literal<N> &name, uint32_t low, uint32_t high) {
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    VELOR_EndRecord(log, VELOR_PutValue64Of<Type>(log->write + 1, name, low, high));
}

// Records written back to back, with no work between them, can share one
// reading of the counter (a read costs about as much as the rest of such a
// record): VELOR_BeginRecord starts the first, VELOR_NextRecord each further
// one at w, the word after the one before, with the same low word, and
// VELOR_EndRecord ends the last. Every record stays whole and in order; a
// buffer that fills up wraps between two of them, as between any records.
inline uint32_t *VELOR_NextRecord(VELOR_ThreadLog *log, uint32_t *w) {
    uint32_t low = log->write[0];
    if (w > log->limit) {
        log->wrap = w;
        w = log->start;
    }
    log->write = w;
    *w = low;
    return w + 1;
}

// Two 64-bit value records of literals at one counter reading.
template <uint32_t Type, size_t N, size_t M>
inline void VELOR_LogValue64PairOf(const VELOR_Literal<N> &name1, uint32_t low1, uint32_t high1,
                                   const VELOR_Literal<M> &name2, uint32_t low2, uint32_t high2) {
    VELOR_ThreadLog *log = VELOR_BeginRecord();
    if (!log) return;
    uint32_t *w = VELOR_PutValue64Of<Type>(log->write + 1, name1, low1, high1);
    w = VELOR_NextRecord(log, w);
    VELOR_EndRecord(log, VELOR_PutValue64Of<Type>(w, name2, low2, high2));
}

void VELOR_LogValue6(const char *name, uint32_t value);
void VELOR_LogValue7(const char *name, uint32_t value);
void VELOR_LogValue8(const char *name, uint32_t value);
void VELOR_LogValue9(const char *name, uint32_t value);
void VELOR_LogValue10(const char *name, uint32_t value);
void VELOR_LogValue11(const char *name, uint32_t value);
void VELOR_LogValue12(const char *name, uint32_t low, uint32_t high);
void VELOR_LogValue13(const char *name, uint32_t low, uint32_t high);
void VELOR_LogValue14(const char *name, uint32_t low, uint32_t high);
void VELOR_LogValue15(const char *name, uint32_t low, uint32_t high);
void VELOR_LogValue16(const char *name, uint32_t low, uint32_t high);
void VELOR_LogValue17(const char *name, uint32_t low, uint32_t high);

// Formats and logs a string record of the given type (4, 5, 18 or 19): a
// NULL format logs "(null)"; exactly "%s" logs its argument as it is; longer
// texts are cut to 16383 characters.
void VELOR_LogFormatted(const char *name, uint32_t type, const char *format, va_list args, uint32_t depth);
void VELOR_LogStringf(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
void VELOR_LogStringv(const char *name, const char *format, va_list args);
void VELOR_LogPhasef(const char *name, const char *format, ...) __attribute__((format(printf, 2, 3)));
void VELOR_LogPhasev(const char *name, const char *format, va_list args);

// A scope: a name of its own and a depth. Begin writes type 18 with the new
// depth; end (only while the depth is above 0) writes type 19 with the
// depth and then lowers it.
struct VELOR_Scope {
    char *name;
    uint32_t depth;
};
VELOR_Scope *VELOR_ScopeCreate(const char *name); // NULL when out of memory
void VELOR_ScopeFree(VELOR_Scope *scope);
void VELOR_ScopeBegin(VELOR_Scope *scope, const char *text);
void VELOR_ScopeBeginf(VELOR_Scope *scope, const char *format, ...) __attribute__((format(printf, 2, 3)));
void VELOR_ScopeBeginv(VELOR_Scope *scope, const char *format, va_list args);
void VELOR_ScopeEnd(VELOR_Scope *scope);
void VELOR_ScopeEndText(VELOR_Scope *scope, const char *text);
void VELOR_ScopeEndf(VELOR_Scope *scope, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Type 20 when value is not 0, else 21; the value word is the value.
void VELOR_LogBool(uint32_t value);

// Types 1 and 2 with the caller's return address (its low 32 bits).
void VELOR_FunctionEntry();
void VELOR_FunctionExit();
void VELOR_FunctionExitAt(const void *address);

// Buffers smaller than VELOR_MinBufferBytes are refused. Otherwise the
// calling thread's buffer is reallocated (its records are discarded) and the
// size becomes the default for new threads.
void VELOR_SetBufferSize(uint32_t bytes);
// The buffer size new threads get.
uint32_t VELOR_GetBufferSize();

// Keeps a copy of dir (NULL clears it). Dumps take their directory as an argument.
void VELOR_SetDumpDirectory(const char *dir);
const char *VELOR_GetDumpDirectory();

// Writes "<dir>/<thread id>.wez" (dir NULL: "/tmp"); nothing when it cannot
// be opened. The file is never opened through a symbolic link.
void VELOR_WriteDump(const char *dir, const VELOR_ThreadLog *log);
// VELOR_WriteDump of the calling thread's log, when logging was ever
// started and this thread has a log.
void VELOR_DumpThread(const char *dir);

// The table a loaded library receives so that it logs into the same buffers.
struct VELOR_RegistrationTable {
    uint32_t version; // 2
    VELOR_ThreadLog *(*get_thread_log)();
    VELOR_ThreadLog **(*get_thread_slot)(); // the calling thread's log slot
    void *globals;
    void (*free_fn)(void *);
    void *(*calloc_fn)(size_t, size_t);
    uintptr_t end; // 0
};
// The calling thread's slot (its log pointer lives there; NULL until created).
VELOR_ThreadLog **VELOR_GetThreadSlot();
// Offers the log to a loaded library (a dlopen handle) that asks for it.
void VELOR_RegisterSharedLibrary(void *library);

// Size texts of the environment: KYT_VELOR_LOG_SIZE takes a K, M or G
// suffix, KYT_VELOR_LOG_BYTES a plain number. 0 when the text is invalid,
// does not fit 32 bits or is below VELOR_MinBufferBytes.
uint32_t VELOR_ParseLogSize(const char *text);
uint32_t VELOR_ParseLogBytes(const char *text);

// Platform layer (velor_posix.cpp).
uint32_t velor_os_thread_id();
uint64_t velor_os_counter();          // the clock that stands in for the time-stamp counter
uint64_t velor_os_filetime();         // wall clock in 100 ns units since 1601-01-01
void velor_os_module_path(char *buf, uint32_t size); // zero-filled, then the executable's path
// Creates or truncates path (never through a symbolic link) and writes both parts; 0 or -1.
int velor_os_write_file(const char *path, const void *head, uint32_t head_bytes, const void *body, uint64_t body_bytes);
void *velor_os_find_symbol(void *library, const char *name);
