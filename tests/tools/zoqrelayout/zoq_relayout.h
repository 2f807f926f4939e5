// A second writer of trace files, for the tests only: it reads a sound file
// through the project's reader and writes the same content (the newest
// revision: every item record, every tree of records, the enums, the
// generic types and both string streams, byte for byte as the reader reads
// them) laid out as another writer of the format may lay it out, chosen
// from a seed:
//   - page sizes down to what the reader takes: raw pages from 512 bytes,
//     branch pages from 64 (two entries), summary pages from 512, each grown
//     only as far as every tree needs to stay within five levels, so that
//     small pages give trees of up to five levels;
//   - string blocks of other raw lengths than 8192 (any from 1), packed into
//     chunks that start wherever the layout puts them (off any grain), with
//     bytes skipped between blocks and chunks begun before the last is full;
//   - pieces (pages, chunks, the metadata region) in another order: the
//     writer's, reversed, shuffled, or grouped by kind, with gaps of any
//     length between them and unused page tails left dirty;
//   - the two u32 words of Core items (+56, +60) by another convention than
//     the writer's: +56 numbers the hardware threads from 0 instead of
//     repeating the thread's id (the group id), which the reader does not
//     need equal.
// It leaves: the records themselves, their order and the item order in
// each table (record indexes are references), the metadata block after
// everything it names (as a publish writes it), the string ids (so the raw
// streams stay byte for byte), the revision chain (one revision is written),
// and the tree geometry the reader computes from each count (full pages but
// the last of each level). Branch signatures are the source's: each entry
// holds the OR of the source's entries over its records, or all ones where
// the source had no branch level, since the records' own signatures are not
// in the file; a wider signature only stops a reader skipping a page.
// The file gets its ".ready" marker when it is complete.
#pragma once

#include <cstdint>
#include <string>

namespace zoqrelayout {

struct Choices {
    uint32_t rawPageSize = 0, branchPageSize = 0, sumPageSize = 0;
    uint32_t deepest = 0; // levels of the deepest tree
    // An export's append of a few records to a table it extends (the item
    // table of Generic items, the generic types, the enums, a block table)
    // may need a sixth level.
    bool tight = false;
    uint32_t order = 0; // 0 the writer's, 1 reversed, 2 shuffled, 3 strings first, 4 tables first
    uint32_t blockLengths = 0; // 0 all 8192, 1 any, 2 mixed
    bool blockGaps = false;
    bool gaps = false;
    bool dirtyTails = false;
    bool coreApart = false;
};

// One line naming the choices.
std::string describe(const Choices &choices);

// Writes the relayout of in to out (and out's marker) by seed; false with
// *error when the reader does not load in or no layout of five levels holds
// it.
// With dropRecord (a deliberate fault, for the tests that show their checks
// can fail) the newest raw record of every item is left out.
bool relayout(const std::string &in, const std::string &out, uint64_t seed, Choices *chosen, std::string *error,
              bool dropRecord = false);

} // namespace zoqrelayout
