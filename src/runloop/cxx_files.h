// Recorded files and exchanged values: every value the daemon takes from the
// outside world that a replay must see again goes through these functions.
//
// While a replay log is written, each live result is recorded as an
// exchanged value (a text); in replay mode the value is read back from the
// log instead of being asked for. The replay log reaches this layer only
// through cxx_exchange_link: while none of its functions is installed, every
// value is taken live and nothing is recorded.
//
// Exchanged texts: a u64 "%llu", an int "%d", a double "%llx" of its 64 bits,
// a removal "%d %s" (result, path), a file read line by line
// "FAILED_TO_OPEN", or per line "HAVE_MORE_LINES" and then the line itself,
// and at the end "END_OF_FILE".
#pragma once

#include <cstdint>

struct cxx_exchange_link {
    // Installed while the replay log is open for writing: writes one
    // exchanged value (an Exchng record with object id 0).
    void (*record)(const char *text);
    // Installed in replay mode: the next exchanged value of the log as a heap
    // text owned by the caller, NULL at the end of the log.
    char *(*read)();
    // Installed in replay mode: reports a mismatch with the log; returns only
    // when mismatches are to be warned about, not fatal.
    void (*replay_error)(const char *format, ...) __attribute__((format(printf, 1, 2)));
};

extern cxx_exchange_link cxx_exchange;

// Records text as an exchanged value and frees it (text is a heap string).
void Cxx_WriteExchange(char *text);

// value, recorded; in replay the recorded value.
uint64_t Cxx_ExchangeUInt64(uint64_t value);
// errno, passed through Cxx_ExchangeUInt64 as a signed value.
int32_t Cxx_Errno();
// gen_access(path, mode), recorded.
int32_t Cxx_Access(const char *path, int mode);
// The monotonic clock in seconds (0.0 when it fails), recorded.
double Cxx_GetTime();
// gen_remove(path), recorded with the path.
int32_t Cxx_RemoveFile(const char *path);
// Calls callback with every line of the file, its LF and then a CR at its end
// removed; false when the file cannot be opened. The callback may change the
// line but not keep it. In replay the lines come from the log and the file is
// not opened.
bool Cxx_ReadLines(const char *path, void (*callback)(char *line));

// The decoded form of the quoted literal at text[0] (its opening quote is not
// looked at) as a new string; NULL for NULL.
char *Cxx_UnescapeDup(const char *text);
