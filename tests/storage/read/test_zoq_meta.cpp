// Metadata accessors: enums and their values, status values and colours,
// generic types, mappings and functions, strings and the file's time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_meta.h"
#include "zoqr_fixture.h"
#include "storage/format/zoq_records.h"

namespace {

using namespace zoqr;

// Each fixture fills a Trace in memory, publishes it, and a test saves it into its own temporary
// directory and opens the result with Loaded before it calls the accessors. EnumFile and VasFile
// hold the content that several tests share. A change to the Trace reaches the disk through
// another publish and save, and a table already read shows it after ZOQ_PollFile. The program name
// set before each test is the prefix of the fatal, error and warning texts expected below.
class Meta : public testing::Test {
  protected:
    zoqtest::TempDir tmp;
    void SetUp() override {
        gen_setprogname("prog");
        cvtswitch_init();
    }
};

// The three members hold the enums' indexes in the file. Where a reference is stored as a 16-bit
// code the tests set the top bit, so index 2 becomes 0x8002.
struct EnumFile {
    Trace t;
    uint32_t states, wild, values;
    EnumFile() {
        // The last number of each status is a set of flag bits: 0x2 is bit 1, 0x4 bit 2, 0x8 bit 3
        // and 0x1 bit 0. The colour tests depend on each status having at most one of them, and on
        // red having none.
        states = t.status_enum("states", {{"red", 255, 0, 0, 0},
                                          {"green", 0, 255, 0, 0x2},
                                          {"blue", 0, 0, 255, 0x4},
                                          {"grey", 128, 128, 128, 0x8},
                                          {"flagged", 10, 20, 30, 0x1}});
        wild = t.value_enum("wild", {{7, 8}, {9, 10}}, 1);
        values = t.value_enum("plain", {{1, 2}, {3, 4}, {5, 6}});
        // The colour test passes this item's signal, so the status bits it gives are looked up in
        // the "states" enum named here.
        t.add(ZOQ_KindStatus, "task").u16(ZOQ_ItemStatusEnumAt, (uint16_t)(0x8000 | states));
        t.publish();
    }
};

TEST_F(Meta, EnumsAndTheirValues) {
    EnumFile e;
    Loaded l(e.t.save(tmp));
    ZOQ_File *f = l.file;
    EXPECT_EQ(ZOQ_GetEnumCount(f), 3u);
    ZOQ_Enum *plain = ZOQ_GetEnum(f, e.values);
    EXPECT_STREQ(ZOQ_GetString(f, plain->record.name), "plain");
    EXPECT_EQ(plain->record.values.numEntries, 3u);
    const ZOQ_EnumValue *v = ZOQ_GetEnumEntry(f, plain, 2);
    EXPECT_EQ(v->name, 5u);
    EXPECT_EQ(v->second, 6u);
    const uint8_t *bytes = ZOQ_GetEnumEntryBytes(f, plain, 1);
    EXPECT_EQ(ZOQ_GetU64(bytes), 3u);
    EXPECT_EQ(ZOQ_GetU64(bytes + 8), 4u);
    // The same pointer must come back, so a caller may hold an enum across repeated lookups until
    // the next poll.
    EXPECT_EQ(ZOQ_GetEnum(f, e.values), plain); // cached

    ZOQ_Value out{};
    // The index is accepted without the 0x8000 bit here and with it for the wildcard enum below.
    // The code in the result has the bit set even when the argument had not.
    ZOQ_GetEnumTypeValue(f, (int32_t)e.states, &out);
    EXPECT_EQ(out.value, e.t.str("states"));
    EXPECT_EQ(out.enumType.count, 5u);
    EXPECT_EQ(out.enumType.statusEnum, 1);
    EXPECT_EQ(out.enumType.code, 0x8000 | e.states);
    ZOQ_GetEnumTypeValue(f, (int32_t)(0x8000 | e.wild), &out);
    EXPECT_EQ(out.enumType.wildcard, 1);

    ZOQ_GetEnumEntryValue(f, (int32_t)e.values, 1, &out);
    // The value is a signature of the entry's index, not of its contents {3, 4}.
    EXPECT_EQ(out.value, ZOQ_SignatureOfInt(1));
    EXPECT_EQ(out.enumValue.first, 3u);
    EXPECT_EQ(out.enumValue.second, 4u);
    EXPECT_EQ(out.enumValue.index, 1u);
    EXPECT_EQ(out.enumValue.code, 0x8000 | e.values);
}

TEST_F(Meta, StatusValuesAndReferences) {
    EnumFile e;
    Loaded l(e.t.save(tmp));
    ZOQ_File *f = l.file;
    ZOQ_Value out{};
    ZOQ_GetStatusValue(f, (uint16_t)(0x8000 | e.states), 3, &out);
    EXPECT_EQ(out.value, ZOQ_SignatureOfInt(3));
    EXPECT_EQ(out.status.statusIndex, 3u);
    EXPECT_FLOAT_EQ(out.status.red, 128 / 255.0f);
    // The exact comparison fixes the order of the arithmetic: the division is done in double, then
    // rounded to float.
    EXPECT_EQ(out.status.red, (float)(128 / 255.0));
    EXPECT_EQ(out.status.flags[3], 1);
    EXPECT_EQ(out.status.flags[0], 0);
    EXPECT_STREQ(ZOQ_GetString(f, out.status.nameId), "grey");

    ZOQ_EnumRef ref{};
    // The return value tells whether the enum is a wildcard: 0 here, 1 for the wildcard enum
    // below.
    EXPECT_EQ(ZOQ_GetEnumEntryRef(f, &ref, (uint16_t)(0x8000 | e.values), 2), 0);
    EXPECT_EQ(ref.first, 5u);
    EXPECT_EQ(ref.index, 2u);
    EXPECT_EQ(ref.code, 0x8000 | e.values);
    // A wildcard enum resolves every index to its value 0.
    EXPECT_EQ(ZOQ_GetEnumEntryRef(f, &ref, (uint16_t)(0x8000 | e.wild), 1), 1);
    EXPECT_EQ(ref.first, 7u);
    EXPECT_EQ(ref.second, 8u);
    EXPECT_EQ(ref.wildcard, 1);

    ZOQ_GenericField field{};
    field.statusEnum = 0x8000 | e.states;
    // The first number selects the status in the field's enum, so 4 gives "flagged". The second is
    // only handed back as the index and may exceed the enum's five entries, as 6 does.
    uint16_t data[2] = {4, 6}, code, index;
    const ZOQ_EnumValue *v = ZOQ_EnumEntryOf(f, &field, data, &code, &index);
    EXPECT_EQ(code, 4);
    EXPECT_EQ(index, 6);
    EXPECT_STREQ(ZOQ_GetString(f, v->name), "flagged");
    // Status 4 has flag bits 0x1 and reports true. Status 1 has 0x2 and reports false, so having
    // some other flag is not enough.
    EXPECT_TRUE(ZOQ_StatusFlag(f, field.statusEnum, 4));
    EXPECT_FALSE(ZOQ_StatusFlag(f, field.statusEnum, 1));
    data[0] = 40; // no such status
    v = ZOQ_EnumEntryOf(f, &field, data, &code, &index);
    EXPECT_EQ(v->name, ZOQ_NullStringId);
    EXPECT_EQ(v->second, 0u);
    EXPECT_FALSE(ZOQ_StatusFlag(f, field.statusEnum, 40));
}

TEST_F(Meta, EnumsAreReadAgainAfterAPoll) {
    EnumFile e;
    std::string path = e.t.save(tmp);
    Loaded l(path);
    ZOQ_Enum *plain = ZOQ_GetEnum(l.file, e.values);
    EXPECT_EQ(ZOQ_GetEnumEntry(l.file, plain, 0)->name, 1u);
    // Only the first entry changes, from {1, 2} to {100, 200}. Saving into the same directory
    // replaces the file that is already open.
    e.t.enums[e.values].values[0] = {100, 200};
    e.t.publish();
    e.t.save(tmp);
    EXPECT_EQ(ZOQ_GetEnumEntry(l.file, plain, 0)->name, 1u); // cached until the next poll
    ZOQ_PollFile(l.file);
    // The enum is looked up again after the poll instead of being used through the earlier
    // pointer.
    plain = ZOQ_GetEnum(l.file, e.values);
    EXPECT_EQ(ZOQ_GetEnumEntry(l.file, plain, 0)->name, 100u);
}

TEST_F(Meta, NullEnumReferencesAreFatalOutOfRangeOnesMissing) {
    EnumFile e;
    Loaded l(e.t.save(tmp));
    ZOQ_File *f = l.file;
    // The statement runs in a child process, so its exit leaves this test and its open file intact
    // for the checks that follow.
    EXPECT_EXIT(ZOQ_GetEnum(f, ~0ull), testing::ExitedWithCode(1),
                "^prog: fatal: attempted to read NULL enum type\n$");
    // Indexes beyond the tables come from the file: the spare empty enum, no value.
    EXPECT_EQ(ZOQ_GetEnum(f, 4), ZOQ_GetEnum(f, 3));
    ZOQ_Enum *plain = ZOQ_GetEnum(f, e.values);
    EXPECT_EXIT(ZOQ_GetEnumEntry(f, plain, ~0ull), testing::ExitedWithCode(1),
                "^prog: fatal: attempted to read NULL enum value\n$");
    // The enum has entries 0 to 2, so 3 is the first one outside. It gives an entry without a
    // name, whereas the index with all bits set is fatal.
    EXPECT_EQ(ZOQ_GetEnumEntry(f, plain, 3)->name, ZOQ_NullStringId);
    // The spare slot beyond the table is an empty enum.
    ZOQ_Enum *spare = ZOQ_GetEnum(f, 3);
    EXPECT_EQ(spare->record.name, ZOQ_NullStringId);
    EXPECT_EQ(spare->record.values.numEntries, 0u);
}

TEST_F(Meta, EnumValueTableThatCannotFitTheFile) {
    EnumFile e;
    // The address is that of the value count in the third enum record. At 16 bytes or more per
    // entry, 2^40 entries would need at least 16 TiB. The patch has to come after publishing,
    // which lays out the table, and before saving.
    e.t.patch_u64(e.t.md.enums.root + 2 * ZOQ_EnumRecordSize + ZOQ_EnumValuesOffset + ZOQ_StreamRefCountOffset,
                  1ull << 40);
    Loaded l(e.t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    // Capture starts after loading because the bad count is reported when the enum is first read;
    // opening the file still succeeds.
    testing::internal::CaptureStderr();
    ZOQ_Enum *plain = ZOQ_GetEnum(l.file, e.values);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: ZOQ: Enum 2 does not fit the file\n");
    // The count is reset to zero, so code that loops over the entries does not run through 2^40 of
    // them.
    EXPECT_EQ(plain->record.values.numEntries, 0u);
}

TEST_F(Meta, StatusColours) {
    EnumFile e;
    Loaded l(e.t.save(tmp));
    ZOQ_Signal *task = l.item(ZOQ_KindStatus, 0);
    float rgb[3];
    uint8_t any;
    // With no hue bits the status's own colour is returned, and lighten must leave it unchanged.
    for (uint8_t lighten : {0, 1}) {
        ZOQ_StatusColor(rgb, task, 1 << 0, 0, lighten, &any);
        EXPECT_FLOAT_EQ(rgb[0], 1.0f);
        EXPECT_FLOAT_EQ(rgb[1], 0.0f);
        EXPECT_FLOAT_EQ(rgb[2], 0.0f);
        EXPECT_EQ(any, 0);
    }
    // Red and green mixed; green has flag bit 1.
    ZOQ_StatusColor(rgb, task, 0x3, 0, 0, &any);
    EXPECT_FLOAT_EQ(rgb[0], 0.5f);
    EXPECT_FLOAT_EQ(rgb[1], 0.5f);
    EXPECT_EQ(any, 1);
    // Hue bit 0 alone: 120 degrees at saturation 0.45 and value 0.6.
    float expect[3];
    ZOQ_HsvToRgb(expect, 120, 0.45, 0.6);
    // Once a hue bit is given, the status's own colour is no longer used: red comes out green. The
    // hue bits select the hue, and the flags of the statuses seen select saturation and value.
    ZOQ_StatusColor(rgb, task, 1 << 0, 1, 0, &any);
    for (int c = 0; c < 3; c++)
        EXPECT_FLOAT_EQ(rgb[c], expect[c]);
    ZOQ_StatusColor(rgb, task, 1 << 0, 1, 1, &any);
    // Lightening moves each component towards white. The green component 0.6 becomes 0.6 * 0.6 +
    // 0.4 = 0.76, and the red one, 0.33, becomes 0.598.
    for (int c = 0; c < 3; c++)
        EXPECT_FLOAT_EQ(rgb[c], 0.6f * expect[c] + 0.4f);
    // Only flag bit 3 seen (grey): 0.2 and 0.65; only flag bit 2 (blue): 0.5 and 0.75.
    ZOQ_HsvToRgb(expect, 300, 0.2, 0.65);
    ZOQ_StatusColor(rgb, task, 1 << 3, 1 << 1, 0, &any);
    for (int c = 0; c < 3; c++)
        EXPECT_FLOAT_EQ(rgb[c], expect[c]);
    ZOQ_HsvToRgb(expect, 210, 0.5, 0.75);
    ZOQ_StatusColor(rgb, task, 1 << 2, 1 << 2, 0, &any);
    for (int c = 0; c < 3; c++)
        EXPECT_FLOAT_EQ(rgb[c], expect[c]);
    // Two hues average.
    float a[3], b[3];
    ZOQ_HsvToRgb(a, 120, 0.45, 0.6);
    ZOQ_HsvToRgb(b, 300, 0.45, 0.6);
    ZOQ_StatusColor(rgb, task, 1 << 0, 0x3, 0, &any);
    // The average is taken over the RGB components, not over the angles. (0.33, 0.6, 0.33) and
    // (0.6, 0.33, 0.6) give a grey of 0.465, where the mean angle of 210 degrees would give a
    // blue.
    for (int c = 0; c < 3; c++)
        EXPECT_FLOAT_EQ(rgb[c], (a[c] + b[c]) / 2);
    // No status at all.
    testing::internal::CaptureStderr();
    // An empty mask is not fatal: it warns and returns magenta.
    ZOQ_StatusColor(rgb, task, 0, 0, 0, &any);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: warning: unknown status\n");
    EXPECT_FLOAT_EQ(rgb[0], 1.0f);
    EXPECT_FLOAT_EQ(rgb[1], 0.0f);
    EXPECT_FLOAT_EQ(rgb[2], 1.0f);
}

TEST_F(Meta, HsvToRgb) {
    // Hues from 360 up wrap, so 420 equals 60. Hues of -60 and below do not: they give a grey of v
    // * (1 - s), which is 0 for the case at -60 and 0.5 for the one at -90.
    struct Case {
        double h, s, v;
        float r, g, b;
    } cases[] = {
        {120, 1, 1, 0, 1, 0}, {0, 1, 1, 1, 0, 0},           {240, 1, 1, 0, 0, 1},
        {60, 1, 1, 1, 1, 0},  {300, 1, 0.5, 0.5, 0, 0.5},   {0, 0, 0.3f, 0.3f, 0.3f, 0.3f},
        {-60, 1, 1, 0, 0, 0}, {-90, 0.5, 1, 0.5, 0.5, 0.5}, {420, 1, 1, 1, 1, 0},
    };
    for (const Case &c : cases) {
        float out[3];
        ZOQ_HsvToRgb(out, c.h, c.s, c.v);
        EXPECT_NEAR(out[0], c.r, 1e-6) << c.h;
        EXPECT_NEAR(out[1], c.g, 1e-6) << c.h;
        EXPECT_NEAR(out[2], c.b, 1e-6) << c.h;
    }
    // Between -60 and 0 the hue falls into sector 0.
    float out[3];
    ZOQ_HsvToRgb(out, -30, 1, 1);
    EXPECT_NEAR(out[0], 1.0f, 1e-6);
    EXPECT_NEAR(out[2], 0.0f, 1e-6);
}

// Mappings name an executable by its index among the executables, so app.exe must be added before
// lib.so for {0, 0x1000} and {1, 0x2000} to refer to them in that order.
struct VasFile {
    Trace t;
    VasFile() {
        ZOQ_FunctionRecord f0{t.str("main"), 0x100, 0x1ff}, f1{t.str("work"), 0x200, 0x2ff};
        zoqr::Item &app = t.add(ZOQ_KindExecutable, "app.exe");
        for (int i = 0; i < 20; i++)
            app.functions.push_back(i % 2 ? f1 : f0); // a deep table
        t.add(ZOQ_KindExecutable, "lib.so").functions = {f1};
        t.add(ZOQ_KindAddressSpace, "vas").u64(ZOQ_ItemOwnerIdAt, 1).mappings = {{0, 0x1000}, {1, 0x2000}};
        t.add(ZOQ_KindAddressSpace, "empty").u64(ZOQ_ItemOwnerIdAt, 2);
        t.publish();
    }
};

TEST_F(Meta, MappingsAndFunctions) {
    VasFile v;
    Loaded l(v.t.save(tmp));
    ZOQ_File *f = l.file;
    ZOQ_Signal *vas = l.item(ZOQ_KindAddressSpace, 0), *empty = l.item(ZOQ_KindAddressSpace, 1);
    EXPECT_EQ(ZOQ_GetVasMappingCount(vas), 2u);
    EXPECT_EQ(ZOQ_GetVasMappingCount(empty), 0u);
    // The 20 functions are those of app.exe, the first mapping's executable; the one in lib.so is
    // not added.
    EXPECT_EQ(ZOQ_GetVasExecutableInfo(vas), 20u);
    EXPECT_EQ(ZOQ_GetVasExecutableInfo(empty), 0u);
    ZOQ_Value out{};
    ZOQ_GetVasMapping(vas, 1, &out);
    EXPECT_STREQ(ZOQ_GetString(f, out.mapping.executableName), "lib.so");
    EXPECT_EQ(out.mapping.address, 0x2000u);
    // Even indexes are "main" and odd ones "work". The indexes 0, 1 and 19 cover both names and
    // the last entry of the table.
    for (uint64_t i : {0ull, 1ull, 19ull}) {
        const ZOQ_FunctionRecord *fn = ZOQ_GetFunction(f, vas->item, i);
        EXPECT_STREQ(ZOQ_GetString(f, fn->name), i % 2 ? "work" : "main");
    }
    ZOQ_GetFunctionValue(vas, 19, &out);
    EXPECT_STREQ(ZOQ_GetString(f, out.callstack.nameId), "work");
    EXPECT_EQ(out.callstack.functionStart, 0x200u);
    EXPECT_EQ(out.callstack.functionEnd, 0x2ffu);
    EXPECT_EQ(out.callstack.functionIndex, 19u);
    // The value is a signature of the function's name, so equal names share it: indexes 1 and 19
    // are both "work".
    EXPECT_EQ(out.value, ZOQ_SignatureOfStringId(out.callstack.nameId));
    // The index with all bits set, and an address space without mappings.
    const ZOQ_FunctionRecord *none = ZOQ_GetFunction(f, vas->item, ~0ull);
    // Failed lookups return a placeholder record instead of null, so callers can read its fields.
    // Its name id is 1, and its address is 0.
    EXPECT_EQ(none->name, 1u);
    EXPECT_EQ(none->startAddress, 0u);
    EXPECT_EQ(ZOQ_GetMapping(f, vas->item, ~0ull)->executable, ~0ull);
    EXPECT_EQ(ZOQ_GetFunction(f, empty->item, 0)->name, 1u);
    EXPECT_EQ(ZOQ_GetFunction(f, vas->item, 20)->name, 1u); // room beyond the table
    // A null signal is accepted too and gives the placeholder's name with a value of 0.
    ZOQ_GetFunctionValue(nullptr, 3, &out);
    EXPECT_EQ(out.callstack.nameId, 1u);
    EXPECT_EQ(out.value, 0u);
    // Indexes beyond the buffers (a corrupt file's) name no function, no mapping.
    EXPECT_EQ(ZOQ_GetFunction(f, vas->item, 5000)->name, 1u);
    EXPECT_EQ(ZOQ_GetMapping(f, vas->item, 8)->executable, ~0ull);
    EXPECT_EXIT(ZOQ_GetVasMappingCount(l.item(ZOQ_KindExecutable, 0)), testing::ExitedWithCode(1),
                "signal->type == ZOQ_AddressSpace");
}

TEST_F(Meta, MappingsAreReadOnceEachPerLoad) {
    VasFile v;
    std::string path = v.t.save(tmp);
    Loaded l(path);
    ZOQ_Item *vas = l.item(ZOQ_KindAddressSpace, 0)->item;
    EXPECT_EQ(ZOQ_GetMapping(l.file, vas, 0)->address, 0x1000u);
    // Only the mapping asked for is read; its neighbour stays unread until it is needed.
    EXPECT_EQ(vas->type.vas.loaded[0], 1);
    EXPECT_EQ(vas->type.vas.loaded[1], 0);
    // The buffers have a minimum size well above the 2 mappings and 20 functions stored, which is
    // why an index just past a table still lands inside its buffer.
    EXPECT_GE(vas->type.vas.mappingBufferSize, 8u);
    EXPECT_GE(l.item(ZOQ_KindExecutable, 0)->item->type.exec.functionBufferSize, 2048u);
}

TEST_F(Meta, GenericTypesAreCachedForTheLifeOfTheFile) {
    Trace t;
    uint64_t a = t.generic_type({t.field("x", ZOX_UInt, 4), t.field("y", ZOX_Int, 8)});
    uint64_t b = t.generic_type({t.field("z", ZOX_Float, 8), t.field("sig", ZOX_Signature, 8, 0, 1, 0)});
    t.add(ZOQ_KindGeneric, "ga").u64(ZOQ_ItemGenericTypeAt, a);
    t.add(ZOQ_KindGeneric, "gb").u64(ZOQ_ItemGenericTypeAt, b);
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_GenericType *ta = ZOQ_GetGenericType(l.file, a), *tb = ZOQ_GetGenericType(l.file, b);
    EXPECT_EQ(l.item(ZOQ_KindGeneric, 0)->genericType, ta);
    EXPECT_EQ(ta->rawCount, 2u);
    // The raw size is the sum of the field sizes, 4 + 8.
    EXPECT_EQ(ta->rawDataSize, 12u);
    EXPECT_EQ(tb->rawCount, 1u);
    EXPECT_EQ(tb->sumCount, 1u);
    // The pointer leads into the type's own rawFields array, so it is valid only as long as the
    // type is.
    EXPECT_EQ(tb->signatureRaw, &tb->rawFields[0]);
    ZOQ_PollFile(l.file);
    // Unlike an enum, a generic type keeps its address across a poll, so the pointer held by each
    // item stays good.
    EXPECT_EQ(ZOQ_GetGenericType(l.file, a), ta);
    EXPECT_EQ(ZOQ_GetGenericType(l.file, 4), nullptr); // beyond the table: none
}

TEST_F(Meta, Strings) {
    Trace t;
    t.add(ZOQ_KindVariable, "first");
    ZOQ_StringId e1 = t.estring("one"), e2 = t.estring("two");
    t.publish();
    Loaded l(t.save(tmp));
    ZOQ_File *f = l.file;
    EXPECT_EQ(ZOQ_GetString(f, 1), nullptr);
    EXPECT_STREQ(ZOQ_GetString(f, 0), "");
    EXPECT_STREQ(ZOQ_GetString(f, e2), "two");
    char dest[ZOQ_EphemeralBufferSize];
    EXPECT_TRUE(ZOQ_DecodeString(f, e1, dest));
    EXPECT_STREQ(dest, "one");
    uint64_t c = 0, e = 0;
    uint64_t total = ZOQ_GetStringBytes(f, &c, &e);
    EXPECT_EQ(total, c + e);
    // The sizes include the terminating zero: "one" and "two" take 4 bytes each, while "" takes 1
    // and "first" takes 6.
    EXPECT_EQ(e, 8u);
    EXPECT_EQ(c, 7u); // "" and "first"

    // Walking the const stream.
    ZOQ_StringId id = 0;
    ZOQ_Value out{};
    std::vector<std::string> texts;
    // Each call moves id on to the following string, and null ends the walk.
    while (const char *text = ZOQ_NextString(f, &id, &out))
        texts.push_back(text);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[0], "");
    EXPECT_EQ(texts[1], "first");
    // A walk may also begin at an id built by hand. The empty string fills one byte, so the next
    // string starts at offset 1.
    id = ZOQ_MakeStringId(1, false, 0);
    ZOQ_NextString(f, &id, &out);
    EXPECT_EQ(out.string.id, t.str("first"));
    EXPECT_EQ(out.value, ZOQ_SignatureOfStringId(t.str("first")));
}

TEST_F(Meta, TimeOfTheFile) {
    Trace t;
    t.md.frequency = 1000;
    t.md.tscOrigin = 500;
    t.add(ZOQ_KindVariable, "v");
    t.publish();
    Loaded l(t.save(tmp));
    Time out;
    // A time stamp has the origin taken off first: (2500 - 500) / 1000 = 2 s. The tick count below
    // is a duration, so it is only divided: 500 / 1000 = 0.5 s.
    ZOQ_TscToTime(&out, l.file, 2500);
    EXPECT_NEAR(Time_ToDouble(out), 2.0, 1e-12);
    ZOQ_TicksToTime(&out, l.file, 500);
    EXPECT_NEAR(Time_ToDouble(out), 0.5, 1e-12);
    Time two = {2, 0};
    EXPECT_EQ(ZOQ_TimeToTsc(l.file, two), 2500);
    // The second member of Time counts 2^-64 s, so 2^62 is a quarter second: 2.25 * 1000 + 500 =
    // 2750 exactly. The extra 2^50 in the next check is about 0.06 of a tick, and it rounds up to
    // 2751.
    EXPECT_EQ(ZOQ_TimeToTscUp(l.file, Time{2, 1ull << 62}), 2750);
    EXPECT_EQ(ZOQ_TimeToTscUp(l.file, Time{2, (1ull << 62) + (1ull << 50)}), 2751);
    EXPECT_EQ(ZOQ_DurationToTicks(l.file, two), 2000);
    // With both last arguments zero the file's origin is not added, so the result is 2 * 1000 and
    // not 2500.
    EXPECT_EQ(ZOQ_TimeToTscEx(l.file, two, 0, 0), 2000);
}

} // namespace

// A status value's colour components are the quotients of their bytes by
// 255, bit for bit, for every byte.
TEST(ZoqMeta, ColorComponentsAreTheBytesOver255) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int c = 0; c < 256; c++) {
        float expected = (float)(c / 255.0);
        float got = ZOQ_ColorComponent(static_cast<uint8_t>(c));
        // Comparing the bytes is stricter than comparing floats, which would accept -0 for 0.
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << c;
    }
}
