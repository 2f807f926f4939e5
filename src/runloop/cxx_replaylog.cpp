/*
 * Writes the replay log and reads it back: a header with the executable, arguments and
 * environment, then one time-stamped line per event, output line or exchanged value. When
 * recording, Cxx_OpenReplayLog writes the header and then installs the record function; text ends
 * up in Cxx_LogWrite, which counts it and closes the logs at the limit or on a failed write. In
 * replay, Cxx_OpenReplayInput installs the reading functions, and Cxx_ReadLogLine supplies the
 * event, exchange and output checks, with logged paths mapped to local ones. Both directions share
 * the state rl and its one descriptor, so the replaying flag decides what that descriptor means.
 */
#include "runloop/cxx_replaylog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "eventloop/ut_quote.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/gensort.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/gentime.h"
#include "foundation/genver.h"
#include "foundation/genvp.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_runloop.h"


namespace {

constexpr int kFormatSize = 65535;
constexpr int kReadSize = 4096;
constexpr const char *kDashes = "------------------------------------------------\n";
// Indexed by event type, so the order must follow the CXX_EVENT numbers. Each name is padded to 7
// characters and the format adds a blank, which gives the 8 characters the readers skip.
constexpr const char *kTypeNames[] = {"Idle   ", "Input  ", "Timer  ", "Closed ", "Exchng "};

struct ReplayLogState {
    bool replaying = false;
    bool force = false;
    // The log being written, or in replay the log being read; -1 for none.
    int32_t fd = -1;
    int32_t event_fd = -1;
    char *path = nullptr;
    // Bytes handed to Cxx_LogWrite for the replay log, header included.
    uint64_t count = 0;
    uint64_t limit = ~0ull;
    // The three argument fields are borrowed pointers and must stay valid until the header is
    // written.
    int argc = 0;
    char **argv = nullptr;
    char **envp = nullptr;
    // The reader's buffer: bytes [pos, len) are not taken yet.
    char in[kReadSize];
    int in_pos = 0;
    int in_len = 0;
    // Set at the end of the input and on a read error alike; no further read is tried until the
    // input is opened again or the state is reset.
    bool in_end = false;
    // The mapping, both in quoted form.
    char *map_logged = nullptr;
    char *map_local = nullptr;
    // The same mapping for a path written as a bare word: the logged path
    // (NULL when it cannot stand as one word) and the local path as one word
    // of a command line (quoted when it has blanks).
    char *map_word_logged = nullptr;
    char *map_word_local = nullptr;
};
ReplayLogState rl;

// Cxx_Timestamp returns this buffer, so a stamp holds only until the next call.
char stamp_buffer[128];
char format_buffer[kFormatSize];

// The id 0 is what Cxx_ReadExchange looks for. The cast is harmless because Cxx_LogEvent only
// reads the text.
void record_exchange(const char *text) {
    CxxEvent event{0, 0, CXX_EVENT_EXCHNG, const_cast<char *>(text)};
    Cxx_LogEvent(&event);
}

void write_header() {
    // When no full path can be made, argv[0] is written as it was given, and without arguments an
    // empty text.
    char *full = gen_fullpath(rl.argc > 0 ? rl.argv[0] : "");
    char *quoted = ut_quote(full ? full : (rl.argc > 0 ? rl.argv[0] : ""));
    Cxx_LogPrintf(rl.fd, "Executable: %s\n", quoted);
    gen_free_hook(quoted);
    gen_free_hook(full);
}

// Called only when every buffered byte has been taken, since the new bytes overwrite the buffer
// from its start.
bool fill_buffer() {
    if (rl.in_end || rl.fd < 0)
        return false;
    long n;
    do
        n = gen_read(rl.fd, rl.in, sizeof rl.in);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
        rl.in_end = true;
        return false;
    }
    rl.in_pos = 0;
    rl.in_len = static_cast<int>(n);
    return true;
}

// The text after the time stamp and its blank ("" when there is none).
const char *after_stamp(const char *line) {
    const char *blank = strchr(line, ' ');
    return blank ? blank + 1 : line + strlen(line);
}

// The decimal digits at text; *end after them.
uint64_t parse_id(const char *text, const char **end) {
    // Without a digit the id is 0 and *end stays at text; for "42 abc" it is 42 and *end is at the
    // blank.
    uint64_t id = 0;
    while (*text >= '0' && *text <= '9')
        id = id * 10 + static_cast<uint64_t>(*text++ - '0');
    *end = text;
    return id;
}

// The text after the id: one blank is skipped, never the line's end.
const char *after_id(const char *digits_end) { return *digits_end ? digits_end + 1 : digits_end; }

} // namespace

char *Cxx_VCInfoText() {
    const char *stamp = gen_getvcstamp(3);
    if (!stamp || !gen_strprefix(stamp, "[VCInfo] "))
        return nullptr;
    // 9 is the length of "[VCInfo] ". The text runs to the first double blank, so "[VCInfo] abc
    // def" gives "abc".
    const char *text = stamp + 9;
    const char *end = strstr(text, "  ");
    size_t n = end ? static_cast<size_t>(end - text) : strlen(text);
    return gen_strdupf("%.*s", static_cast<int>(n), text);
}

bool Cxx_IsReplaying() { return rl.replaying; }
// Sets the flag alone; the exchange functions come with Cxx_OpenReplayInput. The flag keeps the
// writing functions away from rl.fd while that is the input.
void Cxx_SetReplaying(bool replaying) { rl.replaying = replaying; }

void Cxx_SetLogArguments(int argc, char **argv, char **envp) {
    // Must run before Cxx_OpenReplayLog, which puts these into the header.
    rl.argc = argc;
    rl.argv = argv;
    rl.envp = envp;
}

void Cxx_OpenReplayLog(const char *path) {
    if (rl.replaying)
        return;
    // The path outlives Cxx_CloseLogs, so a log that was closed at its limit cannot be opened
    // again until Cxx_ResetReplayLog.
    if (rl.path) {
        gen_fprintf(stderr, "Replay log has already been opened\n");
        return;
    }
    // The log holds every argument and the whole environment: owner only.
    // An old log is removed first, so the new one never inherits its mode.
    gen_remove(path);
    // With GEN_O_EXCL the open fails if a file is still there after the removal; then no log is
    // kept and the program goes on.
    int fd = gen_open64(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_EXCL, 0600);
    if (fd < 0)
        return;
    // Set before the header is written, because Cxx_LogWrite counts only bytes that go to rl.fd.
    rl.fd = fd;
    rl.count = 0;
    rl.path = gen_strdup(path);
    write_header();
    char *vc = Cxx_VCInfoText();
    if (vc)
        Cxx_LogPrintf(rl.fd, "VCInfo: %s\n", vc);
    gen_free_hook(vc);
    // The program name is not counted: an argc of 3 gives "Arguments: 2" and two lines after it.
    Cxx_LogPrintf(rl.fd, "Arguments: %d\n", rl.argc > 0 ? rl.argc - 1 : 0);
    for (int i = 1; i < rl.argc; i++) {
        char *quoted = ut_quote(rl.argv[i]);
        Cxx_LogPrintf(rl.fd, "%s\n", quoted);
        gen_free_hook(quoted);
    }
    char **env = rl.envp ? rl.envp : gen_environ();
    int m = 0;
    while (env && env[m])
        m++;
    Cxx_LogPrintf(rl.fd, "Environment: %d\n", m);
    for (int i = 0; i < m; i++) {
        // Split at the first '=' only: "A=b=c" is the name A with the value "b=c". An entry
        // without '=' gets an empty value.
        const char *eq = strchr(env[i], '=');
        char *name = eq ? gen_strdupf("%.*s", static_cast<int>(eq - env[i]), env[i]) : gen_strdup(env[i]);
        char *qname = ut_quote(name);
        char *qvalue = ut_quote(eq ? eq + 1 : "");
        Cxx_LogPrintf(rl.fd, "%s %s\n", qname, qvalue);
        gen_free_hook(qname);
        gen_free_hook(qvalue);
        gen_free_hook(name);
    }
    Cxx_LogPrintf(rl.fd, "%s", kDashes);
    // The header may itself have reached the limit or failed to write, which leaves the descriptor
    // at -1. Installing the function only now also keeps exchanged values out of the header.
    if (rl.fd >= 0)
        cxx_exchange.record = record_exchange;
}

// A valid descriptor is not enough, as in replay it belongs to the input.
bool Cxx_ReplayLogIsOpen() { return !rl.replaying && rl.fd >= 0; }
const char *Cxx_ReplayLogPath() { return rl.path; }
int32_t Cxx_ReplayLogFd() { return rl.fd; }

const char *Cxx_Timestamp() {
    gen_timeval now{};
    if (gen_time_now(&now) != 0)
        now = gen_timeval{};
    // The microseconds are padded to six digits, so 5 seconds and 42 microseconds read 5.000042.
    gen_snprintf(stamp_buffer, sizeof stamp_buffer, "%ld.%06ld", static_cast<long>(now.sec),
                 static_cast<long>(now.usec));
    return stamp_buffer;
}

void Cxx_LogEvent(const CxxEvent *event) {
    // The type check also guards the index into kTypeNames.
    if (!Cxx_ReplayLogIsOpen() || event->type > CXX_EVENT_EXCHNG)
        return;
    Cxx_LogPrintf(rl.fd, "%s %s %llu %s\n", Cxx_Timestamp(), kTypeNames[event->type],
                  static_cast<unsigned long long>(event->id), event->text ? event->text : "");
}

void Cxx_LogOutput(uint64_t id, const char *line, size_t n) {
    if (!Cxx_ReplayLogIsOpen())
        return;
    // No LF is added here, so the line must bring its own. The precision bounds the text, which
    // therefore need not end in a NUL.
    Cxx_LogPrintf(rl.fd, "%s Output  %llu %.*s", Cxx_Timestamp(), static_cast<unsigned long long>(id),
                  static_cast<int>(n), line);
}

void Cxx_LogPrintf(int32_t fd, const char *format, ...) {
    if (fd < 0)
        return;
    va_list args;
    va_start(args, format);
    int n = gen_vsnprintf(format_buffer, kFormatSize, format, args);
    va_end(args);
    if (n < 0)
        return;
    // A text of 65533 characters or more is formatted again into a heap string, since the buffer
    // may have cut it. The arguments have to be started afresh because the first pass used them
    // up.
    if (n >= kFormatSize - 2) {
        va_start(args, format);
        char *text = gen_vstrdupf(format, args);
        va_end(args);
        if (text)
            Cxx_LogWrite(fd, text, strlen(text));
        gen_free_hook(text);
        return;
    }
    Cxx_LogWrite(fd, format_buffer, static_cast<size_t>(n));
}

void Cxx_LogWrite(int32_t fd, const char *bytes, size_t n) {
    if (fd < 0)
        return;
    if (fd == rl.fd) {
        // The record is counted before it is written, and one that reaches the limit is dropped
        // whole: with a limit of 100 and 90 bytes counted, a record of 10 closes the logs
        // unwritten. Other descriptors, such as the event log's, are not counted.
        rl.count += n;
        if (rl.count >= rl.limit) {
            Cxx_CloseLogs();
            return;
        }
    }
    while (n > 0) {
        // A write may take only part of the bytes, so the loop goes on with the rest.
        long written = gen_write(fd, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // Closing may change errno, which the message needs.
            int saved = errno;
            Cxx_CloseLogs();
            errno = saved;
            gen_error_errno("logging");
            return;
        }
        bytes += written;
        n -= static_cast<size_t>(written);
    }
}

void Cxx_CloseLogs() {
    // In replay rl.fd is the input, and closing it would end the replay early.
    if (rl.replaying)
        return;
    if (rl.event_fd >= 0)
        gen_close(rl.event_fd);
    if (rl.fd >= 0)
        gen_close(rl.fd);
    rl.event_fd = -1;
    rl.fd = -1;
    // From here on exchanged values are still taken live, but their texts are only freed.
    cxx_exchange.record = nullptr;
}

// A limit of 0 does not mean unlimited: the next write to the replay log would close it. Bytes
// already written count too.
void Cxx_SetLogLimit(uint64_t bytes) { rl.limit = bytes; }

void Cxx_CommitLogs() {
    if (rl.event_fd >= 0)
        gen_fsync(rl.event_fd);
    // In replay the descriptor is only read, so there is nothing to flush.
    if (rl.fd >= 0 && !rl.replaying)
        gen_fsync(rl.fd);
}

void Cxx_OpenEventLog(const char *path) {
    if (rl.event_fd >= 0) {
        gen_fprintf(stderr, "Event log has already been opened\n");
        return;
    }
    // If the open fails the descriptor stays negative and Cxx_Log does nothing.
    rl.event_fd = gen_open64(path, GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC, 0600);
}

void Cxx_Log(const char *category, const char *text) {
    if (rl.event_fd < 0)
        return;
    Cxx_LogPrintf(rl.event_fd, "%s [%s] %s\n", Cxx_Timestamp(), category, text);
}

// ---- Replay mode ----

void Cxx_SetReplayForce(bool force) { rl.force = force; }
bool Cxx_ReplayForced() { return rl.force; }

bool Cxx_OpenReplayInput(const char *path) {
    // A failed open changes nothing. The replaying flag is not set here; without it
    // Cxx_ReplayLogIsOpen would take this input for a log open for writing.
    int fd = gen_open64(path, GEN_O_RDONLY, 0);
    if (fd < 0)
        return false;
    rl.fd = fd;
    // Bytes left over from an earlier input must not be read as part of this one.
    rl.in_pos = rl.in_len = 0;
    rl.in_end = false;
    cxx_exchange.record = nullptr;
    cxx_exchange.read = Cxx_ReadExchange;
    cxx_exchange.replay_error = Cxx_ReplayError;
    return true;
}

// Returns the next line as a heap string the caller frees. A line ends at a LF, a NUL or the end
// of the input, so a last line without a LF still counts.
char *Cxx_ReadLogLine() {
    size_t cap = 16, n = 0;
    char *line = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(cap)));
    bool any = false;
    for (;;) {
        if (rl.in_pos >= rl.in_len && !fill_buffer())
            break;
        any = true;
        char c = rl.in[rl.in_pos++];
        if (c == '\n' || c == '\0')
            break;
        // Keeps one byte free for the terminator: the 16 bytes grow to 32 once 15 are filled.
        if (n + 1 >= cap) {
            cap *= 2;
            line = static_cast<char *>(gen_realloc_hook(line, static_cast<uint32_t>(cap)));
        }
        line[n++] = c;
    }
    // Tells the end of the input (NULL) from an empty line, which is returned as "".
    if (!any) {
        gen_free_hook(line);
        return nullptr;
    }
    if (n > 0 && line[n - 1] == '\r')
        n--;
    line[n] = '\0';
    return line;
}

void Cxx_SkipLogLine() { gen_free_hook(Cxx_ReadLogLine()); }

void Cxx_ReplayError(const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *message = gen_vstrdupf(format, args);
    va_end(args);
    gen_fprintf(stderr, "%s%s", rl.force ? "WARNING: " : "ERROR: ", message ? message : "");
    gen_free_hook(message);
    // With force set the function returns, so code after each report has to free its texts and
    // carry on with what it has.
    if (!rl.force) {
        fflush(stderr);
        gen_exit_hook(-1);
    }
}

bool Cxx_ReadEvent(CxxEvent *event) {
    static const char *const kNames[] = {"Idle    ", "Input   ", "Timer   ", "Closed  "};
    for (;;) {
        char *line = Cxx_ReadLogLine();
        // An empty line ends the events just as the end of the log does.
        if (!line || !*line) {
            gen_free_hook(line);
            return false;
        }
        const char *rest = after_stamp(line);
        int type = -1;
        for (int i = 0; i < 4; i++)
            if (gen_strprefix(rest, kNames[i]))
                type = i;
        if (type < 0) {
            // When the report returns, the line is skipped and the next one tried, so a stray
            // exchanged value does not end the replay.
            Cxx_ReplayError("Expected Idle/Input/Timer/Closed line, got: %s\n", rest);
            gen_free_hook(line);
            continue;
        }
        const char *end = nullptr;
        // 8 is the padded width of the names. "12.000001 Input   7 hello" gives id 7 and the text
        // "hello", which is mapped to local paths and is a heap string for the receiver to free.
        uint64_t id = parse_id(rest + 8, &end);
        *event = CxxEvent{id, 0, static_cast<uint32_t>(type), Cxx_MapReplayLine(after_id(end))};
        gen_free_hook(line);
        return true;
    }
}

char *Cxx_ReadExchange() {
    for (;;) {
        char *line = Cxx_ReadLogLine();
        if (!line)
            return nullptr;
        const char *rest = after_stamp(line);
        if (gen_strprefix(rest, "Exchng  0 ")) {
            // 10 is the length of "Exchng  0 ". Unlike an event's text, the value is handed on as
            // logged, without path mapping.
            char *value = gen_strdup(rest + 10);
            gen_free_hook(line);
            return value;
        }
        Cxx_ReplayError("Expected Exchng, got %s\n", line);
        gen_free_hook(line);
    }
}

void Cxx_CheckOutput(uint64_t id, const char *line, size_t n) {
    // Each checked output takes exactly one log line, whether it matches or not, which keeps the
    // reader in step. At the end of the log an empty text stands in and is reported as a mismatch.
    char *logged_line = Cxx_ReadLogLine();
    const char *whole = logged_line ? logged_line : "";
    const char *rest = after_stamp(whole);
    // Cxx_ReadLogLine has already removed the logged line's ending, so the live one must lose its
    // own before the comparison.
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        n--;
    char *live = gen_strdupf("%.*s", static_cast<int>(n), line);
    if (!gen_strprefix(rest, "Output  ")) {
        Cxx_ReplayError("Expected Output  %llu ..., got %s\n", static_cast<unsigned long long>(id), rest);
    } else {
        const char *end = nullptr;
        uint64_t logged_id = parse_id(rest + 8, &end);
        if (logged_id != id)
            Cxx_ReplayError("Expected output to %llu, got %s\n", static_cast<unsigned long long>(id), whole);
        const char *logged = after_id(end);
        if (!Cxx_ReplayCompare(logged, live, n))
            Cxx_ReplayError("Output does not match:\nExpected: %s\n  Actual: %s\n", logged, live);
    }
    gen_free_hook(live);
    gen_free_hook(logged_line);
}

namespace {

// What sets a path off in a reply that cites a command line or a path: the
// ends of the text, blanks and quote marks.
bool is_word_edge(char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\'' || c == '"'; }

// Whether path reads as one bare word of a command line: the command
// splitter ends a word at a blank, a CR or a LF, and takes one that starts
// with a quote mark as quoted.
bool is_bare_word(const char *path) { return *path != '\0' && *path != '"' && !strpbrk(path, " \t\r\n"); }

// Whether text continues at i with the n characters of word as a whole word:
// an edge before it (or the start) and after it (or the end at limit).
bool word_at(const char *text, size_t i, size_t limit, const char *word, size_t n) {
    // The character after the word is read only once all n have matched, so it cannot lie past the
    // terminator. For a text bounded only by its NUL the limit is SIZE_MAX, and the NUL itself
    // serves as the edge.
    return i + n <= limit && (i == 0 || is_word_edge(text[i - 1])) && strncmp(text + i, word, n) == 0 &&
           (i + n == limit || is_word_edge(text[i + n]));
}

// Takes text and gives it back with every word of it that is the bare
// logged path replaced by the local path's word. The words are the ones the
// command interpreter reads: tokens between blanks, a quoted one whole.
char *map_bare_words(char *text) {
    const char *word = rl.map_word_logged;
    // With no bare form of the path, or no occurrence of it, the same string goes back; otherwise
    // it is freed and a new one returned. Either way the caller owns the result.
    if (!text || !word || !strstr(text, word))
        return text;
    const size_t n = strlen(word);
    std::string out;
    for (const char *p = text; *p;) {
        // Blanks are copied one by one, so the spacing of the line is kept.
        if (*p == ' ' || *p == '\t') {
            out += *p++;
            continue;
        }
        const char *end = gen_scan_token(p, " \t", 2);
        // The whole token must be equal: a logged /a/x.zoq is not replaced inside /a/x.zoq.bak.
        if (static_cast<size_t>(end - p) == n && memcmp(p, word, n) == 0)
            out += rl.map_word_local;
        else
            out.append(p, static_cast<size_t>(end - p));
        p = end;
    }
    gen_free_hook(text);
    return gen_strdup(out.c_str());
}

} // namespace

void Cxx_SetReplayMapping(const char *logged, const char *local) {
    gen_free_hook(rl.map_logged);
    gen_free_hook(rl.map_local);
    gen_free_hook(rl.map_word_logged);
    gen_free_hook(rl.map_word_local);
    rl.map_logged = logged ? ut_quote(logged) : nullptr;
    rl.map_local = local ? ut_quote(local) : nullptr;
    // The bare form needs both paths and a logged path without blanks. A local path that is not a
    // bare word is quoted, so that it still reads as one word when put into a command line.
    rl.map_word_logged = logged && local && is_bare_word(logged) ? gen_strdup(logged) : nullptr;
    rl.map_word_local = rl.map_word_logged ? (is_bare_word(local) ? gen_strdup(local) : ut_quote(local)) : nullptr;
}

bool Cxx_HasReplayMapping() { return rl.map_logged != nullptr; }

char *Cxx_MapReplayPath(const char *text) {
    if (!text)
        return nullptr;
    // Even without a mapping the result is a new string, so callers can free it in every case.
    if (!rl.map_logged || !*rl.map_logged)
        return gen_strdup(text);
    size_t from = strlen(rl.map_logged), to = strlen(rl.map_local);
    std::size_t count = 0;
    // Steps over each hit, so hits never overlap and the copying loop below finds the same ones.
    for (const char *p = strstr(text, rl.map_logged); p; p = strstr(p + from, rl.map_logged))
        count++;
    // An upper bound, as the replaced characters are not subtracted: a text of 20 with one hit of
    // 10 replaced by 6 gets 27 bytes and uses 17.
    size_t size = strlen(text) + count * to + 1;
    char *out = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(size)));
    char *w = out;
    const char *p = text;
    for (const char *hit = strstr(p, rl.map_logged); hit; hit = strstr(p, rl.map_logged)) {
        memcpy(w, p, static_cast<size_t>(hit - p));
        w += hit - p;
        memcpy(w, rl.map_local, to);
        w += to;
        p = hit + from;
    }
    strcpy(w, p);
    return out;
}

char *Cxx_MapReplayLine(const char *text) {
    // Quoted occurrences are replaced first; the word pass then deals with paths written without
    // quotes. NULL stays NULL through both.
    char *mapped = Cxx_MapReplayPath(text);
    return rl.map_logged && *rl.map_logged ? map_bare_words(mapped) : mapped;
}

bool Cxx_ReplayCompare(const char *logged, const char *live, size_t n) {
    const bool mapped = rl.map_logged && *rl.map_logged;
    const size_t quoted_logged = mapped ? strlen(rl.map_logged) : 0, quoted_local = mapped ? strlen(rl.map_local) : 0;
    const size_t word_logged = mapped && rl.map_word_logged ? strlen(rl.map_word_logged) : 0;
    const size_t word_local = word_logged > 0 ? strlen(rl.map_word_local) : 0;
    // i walks the live text and j the logged one; they drift apart when the two paths differ in
    // length. With /a/x.zoq mapped to x.zoq, live "open x.zoq" and logged "open /a/x.zoq" agree
    // for 5 characters, then i moves by 5 to 10 and j by 8 to 13.
    size_t i = 0, j = 0;
    while (i < n) {
        // The paths are tried before single characters, because two paths that begin alike would
        // otherwise be entered character by character and their starts missed.
        if (mapped && n - i >= quoted_local && strncmp(live + i, rl.map_local, quoted_local) == 0 &&
            strncmp(logged + j, rl.map_logged, quoted_logged) == 0) {
            i += quoted_local;
            j += quoted_logged;
            continue;
        }
        if (word_logged > 0 && word_at(live, i, n, rl.map_word_local, word_local) &&
            word_at(logged, j, SIZE_MAX, rl.map_word_logged, word_logged)) {
            i += word_local;
            j += word_logged;
            continue;
        }
        // Testing the logged character for the terminator first keeps j inside its string when the
        // live text is longer.
        if (logged[j] == '\0' || live[i] == '\0' || logged[j] != live[i])
            return false;
        i++;
        j++;
    }
    return true;
}

void Cxx_AutoMapTracePath(const char *argument) {
    // A mapping that is already set wins. The base name is looked up in the working directory, so
    // /a/x.zoq is mapped to x.zoq only when that file can be read there.
    if (Cxx_HasReplayMapping() || !argument || !gen_has_ext(argument, "zoq"))
        return;
    const char *base = gen_basename(argument);
    if (!base || !*base || gen_access(base, GEN_R_OK) != 0)
        return;
    gen_fprintf(stderr, "Using %s for %s\n", base, argument);
    Cxx_SetReplayMapping(argument, base);
}

void Cxx_ResetReplayLog() {
    // Closes the descriptors directly, because Cxx_CloseLogs does nothing in replay.
    if (rl.fd >= 0)
        gen_close(rl.fd);
    if (rl.event_fd >= 0)
        gen_close(rl.event_fd);
    gen_free_hook(rl.path);
    gen_free_hook(rl.map_logged);
    gen_free_hook(rl.map_local);
    gen_free_hook(rl.map_word_logged);
    gen_free_hook(rl.map_word_local);
    rl.replaying = false;
    rl.force = false;
    rl.fd = rl.event_fd = -1;
    // The freed pointers must be cleared, or the next Cxx_SetReplayMapping would free them again;
    // a NULL path also lets a new log be opened.
    rl.path = rl.map_logged = rl.map_local = rl.map_word_logged = rl.map_word_local = nullptr;
    rl.count = 0;
    rl.limit = ~0ull;
    rl.in_pos = rl.in_len = 0;
    rl.in_end = false;
    // With the link empty, exchanged values are taken live and not recorded. The arguments given
    // to Cxx_SetLogArguments are kept.
    cxx_exchange = cxx_exchange_link{};
}
