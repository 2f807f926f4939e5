/*
 * Takes lines of files, clock readings, errno and the results of access checks and removals from
 * the system, and passes them through cxx_exchange as texts. Live, a value is obtained first, then
 * recorded, then returned; with a read function installed, the text comes from the log and the
 * system is asked only when the log has ended. Reading and recording must therefore keep the same
 * order and the same formats. The texts are heap strings, and whoever takes one frees it.
 */
#include "runloop/cxx_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/genstr.h"
#include "foundation/gentime.h"
#include "foundation/genvp.h"
#include "eventloop/ut_quote.h"

// Static storage starts out zeroed, so no function is installed until the replay log sets them.
cxx_exchange_link cxx_exchange;

namespace {

constexpr const char *kFailedToOpen = "FAILED_TO_OPEN";
constexpr const char *kHaveMoreLines = "HAVE_MORE_LINES";
constexpr const char *kEndOfFile = "END_OF_FILE";

bool replaying() { return cxx_exchange.read != nullptr; }

// Cxx_WriteExchange frees its argument, so a constant or a line still in use goes in as a copy.
void record(const char *text) { Cxx_WriteExchange(gen_strdupf("%s", text)); }

// Reports a mismatch with the log; a fatal report does not return.
#define REPLAY_ERROR(...)                                                   \
    do {                                                                    \
        if (cxx_exchange.replay_error) cxx_exchange.replay_error(__VA_ARGS__); \
    } while (0)

double live_time() {
    gen_timeval now{};
    double seconds = 0.0;
    if (gen_time_now(&now) != 0 || gen_time_to_double(&now, &seconds) != 0) return 0.0;
    return seconds;
}

// Takes recorded ints until one scans; at the end of the log the live value
// is used (the replay ends there anyway).
template <typename Live>
int32_t replay_int(Live live) {
    // Goes round again only when a mismatch report returns: the bad text is dropped and the next
    // one tried.
    for (;;) {
        char *text = cxx_exchange.read();
        if (!text) return live();
        int value = 0;
        bool ok = sscanf(text, "%d", &value) == 1;
        if (!ok) REPLAY_ERROR("Expected int, got %s\n", text);
        gen_free_hook(text);
        if (ok) return value;
    }
}

// Reads back the sequence Cxx_ReadLines records: a file of the two lines a and b is
// HAVE_MORE_LINES, a, HAVE_MORE_LINES, b, END_OF_FILE.
bool replay_lines(void (*callback)(char *line)) {
    for (;;) {
        char *text = cxx_exchange.read();
        if (!text) return false;
        if (gen_streq(text, kEndOfFile)) {
            gen_free_hook(text);
            return true;
        }
        if (gen_streq(text, kFailedToOpen)) {
            gen_free_hook(text);
            return false;
        }
        // When the report returns, the wrong text stands in for the marker and the text after it
        // is taken as the line.
        if (!gen_streq(text, kHaveMoreLines)) REPLAY_ERROR("Expected %s, got %s", kHaveMoreLines, text);
        gen_free_hook(text);
        char *line = cxx_exchange.read();
        if (!line) return false;
        callback(line);
        gen_free_hook(line);
    }
}

} // namespace

void Cxx_WriteExchange(char *text) {
    // The text is freed even when nothing records it, so callers need not check whether a log is
    // open.
    if (cxx_exchange.record && text) cxx_exchange.record(text);
    gen_free_hook(text);
}

uint64_t Cxx_ExchangeUInt64(uint64_t value) {
    if (!replaying()) {
        Cxx_WriteExchange(gen_strdupf("%llu", static_cast<unsigned long long>(value)));
        return value;
    }
    for (;;) {
        char *text = cxx_exchange.read();
        if (!text) return value;
        unsigned long long recorded = 0;
        bool ok = sscanf(text, "%llu", &recorded) == 1;
        if (!ok) REPLAY_ERROR("Expected uint64, got %s\n", text);
        gen_free_hook(text);
        if (ok) return recorded;
    }
}

int32_t Cxx_Errno() {
    // errno is read before any other call can change it, and put back afterwards. The sign
    // survives the trip: -1 is logged as 18446744073709551615 and cast back to -1.
    int live = errno;
    uint64_t passed = Cxx_ExchangeUInt64(static_cast<uint64_t>(static_cast<int64_t>(live)));
    errno = live;
    return static_cast<int32_t>(static_cast<int64_t>(passed));
}

int32_t Cxx_Access(const char *path, int mode) {
    if (replaying()) return replay_int([&] { return gen_access(path, mode); });
    int32_t result = gen_access(path, mode);
    // Formatting and logging may change errno, which the caller may still want to read after a
    // failed check.
    int saved = errno;
    Cxx_WriteExchange(gen_strdupf("%d", result));
    errno = saved;
    return result;
}

double Cxx_GetTime() {
    if (!replaying()) {
        double seconds = live_time();
        uint64_t bits = 0;
        // The bits are logged rather than a decimal form, so the replayed double is exact: 1.5
        // becomes 3ff8000000000000.
        memcpy(&bits, &seconds, sizeof bits);
        Cxx_WriteExchange(gen_strdupf("%llx", static_cast<unsigned long long>(bits)));
        return seconds;
    }
    char *text = cxx_exchange.read();
    if (!text) return live_time();
    unsigned long long bits = 0;
    bool ok = sscanf(text, "%llx", &bits) == 1;
    if (!ok) REPLAY_ERROR("Expected hex double, got %s\n", text);
    gen_free_hook(text);
    if (!ok) return live_time();
    double seconds = 0.0;
    memcpy(&seconds, &bits, sizeof seconds);
    return seconds;
}

int32_t Cxx_RemoveFile(const char *path) {
    if (!replaying()) {
        int32_t result = gen_remove(path);
        int saved = errno;
        Cxx_WriteExchange(gen_strdupf("%d %s", result, path));
        errno = saved;
        return result;
    }
    char *text = cxx_exchange.read();
    if (!text) return gen_remove(path);
    int result = -1;
    int consumed = -1;
    // %n does not count as a conversion, so a good scan returns 1. For "0 /tmp/a" result is 0 and
    // consumed is 1, which leaves " /tmp/a" for the path.
    if (sscanf(text, "%d%n", &result, &consumed) != 1 || consumed < 0) {
        REPLAY_ERROR("Exchange line for Cxx_RemoveFile has bad format: %s", text);
        gen_free_hook(text);
        return -1;
    }
    const char *recorded_path = text + consumed;
    while (*recorded_path == ' ') ++recorded_path;
    if (!gen_streq(recorded_path, path)) REPLAY_ERROR("Arg mismatch in Cxx_RemoveFile (%s, %s)\n", path, text);
    gen_free_hook(text);
    return result;
}

bool Cxx_ReadLines(const char *path, void (*callback)(char *line)) {
    if (replaying()) return replay_lines(callback);
    FILE *file = path ? gen_fopen(path, "r") : nullptr;
    if (!file) {
        int saved = errno;
        record(kFailedToOpen);
        errno = saved;
        return false;
    }
    for (;;) {
        char *line = gen_fgetline(file);
        // A blank line still holds its LF here, so an empty text can only mean the end.
        if (!line || !*line) {
            gen_free_hook(line);
            break;
        }
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        // Recorded before the callback runs, because the callback may change the line, and values
        // it exchanges itself must follow the line in the log.
        record(kHaveMoreLines);
        record(line);
        callback(line);
        gen_free_hook(line);
    }
    gen_fclose(file);
    record(kEndOfFile);
    return true;
}

char *Cxx_UnescapeDup(const char *text) {
    if (!text) return nullptr;
    // The buffer has room for as many characters as the quoted text, so it relies on decoding
    // never making a text longer.
    auto *decoded = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(strlen(text)) + 1));
    ut_unquote_into(decoded, text);
    return decoded;
}
