// Converter switches: defaults, fixed marks, lookup by name and the
// command-line rules.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "storage/common/cvtswitch.h"

namespace {

// Apply a list of arguments; index 0 is the program name.
void apply(std::vector<std::string> args) {
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    cvtswitch_apply_args(static_cast<uint32_t>(argv.size()), argv.data());
}

TEST(CvtSwitch, DefaultsAndFixedMarks) {
    const std::set<uint32_t> on = {3, 6, 7, 8, 11, 15, 18, 19, 24, 26, 28, 29, 34, 35,
                                   36, 37, 40, 41, 42, 44, 51, 52, 54, 57, 58, 59, 60};
    const std::set<uint32_t> fixed = {10, 11, 12, 13, 14, 16, 26, 33, 45, 60};
    cvtswitch.value[CVT_PrintRuntime] = 1;
    cvtswitch.fixed[CVT_PrintRuntime] = 1;
    cvtswitch_init();
    for (uint32_t i = 0; i < CVT_Count; ++i) {
        EXPECT_EQ(cvtswitch.value[i], on.count(i) ? 1 : 0) << cvtswitch.name[i];
        EXPECT_EQ(cvtswitch.fixed[i], fixed.count(i) ? 1u : 0u) << cvtswitch.name[i];
    }
    EXPECT_STREQ(cvtswitch.name[0], "PrintInputSize");
    EXPECT_STREQ(cvtswitch.name[CVT_UseSmallPageCache], "UseSmallPageCache");
    EXPECT_STREQ(cvtswitch.name[CVT_VELORJSON], "VELORJSON");
    EXPECT_STREQ(cvtswitch.name[61], "AllowStatefulVelor");
}

TEST(CvtSwitch, SetByNameIgnoringCase) {
    cvtswitch_init();
    EXPECT_TRUE(cvtswitch_set("generateqmt", 1));
    EXPECT_EQ(cvtswitch.value[CVT_GenerateQMT], 1);
    EXPECT_TRUE(cvtswitch_set("TS2SIFIX", 0)); // fixed switches are set too
    EXPECT_EQ(cvtswitch.value[CVT_TS2SIFix], 0);
    EXPECT_FALSE(cvtswitch_set("NoSuchSwitch", 1));
    EXPECT_FALSE(cvtswitch_set("", 1));
    EXPECT_FALSE(cvtswitch_set(nullptr, 1));
    EXPECT_FALSE(cvtswitch_set("GenerateQMT ", 1));
}

TEST(CvtSwitch, CommandLineRules) {
    struct Case {
        const char *arg;
        cvtswitch_index index;
        uint8_t expected;
    } cases[] = {
        {"-XgenerateQMT", CVT_GenerateQMT, 1},       // dash, X, name in any case
        {"/XUseSmallPageCache", CVT_UseSmallPageCache, 1}, // first character not looked at
        {"-xGenerateQMT", CVT_GenerateQMT, 0},       // lower-case x sets nothing
        {"--XGenerateQMT", CVT_GenerateQMT, 0},      // second character a dash
        {"-ZTS2SIFix", CVT_TS2SIFix, 0},             // fixed switch turned off
        {"-ZQuickStart", CVT_QuickStart, 0},
        {"-zQuickStart", CVT_QuickStart, 1},
        {"-X", CVT_GenerateQMT, 0},                  // the empty name
        {"X", CVT_GenerateQMT, 0},
    };
    for (const Case &c : cases) {
        apply({c.arg});
        EXPECT_EQ(cvtswitch.value[c.index], c.expected) << c.arg;
    }
}

TEST(CvtSwitch, ApplyArgsStartsFromTheDefaults) {
    cvtswitch_set("GenerateQMT", 1);
    cvtswitch_set("QuickStart", 0);
    apply({"-XWriteStats", "plain", "", "-XUnknown", "-ZWriteStats", "-XWriteStats"});
    EXPECT_EQ(cvtswitch.value[CVT_GenerateQMT], 0);
    EXPECT_EQ(cvtswitch.value[CVT_QuickStart], 1);
    EXPECT_EQ(cvtswitch.value[CVT_WriteStats], 1); // the last word wins
}

} // namespace
