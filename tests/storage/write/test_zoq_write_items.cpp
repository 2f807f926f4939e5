// Items and registries of the writer.
#include "zoqw_test_util.h"

namespace {

using namespace zoqwtest;

// Checks how the writer finds again what was declared to it: items by kind and key, functions by
// address, address spaces and tasks by id or handle, and generic types by id. Lookups are tested
// against the open file, and some tests then close and reload it to see that the same things were
// stored. Declarations build on each other, so the address space comes before whatever belongs to
// it.
class Items : public WriterTest {};

TEST_F(Items, SameKindAndKeyGiveTheSameItem) {
    create();
    declare_vas();
    ZOQ_ItemKey key{0x99, 0, 0};
    uint8_t block[ZOQ_ItemKindBlockSize] = {};
    ZOQ_Entry adl = meta(ZOQ_ADL);
    adl.data.adl.id = 0x99;
    adl.data.adl.name = text("other");
    add(adl);
    ZOQWrite_Item *a = ZOQWrite_LookupItem(ZOQ_KindAddressSpace, &key, false);
    ASSERT_NE(a, nullptr);
    // The name differs, but kind and key match an existing item, so that item is returned and no
    // second one is made. The same pointer is required, not just equal contents.
    EXPECT_EQ(ZOQWrite_CreateItem(text("x"), ZOQ_KindAddressSpace, 1, 1, &key, block, 0, 1), a);
    EXPECT_EQ(a->rec.flags & 0x31, 0x31u);
    // Many more items: earlier ones keep receiving data.
    declare_var(0x30, "first");
    for (int i = 0; i < 200; i++) declare_var(0x100 + i, ("v" + std::to_string(i)).c_str());
    for (int i = 0; i < 10; i++) add(var(0x30, 100 - i, i));
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(find(file, ZOQ_KindVariable, "first")->recordCount, 10u);
    EXPECT_NE(find(file, ZOQ_KindVariable, "v199"), nullptr);
    ZOQ_FreeFile(file);
}

// Ranges are half-open: 0x10FF still belongs to f, 0x1100 to g, and 0x1200 to neither, which gives
// ~0. The third range lies inside f and is left out, so g keeps index 1 and the executable ends
// with two functions.
TEST_F(Items, FunctionRangesExcludeTheirEnd) {
    create();
    declare_vas();
    ZOQWrite_DeclareFunction(0x10, "f", 0x1000, 0x1100);
    ZOQWrite_DeclareFunction(0x10, "g", 0x1100, 0x1200);
    ZOQWrite_DeclareFunction(0x10, "f again", 0x1050, 0x1060); // covered: not added
    ZOQWrite_Vas *vas = ZOQ_FindVas(0x10);
    ASSERT_NE(vas, nullptr);
    uint64_t sig = 0;
    EXPECT_EQ(ZOQWrite_FindDeferredById(vas, 0x1000, &sig), 0u);
    EXPECT_EQ(sig, ZOQ_SignatureOfStringId(text("f")));
    EXPECT_EQ(ZOQWrite_FindDeferredById(vas, 0x10FF, nullptr), 0u);
    EXPECT_EQ(ZOQWrite_FindDeferredById(vas, 0x1100, nullptr), 1u) << "an end address belongs to the next function";
    EXPECT_EQ(ZOQWrite_FindDeferredById(vas, 0x1200, nullptr), ~0ull);
    EXPECT_EQ(ZOQWrite_FindDeferred(vas, 0xFFF), nullptr);
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *exe = find(file, ZOQ_KindExecutable, "proc.elf");
    ASSERT_NE(exe, nullptr);
    EXPECT_EQ(exe->item->type.exec.ref.numEntries, 2u);
    ZOQ_FreeFile(file);
}

TEST_F(Items, RegistryLookups) {
    create();
    declare_vas();
    EXPECT_NE(ZOQ_FindSwt(0x20), nullptr);
    EXPECT_EQ(ZOQ_FindSwt(0x21), nullptr);
    EXPECT_EQ(ZOQ_FindVasByHandle(ZOQ_FindVas(0x10)->handle), ZOQ_FindVas(0x10));
    EXPECT_EQ(ZOQ_FindSwtByHandle(ZOQ_FindSwt(0x20)->handle), ZOQ_FindSwt(0x20));
    EXPECT_NE(ZOQWrite_SwtItemRef(0x20), ~0ull);
    EXPECT_EQ(ZOQWrite_SwtItemRef(0x21), ~0ull);
    // Handles come from one counter: address space, its variable, the task.
    EXPECT_LT(ZOQ_FindVas(0x10)->handle, ZOQ_FindSwt(0x20)->handle);
    // Removal frees the id for a new declaration; the lookup must fail in between, or the later
    // success would prove nothing.
    ZOQ_RemoveSwt(0x20);
    EXPECT_EQ(ZOQ_FindSwt(0x20), nullptr);
    ZOQ_Entry tdl = meta(ZOQ_TDL);
    tdl.data.tdl.id = 0x20;
    tdl.data.tdl.vasId = 0x10;
    tdl.data.tdl.name = text("main again");
    add(tdl);
    EXPECT_NE(ZOQ_FindSwt(0x20), nullptr) << "a removed id can be declared anew";
}

TEST_F(Items, UserVariablesAreLimitedTo50000) {
    create();
    declare_vas(false);
    for (uint32_t i = 0; i < 50002; i++) {
        ZOQ_Entry vdl = meta(ZOQ_VDL);
        vdl.data.vdl.id = i;
        vdl.data.vdl.groupId = 0x10;
        vdl.data.vdl.groupType = ZOQ_GroupVas;
        vdl.data.vdl.name = 0; // the empty text
        vdl.data.vdl.valueType = ZOQ_VT_UINT32;
        add(vdl);
        // Index 49999 is the 50000th variable and still within the limit. Ids 50000 and 50001 go
        // over it, yet there is one warning for both.
        if (i == 49999) {
            EXPECT_EQ(count("too many user variables"), 0);
        }
    }
    EXPECT_EQ(count("too many user variables, some variables will be suppressed"), 1);
    ZOQ_ItemKey key{50000, ZOQ_FindVas(0x10)->handle, 0};
    // A suppressed variable still has an item in memory, marked as such, so data for it finds a
    // match and is ignored. It is not counted in the file's items, which stay at 50000.
    ZOQWrite_Item *suppressed = ZOQWrite_LookupItem(ZOQ_KindVariable, &key, false);
    ASSERT_NE(suppressed, nullptr);
    EXPECT_TRUE(suppressed->suppressed);
    add(var(50000, 10, 1)); // ignored
    key.a = 49999;
    EXPECT_FALSE(ZOQWrite_LookupItem(ZOQ_KindVariable, &key, false)->suppressed);
    EXPECT_EQ(zoqFile.metadata.items[ZOQ_KindVariable].numEntries, 50000u);
}

TEST_F(Items, GenericTypesAndSignals) {
    create();
    declare_vas();
    ZOQWrite_DeclareGenericField(7, "Value", ZOX_UInt, 4, 0xFFFF, 0, 0);
    // Starts at a value the lookup should not return, so that the 0 expected below shows it was
    // written.
    uint64_t extra = 99;
    ZOQ_GenericType *type = ZOQWrite_FindGenericType(7, &extra);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(extra, 0u);
    ZOQWrite_DeclareGenericField(7, "Sig", ZOX_Signature, 8, 0, 1, 1);
    EXPECT_EQ(ZOQWrite_FindGenericType(7, nullptr), type);
    EXPECT_EQ(type->rawDataSize, 4u);
    EXPECT_EQ(type->sumDataSize, 8u);
    ZOQWrite_DeclareGenericField(8, "Other", ZOX_Int, 2, 0xFFFF, 0, 1);
    ZOQWrite_FindGenericType(8, &extra);
    // The two fields of type 7 took records 0 and 1 of the table, so type 8 begins at 2.
    EXPECT_EQ(extra, 2u) << "a new type's index is the table's record count";
    ZOQ_Entry gdl = meta(ZOQ_GDL);
    gdl.data.gdl.name = text("gen");
    gdl.data.gdl.id = 0x40;
    gdl.data.gdl.groupId = 0x20;
    gdl.data.gdl.groupType = ZOQ_GroupSwt;
    gdl.data.gdl.typeId = 7;
    add(gdl);
    for (uint32_t i = 0; i < 5; i++) {
        ZOQ_Entry gen = data(ZOQ_GEN, 100 - i);
        gen.data.gen.id = 0x40;
        gen.data.gen.groupId = 0x20;
        gen.data.gen.groupType = ZOQ_GroupSwt;
        ZOQ_PutU32(gen.data.gen.raw, i + 1);
        add(gen);
    }
    ZOQWrite_CloseFile();
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    ZOQ_Signal *gen = find(file, ZOQ_KindGeneric, "gen");
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->recordCount, 5u);
    // 8 bytes of time plus the 4 raw bytes of "Value"; "Sig" adds to the summary size, not to this
    // record. The fifth entry, at index 4, therefore has its value 5 at offset 8.
    EXPECT_EQ(ZOQ_RecordSize(gen, 0), 12u);
    ZOQ_PageIterator itr{};
    ASSERT_TRUE(ZOQ_PageIterInitAtIndex(&itr, ZOQ_GetPageCache(file), &gen->item->resolutions[0], 4));
    EXPECT_EQ(ZOQ_GetU32(ZOQ_PageIterCurrent(&itr) + 8), 5u);
    ZOQ_PageIterDestroy(&itr);
    ZOQ_FreeFile(file);
}

TEST(ItemsDeath, GenericOfUnknownTypeIsFatal) {
    zoqtest::TempDir dir;
    EXPECT_EXIT(
        in_new_file(dir, [&] {
            // Gives the generic a valid group, so that the unknown type 5 is what ends the
            // process.
            ZOQWrite_DeclareAddressSpace(1, 0, 0, "a", nullptr);
            ZOQ_Entry gdl = meta(ZOQ_GDL);
            gdl.data.gdl.groupId = 1;
            gdl.data.gdl.groupType = ZOQ_GroupVas;
            gdl.data.gdl.typeId = 5;
            add(gdl);
        }),
        ::testing::ExitedWithCode(1), "generic declared with unknown type");
}

} // namespace
