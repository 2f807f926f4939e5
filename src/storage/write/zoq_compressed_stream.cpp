/*
 * Buffers appended text in raw; each full block is compressed into an in-memory chunk, which goes
 * to the file only when the next block does not fit or the stream is closed. Close must therefore
 * run before destroy, which frees the buffers without flushing. The reference's raw count moves on
 * append, bytesProcessed only when a block is flushed.
 */
#include "storage/write/zoq_compressed_stream.h"

#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_records.h"
#include "storage/format/zoq_strings.h"

namespace {

void write_chunk(ZOQ_CompressedStream *s) {
    // Offset 0 means no chunk is reserved yet. Only bytes added since the last write go out, so a
    // repeated call writes nothing.
    if (s->chunkOffset == 0 || s->chunkWrite <= s->chunkWritten) return;
    ZOQ_WriteAt(s->fw, s->chunkOffset + s->chunkWritten, s->chunk + s->chunkWritten, s->chunkWrite - s->chunkWritten);
    s->chunkWritten = s->chunkWrite;
}

void flush_block(ZOQ_CompressedStream *s) {
    if (s->rawFill == 0) return;
    uint8_t out[ZOQ_LzOutputSize];
    std::memset(out, 0, sizeof out);
    int32_t size = ZOQ_LzCompress(s->raw, static_cast<int32_t>(s->rawFill), out);
    GEN_ASSERT(size > 0 && size <= ZOQ_LzMaxCompressed);
    s->ref->numCompressedBytes += static_cast<uint64_t>(size);
    // Takes bytesProcessed before it grows, so the record holds the block's first raw byte: 0,
    // then 8192 for the second full block.
    ZOQ_BlockRecord record{s->bytesProcessed, 0, 0, s->rawFill};
    s->bytesProcessed += s->rawFill;
    // The old chunk must be written before its offset and buffer are reused. Raising fileSize by a
    // whole chunk reserves room for later blocks.
    if (s->chunkOffset == 0 || s->chunkWrite + static_cast<uint32_t>(size) > s->chunkSize) {
        write_chunk(s);
        s->chunkOffset = s->fw->fileSize;
        s->fw->fileSize += s->chunkSize;
        std::memset(s->chunk, 0, s->chunkSize);
        s->chunkWrite = s->chunkWritten = 0;
    }
    record.chunkOffset = s->chunkOffset;
    record.offsetInChunk = s->chunkWrite;
    uint8_t bytes[ZOQ_BlockRecordSize];
    ZOQ_BlockRecordEncode(bytes, &record);
    addToStream(s->fw, s->blocks, bytes, sizeof bytes, 0);
    std::memcpy(s->chunk + s->chunkWrite, out, static_cast<size_t>(size));
    s->chunkWrite += static_cast<uint32_t>(size);
    s->rawFill = 0;
}

} // namespace

ZOQ_CompressedStream *ZOQ_CompressedStreamCreate(bool reopen, ZOQ_FileWriter *fw, ZOQ_CompressedStreamRef *ref,
                                                 uint32_t leafPageSize, uint32_t branchPageSize) {
    auto *s = static_cast<ZOQ_CompressedStream *>(gen_calloc_hook(1, sizeof(ZOQ_CompressedStream)));
    s->fw = fw;
    s->ref = ref;
    if (!reopen) {
        ref->numCompressedBytes = 0;
        ref->numRawBytes = 0;
    }
    s->blocks = ZOQ_TreeCreate(reopen, fw, &ref->blocks, 0, ZOQ_BlockRecordSize, leafPageSize, branchPageSize);
    // Block positions continue after the existing raw bytes when reopening.
    s->bytesProcessed = reopen ? ref->numRawBytes : 0;
    s->chunkSize = ZOQ_ChunkSize(leafPageSize);
    s->chunk = static_cast<uint8_t *>(gen_calloc_hook(1, s->chunkSize));
    return s;
}

void ZOQ_CompressedStreamAppend(ZOQ_CompressedStream *s, const char *text, uint32_t length) {
    const auto *p = reinterpret_cast<const uint8_t *>(text);
    uint32_t left = length + 1; // with the NUL
    uint32_t done = 0;
    while (left > 0) {
        uint32_t n = ZOQ_RawBlockSize - s->rawFill;
        if (n > left) n = left;
        // True only for the piece with the NUL, which is stored here and not read from text. With
        // length 8192 and an empty buffer, the first piece fills the block and the second is the
        // NUL alone.
        if (done + n > length) {
            // The chunk that holds the terminating NUL.
            std::memcpy(s->raw + s->rawFill, p + done, n - 1);
            s->raw[s->rawFill + n - 1] = 0;
        } else {
            std::memcpy(s->raw + s->rawFill, p + done, n);
        }
        s->rawFill += n;
        done += n;
        left -= n;
        if (s->rawFill == ZOQ_RawBlockSize) flush_block(s);
    }
    s->ref->numRawBytes += static_cast<uint64_t>(length) + 1;
}

void ZOQ_CompressedStreamClose(ZOQ_CompressedStream *s) {
    // The partial block comes first because it adds both chunk bytes and a block record.
    flush_block(s);
    write_chunk(s);
    ZOQ_TreeFlush(s->fw, s->blocks);
    gen_assert_msg(s->ref->numRawBytes == s->bytesProcessed, "stream->root->numRawBytes == stream->bytesProcessed");
}

void ZOQ_CompressedStreamDestroy(ZOQ_CompressedStream *s) {
    if (s == nullptr) return;
    ZOQ_TreeDestroy(s->blocks);
    gen_free_hook(s->chunk);
    gen_free_hook(s);
}
