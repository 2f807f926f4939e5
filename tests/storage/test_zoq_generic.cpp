// Generic record types: field records, size rules, layout limits, reading a
// type from a table, field signatures and the ZOX_ field packing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/geninit.h"
#include "storage/common/zoq_common.h"
#include "storage/common/zoq_generic.h"

namespace {

// Defaults describe a raw field with no link that is not the last of its type. The name id,
// display format and status enum are fixed, recognisable values, so SizeRulesReportAndCorrect can
// check that they reach the stored field unchanged.
ZOQ_FieldRecord field(uint32_t type, uint8_t size, bool summary = false, uint16_t raw = ZOQ_NoRawField,
                      bool last = false) {
    ZOQ_FieldRecord r{};
    r.nameId = 0x1234500;
    r.type = type;
    r.size = size;
    r.displayFormat = ZOQ_DisplayHex;
    r.statusEnum = 0x8007;
    r.last = last;
    r.summary = summary;
    r.rawIndex = raw;
    return r;
}

// A null type starts a new one. Callers must go on with the returned pointer, as the tests do by
// assigning it back after each call. The temporary record passed in lives only until the call
// returns.
ZOQ_GenericType *add(ZOQ_GenericType *type, const ZOQ_FieldRecord &r) { return ZOQ_GenericTypeAddField(type, &r); }

class Generic : public testing::Test {
  protected:
    // The program name is the prefix of each error message, so the exact stderr comparisons below
    // depend on it being set before a test runs.
    void SetUp() override { gen_setprogname("zoqtest"); }
};
using GenericDeathTest = Generic;

TEST_F(Generic, FieldRecordLayout) {
    // Each wide field has distinct bytes, so a swapped byte order or a field stored at the wrong
    // offset shows up in the comparison.
    ZOQ_FieldRecord r{0x0102030405060708ULL, 5, 4, 0x0A0B0C0D, 0x1112131415161718ULL, 1, 1, 0xFFFE};
    // One byte more than a record, filled with 0xEE, shows whether the store writes past its end.
    uint8_t bytes[ZOQ_FieldRecordSize + 1];
    std::memset(bytes, 0xEE, sizeof bytes);
    ZOQ_FieldRecordStore(bytes, &r);
    // The record is packed without padding and little-endian: 8 + 4 + 1 + 4 + 8 + 1 + 1 + 2 = 29
    // bytes. The size byte at offset 12 leaves the display format unaligned at 13, so a plain
    // struct copy would not match.
    const uint8_t expected[ZOQ_FieldRecordSize] = {
        0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, // name
        0x05, 0x00, 0x00, 0x00,                         // field type
        0x04,                                           // size
        0x0D, 0x0C, 0x0B, 0x0A,                         // display format
        0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, // status enum
        0x01, 0x01,                                     // last, summary
        0xFE, 0xFF};                                    // linked raw field
    EXPECT_EQ(std::memcmp(bytes, expected, ZOQ_FieldRecordSize), 0);
    EXPECT_EQ(bytes[ZOQ_FieldRecordSize], 0xEE);
    ZOQ_FieldRecord back{};
    ZOQ_FieldRecordLoad(&back, bytes);
    EXPECT_EQ(back.nameId, r.nameId);
    EXPECT_EQ(back.type, r.type);
    EXPECT_EQ(back.size, r.size);
    EXPECT_EQ(back.displayFormat, r.displayFormat);
    EXPECT_EQ(back.statusEnum, r.statusEnum);
    EXPECT_EQ(back.last, 1);
    EXPECT_EQ(back.summary, 1);
    EXPECT_EQ(back.rawIndex, 0xFFFE);
}

TEST_F(Generic, Names) {
    EXPECT_STREQ(ZOQ_FieldTypeName(ZOX_Null), "Empty");
    EXPECT_STREQ(ZOQ_FieldTypeName(ZOX_UInt), "Unsigned Integer");
    EXPECT_STREQ(ZOQ_FieldTypeName(ZOX_TextAddr), "Text Address");
    EXPECT_STREQ(ZOQ_FieldTypeName(ZOX_Duration), "Runtime Accumulation");
    EXPECT_STREQ(ZOQ_FieldTypeName(ZOX_Max), "Max");
    // A number without a name gives a null pointer, not a placeholder text, so callers have to
    // check before printing.
    EXPECT_EQ(ZOQ_FieldTypeName(12), nullptr);
    EXPECT_STREQ(ZOQ_DisplayFormatName(ZOQ_DisplayDefault), "Default");
    EXPECT_STREQ(ZOQ_DisplayFormatName(ZOQ_DisplayPosition), "RUR Position");
    EXPECT_STREQ(ZOQ_DisplayFormatName(ZOQ_DisplayContext), "Context Menu Label");
    EXPECT_EQ(ZOQ_DisplayFormatName(10), nullptr);
}

TEST_F(Generic, SizeRulesReportAndCorrect) {
    // A bad size is reported and replaced, not refused. Integers are clamped to 1 to 8, so 9 is
    // stored as 8. Floats take only 4 or 8: 6 lies between them, gets its own message and falls
    // back to 4. Types with a fixed size go to that size from either side, as 200 does to 4 for a
    // REF.
    struct Case {
        uint32_t type;
        uint8_t size, stored;
        const char *message;
    } cases[] = {
        {ZOX_Int, 0, 1, "zoqtest: error: field size is wrong: 0 < 1\n"},
        {ZOX_Int, 9, 8, "zoqtest: error: field size is wrong: 9 > 8\n"},
        {ZOX_Int, 3, 3, ""},
        {ZOX_Float, 6, 4, "zoqtest: error: invalid size for float: 6\n"},
        {ZOX_Float, 2, 4, "zoqtest: error: field size is wrong: 2 < 4\n"},
        {ZOX_Float, 8, 8, ""},
        {ZOX_Status, 8, 4, "zoqtest: error: field size is wrong: 8 > 4\n"},
        {ZOX_Signature, 4, 8, "zoqtest: error: field size is wrong: 4 < 8\n"},
        {ZOX_String, 5, 5, ""},
        {ZOX_Null, 3, 0, "zoqtest: error: field size is wrong: 3 > 0\n"},
        {ZOX_Ref, 200, 4, "zoqtest: error: field size is wrong: 200 > 4\n"},
    };
    for (const Case &c : cases) {
        // Capturing has to start before the field is added, because the message is written during
        // that call.
        testing::internal::CaptureStderr();
        ZOQ_GenericType *type = add(nullptr, field(c.type, c.size));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.type << "/" << int(c.size);
        ASSERT_EQ(type->rawCount, 1u);
        EXPECT_EQ(type->rawFields[0].size, c.stored);
        EXPECT_EQ(type->rawDataSize, c.stored);
        // A raw record is 8 bytes plus the corrected data size, so an integer asked for with 9
        // bytes gives 8 + 8 = 16. With no summary field, the summary record stays at its bare 28
        // bytes.
        EXPECT_EQ(type->rawRecordSize, 8u + c.stored);
        EXPECT_EQ(type->sumRecordSize, 28u);
        EXPECT_EQ(type->rawFields[0].nameId, 0x1234500u);
        EXPECT_EQ(type->rawFields[0].displayFormat, ZOQ_DisplayHex);
        EXPECT_EQ(type->rawFields[0].statusEnum, 0x8007u);
        ZOQ_GenericTypeFree(type);
    }
}

// Raw and summary fields are mixed on purpose: each kind goes into its own array with its own
// running offset. A raw index counts raw fields only, so the index 1 given to the Max field names
// the Int, although that was the third field added.
TEST_F(Generic, LayoutOfRawAndSummaryFields) {
    ZOQ_GenericType *type = add(nullptr, field(ZOX_UInt, 4));
    type = add(type, field(ZOX_Signature, 8, true, 0));
    type = add(type, field(ZOX_Int, 2));
    type = add(type, field(ZOX_Float, 8));
    type = add(type, field(ZOX_Max, 2, true, 1));
    type = add(type, field(ZOX_String, 8, false, ZOQ_NoRawField, true));
    EXPECT_TRUE(type->complete);
    ASSERT_EQ(type->rawCount, 4u);
    ASSERT_EQ(type->sumCount, 2u);
    // Each offset is the sum of the sizes before it, with no alignment: sizes 4, 2, 8 and 8 give
    // 0, 4, 6 and 14, and end at 22.
    const uint16_t raw_offsets[] = {0, 4, 6, 14};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(type->rawFields[i].offset, raw_offsets[i]);
    EXPECT_EQ(type->rawDataSize, 22u);
    EXPECT_EQ(type->rawRecordSize, 30u);
    EXPECT_EQ(type->sumFields[0].offset, 0);
    EXPECT_EQ(type->sumFields[1].offset, 8);
    EXPECT_EQ(type->sumDataSize, 10u);
    // The 28 fixed bytes plus 8 for the signature and 2 for the maximum.
    EXPECT_EQ(type->sumRecordSize, 38u);
    // Links stay on the raw array although it grew after they were made.
    EXPECT_EQ(type->sumFields[0].raw, &type->rawFields[0]);
    EXPECT_EQ(type->sumFields[1].raw, &type->rawFields[1]);
    // The type also keeps a direct link to the raw field its signature is built from, and it must
    // follow the raw array in the same way.
    EXPECT_EQ(type->signatureRaw, &type->rawFields[0]);
    EXPECT_EQ(type->rawFields[3].raw, nullptr);
    ZOQ_GenericTypeFree(type);
    // Freeing null has to be accepted; the refused reads further down rely on it.
    ZOQ_GenericTypeFree(nullptr);
}

// A signature or duration whose index names no raw field is still added, with a null link. Min and
// max are stricter, since they take their size from the raw field; LimitsAndMisuse covers that.
TEST_F(Generic, LinksThatNameNoRawField) {
    ZOQ_GenericType *type = add(nullptr, field(ZOX_UInt, 4));
    type = add(type, field(ZOX_Signature, 8, true, 5)); // no raw field 5
    type = add(type, field(ZOX_Duration, 8, true, ZOQ_NoRawField));
    EXPECT_EQ(type->sumFields[0].raw, nullptr);
    EXPECT_EQ(type->sumFields[1].raw, nullptr);
    EXPECT_EQ(type->signatureRaw, nullptr);
    ZOQ_GenericTypeFree(type);
}

TEST_F(Generic, MinMaxTakeTheRawSize) {
    ZOQ_GenericType *type = add(nullptr, field(ZOX_UInt, 4));
    testing::internal::CaptureStderr();
    // The maximum asks for 8 bytes over a 4-byte raw field, so it is reported and cut to 4.
    type = add(type, field(ZOX_Max, 8, true, 0));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zoqtest: error: min/max size must match raw\n");
    EXPECT_EQ(type->sumFields[0].size, 4);
    EXPECT_EQ(type->sumDataSize, 4u); // sizes and offsets agree
    EXPECT_EQ(type->sumRecordSize, 32u);
    type = add(type, field(ZOX_Min, 4, true, 0));
    // The next field starts at 4, not 8, which shows that the corrected size was used to advance
    // the offset.
    EXPECT_EQ(type->sumFields[1].offset, 4);
    ZOQ_GenericTypeFree(type);
}

// Bodies of the death tests, each ending the process.
void fifth_raw_field() {
    ZOQ_GenericType *type = nullptr;
    for (int i = 0; i < 4; ++i) type = add(type, field(ZOX_UInt, 8));
    // abort ends the process by a signal, not with exit code 1, so a failure here cannot pass for
    // the assertion the death test expects.
    if (type->rawDataSize != 32) abort(); // four fields fill the raw data exactly
    add(type, field(ZOX_UInt, 1));
}

// Two 8-byte fields fill the 16 bytes of summary data, and the third would make 24.
void third_summary_field() {
    ZOQ_GenericType *type = add(nullptr, field(ZOX_Duration, 8, true));
    type = add(type, field(ZOX_Duration, 8, true));
    add(type, field(ZOX_Signature, 8, true));
}

// The last flag completes the type, and a completed type takes no more fields.
void field_after_the_last() {
    ZOQ_GenericType *type = add(nullptr, field(ZOX_UInt, 4, false, ZOQ_NoRawField, true));
    add(type, field(ZOX_UInt, 4));
}

// Each statement runs in a child process, which must exit with code 1 and print the matching
// assertion. The pattern is anchored at the start, so output before the assertion would fail the
// test.
TEST_F(GenericDeathTest, LimitsAndMisuse) {
    EXPECT_EXIT(fifth_raw_field(), testing::ExitedWithCode(1),
                "^Assertion \\(type->rawDataSize <= ZOX_MaxRawDataSize\\) failed in ");
    EXPECT_EXIT(third_summary_field(), testing::ExitedWithCode(1),
                "^Assertion \\(type->sumDataSize <= ZOX_MaxSumDataSize\\) failed in ");
    EXPECT_EXIT(add(nullptr, field(ZOX_Min, 4, true)), testing::ExitedWithCode(1),
                "^Assertion \\(f->raw != NULL\\) failed in ");
    EXPECT_EXIT(field_after_the_last(), testing::ExitedWithCode(1), "^Assertion \\(!type->complete\\) failed in ");
}

// A generic-type table in memory, read like a page iterator.
struct Table {
    std::vector<uint8_t> bytes;
    // Index of the current record, not a byte offset.
    size_t position = 0;
    size_t count() const { return bytes.size() / ZOQ_FieldRecordSize; }
    // Records are stored back to back in their packed form, so record n starts at n *
    // ZOQ_FieldRecordSize.
    void append(const ZOQ_FieldRecord &r) {
        bytes.resize(bytes.size() + ZOQ_FieldRecordSize);
        ZOQ_FieldRecordStore(bytes.data() + bytes.size() - ZOQ_FieldRecordSize, &r);
    }
    // The source keeps a pointer to this table, so the table must outlive it and stay in place.
    // Sources made from one table share its position.
    ZOQ_FieldRecordSource source() {
        return {this,
                [](void *c) -> const uint8_t * {
                    auto *t = static_cast<Table *>(c);
                    // Gives null only when there is no current record, which here means an empty
                    // table.
                    return t->position < t->count() ? t->bytes.data() + t->position * ZOQ_FieldRecordSize : nullptr;
                },
                [](void *c) {
                    auto *t = static_cast<Table *>(c);
                    // On the last record this returns false and leaves the position alone. Adding
                    // 1 to the position, instead of subtracting 1 from the count, keeps an empty
                    // table from wrapping around.
                    if (t->position + 1 >= t->count()) return false;
                    ++t->position;
                    return true;
                }};
    }
};

TEST_F(Generic, ReadStopsAfterTheLastField) {
    // The six records form three types: records 0 and 1, records 2 to 4, and record 5, which lacks
    // the last flag.
    Table table;
    table.append(field(ZOX_UInt, 4));
    table.append(field(ZOX_Signature, 8, true, 0, true));
    table.append(field(ZOX_Int, 2));
    table.append(field(ZOX_Int, 2));
    table.append(field(ZOX_Ref, 4, false, ZOQ_NoRawField, true));
    table.append(field(ZOX_UInt, 1)); // a type the table ends in
    ZOQ_FieldRecordSource source = table.source();

    // Reading takes records up to and including the one flagged last, then steps past it, so
    // repeated calls on one source walk through the types in order.
    ZOQ_GenericType *a = ZOQ_GenericTypeRead(&source);
    EXPECT_EQ(a->rawCount, 1u);
    EXPECT_EQ(a->sumCount, 1u);
    EXPECT_TRUE(a->complete);
    EXPECT_EQ(table.position, 2u); // on the next type's first field

    ZOQ_GenericType *b = ZOQ_GenericTypeRead(&source);
    EXPECT_EQ(b->rawCount, 3u);
    EXPECT_EQ(b->rawDataSize, 8u);
    EXPECT_TRUE(b->complete);
    EXPECT_EQ(table.position, 5u);

    ZOQ_GenericType *c = ZOQ_GenericTypeRead(&source);
    EXPECT_EQ(c->rawCount, 1u);
    // Running out of records still returns the fields read so far, but the type stays incomplete,
    // and that flag is how a caller can tell.
    EXPECT_FALSE(c->complete);
    // The position is the same as before this read, because the source cannot move beyond its
    // final record.
    EXPECT_EQ(table.position, 5u);

    Table empty;
    ZOQ_FieldRecordSource none = empty.source();
    EXPECT_EQ(ZOQ_GenericTypeRead(&none), nullptr);
    ZOQ_GenericTypeFree(a);
    ZOQ_GenericTypeFree(b);
    ZOQ_GenericTypeFree(c);
}

// A type in a damaged file that breaks the limits the writer asserts is
// refused with a message, and the reader goes on.
TEST_F(Generic, ReadRefusesTypesBeyondTheLimits) {
    // The cases go just past each rule: 4 * 8 + 1 = 33 bytes of raw data, 3 * 8 = 24 bytes of
    // summary data, and a minimum naming raw field 7 when only field 0 exists.
    struct Case {
        const char *name;
        std::vector<ZOQ_FieldRecord> fields;
        const char *error;
    } cases[] = {
        {"raw data beyond 32 bytes",
         {field(ZOX_UInt, 8), field(ZOX_UInt, 8), field(ZOX_UInt, 8), field(ZOX_UInt, 8),
          field(ZOX_UInt, 1, false, ZOQ_NoRawField, true)},
         "zoqtest: error: ZOQ: Generic type too large\n"},
        {"summary data beyond 16 bytes",
         {field(ZOX_UInt, 8), field(ZOX_Signature, 8, true, 0), field(ZOX_Signature, 8, true, 0),
          field(ZOX_Signature, 8, true, 0, true)},
         "zoqtest: error: ZOQ: Generic type too large\n"},
        {"min without its raw field",
         {field(ZOX_UInt, 4), field(ZOX_Min, 4, true, 7, true)},
         "zoqtest: error: ZOQ: Generic min/max field without a raw field\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Table table;
        for (const ZOQ_FieldRecord &r : c.fields)
            table.append(r);
        ZOQ_FieldRecordSource source = table.source();
        testing::internal::CaptureStderr();
        ZOQ_GenericType *type = ZOQ_GenericTypeRead(&source);
        // Comparing the whole output also checks that a refused type is reported once, and not
        // again for its remaining records.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
        EXPECT_EQ(type, nullptr);
        ZOQ_GenericTypeFree(type);
    }
}

// Stands in for the lookup of a status flag: it records what it was asked and gives a preset
// answer.
struct FlagQuery {
    uint64_t statusEnum = 0;
    uint16_t status = 0;
    bool answer = false;
};

bool flag_of(void *context, uint64_t statusEnum, uint16_t status) {
    auto *q = static_cast<FlagQuery *>(context);
    q->statusEnum = statusEnum;
    q->status = status;
    return q->answer;
}

ZOQ_GenericField generic_field(uint32_t type, uint8_t size) {
    ZOQ_GenericField f{};
    f.type = type;
    f.size = size;
    // A known value, so the STATUS case can check that the field's enum is what reaches the
    // callback.
    f.statusEnum = 7;
    return f;
}

TEST_F(Generic, FieldSignatures) {
    FlagQuery query;
    // The source points at the query, so changing its answer later affects the following calls
    // without building a new source.
    ZOQ_StatusFlagSource item{&query, flag_of};
    uint8_t v[8];

    // An 8-byte STRING holds the whole id.
    ZOQ_PutU64(v, (0x4321ULL << 8) | (9 << 2));
    ZOQ_GenericField f = generic_field(ZOX_String, 8);
    // The low byte is 9 << 2 = 36, and dropping its two lowest bits gives bit 9. The offset 0x4321
    // plays no part.
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), 1ULL << 9);
    ZOQ_PutU64(v, 1);
    // An id of 1 sets no bit at all.
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), 0u);

    // A shorter one: the id's low byte, then its offset.
    const uint8_t compact[5] = {(12 << 2) | 2, 0x21, 0x43, 0x00, 0x01};
    f = generic_field(ZOX_String, 5);
    // The low byte is (12 << 2) | 2 = 50, and the four bytes after it are the offset 0x01004321,
    // little-endian. In the signature below, 50 >> 2 gives bit 12, so the low bits 2 make no
    // difference.
    EXPECT_EQ(ZOX_UnpackStringId(compact, 5), (0x01004321ULL << 8) | (12 << 2) | 2);
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, compact), 1ULL << 12);
    // A low byte of 1 marks the null id even when offset bytes follow; unpacking drops them and
    // returns the one null value.
    const uint8_t null_id[5] = {1, 0x21, 0x43, 0, 0};
    EXPECT_EQ(ZOX_UnpackStringId(null_id, 5), ZOQ_NullStringId);
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, null_id), 0u);

    // STATUS: status signature with the value's flag from the field's enum.
    ZOQ_PutU16(v, 3);
    // The status is in the first two bytes and a second number in the next two. Bit 3 comes from
    // the status, and bit 33 is added only when the callback answers true.
    ZOQ_PutU16(v + 2, 33);
    f = generic_field(ZOX_Status, 4);
    query.answer = true;
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), (1ULL << 3) | (1ULL << 33));
    EXPECT_EQ(query.statusEnum, 7u);
    EXPECT_EQ(query.status, 3);
    query.answer = false;
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), 1ULL << 3);

    // REF: the integer signature of the value shifted right by 5.
    ZOQ_PutU32(v, (15 << 5) | 11);
    f = generic_field(ZOX_Ref, 4);
    // The value is 15 * 32 + 11 = 491; the shift drops the 11 and leaves bit 15.
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), 1ULL << 15);

    // SIGNATURE: the bytes themselves.
    ZOQ_PutU64(v, 0x8000000000000401ULL);
    f = generic_field(ZOX_Signature, 8);
    EXPECT_EQ(ZOQ_FieldSignature(&item, &f, v), 0x8000000000000401ULL);

    // Anything else: the byte signature of the value's bytes.
    const uint8_t raw[3] = {0xE9, 2, 3};
    for (uint32_t type : {ZOX_UInt, ZOX_Int, ZOX_Float, ZOX_TextAddr, ZOX_Duration, ZOX_Max}) {
        f = generic_field(type, 3);
        EXPECT_EQ(ZOQ_FieldSignature(&item, &f, raw), ZOQ_SignatureOfBytes(raw, 3)) << type;
    }
    // The hash starts at 5381 and multiplies by 33 before adding each byte, giving 193630803 here,
    // and modulo 63 that is bit 51. The byte 0xE9 must count as 233; read as a signed char it
    // would lead to bit 42.
    EXPECT_EQ(ZOQ_SignatureOfBytes(raw, 3), 1ULL << (((5381u * 33 + 0xE9) * 33 + 2) * 33 + 3) % 63);
}

TEST_F(Generic, PackingIntegers) {
    // Packing keeps only the low bytes: 0x1FF in one byte becomes 0xFF, which reads back as -1
    // signed and 255 unsigned. The 7-byte case has its top stored bit set, so the signed read must
    // extend it through the eighth byte.
    struct Case {
        int32_t size;
        uint64_t value;
        int64_t as_signed;
        uint64_t as_unsigned;
    } cases[] = {
        {1, 0x7F, 127, 0x7F},
        {1, 0x1FF, -1, 0xFF},
        {2, 0x8000, -32768, 0x8000},
        {3, 0x123456, 0x123456, 0x123456},
        {4, 0xFFFFFFFE, -2, 0xFFFFFFFE},
        {7, 0x00C0000000000001ULL, static_cast<int64_t>(0xFFC0000000000001ULL), 0x00C0000000000001ULL},
        {8, 0x8000000000000000ULL, INT64_MIN, 0x8000000000000000ULL},
    };
    for (const Case &c : cases) {
        uint8_t buf[10];
        std::memset(buf, 0xEE, sizeof buf);
        ZOX_PackInt(buf, c.size, c.value);
        // The stored order is little-endian, lowest byte first, whatever the size.
        for (int32_t i = 0; i < c.size; ++i) EXPECT_EQ(buf[i], static_cast<uint8_t>(c.value >> (8 * i)));
        EXPECT_EQ(buf[c.size], 0xEE) << c.size; // no byte beyond the size
        EXPECT_EQ(ZOX_UnpackInt(buf, c.size), c.as_signed) << c.size;
        EXPECT_EQ(ZOX_UnpackUInt(buf, c.size), c.as_unsigned) << c.size;
        uint8_t copy[10];
        std::memset(copy, 0xEE, sizeof copy);
        ZOX_Memmove(copy, buf, c.size);
        // Comparing all ten bytes also covers the filler after the value, which is 0xEE in both
        // buffers unless the copy wrote too far.
        EXPECT_EQ(std::memcmp(copy, buf, sizeof buf), 0);
    }
}

TEST_F(Generic, PackingFloats) {
    uint8_t buf[8] = {};
    ZOX_PackFloat(buf, 8, -2.75);
    // The bits of a double: sign and exponent give 0xC00, and 2.75 = 1.375 * 2 gives the fraction
    // that starts with 6.
    EXPECT_EQ(ZOQ_GetU64(buf), 0xC006000000000000ULL);
    EXPECT_EQ(ZOX_UnpackFloat(buf, 8), -2.75);
    ZOX_PackFloat(buf, 4, 0.1);
    // Packing into four bytes rounds to the nearest float, so 0.1 does not come back as the same
    // double.
    EXPECT_EQ(ZOQ_GetU32(buf), 0x3DCCCCCDu);
    EXPECT_EQ(ZOX_UnpackFloat(buf, 4), static_cast<double>(0.1f)); // widened
    ZOX_PackFloat(buf, 4, 1e300);
    EXPECT_EQ(ZOQ_GetU32(buf), 0x7F800000u); // beyond float: infinity
}

TEST_F(Generic, PackingInvalidSizes) {
    // The valid sizes are 1 to 8. These are the values just outside that range, and a negative one
    // that must not be taken for a huge unsigned length.
    struct Case {
        int32_t size;
    } cases[] = {{0}, {9}, {-1}};
    for (const Case &c : cases) {
        uint8_t buf[16];
        std::memset(buf, 0xEE, sizeof buf);
        const std::string n = std::to_string(c.size);
        testing::internal::CaptureStderr();
        // Each of the four calls reports its own name and the size, in call order. The writers
        // then leave the buffer alone and the readers return 0.
        ZOX_PackInt(buf, c.size, 5);
        EXPECT_EQ(ZOX_UnpackInt(buf, c.size), 0);
        EXPECT_EQ(ZOX_UnpackUInt(buf, c.size), 0u);
        ZOX_Memmove(buf, buf + 8, c.size);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "zoqtest: error: ZOX_PackInt: Invalid size: " + n + "\nzoqtest: error: ZOX_UnpackInt: Invalid size: " + n +
                      "\nzoqtest: error: ZOX_UnpackUInt: Invalid size: " + n +
                      "\nzoqtest: error: ZOX_Memmove: Invalid size: " + n + "\n");
        for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
    }
    uint8_t buf[8];
    std::memset(buf, 0xEE, sizeof buf);
    testing::internal::CaptureStderr();
    // Floats accept only 4 and 8, so 6 and 2 are refused although the integer functions take them.
    ZOX_PackFloat(buf, 6, 1.0);
    EXPECT_EQ(ZOX_UnpackFloat(buf, 2), 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "zoqtest: error: ZOX_PackFloat: Invalid size: 6\nzoqtest: error: ZOX_UnpackFloat: Invalid size: 2\n");
    EXPECT_EQ(buf[0], 0xEE);
    // A one-byte STRING has no room for the offset.
    const uint8_t id[1] = {4 << 2};
    testing::internal::CaptureStderr();
    // The offset is read with the size less one, here 0, so the message comes from ZOX_UnpackUInt.
    // That read gives 0, and the id is just its low byte, 16.
    EXPECT_EQ(ZOX_UnpackStringId(id, 1), static_cast<ZOQ_StringId>(4 << 2));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zoqtest: error: ZOX_UnpackUInt: Invalid size: 0\n");
}

} // namespace
