// The floor of a search: the time to read, through the reader, the leaf
// pages a search of the same signals must at least look at, decoding every
// record into values and matching nothing. A forward search from the start
// reads the leaves of every searched signal from the oldest up to the one
// that holds the TSC of its last reported match (all of them when the search
// ran to its end).
#pragma once

#include <cstdint>
#include <string>

struct ZOQ_File;

struct bench_floor_result {
    double ms = 0;         // the best of the repeats
    uint64_t signals = 0;  // signals of the kind with records
    uint64_t leaves = 0;   // leaf pages read
    uint64_t values = 0;   // values decoded
    uint64_t checksum = 0; // folds the values, so that no read is dropped
};

// Reads the leaves of every signal of item kind `kind` in file, oldest
// first, up to the leaf that holds a record at or beyond up_to_tsc (UINT64_MAX:
// every leaf); repeats times, keeping the best time.
// With a signature mask, a leaf is read only when its branch entry's
// signature shares a bit with the mask (the leaves a search that skips pages
// by signature cannot exclude); 0 reads every leaf.
bench_floor_result bench_floor(ZOQ_File *file, uint8_t kind, uint64_t up_to_tsc, uint64_t signature_mask,
                               int repeats);

// The name signature of the first function of the file's address spaces
// whose name starts with prefix (0 for none), its name in *name, and in
// *others the number of other functions whose signature shares its bit.
uint64_t bench_function_signature(ZOQ_File *file, const char *prefix, std::string *name, uint32_t *others);
