// Version stamps and version numbers.
//
// The build writes four fixed-width records into the program (see the
// generated genver_stamps.cpp): the product version, the customer version,
// the build directory and the version-control information, each 128 bytes
// starting with the "@(#)" marker and padded with blanks; and ten build
// words. This module reads them. The returned texts point into the records
// (blank-padded, not to be freed).
#pragma once

#include <cstdint>
#include <cstdio>

// Stamp records: 0 the whole record, 1 the text after the marker, 2 (product
// record only) the version part, 3 the same as 1 (2 for the product record)
// or NULL while the record still holds its placeholder; any other field the
// whole record.
const char *gen_getstamp(int field);
const char *gen_getcustomerstamp(int field);
const char *gen_getdirstamp(int field);
const char *gen_getvcstamp(int field);
const char *gen_getstamp_text();
// Build word i (big-endian in the block) for 0 to 9; -1 otherwise.
int64_t gen_getbuildword(int i);

// Parses major.minor.patch from the version part (major 7 and false when
// there is none).
bool gen_parse_version();
int gen_getversion(int *minor, int *patch);
int gen_getmajorversion();
// "V2.3.4" with full, "Version 2.3.4" without (the version part itself when
// it is filled in); a process-wide buffer.
const char *gen_getversion_string(bool full);

// The installation sequence number of the compiler installation; cached.
int gen_getseqnum();
// The release table.
const char *gen_release_by_seq(int seq);
int gen_release_index(const char *name);     // -1 when unknown
int gen_release_first_seq(const char *name); // -1 when unknown
char **gen_release_list(int *count);         // new texts "name (seq)", NULL-terminated
void gen_release_print(FILE *stream);
// -1 for an unknown release or a number before its range; otherwise 1 when
// seq lies after the range, 0 inside it.
int gen_release_compare(int seq, const char *name);

// The stamp data written by the build.
namespace gen_stamps {
constexpr int kRecordSize = 128;
extern const char product[kRecordSize + 1];
extern const char customer[kRecordSize + 1];
extern const char directory[kRecordSize + 1];
extern const char vcinfo[kRecordSize + 1];
extern const unsigned char build_words[40];
} // namespace gen_stamps
