// Cores of files our writer writes: the dataset links each core's status
// signal as the writer stores it, with the binary hardware-thread and
// system-load switches on and off, and the id of a core signal at any
// nesting level names the core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/signal_ref.h"
#include "dataset_fixture.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_query.h"
#include "storage/read/zoq_read.h"

namespace {

// The cores of dstest::from_cores_script() with the two switches set.
std::string cores_script(bool hwt_statuses, bool system_load) {
    std::string s = "switch CreateBinaryHwtStatuses ";
    s += hwt_statuses ? "on\n" : "off\n";
    s += "switch CreateSystemLoad ";
    s += system_load ? "on\n" : "off\n";
    return s + dstest::from_cores_script();
}

struct SwitchCase {
    bool hwt_statuses, system_load;
    // Which cores get a status signal; whether "System Load" is the global status.
    bool core0_status, core1_status, load;
};

class CoreStatus : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(CoreStatus, LinkedAsTheWriterStoresIt) {
    const SwitchCase &c = GetParam();
    dstest::Loaded l(cores_script(c.hwt_statuses, c.system_load));
    ASSERT_NE(l.set, nullptr) << "zoqgen or the load failed";
    ASSERT_EQ(l.set->core_count, 2u);
    dataset_entry *core0 = l.set->cores[0], *core1 = l.set->cores[1];
    EXPECT_STREQ(core0->name, "core0");
    EXPECT_STREQ(core1->name, "core1");
    ASSERT_EQ(core0->core_status != nullptr, c.core0_status);
    ASSERT_EQ(core1->core_status != nullptr, c.core1_status);
    for (dataset_entry *core : {core0, core1}) {
        if (core->core_status == nullptr)
            continue;
        EXPECT_EQ(core->core_status->type, ZOQ_KindStatus);
        EXPECT_STREQ(core->core_status->name, "System");
        EXPECT_EQ(core->core_status->ownerId, core->id_a);
        EXPECT_EQ(core->core_status->vasId, 0u);
    }
    if (c.core0_status && c.core1_status) {
        EXPECT_NE(core0->core_status, core1->core_status);
    }
    if (c.load) {
        ASSERT_NE(l.set->global_status, nullptr);
        EXPECT_STREQ(l.set->global_status->name, "System Load");
    } else {
        EXPECT_EQ(l.set->global_status, nullptr);
    }
    // A core's status is no task: the address space holds main and aux.
    ASSERT_EQ(l.set->vas_count, 1u);
    EXPECT_EQ(l.set->vases[0]->tasks.count, 2u);
}

INSTANTIATE_TEST_SUITE_P(Switches, CoreStatus,
                         ::testing::Values(SwitchCase{false, false, false, false, false},
                                           SwitchCase{false, true, false, false, false},
                                           SwitchCase{true, false, true, false, false},
                                           SwitchCase{true, true, true, true, true}));

struct Interval {
    uint64_t start, end;
    uint16_t code;
    bool operator==(const Interval &o) const { return start == o.start && end == o.end && code == o.code; }
};

std::ostream &operator<<(std::ostream &os, const Interval &i) {
    return os << "[" << i.start << "," << i.end << "] code " << i.code;
}

// The raw values of a signal, newest first.
std::vector<ZOQ_Value> raw_values(ZOQ_Signal *s) {
    std::vector<ZOQ_Value> out(64);
    uint32_t res = 0;
    out.resize(ZOQ_GetEntries(s, 0, 100000, &res, out.data(), static_cast<uint32_t>(out.size())));
    return out;
}

std::vector<Interval> core_intervals(ZOQ_Signal *s) {
    std::vector<Interval> got;
    for (const ZOQ_Value &v : raw_values(s))
        got.push_back({v.startTsc, v.endTsc, v.core.code});
    return got;
}

// The per-core states read back as written: the task on depth 0, the
// interrupt on depth 1; and the "System" statuses follow the busy times.
TEST(CoreStates, ReadBackAsWritten) {
    dstest::Loaded l(cores_script(true, true));
    ASSERT_NE(l.set, nullptr) << "zoqgen or the load failed";
    dataset_entry *core0 = l.set->cores[0], *core1 = l.set->cores[1];
    ASSERT_EQ(core0->record_count, 2u);
    ASSERT_NE(core0->records[0], nullptr);
    ASSERT_NE(core0->records[1], nullptr);
    EXPECT_EQ(core0->records[1]->coreWordB, 1u);
    // Each value ends at its record: main up to 5000 on depth 0, the
    // interrupt from 3000 to 4000 on depth 1, main from 1500 to 3500 on core 1.
    std::vector<Interval> depth0 = core_intervals(core0->records[0]);
    ASSERT_FALSE(depth0.empty());
    EXPECT_EQ(depth0.front().end, 5000u) << ::testing::PrintToString(depth0);
    EXPECT_EQ(depth0.front().code, 1u);
    std::vector<Interval> depth1 = core_intervals(core0->records[1]);
    ASSERT_FALSE(depth1.empty());
    EXPECT_EQ(depth1.front(), (Interval{3000, 4000, 2})) << ::testing::PrintToString(depth1);
    std::vector<Interval> core1_states = core_intervals(core1->records[0]);
    ASSERT_FALSE(core1_states.empty());
    EXPECT_EQ(core1_states.front(), (Interval{1500, 3500, 1})) << ::testing::PrintToString(core1_states);

    // "System" of core 1: busy (Running, status 0) up to 3500, then not
    // running (the writer's first record, at the item's end).
    ASSERT_NE(core1->core_status, nullptr);
    std::vector<ZOQ_Value> system = raw_values(core1->core_status);
    ASSERT_EQ(system.size(), 2u);
    EXPECT_EQ(system[0].status.statusIndex, 1u);
    EXPECT_EQ(system[0].startTsc, 3500u);
    EXPECT_EQ(system[1].status.statusIndex, 0u);
    EXPECT_EQ(system[1].endTsc, 3500u);
}

// The id of a core signal names the core, whatever its nesting level: it
// finds the core's entry, and looking a value up through it draws no
// assertion.
TEST(CoreStates, SignalIdsOfNestedCoreSignalsHaveDepthZero) {
    dstest::Loaded l(cores_script(true, true));
    ASSERT_NE(l.set, nullptr) << "zoqgen or the load failed";
    dataset_entry *core0 = l.set->cores[0];
    ASSERT_EQ(core0->record_count, 2u);
    for (uint32_t level = 0; level < core0->record_count; level++) {
        signal_id id = dataset_signal_id(core0->records[level]);
        EXPECT_EQ(id.kind, static_cast<uint32_t>(ZOQ_KindCore));
        EXPECT_EQ(id.a, core0->id_a);
        EXPECT_EQ(id.b, 0u);
        EXPECT_EQ(id.depth, 0u) << "level " << level;
        EXPECT_TRUE(signal_id_equal(&id, &core0->id));
        EXPECT_EQ(dataset_find_entry(l.set, id), core0);
    }
    dataset *saved = daemon_state.loaded;
    daemon_state.loaded = l.set;
    ::testing::internal::CaptureStderr();
    ZOQ_Value *v = find_entry_at(core0->records[0], 5000, 0);
    find_entry_at(core0->records[1], 3000, 0);
    std::string err = ::testing::internal::GetCapturedStderr();
    daemon_state.loaded = saved;
    EXPECT_EQ(err.find("id.depth == 0"), std::string::npos) << err;
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->endTsc, 5000u);
}

} // namespace
