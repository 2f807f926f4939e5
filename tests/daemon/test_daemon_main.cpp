// Start-up pieces that need no process of their own: the batch profile
// range, the style keys, shutdown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/searcher.h"

namespace {

// One call of daemon_batch_range: the command line, the first and last TSC passed in, and the
// range that must come back.
struct RangeCase {
    std::vector<std::string> args;
    uint64_t first, last;
    uint64_t start, end;
};

TEST(DaemonBatchRange, MinMaxAndClamping) {
    const uint64_t big = 1000000;
    // In the UINT64_MAX case the maximum of 5 minus the last TSC wraps to 6 as a signed
    // difference, so 5 counts as later than the last TSC and the end stays UINT64_MAX.
    const RangeCase cases[] = {
        {{"prog", "t.zoq", "out"}, 0, big, 0, big},
        {{"prog", "t.zoq", "out", "-min", "10", "-max", "20"}, 0, big, 10, 20},
        {{"prog", "t.zoq", "out", "-MIN", "10", "-Max", "20"}, 0, big, 10, 20},
        {{"prog", "t.zoq", "out", "-max", "5000000"}, 0, big, 0, big},       // beyond the last TSC
        {{"prog", "t.zoq", "out", "-min", "3"}, 50, big, 50, big},          // before the first TSC
        {{"prog", "-max", "99999999999999999999"}, 0, DAEMON_TSC_MAX + 5, 0, DAEMON_TSC_MAX},
        {{"prog", "-max", "5"}, 0, UINT64_MAX, 0, UINT64_MAX}, // a signed difference decides
        {{"prog", "out", "-min"}, 0, big, 0, big},                          // option without its value
        {{"prog", "-min", "x", "-max", "7"}, 0, big, 0, 7},
    };
    for (const RangeCase &c : cases) {
        // The pointers borrow the strings of c.args, which outlive the call; the closing null is
        // not part of the count passed.
        std::vector<char *> argv;
        for (const std::string &a : c.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // No case expects 1, so an output left unwritten shows up as a failure.
        uint64_t start = 1, end = 1;
        daemon_batch_range(static_cast<int>(c.args.size()), argv.data(), c.first, c.last, &start, &end);
        EXPECT_EQ(start, c.start) << c.args.size();
        EXPECT_EQ(end, c.end) << c.args.size();
    }
}

TEST(StyleKeys, HashAndEquality) {
    signal_id a{0x100000005ull, 2, 0x200000007ull, 9};
    // The low halves of a and b plus the kind make 5 + 2 + 7 = 14; the depth of 9 leaves no trace.
    EXPECT_EQ(style_key_hash(&a), 5u + 2u + 7u);
    signal_id b = a;
    b.depth = 1;
    EXPECT_FALSE(style_key_equal(&a, &b));
    a.kind = b.kind = 10;
    EXPECT_TRUE(style_key_equal(&a, &b)); // transfer ids ignore depth
    b.b = 1;
    EXPECT_FALSE(style_key_equal(&a, &b));
}

TEST(DaemonState, ResetGivesTheStartValues) {
    // The state is global, so the reset comes first, whatever earlier tests in the process left
    // there.
    daemon_state_reset();
    EXPECT_EQ(daemon_state.range_start_tsc, 0u);
    EXPECT_EQ(daemon_state.range_end_tsc, DAEMON_TSC_MAX);
    EXPECT_EQ(daemon_state.filter_end_tsc, DAEMON_TSC_MAX);
    EXPECT_STREQ(searcher_state.request.pattern, "");
    EXPECT_NE(searcher_state.request.compile_status, 0);
    EXPECT_FALSE(daemon_state.exit_requested);
    EXPECT_EQ(daemon_shutdown(), 0);
}

} // namespace
