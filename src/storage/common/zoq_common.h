// Functions the trace-file reader and writer share: the positioned file
// writer and I/O wrappers that make every failure fatal, the signature bits
// that page trees OR together, the string hash, value ranges, small integer
// helpers, the binary search over fixed-size records and the page-tree
// geometry.
//
// I/O failures end the process with exit code 1 and a fixed message
// ("read call failed", "disk full", ...); nothing here returns an I/O error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "storage/common/zoq_format.h"

// ---- Checked I/O ----

// One extent of the bytes that writes replaced: its first offset, the old
// bytes, and the extent next up in the file.
struct ZOQ_UndoExtent {
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
    ZOQ_UndoExtent *next = nullptr;
};

// The bytes that writes replaced below limit, the file's length when the
// log started: what taking every write since back needs. Each byte is kept
// once, with the value its oldest write replaced, in extents that do not
// overlap; a write adds only the parts of its range that no earlier write
// saved. So the log takes the bytes it keeps and at most a few extents per
// write, however often a range is written over.
//
// The extents form a list from the lowest offset up, into which a new one
// is linked by one store once it is whole and before the write it serves:
// the list is whole at every instant, so that a put-back after a fault,
// which may have come in the middle of any write, walks it without the
// heap. The index by first offset, which finds the gaps a write fills and
// owns the extents, serves the writes only.
struct ZOQ_WriteUndo {
    uint64_t limit = 0;
    ZOQ_UndoExtent *first = nullptr;
    std::map<uint64_t, std::unique_ptr<ZOQ_UndoExtent>> index;
    bool takingBack = false; // ZOQ_UndoWrites is writing the saved bytes back
};

// The writer's view of its file descriptor. fdPos never exceeds fileSize.
struct ZOQ_FileWriter {
    int32_t fd;
    uint64_t fdPos;    // the descriptor's position as far as the writer knows
    uint64_t fileSize; // the next free offset (4096 for a new trace file)
    ZOQ_WriteUndo *undo = nullptr; // while set, every write is logged there
};

// Seeks only when position differs from fdPos, writes, advances fdPos.
void ZOQ_WriteAt(ZOQ_FileWriter *fw, uint64_t position, const void *data, uint32_t length);
// Starts logging the writes of fw in undo (which the caller owns); length is
// the file's length now, which taking the writes back cuts it to.
void ZOQ_UndoStart(ZOQ_FileWriter *fw, ZOQ_WriteUndo *undo, uint64_t length);
// Takes back every write since ZOQ_UndoStart and ends the log: each replaced
// byte gets its old value again, once, the lowest offsets first, adjacent
// extents in one write of up to ZOQ_UndoRunBytes. The bytes the writes
// appended stay until ZOQ_UndoCut. It allocates nothing, so that it also
// serves when the heap is exhausted, and after a fault (gen_fault_ending)
// it frees nothing either. Returns true when every saved byte is
// back (or no log is running); false when it is called while it runs: one
// of its own writes or seeks failed, and what that failure's message ran
// called it again, so the bytes are not all back.
bool ZOQ_UndoWrites(ZOQ_FileWriter *fw);
constexpr uint32_t ZOQ_UndoRunBytes = 1u << 20;
// Cuts the file back to the length undo started at.
void ZOQ_UndoCut(ZOQ_FileWriter *fw, const ZOQ_WriteUndo *undo);
// One read, repeated while it fails with EINTR; returns the bytes read (fewer
// at the end of the file).
int64_t ZOQ_SafeRead(int fd, void *buffer, uint32_t length);
// Writes all length bytes (continuing after a short write) and returns length.
int64_t ZOQ_SafeWrite(int fd, const void *buffer, uint32_t length);
// Returns the new position.
int64_t ZOQ_Seek(int fd, int64_t offset, int whence);

// A seam for tests of the failure paths: when set, it is asked before each
// read (also the one by which ZOQ_WriteAt saves what it replaces), write and
// seek that the functions above make on a descriptor, with the byte count
// of a read or write (0 for a seek); when it answers true, that call fails
// with EIO as a failing disk would make it fail. Null unless a test sets it.
enum class ZOQ_IoCall : uint8_t { Read, Write, Seek };
using ZOQ_IoFaultFn = bool (*)(ZOQ_IoCall call, int fd, uint64_t length);
extern ZOQ_IoFaultFn ZOQ_IoFaultHook;

// Stream variants on 64-bit positions; a short count is fatal only when the
// stream's error flag is set.
size_t ZOQ_FRead(void *buffer, size_t size, size_t count, FILE *stream);
size_t ZOQ_FWrite(const void *buffer, size_t size, size_t count, FILE *stream);
void ZOQ_FSeek(FILE *stream, int64_t offset, int whence);
int64_t ZOQ_FTell(FILE *stream);

// When condition is false: the text with the system error text, exit code 1.
void ZOQ_Check(bool condition, const char *text);
// When condition is false: the warning "<text>\n". Returns true when it failed.
bool ZOQ_Warn(bool condition, const char *text);

// ---- Integers and memory ----

// ceil(a / b), without the wrap of a + b - 1 in 32 bits.
uint32_t ZOQ_DivCeil(uint32_t a, uint32_t b);
uint32_t ZOQ_AddSat32(uint32_t a, uint32_t b);
// Reallocates through the allocation hook and zeroes the bytes beyond oldSize.
void *ZOQ_ReallocZero(void *pointer, uint32_t newSize, uint32_t oldSize);

// ---- Hashes and signatures ----

constexpr uint32_t ZOQ_MaxHashedChars = 65536;

// djb2 (5381, h * 33 + c) over at most 65536 characters, each taken as a
// signed byte, so bytes above 127 add negative values. NULL hashes as "".
uint32_t ZOQ_HashString(const char *text);
// The same; *length gets the number of characters hashed, 65536 for a text of
// 65536 characters or more.
uint32_t ZOQ_HashStringLen(const char *text, uint32_t *length);

// Bit v mod 63; none for all ones.
uint64_t ZOQ_SignatureOfInt(uint64_t v);
// The bit of the id's hash field (bits 2-7); none for a null id.
uint64_t ZOQ_SignatureOfStringId(ZOQ_StringId id);
// Bit (djb2 of the n bytes taken unsigned) mod 63.
uint64_t ZOQ_SignatureOfBytes(const void *bytes, uint32_t n);
// Bit status & 63, plus bit 32 + (extra & 31) when the flag is set.
uint64_t ZOQ_SignatureOfStatus(uint8_t status, bool flag, uint16_t extra);

// ---- Value ranges (values are the 64-bit samples of a ZOQ_ValueType) ----

void ZOQ_InitRange(uint16_t valueType, uint64_t *min, uint64_t *max);
// Lowers *min to valueForMin and raises *max to valueForMax where they lie
// beyond; DOUBLE values given both as NaN widen the range to +-infinity.
// UNKNOWN, STRING and unknown types leave the range unchanged.
void ZOQ_UpdateRange(uint16_t valueType, uint64_t *min, uint64_t *max, uint64_t valueForMin, uint64_t valueForMax);

// ---- Searching records ----

// Binary search over records of `stride` bytes ordered by their leading u64
// key (descending when keysDescend, else ascending). Returns the byte offset
// of the leftmost record equal to key or, where none is, of the first record
// beyond key in the order; with tie (inverted for ascending keys) the record
// before that one, never before offset 0. Keys compare by the sign of their
// 64-bit difference.
uint64_t ZOQ_SearchTimestamp(const void *records, uint32_t byteLength, uint64_t key, uint32_t stride, bool tie,
                             bool keysDescend);

// ---- Page-tree geometry ----

constexpr uint32_t ZOQ_MaxTreeDepth = 5;

// How one page tree is laid out; level 0 is the root, level depth - 1 the leaves.
struct ZOQ_StreamDescriptor {
    uint32_t recordSize;
    uint32_t depth;
    uint32_t entriesPerLeaf;
    uint64_t entriesPerBranch;
    // Records under one entry of a page at each level; 1 at the leaf level.
    uint64_t recordsPerEntry[ZOQ_MaxTreeDepth];
    ZOQ_StreamRef *ref; // not owned
};

// Describes the tree named by ref: leaf pages of the summary page size for a
// summary tree and of the raw page size otherwise, branch pages of 24-byte
// entries. A geometry that cannot hold the tree (no record fits a leaf, a
// branch page of fewer than two entries under several leaves, more than five
// levels) is a fatal assertion.
void ZOQ_TreeGeometry(const ZOQ_Metadata *metadata, ZOQ_StreamDescriptor *out, ZOQ_StreamRef *ref,
                      uint32_t recordSize, bool summaryTree);
