/*
 * Checks a byte buffer that packs typed values at aligned offsets and reads them back. Values
 * enter at the write offset and leave at a separate read offset, so the tests either compare the
 * raw bytes or read in the same order as they wrote. Both sides align to the value's size, which
 * is why a read sequence has to mirror the write sequence. The last tests use the same buffer for
 * collecting text and splitting it into lines.
 */
#include "eventloop/text/ut_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"

namespace {

// Copies everything up to the write offset, whatever has been read so far.
std::vector<uint8_t> written(const UTPackBuffer &b) {
    return std::vector<uint8_t>(b.data(), b.data() + b.writeOffset());
}

// Turns a missing line into "<null>", so it stays distinct from an empty one. The line is heap
// memory the caller has to release.
std::string take_line(UTPackBuffer &b, bool partial) {
    char *line = b.readLine(partial);
    if (line == nullptr)
        return "<null>";
    std::string s(line);
    gen_free_hook(line);
    return s;
}

} // namespace

TEST(UTPackBuffer, AlignsValuesAndZeroesTheGaps) {
    UTPackBuffer b;
    b.putByte(1);
    b.putU32(2);
    EXPECT_EQ(written(b), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
    // The byte lands at offset 8; the 16-bit value needs an even offset, so it goes to 10 and byte
    // 9 is zeroed.
    b.putByte(3);
    b.putU16(0x0405);
    EXPECT_EQ(written(b), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 5, 4}));
    EXPECT_EQ(ut_native_word(0x12345678u), 0x12345678u);
}

TEST(UTPackBuffer, RoundTripsInBothWordOrders) {
    for (bool low_first : {false, true}) {
        UTPackBuffer b;
        b.setWordOrder(low_first);
        b.putByte(7);
        b.putU64(0x1122334455667788ull);
        b.putDouble(2.5);
        b.putFloat(-1.25f);
        b.putString("text");
        b.putString(nullptr);
        uint16_t shorts[3] = {1, 2, 0xFFFF};
        b.putCountedArray(shorts, 3, 2);
        uint64_t longs[2] = {0x0102030405060708ull, 42};
        b.putArray(longs, 2, 8);

        EXPECT_EQ(b.getByte(), 7);
        EXPECT_EQ(b.getU64(), 0x1122334455667788ull);
        EXPECT_EQ(b.getDouble(), 2.5);
        EXPECT_EQ(b.getFloat(), -1.25f);
        char *text = b.getString();
        EXPECT_STREQ(text, "text");
        gen_free_hook(text);
        EXPECT_EQ(b.getString(), nullptr);
        uint32_t count = 0;
        // The array comes back as a new allocation owned by the caller; the count is asserted
        // before back[2] is touched.
        auto *back = static_cast<uint16_t *>(b.getCountedArray(&count, 2));
        ASSERT_EQ(count, 3u);
        EXPECT_EQ(back[2], 0xFFFF);
        gen_free_hook(back);
        uint64_t longs_back[2] = {};
        b.getArray(longs_back, 2, 8);
        EXPECT_EQ(longs_back[0], longs[0]) << low_first;
        EXPECT_EQ(longs_back[1], 42u);
        EXPECT_EQ(b.available(), 0u);
    }
    // The high word comes first with the flag clear.
    UTPackBuffer b;
    b.putU64(0x0000000100000002ull);
    EXPECT_EQ(written(b), (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0}));
}

TEST(UTPackBuffer, ShortReadsYieldWhatIsThere) {
    UTPackBuffer two("\x34\x12", 2);
    EXPECT_EQ(two.getU32(), 0x1234u);
    EXPECT_EQ(two.available(), 0u);
    EXPECT_EQ(two.getByte(), 0);
    UTPackBuffer one("\x09", 1);
    EXPECT_EQ(one.getU16(), 9);
    // Three bytes are no usable size for a 32-bit read: the result is 0, yet all three are
    // consumed. Two bytes, as above, still give their 16-bit value.
    UTPackBuffer three("\x01\x02\x03", 3);
    EXPECT_EQ(three.getU32(), 0u);
    EXPECT_EQ(three.available(), 0u);
    UTPackBuffer truncated;
    // A length of 10 with only a short text behind it: the string read gives null and uses up the
    // rest.
    truncated.putU32(10);
    truncated.putBytes("abc");
    EXPECT_EQ(truncated.getString(), nullptr);
    EXPECT_EQ(truncated.available(), 0u);
}

TEST(UTPackBuffer, ArrayElementsConvertBetweenSizes) {
    UTPackBuffer b;
    b.setWordOrder(true);
    uint16_t in[3] = {0x0102, 0xFFFE, 7};
    b.putArray(in, 3, 2);
    uint32_t wide[3] = {};
    // Widening fills with zeros, so 0xFFFE does not turn negative.
    b.getArray(wide, 3, 4);
    EXPECT_EQ(wide[0], 0x0102u);
    EXPECT_EQ(wide[1], 0xFFFEu);
    b.setReadOffset(0);
    // The nines show that the fourth element is really written as 0, not left alone. Narrowing
    // keeps the low byte: 0x0102 becomes 0x02.
    uint8_t narrow[4] = {9, 9, 9, 9};
    b.getArray(narrow, 4, 1); // one element more than stored: zeroed
    EXPECT_EQ(narrow[0], 0x02);
    EXPECT_EQ(narrow[1], 0xFE);
    EXPECT_EQ(narrow[3], 0);
    EXPECT_EQ(b.available(), 0u);
}

TEST(UTPackBuffer, OffsetsAndAtForms) {
    UTPackBuffer b(4);
    b.putU32(1);
    b.putU32(2);
    // The At forms work at the caller's offset and move it on: the write replaces the 2 at offset
    // 4 and leaves at on 8.
    size_t at = 4;
    b.putU32At(&at, 99);
    EXPECT_EQ(at, 8u);
    size_t r = 0;
    EXPECT_EQ(b.getU32At(&r), 1u);
    EXPECT_EQ(b.getU32At(&r), 99u);
    EXPECT_EQ(b.getU32At(&r), 0u);
    EXPECT_EQ(r, b.writeOffset());
    // Offsets are clamped: 1000 ends at the write offset, 8, and going back 100 from there stops
    // at 0.
    EXPECT_EQ(b.setReadOffset(1000), 0u);
    EXPECT_EQ(b.readOffset(), b.writeOffset());
    b.advanceRead(-100);
    EXPECT_EQ(b.readOffset(), 0u);
    // Four bytes before the write offset of 8 is offset 4, where the 99 was stored.
    b.setReadBeforeWrite(4);
    EXPECT_EQ(b.getU32(), 99u);
    b.setWriteOffset(64);
    EXPECT_GE(b.capacity(), 64u);
}

TEST(UTPackBuffer, TextCollectsAcrossCrLfSplits) {
    UTPackBuffer b;
    b.appendText("a\r", 2);
    b.appendText("\nb", 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.data()), b.writeOffset()), "a\nb");
    UTPackBuffer c;
    // Just the CR directly before an LF is dropped; the others stay, including the last one, which
    // is followed by q in the next call.
    c.appendText("x\r\ry\r\n\rz\r", 9);
    c.appendText("q", 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(c.data()), c.writeOffset()), "x\r\ry\n\rz\rq");
}

TEST(UTPackBuffer, ReadLineAndLfToCrlf) {
    UTPackBuffer b;
    b.appendText("x\ny", 3);
    EXPECT_EQ(take_line(b, false), "x");
    // The unterminated "y" stays in the buffer until a partial line is asked for.
    EXPECT_EQ(take_line(b, false), "<null>");
    EXPECT_EQ(take_line(b, true), "y");
    EXPECT_EQ(take_line(b, true), "<null>");

    UTPackBuffer w("x\ny\n", 4);
    EXPECT_EQ(w.lfToCrlf(0), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(w.data()), w.writeOffset()), "x\r\ny\r\n");
}
