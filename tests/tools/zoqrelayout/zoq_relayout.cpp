// The second writer of the tests: reads a sound trace file through the
// reader and writes the same content laid out as another writer of the
// format may lay it out, chosen from a seed. See zoq_relayout.h.
#include "zoq_relayout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "common/splitmix.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"
#include "storage/format/zoq_lz.h"
#include "storage/format/zoq_records.h"
#include "storage/format/zoq_strings.h"
#include "storage/read/zoq_read.h"

namespace zoqrelayout {
namespace {

using Bytes = std::vector<uint8_t>;
using testutil::SplitMix;

// Copies the trees and string streams of a loaded trace into memory, then rebuilds them as pieces
// with other page sizes, block cuts, order and gaps. Reading follows the source's geometry with
// plain file reads, and Layout packs the records into pages of the new geometry. References
// between pieces are kept as piece indexes in fixups, because no offset is known until all pieces
// exist and have been ordered. Child trees must therefore be laid out before the records naming
// them are copied into their tables, and the metadata comes last. One seeded generator makes the
// choices, so the order of its draws decides the layout.
constexpr uint64_t kAllOnes = ~0ull;
// Stands for the root of an empty tree: no fixup is made for it, so the stored root offset stays
// 0.
constexpr uint32_t kNoPiece = 0xFFFFFFFF;

// A place in the new file that names another piece: the piece's offset is
// stored as a u64 at pos once every piece has one.
struct Fixup {
    // Counted from the start of the bytes that own the fixup: first the record, then the page once
    // Layout::tree has moved it there.
    uint32_t pos;
    uint32_t piece;
};

// A record to place: its bytes, the signature bits its branch entries take,
// and the offsets of other pieces it names.
struct Record {
    Bytes bytes;
    // Signatures are combined by OR, so a record left at this default turns the entries above it
    // to all ones as well.
    uint64_t signature = kAllOnes;
    std::vector<Fixup> fixups;
};

// One piece of the new file: a page, a chunk or the metadata region.
struct Piece {
    // Sized when the piece is made, since offsets are later assigned by adding up these sizes.
    Bytes bytes; // its whole size
    std::vector<Fixup> fixups;
    uint64_t offset = 0;
    int group = 0; // what it belongs to, for the orders by kind
};

// by_group sorts on these values. kMeta is in none of its lists, because the metadata piece is
// taken out of the order before sorting.
enum Group { kData = 0, kTables = 1, kStrings = 2, kMeta = 3 };

// ---- Reading the source ----

struct Source {
    int fd = -1;
    ZOQ_File *file = nullptr;
    ZOQ_Metadata md{};
    uint64_t size = 0;
    std::string error;
};

bool pread_all(int fd, uint64_t at, void *buffer, size_t n) {
    auto *p = static_cast<uint8_t *>(buffer);
    // Zeroed up front, so that whatever lies past the end of the file reads as zero without
    // further work.
    std::memset(p, 0, n);
    while (n > 0) {
        // pread may return fewer bytes than asked for, so the loop goes on from where it stopped;
        // 0 means the end of the file and counts as success.
        ssize_t got = pread(fd, p, n, static_cast<off_t>(at));
        if (got <= 0) return got == 0; // bytes past the end read as zero
        p += got, at += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
}

// The records of a tree in index order, each with the signature of the
// branch entry above its leaf (all ones when the tree has no branch level:
// the source holds no signature of its records then).
std::vector<Record> read_tree(const Source &src, ZOQ_StreamRef ref, uint32_t recordSize, bool summary) {
    std::vector<Record> out;
    if (ref.numEntries == 0) return out;
    ZOQ_StreamDescriptor d;
    // The descriptor refers back to ref, which is this function's own copy and so lives through
    // the whole walk.
    ZOQ_TreeGeometry(&src.md, &d, &ref, recordSize, summary);
    // Goes down depth first, left to right, which yields the records in index order. Here first is
    // the index of the first record below the page, and signature is the one found in the branch
    // entry that led to it.
    struct Walk {
        const Source &src;
        const ZOQ_StreamDescriptor &d;
        std::vector<Record> &out;
        void page(uint64_t offset, uint32_t level, uint64_t first, uint64_t signature) {
            uint64_t left = d.ref->numEntries - first;
            // The last level holds records. With a depth of 1 the root itself is a leaf.
            if (level + 1 == d.depth) {
                // Pages carry no count of their own here; it follows from the index. With 10
                // records and 4 per leaf, the third leaf starts at index 8 and holds 10 - 8 = 2.
                uint64_t n = std::min<uint64_t>(left, d.entriesPerLeaf);
                Bytes leaf(n * d.recordSize);
                pread_all(src.fd, offset, leaf.data(), leaf.size());
                for (uint64_t i = 0; i < n; i++) {
                    Record r;
                    r.bytes.assign(leaf.begin() + i * d.recordSize, leaf.begin() + (i + 1) * d.recordSize);
                    r.signature = signature;
                    out.push_back(std::move(r));
                }
                return;
            }
            uint64_t per = d.recordsPerEntry[level];
            // Rounds up, so a partly filled last child still gets its entry: 10 records left with
            // 4 under each entry give (10 + 3) / 4 = 3 entries.
            uint64_t entries = std::min<uint64_t>((left + per - 1) / per, d.entriesPerBranch);
            Bytes branch(entries * ZOQ_BranchEntrySize);
            pread_all(src.fd, offset, branch.data(), branch.size());
            for (uint64_t e = 0; e < entries; e++) {
                ZOQ_BranchEntry entry;
                ZOQ_BranchEntryDecode(&entry, branch.data() + e * ZOQ_BranchEntrySize);
                // Child e starts e * per records after this page's first, since the children
                // before it are full.
                page(entry.child, level + 1, first + e * per, entry.signature);
            }
        }
    } walk{src, d, out};
    // No branch entry leads to the root, so a tree of a single leaf gives its records all ones.
    walk.page(ref.root, 0, 0, kAllOnes);
    return out;
}

ZOQ_StreamRef ref_at(const Bytes &b, uint32_t at) {
    // A stored reference is two u64 words, the root offset and then the number of entries.
    return {ZOQ_GetU64(b.data() + at), ZOQ_GetU64(b.data() + at + 8)};
}

// The raw bytes of a string stream, block by block through the codec.
bool read_stream(const Source &src, const ZOQ_CompressedStreamRef &ref, std::string *raw) {
    // Uses the page size of the source; the new file's chunks are sized from L.md instead.
    uint32_t chunkSize = ZOQ_ChunkSize(src.md.rawPageSize);
    for (const Record &r : read_tree(src, ref.blocks, ZOQ_BlockRecordSize, false)) {
        ZOQ_BlockRecord b;
        ZOQ_BlockRecordDecode(&b, r.bytes.data());
        // Blocks have to join without a gap or overlap, so each must start where the text so far
        // ends. The second test also keeps the subtraction below from wrapping around.
        if (b.rawOffset != raw->size() || b.offsetInChunk >= chunkSize) return false;
        // The decoder reads up to three bytes past the block.
        const uint32_t avail = chunkSize - b.offsetInChunk;
        // The four extra bytes stay zero and give the decoder room to read past the chunk's end.
        Bytes in(static_cast<size_t>(avail) + 4, 0);
        pread_all(src.fd, b.chunkOffset + b.offsetInChunk, in.data(), avail);
        Bytes out(b.rawLength);
        // The compressed size of the block is not at hand, so the decoder gets the rest of the
        // chunk as its limit and the raw length as the output size.
        if (ZOQ_LzDecompress(in.data(), static_cast<int32_t>(avail), out.data(),
                             static_cast<int32_t>(b.rawLength)) < 0)
            return false;
        raw->append(reinterpret_cast<const char *>(out.data()), out.size());
    }
    // Catches a stream whose blocks join properly but end before or after the stated length.
    return raw->size() == ref.numRawBytes;
}

// ---- Laying the new file out ----

struct Layout {
    // Shared by all choices. A draw added, removed or moved changes the layout that the same seed
    // gives from that point on.
    SplitMix rng;
    Choices choices;
    ZOQ_Metadata md{}; // the new geometry
    // Pieces are named by their index here. Adding one may move the vector's storage, so code that
    // adds pieces keeps indexes and not references.
    std::vector<Piece> pieces;

    uint32_t add_piece(uint32_t size, int group) {
        Piece p;
        // The unused rest of a page is never read; some writers leave
        // whatever was there.
        p.bytes.assign(size, choices.dirtyTails ? 0xEE : 0);
        p.group = group;
        pieces.push_back(std::move(p));
        return static_cast<uint32_t>(pieces.size() - 1);
    }

    // Lays a tree of the records out in the reader's geometry and returns
    // the root piece (kNoPiece for an empty tree).
    uint32_t tree(const std::vector<Record> &records, uint32_t recordSize, bool summary, int group) {
        if (records.empty()) return kNoPiece;
        uint32_t leafPage = summary ? md.sumPageSize : md.rawPageSize;
        // Whole records only: a 512-byte page takes 11 records of 44 bytes, and its last 28 bytes
        // keep the fill from add_piece.
        uint64_t perLeaf = leafPage / recordSize, perBranch = md.branchPageSize / ZOQ_BranchEntrySize;
        // Describes one page of the level just built, with a piece index where the file will hold
        // an offset.
        struct Entry {
            uint64_t key, signature;
            uint32_t piece;
        };
        std::vector<Entry> level;
        for (size_t i = 0; i < records.size(); i += perLeaf) {
            uint32_t page = add_piece(leafPage, group);
            // A page is keyed by its first record. The signature starts at 0 so that it ends as
            // the OR of the records in the page.
            Entry e{ZOQ_GetU64(records[i].bytes.data()), 0, page};
            for (size_t k = i; k < records.size() && k < i + perLeaf; k++) {
                uint32_t at = static_cast<uint32_t>((k - i) * recordSize);
                std::memcpy(pieces[page].bytes.data() + at, records[k].bytes.data(), recordSize);
                // Moves the fixup from record to page positions: position 8 in the third 24-byte
                // record becomes 48 + 8 = 56.
                for (const Fixup &f : records[k].fixups) pieces[page].fixups.push_back({at + f.pos, f.piece});
                e.signature |= records[k].signature;
            }
            level.push_back(e);
        }
        // A lone leaf is already the root and gets no branch page. With 4 entries to a branch, 10
        // leaves become 3 pages and then 1. At least 2 entries must fit in a branch page, or a
        // level would never shrink.
        while (level.size() > 1) {
            std::vector<Entry> above;
            for (size_t i = 0; i < level.size(); i += perBranch) {
                uint32_t page = add_piece(md.branchPageSize, group);
                Entry e{level[i].key, 0, page};
                for (size_t k = i; k < level.size() && k < i + perBranch; k++) {
                    uint32_t at = static_cast<uint32_t>((k - i) * ZOQ_BranchEntrySize);
                    // The child offset is written as 0 and filled in through the fixup added next.
                    ZOQ_BranchEntry b{level[k].key, 0, level[k].signature};
                    ZOQ_BranchEntryEncode(pieces[page].bytes.data() + at, &b);
                    pieces[page].fixups.push_back({at + ZOQ_BranchChildOffset, level[k].piece});
                    e.signature |= level[k].signature;
                }
                above.push_back(e);
            }
            // Levels are built from the bottom up, so children have lower piece indexes than their
            // parents; the orders chosen in relayout build on this.
            level = above;
        }
        return level[0].piece;
    }

    // A tree's stream reference at `at` of a record: the count now, the
    // root once pieces have offsets.
    static void put_ref(Record *r, uint32_t at, uint32_t root, uint64_t count) {
        // Wipes the offset copied from the source, which means nothing in the new file. For an
        // empty tree the 0 stays.
        ZOQ_PutU64(r->bytes.data() + at, 0);
        ZOQ_PutU64(r->bytes.data() + at + 8, count);
        if (root != kNoPiece) r->fixups.push_back({at, root});
    }

    // A string stream: its raw bytes in blocks of the chosen lengths,
    // compressed and packed into chunks.
    // The raw lengths of the blocks a stream of size bytes is cut into.
    std::vector<uint32_t> block_lengths(uint64_t size) {
        std::vector<uint32_t> lengths;
        for (uint64_t at = 0; at < size;) {
            uint64_t n = ZOQ_StringBlockSize;
            // Choice 0 cuts full blocks, 1 draws a length for each block, and 2 mixes the two by a
            // further draw. A drawn length is at least 1, so the loop always advances.
            if (choices.blockLengths == 1 || (choices.blockLengths == 2 && rng.chance(40)))
                n = 1 + rng.below(ZOQ_StringBlockSize);
            // The last block takes just what is left, so the lengths add up to size exactly.
            n = std::min<uint64_t>(n, size - at);
            lengths.push_back(static_cast<uint32_t>(n));
            at += n;
        }
        return lengths;
    }

    // The lengths must add up to raw.size(), as those from block_lengths do for the same size.
    // refAt is where the stream's reference lies in the encoded metadata, and the root's fixup is
    // added to refFixups for that place.
    ZOQ_CompressedStreamRef stream(const std::string &raw, const std::vector<uint32_t> &lengths,
                                   std::vector<Fixup> *refFixups, uint32_t refAt) {
        ZOQ_CompressedStreamRef ref{};
        ref.numRawBytes = raw.size();
        const uint32_t chunkSize = ZOQ_ChunkSize(md.rawPageSize);
        std::vector<Record> blocks;
        uint32_t chunk = kNoPiece, used = chunkSize;
        size_t at = 0;
        for (uint32_t n : lengths) {
            Bytes out(ZOQ_LzOutputSize, 0);
            int32_t size = ZOQ_LzCompress(reinterpret_cast<const uint8_t *>(raw.data()) + at, static_cast<int32_t>(n),
                                          out.data());
            ref.numCompressedBytes += static_cast<uint64_t>(size);
            // Without block gaps the draw is skipped altogether, so this choice also shifts the
            // later draws.
            uint32_t skip = choices.blockGaps && rng.chance(30) ? static_cast<uint32_t>(rng.below(40)) : 0;
            bool early = choices.blockGaps && rng.chance(10);
            // A block never spans two chunks. With chunks of 4096 bytes, 4000 used, 30 skipped and
            // a block of 80, the sum of 4110 is too large, so the block starts a new chunk at 0.
            if (chunk == kNoPiece || early || used + skip + static_cast<uint32_t>(size) > chunkSize) {
                chunk = add_piece(chunkSize, kStrings);
                used = 0;
                skip = 0;
            }
            used += skip;
            std::memcpy(pieces[chunk].bytes.data() + used, out.data(), static_cast<size_t>(size));
            Record r;
            r.bytes.assign(ZOQ_BlockRecordSize, 0);
            // The chunk's offset is still unknown and stored as 0; the fixup two lines on fills it
            // in.
            ZOQ_BlockRecord b{at, 0, used, n};
            ZOQ_BlockRecordEncode(r.bytes.data(), &b);
            r.fixups.push_back({ZOQ_BlockChunkOffset, chunk});
            // Replaces the default of all ones, so the branch entries above block records carry a
            // signature of 0.
            r.signature = 0;
            blocks.push_back(std::move(r));
            used += static_cast<uint32_t>(size);
            at += n;
        }
        ref.blocks.numEntries = blocks.size();
        // Built after the loop, so the chunks of a stream come before the pages of its block tree.
        uint32_t root = tree(blocks, ZOQ_BlockRecordSize, false, kStrings);
        if (root != kNoPiece) refFixups->push_back({refAt, root});
        return ref;
    }
};

// The levels a tree of count records of recordSize bytes takes.
uint32_t depth_of(uint64_t count, uint32_t recordSize, uint32_t leafPage, uint32_t branchPage) {
    // Divides the page sizes as Layout::tree does, so the result matches the tree that gets built.
    // Callers compare it with ZOQ_MaxTreeDepth themselves.
    return ZOQ_TreeDepth(count, leafPage / recordSize, branchPage / ZOQ_BranchEntrySize, 64);
}

// What the choice of page sizes must know about one tree: a summary tree lives in pages of the sum
// size, the others in pages of the raw size.
struct TreeNeed {
    uint64_t count;
    uint32_t recordSize;
    bool summary;
    bool appended; // an export appends to it
};

} // namespace

// The name tables are indexed by the drawn numbers, so their order must match the switch on
// c.order in relayout and the cases in block_lengths.
std::string describe(const Choices &c) {
    static const char *const kOrders[] = {"writer", "reversed", "shuffled", "strings-first", "tables-first"};
    static const char *const kBlocks[] = {"full", "random", "mixed"};
    char text[512];
    std::snprintf(text, sizeof text,
                  "raw %u branch %u sum %u depth %u%s; order %s; blocks %s%s; gaps %s; tails %s; "
                  "core fields %s",
                  c.rawPageSize, c.branchPageSize, c.sumPageSize, c.deepest, c.tight ? " (tight)" : "",
                  kOrders[c.order], kBlocks[c.blockLengths],
                  c.blockGaps ? " with gaps" : "", c.gaps ? "yes" : "no", c.dirtyTails ? "dirty" : "zero",
                  c.coreApart ? "apart" : "as read");
    return text;
}

// Returns false with *error set when the source cannot be read back, no geometry fits or the
// output cannot be written. *chosen is filled in only on success.
bool relayout(const std::string &in, const std::string &out, uint64_t seed, Choices *chosen, std::string *error,
              bool dropRecord) {
    Source src;
    src.file = ZOQ_LoadFile(in.c_str());
    if (src.file == nullptr) {
        *error = "the reader does not load " + in;
        return false;
    }
    src.md = src.file->metadata;
    // A descriptor of its own, since read_tree and read_stream fetch pages by offset and not
    // through the reader.
    src.fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) {
        ZOQ_FreeFile(src.file);
        *error = "cannot open " + in;
        return false;
    }
    // From here on every return closes the descriptor and frees the file; the failures above had
    // to clean up by hand.
    struct Closer {
        Source &s;
        ~Closer() {
            close(s.fd);
            ZOQ_FreeFile(s.file);
        }
    } closer{src};

    Layout L{SplitMix{seed * 0x9E3779B97F4A7C15ull + 0x5EED}, {}, {}, {}};
    Choices &c = L.choices;
    // Must stay below the number of names in describe and of cases in the switch further down.
    c.order = static_cast<uint32_t>(L.rng.below(5));
    c.blockLengths = static_cast<uint32_t>(L.rng.below(3));
    c.blockGaps = L.rng.chance(50);
    // Concerns space between pieces of the file, while blockGaps concerns space between blocks
    // inside a chunk.
    c.gaps = L.rng.chance(70);
    c.dirtyTails = L.rng.chance(40);
    c.coreApart = L.rng.chance(60);

    // ---- Everything the file holds, in the source's order ----
    const ZOQ_Metadata &md = src.md;
    struct ItemCopy {
        uint32_t kind;
        Record record;
        std::vector<std::vector<Record>> trees; // 20 resolutions
        // The record size of each resolution, kept because the trees are laid out again with it; 0
        // where there is no signal or no record.
        std::vector<uint32_t> sizes;
        std::vector<Record> side; // mappings or functions
    };
    std::vector<ItemCopy> items;
    std::vector<TreeNeed> needs;
    // Largest record seen for either kind of page; the raw size starts at an item record because
    // the item tables use raw pages.
    uint32_t largestRaw = ZOQ_ItemRecordSize, largestSum = 44;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        std::vector<Record> table = read_tree(src, md.items[k], ZOQ_ItemRecordSize, false);
        // The generic table is counted with one record more than it holds, so the page sizes
        // chosen leave room for it.
        needs.push_back({md.items[k].numEntries + (k == ZOQ_KindGeneric), ZOQ_ItemRecordSize, false, true});
        for (uint64_t i = 0; i < table.size(); i++) {
            ItemCopy item{k, std::move(table[i]), {}, {}, {}};
            ZOQ_Signal *signal = ZOQ_GetItem(src.file, static_cast<uint8_t>(k), static_cast<int32_t>(i));
            for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++) {
                uint32_t size = signal != nullptr ? ZOQ_RecordSize(signal, r) : 0;
                // The reference comes from the item's stored bytes, while the record size comes
                // from the reader's view of the same item.
                ZOQ_StreamRef ref = ref_at(item.record.bytes, ZOQ_ItemResolutionsOffset + r * ZOQ_StreamRefSize);
                item.sizes.push_back(size);
                item.trees.push_back(size != 0 ? read_tree(src, ref, size, r != 0) : std::vector<Record>{});
                // Without a record size the tree can be neither read nor copied, and going on
                // would silently lose its records.
                if (ref.numEntries != 0 && size == 0) {
                    *error = "an item tree of records of no size";
                    return false;
                }
                if (ref.numEntries != 0) {
                    needs.push_back({ref.numEntries, size, r != 0, false});
                    (r != 0 ? largestSum : largestRaw) = std::max(r != 0 ? largestSum : largestRaw, size);
                }
            }
            // Only these two kinds own a side tree. The sizes of 16 and 24 bytes must agree with
            // those used when the tree is laid out again.
            if (k == ZOQ_KindAddressSpace || k == ZOQ_KindExecutable) {
                uint32_t at = k == ZOQ_KindAddressSpace ? ZOQ_ItemMappingsAt : ZOQ_ItemFunctionsAt;
                uint32_t size = k == ZOQ_KindAddressSpace ? 16 : 24;
                ZOQ_StreamRef ref = ref_at(item.record.bytes, at);
                item.side = read_tree(src, ref, size, false);
                needs.push_back({ref.numEntries, size, false, false});
            }
            items.push_back(std::move(item));
        }
    }
    std::vector<Record> enums = read_tree(src, md.enums, ZOQ_EnumRecordSize, false);
    std::vector<std::vector<Record>> enumValues;
    // enumValues runs parallel to enums: entry e holds the values of enumeration e.
    for (const Record &e : enums) {
        ZOQ_StreamRef ref = ref_at(e.bytes, ZOQ_EnumValuesOffset);
        enumValues.push_back(read_tree(src, ref, ZOQ_EnumValueSize, false));
        needs.push_back({ref.numEntries, ZOQ_EnumValueSize, false, false});
    }
    needs.push_back({md.enums.numEntries, ZOQ_EnumRecordSize, false, true});
    std::vector<Record> fields = read_tree(src, md.genericTypes, ZOQ_FieldRecordSize, false);
    needs.push_back({md.genericTypes.numEntries, ZOQ_FieldRecordSize, false, true});
    std::string constRaw, ephemeralRaw;
    if (!read_stream(src, md.constStrings, &constRaw) || !read_stream(src, md.ephemeralStrings, &ephemeralRaw)) {
        *error = "a string stream does not read back whole";
        return false;
    }

    // ---- The geometry: small pages from the seed, grown until every tree
    // fits five levels ----
    static const uint32_t kRaw[] = {512, 512, 1024, 2048, 4096, 16384, 131072};
    // Sizes listed twice are drawn twice as often: 64 and 128 each fill two of the eight places.
    static const uint32_t kBranch[] = {64, 64, 128, 128, 256, 1024, 4096, 32768};
    static const uint32_t kSum[] = {512, 512, 1024, 4096, 16384, 131072};
    // The drawn raw and sum sizes are just a start: each is doubled until one record of the
    // largest size fits, so 512 becomes 1024 for a record of 600 bytes.
    uint32_t raw = kRaw[L.rng.below(std::size(kRaw))];
    uint32_t branch = kBranch[L.rng.below(std::size(kBranch))];
    uint32_t sum = kSum[L.rng.below(std::size(kSum))];
    while (raw < largestRaw) raw *= 2;
    while (sum < largestSum) sum *= 2;
    // Cut before the page sizes are settled, because the number of blocks decides how deep the
    // block trees get. The same vectors go to L.stream later, so the counts tested here are the
    // ones built.
    const std::vector<uint32_t> constLengths = L.block_lengths(constRaw.size());
    const std::vector<uint32_t> ephemeralLengths = L.block_lengths(ephemeralRaw.size());
    needs.push_back({constLengths.size(), ZOQ_BlockRecordSize, false, true});
    needs.push_back({ephemeralLengths.size(), ZOQ_BlockRecordSize, false, true});
    // Each pass enlarges one size for the first tree that is too deep and then tests all trees
    // again. Raw and branch pages take turns: from raw 512 and branch 64, repeated misfits of raw
    // trees give branch 128, then raw 1024, then branch 256.
    for (bool grow_raw = false;; grow_raw = !grow_raw) {
        bool fits = true;
        for (const TreeNeed &t : needs)
            if (depth_of(t.count, t.recordSize, t.summary ? sum : raw, branch) > ZOQ_MaxTreeDepth) {
                fits = false;
                // A summary tree that is too deep enlarges the summary pages alone.
                if (t.summary) sum *= 2;
                else if (grow_raw || branch >= ZOQ_MaxPageSize) raw *= 2;
                else branch *= 2;
                break;
            }
        if (fits) break;
        // Tested right after the doubling, so a size above the limit is never accepted as a fit.
        if (raw > ZOQ_MaxPageSize || sum > ZOQ_MaxPageSize || branch > ZOQ_MaxPageSize) {
            *error = "no geometry of five levels holds the file";
            return false;
        }
    }
    c.rawPageSize = raw, c.branchPageSize = branch, c.sumPageSize = sum;
    // Starts from the source's metadata so that fields not touched below carry over unchanged.
    L.md = md;
    L.md.rawPageSize = raw;
    L.md.branchPageSize = branch;
    L.md.sumPageSize = sum;
    // The new file holds a single revision, so there is no earlier metadata block to point to.
    L.md.previousMetadataOffset = 0;
    // Deepest tree, and whether an append of a few records to a table an
    // export extends may need a sixth level.
    for (const TreeNeed &t : needs) {
        uint32_t page = t.summary ? sum : raw;
        c.deepest = std::max(c.deepest, depth_of(t.count, t.recordSize, page, branch));
        if (t.appended && depth_of(t.count + 8, t.recordSize, page, branch) > ZOQ_MaxTreeDepth) c.tight = true;
    }

    // Takes the first record from the tree at resolution 0 of each item that has one; the
    // summaries stay as read. Trees only get shorter, so the geometry chosen above still fits.
    if (dropRecord)
        for (ItemCopy &item : items)
            if (!item.trees[0].empty()) item.trees[0].erase(item.trees[0].begin());

    // ---- Core items' two words: the reader keeps them apart from the
    // group id; number the hardware threads from 0 instead of by id ----
    if (c.coreApart) {
        // Maps each word to a number in order of first appearance: the words 7, 3, 7 become 0, 1,
        // 0.
        std::map<uint32_t, uint32_t> number;
        for (ItemCopy &item : items)
            if (item.kind == ZOQ_KindCore) {
                uint8_t *a = item.record.bytes.data() + ZOQ_ItemCoreWordAAt;
                // The map's size is taken before the insertion and serves as the next free number;
                // for a word already present, emplace keeps the old one.
                auto n = number.emplace(ZOQ_GetU32(a), static_cast<uint32_t>(number.size())).first->second;
                ZOQ_PutU32(a, n);
            }
    }

    // ---- Pieces: data trees, item tables, strings, metadata ----
    for (ItemCopy &item : items) {
        // Writes the new references into the item's record, which has to happen before the records
        // are copied into their table below.
        for (uint32_t r = 0; r < ZOQ_MaxResolutions; r++) {
            uint32_t root = L.tree(item.trees[r], item.sizes[r], r != 0, kData);
            Layout::put_ref(&item.record, ZOQ_ItemResolutionsOffset + r * ZOQ_StreamRefSize, root,
                            item.trees[r].size());
        }
        if (item.kind == ZOQ_KindAddressSpace || item.kind == ZOQ_KindExecutable) {
            bool vas = item.kind == ZOQ_KindAddressSpace;
            uint32_t root = L.tree(item.side, vas ? 16 : 24, false, kData);
            Layout::put_ref(&item.record, vas ? ZOQ_ItemMappingsAt : ZOQ_ItemFunctionsAt, root, item.side.size());
        }
    }
    // The values come first here too, since enums is laid out as a tree only after its records
    // name them.
    for (size_t e = 0; e < enums.size(); e++) {
        uint32_t root = L.tree(enumValues[e], ZOQ_EnumValueSize, false, kTables);
        Layout::put_ref(&enums[e], ZOQ_EnumValuesOffset, root, enumValues[e].size());
    }
    // Positions here count from the start of the metadata block; the list is handed to the
    // metadata piece once that exists.
    std::vector<Fixup> metaFixups;
    for (uint32_t k = 0; k < ZOQ_ItemKindCount; k++) {
        std::vector<Record> table;
        for (ItemCopy &item : items)
            if (item.kind == k) table.push_back(item.record);
        uint32_t root = L.tree(table, ZOQ_ItemRecordSize, false, kTables);
        // The root is 0 for now and is overwritten through metaFixups, since the metadata is
        // encoded before any piece has an offset.
        L.md.items[k] = {0, table.size()};
        if (root != kNoPiece) metaFixups.push_back({ZOQ_MetadataItemTablesOffset + k * ZOQ_StreamRefSize, root});
    }
    uint32_t enumRoot = L.tree(enums, ZOQ_EnumRecordSize, false, kTables);
    L.md.enums = {0, enums.size()};
    if (enumRoot != kNoPiece) metaFixups.push_back({ZOQ_MetadataEnumsOffset, enumRoot});
    uint32_t fieldRoot = L.tree(fields, ZOQ_FieldRecordSize, false, kTables);
    L.md.genericTypes = {0, fields.size()};
    if (fieldRoot != kNoPiece) metaFixups.push_back({ZOQ_MetadataGenericTypesOffset, fieldRoot});
    L.md.constStrings = L.stream(constRaw, constLengths, &metaFixups, ZOQ_MetadataConstStringsOffset);
    L.md.ephemeralStrings = L.stream(ephemeralRaw, ephemeralLengths, &metaFixups, ZOQ_MetadataEphemeralStringsOffset);
    // Has to be the last piece added, because the order below drops its highest index to set the
    // metadata aside.
    uint32_t meta = L.add_piece(ZOQ_MetadataRegionSize, kMeta);
    // Clears the fill that add_piece may have left, so the rest of the region after the encoded
    // block is zero whatever dirtyTails says.
    std::fill(L.pieces[meta].bytes.begin(), L.pieces[meta].bytes.end(), 0);
    ZOQ_MetadataEncode(L.pieces[meta].bytes.data(), &L.md);
    L.pieces[meta].fixups = metaFixups;

    // ---- Order and offsets ----
    std::vector<uint32_t> order(L.pieces.size());
    std::iota(order.begin(), order.end(), 0);
    order.pop_back(); // the metadata goes last
    // Sorts by a group's position in the list. The sort is stable, so pieces of one group keep the
    // order they had before.
    auto by_group = [&](const std::vector<int> &groups) {
        std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
            auto rank = [&](uint32_t p) {
                return std::find(groups.begin(), groups.end(), L.pieces[p].group) - groups.begin();
            };
            return rank(a) < rank(b);
        });
    };
    switch (c.order) {
    case 0: break; // data, tables, strings: children before their parents
    // Children were created before their parents, so reversing puts each root ahead of the pages
    // below it.
    case 1: std::reverse(order.begin(), order.end()); break;
    case 2:
        // Swaps each place from the end with a drawn one at or before it; with fewer than two
        // pieces nothing happens.
        for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[L.rng.below(i)]);
        break;
    case 3: by_group({kStrings, kTables, kData}); break;
    case 4:
        // Reversed before the stable sort, so that inside each group the parents come before their
        // children.
        std::reverse(order.begin(), order.end());
        by_group({kTables, kData, kStrings});
        break;
    }
    // Everything a revision names was written before its metadata block.
    order.push_back(meta);
    uint64_t at = ZOQ_HeaderPageSize;
    for (uint32_t p : order) {
        // Gaps are not rounded to any alignment: they run from 1 + 0 = 1 byte to 5000 + 15 = 5015
        // bytes, so pieces may start at odd offsets.
        if (c.gaps && L.rng.chance(35)) {
            static const uint64_t kGap[] = {1, 3, 8, 24, 100, 1000, 2049, 5000};
            at += kGap[L.rng.below(std::size(kGap))] + L.rng.below(16);
        }
        L.pieces[p].offset = at;
        at += L.pieces[p].bytes.size();
    }

    // ---- The image ----
    Bytes image(at, 0);
    for (uint32_t p : order) {
        Piece &piece = L.pieces[p];
        // All offsets are set by now, so a piece may name one that lies before or after it in the
        // file.
        for (const Fixup &f : piece.fixups) ZOQ_PutU64(piece.bytes.data() + f.pos, L.pieces[f.piece].offset);
        std::memcpy(image.data() + piece.offset, piece.bytes.data(), piece.bytes.size());
    }
    // Walks the image alongside the pieces, which order lists by rising offset. The cursor p
    // passes the pieces that end at or before byte i, so a byte lying before piece p belongs to no
    // piece.
    if (c.gaps) // what lay in the gaps before: bytes nothing names
        for (uint64_t i = ZOQ_HeaderPageSize, p = 0; i < image.size(); i++) {
            while (p < order.size() && L.pieces[order[p]].offset + L.pieces[order[p]].bytes.size() <= i) p++;
            // A different value from the 0xEE of page tails, so the two kinds of filler can be
            // told apart in a dump.
            if (p < order.size() && L.pieces[order[p]].offset > i) image[i] = 0x5A;
        }
    ZOQ_Header header;
    ZOQ_HeaderInit(&header);
    // The header is the one fixed place a reader starts from; everything else is reached through
    // this offset.
    header.metadataOffset = L.pieces[meta].offset;
    header.sequence = 1;
    ZOQ_HeaderEncode(image.data(), &header);

    // An old marker goes away before the output is touched, and a new one is made only after the
    // output has been closed without error, so its presence means the file is complete.
    std::string marker = out + ".ready";
    unlink(marker.c_str());
    FILE *f = std::fopen(out.c_str(), "wb");
    // The result of fclose counts too, because buffered bytes may fail to reach the file only at
    // that point.
    if (f == nullptr || std::fwrite(image.data(), 1, image.size(), f) != image.size() || std::fclose(f) != 0) {
        *error = "cannot write " + out;
        return false;
    }
    // The marker stays empty; its existence is the whole message.
    FILE *m = std::fopen(marker.c_str(), "wb");
    if (m == nullptr || std::fclose(m) != 0) {
        *error = "cannot make " + marker;
        return false;
    }
    *chosen = c;
    return true;
}

} // namespace zoqrelayout
