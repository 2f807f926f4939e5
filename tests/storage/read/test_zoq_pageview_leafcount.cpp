// Leaf counts between two TSCs: empty and inverted ranges count no leaf, and
// a range from the start of a tree of full leaves counts each leaf once.
#include <gtest/gtest.h>

#include "foundation/geninit.h"
#include "storage/common/cvtswitch.h"
#include "storage/read/zoq_pageview.h"
#include "zoqr_fixture.h"

namespace {

using namespace zoqr;

TEST(LeafCount, EmptyAndInvertedRangesCountNothing) {
    gen_setprogname("prog");
    cvtswitch_init();
    zoqtest::TempDir tmp;
    // 100 records at 1000, 990, ..., 10: 32 per leaf, four leaves.
    Trace t;
    t.add(ZOQ_KindVariable, "to", 0, 2000);
    t.add(ZOQ_KindVariable, "none", 0, 2000);
    t.add(ZOQ_KindVariable, "full", 0, 2000);
    for (uint64_t i = 0; i < 100; i++)
        t.items[ZOQ_KindVariable][0].raw.push_back(rec_var(1000 - 10 * i, i));
    // Exactly three leaves.
    for (uint64_t i = 0; i < 96; i++)
        t.items[ZOQ_KindVariable][2].raw.push_back(rec_var(1000 - 10 * i, i));
    t.publish();
    Loaded l(t.save(tmp));
    ASSERT_NE(l.file, nullptr);
    ZOQ_Signal *to = l.item(ZOQ_KindVariable, 0), *none = l.item(ZOQ_KindVariable, 1);
    ASSERT_EQ(ZOQ_GetRawStreamDescriptor(to)->entriesPerLeaf, 32u);
    struct Case {
        uint64_t a, b, leaves;
    } cases[] = {
        {100, 900, 3}, {0, 2000, 4}, {500, 500, 1},
        // Inverted: the older TSC second.
        {900, 100, 0}, {2000, 0, 0}, {501, 500, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZOQ_CountLeavesBetween(to, c.a, c.b), c.leaves) << c.a << " " << c.b;
    ASSERT_EQ(none->recordCount, 0u);
    EXPECT_EQ(ZOQ_CountLeavesBetween(none, 0, 2000), 0u);
    ZOQ_Signal *full = l.item(ZOQ_KindVariable, 2);
    ASSERT_EQ(full->recordCount, 96u);
    EXPECT_EQ(ZOQ_CountLeavesBetween(full, 0, 2000), 3u);
    EXPECT_EQ(ZOQ_CountLeavesBetween(full, 0, 500), 2u);
}

} // namespace
