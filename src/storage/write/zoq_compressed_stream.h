// The writer side of a string stream: texts are appended with their NUL into
// 8192-byte raw blocks, each block is compressed with the block codec and
// packed into a chunk reserved at the end of the file, and one 20-byte block
// record per block goes into the stream's block tree.
//
// A stream keeps the ZOQ_CompressedStreamRef it is given (in the metadata
// image) current and owns its block tree and buffers.
#pragma once

#include <cstdint>

#include "storage/common/zoq_common.h"
#include "storage/common/zoq_format.h"
#include "storage/write/zoq_tree.h"

constexpr uint32_t ZOQ_RawBlockSize = 8192;

struct ZOQ_CompressedStream {
    ZOQ_FileWriter *fw;
    ZOQ_CompressedStreamRef *ref;
    ZOQ_TreeRoot *blocks;    // 20-byte block records
    uint64_t bytesProcessed; // raw bytes already in blocks
    uint8_t raw[ZOQ_RawBlockSize];
    uint32_t rawFill;
    // The current chunk: file offset (0 while none), buffer, positions.
    uint64_t chunkOffset;
    uint8_t *chunk;
    uint32_t chunkSize;
    uint32_t chunkWrite, chunkWritten;
};

// A new stream (reference zeroed) or, with reopen, the stream the reference
// names, continued with a fresh chunk.
ZOQ_CompressedStream *ZOQ_CompressedStreamCreate(bool reopen, ZOQ_FileWriter *fw, ZOQ_CompressedStreamRef *ref,
                                                 uint32_t leafPageSize, uint32_t branchPageSize);
// Appends length bytes of text and a NUL.
void ZOQ_CompressedStreamAppend(ZOQ_CompressedStream *stream, const char *text, uint32_t length);
// Flushes the partial block, writes the chunk and the block tree: the stream
// is then complete in the file.
void ZOQ_CompressedStreamClose(ZOQ_CompressedStream *stream);
void ZOQ_CompressedStreamDestroy(ZOQ_CompressedStream *stream); // NULL does nothing
