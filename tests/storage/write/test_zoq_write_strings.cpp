// The writer's string streams: blocks, chunks, publishes and reopen, read
// back through the reader.
#include "zoqw_test_util.h"

#include "storage/write/zoq_compressed_stream.h"

namespace {

using namespace zoqwtest;

class Strings : public WriterTest {};

// The number keeps every text distinct, while 0 to 36 trailing x's vary the lengths so that texts
// do not line up with block edges. For example, text_of(38) is "text number 38x".
std::string text_of(int i) { return "text number " + std::to_string(i) + std::string(i % 37, 'x'); }

TEST_F(Strings, TextsAcrossBlocksPublishesAndReopen) {
    create();
    std::vector<ZOQ_StringId> ids;
    for (int i = 0; i < 3000; i++) {
        // Multiples of 3 pass false and go to the ephemeral strings, the others to the constant
        // strings, so both streams grow side by side.
        ids.push_back(ZOQWrite_InternString(text_of(i).c_str(), i % 3 != 0));
        if (i == 1000) ZOQWrite_Publish(); // blocks of a publish may be short
    }
    uint64_t raw = zoqFile.metadata.constStrings.numRawBytes;
    EXPECT_GT(raw, 3 * 8192u);
    ZOQWrite_CloseFile();
    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    // The reopened intern table knows every old text at its old id.
    for (int i = 1; i < 3000; i += 3) EXPECT_EQ(ZOQWrite_InternString(text_of(i).c_str(), true), ids[i]) << i;
    // Interning known texts must add no bytes, so the count still equals the one taken before the
    // close.
    EXPECT_EQ(zoqFile.metadata.constStrings.numRawBytes, raw);
    for (int i = 3000; i < 3500; i++) ids.push_back(ZOQWrite_InternString(text_of(i).c_str(), i % 3 != 0));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 3500; i++) ASSERT_STREQ(ZOQ_GetString(file, ids[i]), text_of(i).c_str()) << i;
    EXPECT_EQ(file->metadata.constStrings.numRawBytes, ZOQ_GetU64(&file->metadata.constStrings.numRawBytes));
    ZOQ_FreeFile(file);
}

TEST_F(Strings, BlockRecordsDescribeTheirChunks) {
    create();
    std::string big(20000, 'a');
    // The step of 7919 is 15 modulo 26, giving "ape..." with a period of 26. As 8192 is no
    // multiple of 26, neighbouring blocks start on different letters and a swapped block would
    // show.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>('a' + (i * 7919) % 26);
    ZOQ_StringId id = ZOQWrite_InternString(big.c_str(), false);
    ZOQ_CompressedStream *s = zoqFile.ephemeralStream;
    EXPECT_EQ(s->bytesProcessed, 16384u) << "two full blocks so far";
    ZOQ_CompressedStreamClose(s);
    // The close flushes the remainder: 20000 characters and the terminating zero make 20001 bytes,
    // so the third block holds 20001 - 16384 = 3617.
    EXPECT_EQ(s->bytesProcessed, 20001u);
    EXPECT_EQ(zoqFile.metadata.ephemeralStrings.blocks.numEntries, 3u);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    EXPECT_EQ(std::string(ZOQ_GetString(file, id)), big);
    ZOQ_FreeFile(file);
}

} // namespace
