// Entry functions of the fuzz targets: each takes arbitrary bytes as one
// outside input and returns 0. A libFuzzer build calls one of them from
// LLVMFuzzerTestOneInput; the corpus test calls every one on its seeds and
// on deterministic mutations of them. A fault shows as a sanitizer report,
// an abort (a broken property) or an exit (a fatal path reached).
#pragma once

#include <cstddef>
#include <cstdint>

// A trace file of these bytes, loaded by the daemon and searched.
int fuzz_trace_file(const uint8_t *data, size_t size);
// Command lines for the daemon with the fixture file loaded.
int fuzz_commands(const uint8_t *data, size_t size);
// A replay log read as the replay mode reads it.
int fuzz_replay_log(const uint8_t *data, size_t size);
// Lines of an x-switch file.
int fuzz_switch_file(const uint8_t *data, size_t size);
// Texts through the quoting and number-text writers, with their round trips.
int fuzz_text_escape(const uint8_t *data, size_t size);
// The block codec (the target in tests/storage/fuzz).
extern "C" int fuzz_zoq_lz(const uint8_t *data, size_t size);

// The trace file the command target loads; set before the first call.
void fuzz_set_fixture(const char *path);
