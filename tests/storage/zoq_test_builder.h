// A small builder of trace files for the format and reader tests, until the
// writer can make them: lays out a header page, page trees of given records,
// string streams and metadata revisions in memory, and saves the image.
//
// Trees are laid out as the writer lays them: full leaves of records back to
// back, one branch level above another while a level has two or more pages,
// branch entries {first key, child offset, OR of the signatures}, each page
// taking its whole page size at the end of the file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/temp_dir.h"
#include "storage/common/zoq_common.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_records.h"
#include "storage/format/zoq_strings.h"

namespace zoqtest {

// Metadata as the writer starts it, with small pages so that few records give
// deep trees.
inline ZOQ_Metadata small_metadata() {
    ZOQ_Metadata m{};
    m.flags = 0;
    m.frequency = 1000000000;
    m.firstTsc = 100;
    m.validFromTsc = 100;
    m.lastTsc = 1000;
    m.currentTsc = 100;
    m.resolutionScale = 8;
    m.rawPageSize = 16384;
    m.branchPageSize = 1024;
    m.sumPageSize = 16384;
    m.pageAlignment = 4096;
    m.windowBucketSize = 1024;
    m.minPointsPerWindow = 2048;
    m.percentComplete = 100.0f;
    m.fileUniquifier = 0x1234;
    return m;
}

struct Builder {
    std::vector<uint8_t> image;
    ZOQ_Header header{};

    Builder() : image(ZOQ_HeaderPageSize, 0) {
        ZOQ_HeaderInit(&header);
        write_header();
    }

    uint64_t append(uint64_t bytes) {
        uint64_t at = image.size();
        image.resize(at + bytes, 0);
        return at;
    }

    void write(uint64_t at, const void *data, size_t n) {
        if (at + n > image.size()) image.resize(at + n, 0);
        std::memcpy(image.data() + at, data, n);
    }

    void write_header() {
        uint8_t bytes[ZOQ_HeaderSize];
        ZOQ_HeaderEncode(bytes, &header);
        write(0, bytes, sizeof bytes);
    }

    // A tree of the records (each recordSize bytes, keyed by its first u64)
    // with the signature of each record (none: all zero).
    ZOQ_StreamRef tree(const std::vector<std::vector<uint8_t>> &records, uint32_t recordSize,
                       uint32_t leafPage, uint32_t branchPage, const std::vector<uint64_t> &signatures = {}) {
        ZOQ_StreamRef ref{0, records.size()};
        if (records.empty()) return ref;
        uint32_t perLeaf = leafPage / recordSize;
        uint32_t perBranch = branchPage / ZOQ_BranchEntrySize;
        std::vector<ZOQ_BranchEntry> level; // one entry per page of the level below
        for (size_t i = 0; i < records.size(); i += perLeaf) {
            uint64_t page = append(leafPage);
            ZOQ_BranchEntry e{ZOQ_GetU64(records[i].data()), page, 0};
            for (size_t k = i; k < records.size() && k < i + perLeaf; k++) {
                write(page + (k - i) * recordSize, records[k].data(), recordSize);
                if (!signatures.empty()) e.signature |= signatures[k];
            }
            level.push_back(e);
        }
        while (level.size() > 1) {
            std::vector<ZOQ_BranchEntry> above;
            for (size_t i = 0; i < level.size(); i += perBranch) {
                uint64_t page = append(branchPage);
                ZOQ_BranchEntry e{level[i].key, page, 0};
                for (size_t k = i; k < level.size() && k < i + perBranch; k++) {
                    uint8_t bytes[ZOQ_BranchEntrySize];
                    ZOQ_BranchEntryEncode(bytes, &level[k]);
                    write(page + (k - i) * ZOQ_BranchEntrySize, bytes, sizeof bytes);
                    e.signature |= level[k].signature;
                }
                above.push_back(e);
            }
            level = above;
        }
        ref.root = level[0].child;
        return ref;
    }

    // A string stream of the texts (each stored with its NUL) cut into blocks
    // of blockSize raw bytes (the last may be shorter); ids get each text's id.
    ZOQ_CompressedStreamRef strings(const std::vector<std::string> &texts, bool ephemeral,
                                    uint32_t rawPageSize, uint32_t branchPage, std::vector<ZOQ_StringId> *ids,
                                    uint32_t blockSize = 8192) {
        std::string raw;
        for (const std::string &t : texts) {
            if (ids) ids->push_back(ZOQ_MakeStringId(raw.size(), ephemeral, ZOQ_HashString(t.c_str())));
            raw += t;
            raw.push_back('\0');
        }
        ZOQ_CompressedStreamRef ref{};
        ref.numRawBytes = raw.size();
        uint32_t chunkSize = ZOQ_ChunkSize(rawPageSize);
        uint64_t chunk = 0;
        uint32_t used = chunkSize;
        std::vector<std::vector<uint8_t>> records;
        for (size_t at = 0; at < raw.size(); at += blockSize) {
            int32_t n = (int32_t)std::min<size_t>(blockSize, raw.size() - at);
            std::vector<uint8_t> out(ZOQ_LzOutputSize, 0);
            int32_t size = ZOQ_LzCompress((const uint8_t *)raw.data() + at, n, out.data());
            ref.numCompressedBytes += size;
            if (used + size > chunkSize) {
                chunk = append(chunkSize);
                used = 0;
            }
            write(chunk + used, out.data(), size);
            ZOQ_BlockRecord r{at, chunk, used, (uint32_t)n};
            std::vector<uint8_t> bytes(ZOQ_BlockRecordSize);
            ZOQ_BlockRecordEncode(bytes.data(), &r);
            records.push_back(bytes);
            used += size;
        }
        ref.blocks = tree(records, ZOQ_BlockRecordSize, rawPageSize, branchPage);
        return ref;
    }

    // Appends metadata as the newest revision and returns its offset.
    uint64_t publish(ZOQ_Metadata m) {
        m.previousMetadataOffset = header.metadataOffset;
        uint64_t at = append(ZOQ_MetadataRegionSize);
        uint8_t bytes[ZOQ_MetadataSize];
        ZOQ_MetadataEncode(bytes, &m);
        write(at, bytes, sizeof bytes);
        header.metadataOffset = at;
        header.sequence++;
        write_header();
        return at;
    }

    void save(const std::string &path) const {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(image.data(), 1, image.size(), f);
        std::fclose(f);
    }
};

// A u64 key followed by a u64 payload: records of 16 bytes for tree tests.
inline std::vector<uint8_t> keyed(uint64_t key, uint64_t payload, uint32_t size = 16) {
    std::vector<uint8_t> r(size, 0);
    ZOQ_PutU64(r.data(), key);
    if (size >= 16) ZOQ_PutU64(r.data() + 8, payload);
    return r;
}

using testutil::TempDir;

inline int open_read(const std::string &path) {
    return open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

// Creates path anew (or empties it) for reading and writing.
inline int open_write(const std::string &path) {
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

} // namespace zoqtest
