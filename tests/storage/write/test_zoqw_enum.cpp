// Enumerations (declaring, values, translating numbers, the built-in "Core
// State", the enum table after a publish and a reopen) and combined group
// signals.
#include <gtest/gtest.h>

#include "storage/write/zoqw_enum.h"
#include "zoqw_kinds_util.h"

namespace {

using zoqk::File;
using zoqk::Record;

constexpr uint64_t kVas = 1;

// The enum records of the file by name, in table order (the address space of
// every test also declares "Core State", for its binary status item).
std::vector<ZOQ_EnumRecord> enums_named(const File &file, const char *name) {
    // Names are stored as string ids, so each record is decoded and its name looked up before the
    // comparison. More than one match is kept, which lets callers check that a name occurs exactly
    // once.
    std::vector<ZOQ_EnumRecord> out;
    for (const Record &r : zoqk::tree_records(file, file.f->metadata.enums, ZOQ_EnumRecordSize)) {
        ZOQ_EnumRecord rec;
        ZOQ_EnumRecordDecode(&rec, r.bytes.data());
        if (std::strcmp(ZOQ_GetString(file.f, rec.name), name) == 0) out.push_back(rec);
    }
    return out;
}

// Fixture whose tests declare enumerations through the writer and then either ask the writer for
// translations or close the file and read its enum table.
class Enum : public zoqk::WriterFile {
public:
    void create() {
        // A fatal failure in create_small returns from here before anything is declared, but it
        // does not by itself stop the test that called create.
        ASSERT_NO_FATAL_FAILURE(create_small());
        zoqk::declare_vas(kVas, "vas");
    }
    // Adds one value to the enumeration declared under key, which must exist already: an unknown
    // key ends the process, as FatalDeclarations shows. The order of calls matters, since it gives
    // the value its index.
    void value(uint16_t key, uint32_t number, uint64_t a, uint64_t b) {
        ZOQ_Entry e = zoqk::meta(ZOQ_EVD);
        e.data.evd.key = key;
        e.data.evd.number = number;
        e.data.evd.a = a;
        e.data.evd.b = b;
        zoqk::add(e);
    }
};

TEST_F(Enum, ValuesAreIndexedInDeclarationOrder) {
    create();
    zoqk::declare_enum(5, "e", 0);
    value(5, 10, 100, 1000);
    value(5, 2, 200, 2000);
    value(5, 7, 300, 3000);
    uint16_t code = 0;
    // The key is found with its top bit set although it was declared as plain 5, so both spellings
    // name the same enumeration.
    ASSERT_TRUE(ZOQWrite_EnumCode(5 | 0x8000, &code));
    struct Case {
        uint32_t number, index;
    } cases[] = {{10, 0}, {2, 1}, {7, 2}, {3, 0}, {0, 0}};
    // Declared numbers become their position: 10 was declared first and gives 0, 7 was third and
    // gives 2. The undeclared 3 and 0 also give 0, so a result of 0 does not tell the first value
    // from an unknown one.
    for (const Case &c : cases) {
        uint32_t n = c.number;
        // The translation overwrites the number through the pointer, hence the copy in n; the case
        // keeps the original for the failure message.
        ZOQWrite_EnumTranslate(code, &n, "test");
        EXPECT_EQ(n, c.index) << c.number;
    }
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<ZOQ_EnumRecord> found = enums_named(file, "e");
    ASSERT_EQ(found.size(), 1u);
    ZOQ_EnumRecord rec = found[0];
    ASSERT_EQ(rec.values.numEntries, 3u); // rewritten in place by the publish
    // Each enumeration record carries a tree of its own for its values, read here in declaration
    // order: values[1] is the one with number 2, a = 200 and b = 2000.
    std::vector<Record> values = zoqk::tree_records(file, rec.values, ZOQ_EnumValueSize);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[1].u64(0), 2000u); // the entry's u64 at 32 first
    EXPECT_EQ(values[1].u64(8), 200u);
}

TEST_F(Enum, WildcardKeepsTheNumber) {
    create();
    // The last argument makes the enumeration a wildcard. It gets no values at all, yet 123456
    // must come through unchanged instead of becoming 0.
    zoqk::declare_enum(6, "w", 0, 1);
    uint16_t code = 0;
    ASSERT_TRUE(ZOQWrite_EnumCode(6, &code));
    uint32_t n = 123456;
    ZOQWrite_EnumTranslate(code, &n, "test");
    EXPECT_EQ(n, 123456u);
    ZOQWrite_CloseFile();
}

// The bits do not follow the order of the bytes: bytes 2 to 5 give 0x10, 0x20, 0x04 and 0x08. The
// accepted values differ too, since a 2 in bytes 0, 1, 2 or 5 sets nothing, while a 4 in byte 3 or
// a 2 in byte 4 counts.
TEST_F(Enum, StatusFlagBitsComeFromTheSixBytes) {
    struct Case {
        std::array<uint8_t, 6> flags;
        uint8_t bits;
    } cases[] = {
        {{1, 0, 0, 0, 0, 0}, 0x01}, {{0, 1, 0, 0, 0, 0}, 0x02}, {{0, 0, 1, 0, 0, 0}, 0x10},
        {{0, 0, 0, 4, 0, 0}, 0x20}, {{0, 0, 0, 0, 2, 0}, 0x04}, {{0, 0, 0, 0, 0, 1}, 0x08},
        {{2, 2, 2, 0, 0, 2}, 0x00}, {{1, 1, 1, 1, 1, 1}, 0x3F},
    };
    for (const Case &c : cases) EXPECT_EQ(ZOQWrite_EnumStatusFlags(c.flags.data()), c.bits);
    create();
    zoqk::declare_enum(7, "s", 1);
    zoqk::declare_status_value(7, 4, "busy", {1, 0, 0, 0, 0, 0});
    zoqk::declare_status_value(7, 9, "idle", {0, 1, 0, 0, 0, 0});
    uint16_t code = 0;
    ASSERT_TRUE(ZOQWrite_EnumCode(7, &code));
    // The flag lookups take the code without its top bit, and the index of a value instead of its
    // number: 0 is "busy" (number 4) and 1 is "idle" (number 9). The bytes of "idle" give 0x02, so
    // the flag tested here is clear for it.
    EXPECT_TRUE(ZOQ_EnumValueFlag(code & 0x7FFF, 0));
    EXPECT_FALSE(ZOQ_EnumValueFlag(code & 0x7FFF, 1));
    EXPECT_EQ(ZOQWrite_EnumValueFlags(code & 0x7FFF, 1), 0x02);
    ZOQWrite_CloseFile();
}

TEST_F(Enum, CoreStateIsDeclaredOnce) {
    create();
    // The address space made by create has already declared this enumeration, so both calls must
    // return the existing code and the file must hold one record of that name.
    uint16_t a = ZOQWrite_DeclareCoreStateEnum(), b = ZOQWrite_DeclareCoreStateEnum();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a & 0x8000);
    EXPECT_TRUE(ZOQ_EnumValueFlag(a & 0x7FFF, ZOQ_CoreRunning));
    EXPECT_FALSE(ZOQ_EnumValueFlag(a & 0x7FFF, ZOQ_CoreNotRunning));
    ZOQWrite_CloseFile();
    File file(path);
    std::vector<ZOQ_EnumRecord> found = enums_named(file, "Core State");
    ASSERT_EQ(found.size(), 1u);
    ZOQ_EnumRecord rec = found[0];
    EXPECT_EQ(rec.statusEnum, 1);
    EXPECT_EQ(rec.wildcard, 0);
    EXPECT_EQ(rec.flagByte, 1);
    std::vector<Record> values = zoqk::tree_records(file, rec.values, ZOQ_EnumValueSize);
    ASSERT_EQ(values.size(), 2u);
    // A value is two 64-bit words, rebuilt here from offsets 0 and 8 so that the accessors for
    // name, colour and flags can be used on it. "Running" comes first, which is why binary
    // statuses use index 0 for running and 1 for not running.
    ZOQ_EnumValue running{values[0].u64(0), values[0].u64(8)}, idle{values[1].u64(0), values[1].u64(8)};
    EXPECT_STREQ(ZOQ_GetString(file.f, running.name), "Running");
    EXPECT_EQ(ZOQ_EnumValueGreen(&running), 255);
    EXPECT_EQ(ZOQ_EnumValueFlags(&running), 0x03);
    EXPECT_STREQ(ZOQ_GetString(file.f, idle.name), "Not Running");
    EXPECT_EQ(ZOQ_EnumValueRed(&idle), 0xE0);
    EXPECT_EQ(ZOQ_EnumValueFlags(&idle), 0);
}

// After a reopen the old enumerations stay in the table and keep their
// values; keys are not known again, so a declaration under an old key is a
// new enumeration.
TEST_F(Enum, ReopenAppendsNewEnumerations) {
    create();
    zoqk::declare_enum(5, "old", 0);
    value(5, 1, 11, 12);
    ZOQWrite_CloseFile();
    // The count checked after the reopen is taken before any new declaration, so the two
    // enumerations in it are those read back from the file.
    zoqk::fresh_writer();
    ASSERT_EQ(ZOQWrite_ReopenFile(path.c_str()), 1);
    ASSERT_EQ(zoqFile.enums.size(), 2u); // "Core State" and "old"
    // Key 5 is used again without the collision error that a second declaration within one session
    // gives.
    zoqk::declare_enum(5, "new", 0);
    value(5, 3, 31, 32);
    value(5, 4, 41, 42);
    ZOQWrite_CloseFile();
    File file(path);
    // The three are "Core State", "old" and "new".
    EXPECT_EQ(file.f->metadata.enums.numEntries, 3u);
    const char *names[] = {"old", "new"};
    // The counts show where the values went: if key 5 still led to "old", that one would hold
    // three values and "new" none.
    uint64_t counts[] = {1, 2};
    for (int i = 0; i < 2; i++) {
        std::vector<ZOQ_EnumRecord> found = enums_named(file, names[i]);
        ASSERT_EQ(found.size(), 1u) << names[i];
        ZOQ_EnumRecord rec = found[0];
        EXPECT_EQ(rec.values.numEntries, counts[i]);
        EXPECT_EQ(zoqk::tree_records(file, rec.values, ZOQ_EnumValueSize).size(), counts[i]);
    }
}

// ---- Fatal declarations ----

class EnumDeath : public Enum {};

TEST_F(EnumDeath, FatalDeclarations) {
    struct Case {
        const char *what;
        // Lambdas without a capture convert to plain function pointers, so the fixture is handed
        // in as an argument for the case that needs its value method.
        void (*run)(EnumDeath *);
        const char *text;
    } cases[] = {
        {"collision",
         [](EnumDeath *) {
             // 5 and 5 | 0x8000 are the same key once the top bit is dropped, so the second
             // declaration collides, and the message names key 5 for both.
             zoqk::declare_enum(5, "a", 0);
             zoqk::declare_enum(5 | 0x8000, "b", 0);
         },
         "enum collision for key 5"},
        {"status wildcard", [](EnumDeath *) { zoqk::declare_enum(8, "a", 1, 1); }, "status enum cannot be wildcard"},
        {"undefined value key", [](EnumDeath *t) { t->value(9, 1, 0, 0); }, "undefined enum type 9"},
        {"undefined status key", [](EnumDeath *) { zoqk::declare_status_value(10, 0, "x", {}); },
         "undefined enum type 10"},
    };
    for (const Case &c : cases) {
        // The statement runs in a child process, so the exit and the half-written file stay there
        // and the next case can start with a create of its own.
        EXPECT_EXIT(
            {
                create();
                c.run(this);
            },
            ::testing::ExitedWithCode(1), c.text)
            << c.what;
    }
}

// An undeclared number below the highest declared one translates to 0, as
// ValuesAreIndexedInDeclarationOrder shows, but a number past the end of the table stops the
// writer. The variable gets the enumeration as its type through 5 | 0x8000, and 4 is the first
// number that no longer fits.
TEST_F(EnumDeath, NumberBeyondTheLookupTableIsAnAssertion) {
    EXPECT_EXIT(
        {
            create();
            zoqk::declare_enum(5, "e", 0);
            value(5, 3, 0, 0);
            ZOQ_Entry vdl = zoqk::meta(ZOQ_VDL);
            vdl.data.vdl.id = 2;
            vdl.data.vdl.groupId = kVas;
            vdl.data.vdl.groupType = ZOQ_GroupVas;
            vdl.data.vdl.name = zoqk::text("ev");
            vdl.data.vdl.valueType = 5 | 0x8000;
            zoqk::add(vdl);
            ZOQ_Entry str = zoqk::data(ZOQ_STR, 100);
            str.data.var.id = 2;
            str.data.var.groupId = kVas;
            str.data.var.groupType = ZOQ_GroupVas;
            str.data.var.task = 4; // the table holds numbers 0 to 3
            zoqk::add(str);
        },
        ::testing::ExitedWithCode(1), "assertion: curEntry->data.enumEntry.number < enumeration->enumValuesLUTSize");
}

// ---- Combined group signals ----

TEST_F(Enum, GroupSignalsReceiveValueTexts) {
    cvtswitch.value[CVT_CombinedGroupSignals] = 1;
    create();
    // A group is made for each part of a name that ends before a "__": "x__y" and "x__z" share
    // "x*", "a__b__c" gives both "a*" and "a__b*", and "plain" gives none.
    zoqk::declare_var(1, kVas, "x__y", ZOQ_VT_UINT32);
    zoqk::declare_var(2, kVas, "x__z", ZOQ_VT_INT32);
    zoqk::declare_var(3, kVas, "a__b__c", ZOQ_VT_DOUBLE);
    zoqk::declare_var(4, kVas, "plain", ZOQ_VT_UINT64);
    zoqk::var(1, kVas, 1000, 7);
    // The cast through int64_t extends the sign over all 64 bits, and the group's text must still
    // read "-3".
    zoqk::var(2, kVas, 900, (uint64_t)(int64_t)-3);
    double d = 0.1;
    uint64_t bits;
    // Copying the bytes keeps the bit pattern of 0.1; a cast to uint64_t would give 0.
    std::memcpy(&bits, &d, sizeof bits);
    zoqk::var(3, kVas, 800, bits);
    zoqk::var(4, kVas, 700, 5);
    ZOQWrite_CloseFile();
    File file(path);
    struct Case {
        const char *group;
        std::vector<std::string> texts; // newest first
    } cases[] = {{"x*", {"7", "-3"}}, {"a__b*", {"0.1"}}, {"a*", {"0.1"}}};
    for (const Case &c : cases) {
        std::vector<ZOQ_Item *> items = file.named(ZOQ_KindStringVariable, c.group);
        // One item per group, even for "x*", which takes the values of two variables of different
        // types.
        ASSERT_EQ(items.size(), 1u) << c.group;
        std::vector<Record> raw = file.records(items[0], 0);
        ASSERT_EQ(raw.size(), c.texts.size()) << c.group;
        for (size_t i = 0; i < raw.size(); i++) {
            // The record holds a string id at offset 16, not the number, so the text has to be
            // looked up.
            const char *t = ZOQ_GetString(file.f, raw[i].u64(16));
            EXPECT_STREQ(t ? t : "(null)", c.texts[i].c_str()) << c.group;
        }
    }
    EXPECT_TRUE(file.named(ZOQ_KindStringVariable, "plain*").empty());
    // The three are "x*", "a*" and "a__b*"; a group made for "plain" or made twice would raise the
    // count.
    EXPECT_EQ(file.count(ZOQ_KindStringVariable), 3u);
}

// The same variable as in the test above, with the switch left at its default: "x__y" then makes
// no group item.
TEST_F(Enum, NoGroupSignalsWithTheSwitchOff) {
    create();
    zoqk::declare_var(1, kVas, "x__y", ZOQ_VT_UINT32);
    zoqk::var(1, kVas, 1000, 7);
    ZOQWrite_CloseFile();
    File file(path);
    EXPECT_EQ(file.count(ZOQ_KindStringVariable), 0u);
}

} // namespace
