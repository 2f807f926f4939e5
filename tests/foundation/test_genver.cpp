// Version stamps and version numbers, read from the fixture records of
// genver_test_stamps.cpp; the build's own records are checked through the
// start-up probe in test_geninit.
#include "foundation/genver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"

namespace fs = std::filesystem;

namespace {

// Strips only the trailing blanks that pad a stamp field, so blanks inside the text stay. The
// argument must not be null, because a string is built from it at once.
std::string trimmed(const char *s) {
    std::string r = s;
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

TEST(Stamps, ProductRecordFields) {
    const char *record = gen_getstamp(0);
    ASSERT_EQ(strlen(record), 128u);
    EXPECT_EQ(std::string(record, 4), "@(#)");
    // These comparisons are between addresses, not texts: each field is a pointer into the one
    // 128-character record, so fields 2 and 3 both start 26 characters in.
    EXPECT_EQ(gen_getstamp(1), record + 4);
    EXPECT_EQ(gen_getstamp(2), record + 26);
    EXPECT_EQ(trimmed(gen_getstamp(2)), "Widget v2.3.4");
    EXPECT_EQ(gen_getstamp(3), record + 26);
    EXPECT_EQ(gen_getstamp(7), record);
    EXPECT_EQ(gen_getstamp_text(), record);
}

TEST(Stamps, PlaceholdersGiveNull) {
    EXPECT_EQ(gen_getcustomerstamp(3), nullptr);
    EXPECT_EQ(trimmed(gen_getcustomerstamp(1)), "[Customer version stamp space]");
    EXPECT_EQ(strlen(gen_getcustomerstamp(0)), 128u);
    EXPECT_EQ(trimmed(gen_getdirstamp(3)), "[Directory] /build/here");
    EXPECT_EQ(trimmed(gen_getvcstamp(3)), "[VCInfo] https://example.org/repo 0123abc");
    EXPECT_EQ(gen_getvcstamp(3), gen_getvcstamp(1));
}

TEST(Stamps, BuildWords) {
    EXPECT_EQ(gen_getbuildword(0), 0x01020304);
    EXPECT_EQ(gen_getbuildword(9), 0xA0B0C0D0);
    // Zero is a legitimate word here. Only an index outside 0 to 9 gives -1, as the next two
    // checks show.
    EXPECT_EQ(gen_getbuildword(5), 0);
    EXPECT_EQ(gen_getbuildword(10), -1);
    EXPECT_EQ(gen_getbuildword(-1), -1);
}

TEST(Version, NumbersAndTexts) {
    EXPECT_TRUE(gen_parse_version());
    int minor = -1, patch = -1;
    EXPECT_EQ(gen_getversion(&minor, &patch), 2);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(patch, 4);
    EXPECT_EQ(gen_getmajorversion(), 2);
    EXPECT_STREQ(gen_getversion_string(true), "V2.3.4");
    // Without full, the filled-in version part itself.
    EXPECT_EQ(trimmed(gen_getversion_string(false)), "Widget v2.3.4");
}

// The caller owns both the entries and the array, so each string is released before the array that
// holds it. A null pointer follows the last of the n entries.
TEST(Releases, Table) {
    int n = 0;
    char **list = gen_release_list(&n);
    ASSERT_GT(n, 0);
    const char *first = gen_release_by_seq(0);
    EXPECT_GE(gen_release_index(first), 0);
    int seq = gen_release_first_seq(first);
    EXPECT_GT(seq, 0);
    EXPECT_STREQ(gen_release_by_seq(seq), first);
    EXPECT_STREQ(gen_release_by_seq(-5), first); // in no range: the fallback
    EXPECT_EQ(gen_release_compare(seq, first), 0);
    EXPECT_EQ(gen_release_compare(seq - 1, first), -1);
    EXPECT_EQ(gen_release_compare(seq, "no such release"), -1);
    EXPECT_EQ(gen_release_index("no such release"), -1);
    EXPECT_EQ(gen_release_first_seq("no such release"), -1);
    EXPECT_EQ(list[n], nullptr);
    EXPECT_EQ(std::string(list[0]), std::string(first) + " (" + std::to_string(seq) + ")");
    for (int i = 0; i < n; i++)
        gen_free_hook(list[i]);
    gen_free_hook(list);
}

TEST(Releases, SequenceNumberFromTheCompilerInstallation) {
    std::string dir = testing::TempDir() + "genver_seq";
    fs::create_directories(dir + "/defaults");
    std::ofstream(dir + "/defaults/.sequence") << "42\n";
    // Each case runs in a child process, so the program directory it sets, and whatever was worked
    // out from it, cannot reach the next case.
    EXPECT_EXIT(
        {
            gen_setprogdir(dir.c_str());
            exit(gen_getseqnum() == 42 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Both files exist from here on. Getting 77 instead of 42 shows that .comp_sequence is
    // preferred to .sequence.
    std::ofstream(dir + "/defaults/.comp_sequence") << "77\n";
    EXPECT_EXIT(
        {
            gen_setprogdir(dir.c_str());
            exit(gen_getseqnum() == 77 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A zero in .comp_sequence is not taken as a number, and the 42 in .sequence is not used
    // either: the result is the first sequence number of the table's fallback release.
    std::ofstream(dir + "/defaults/.comp_sequence") << "0\n";
    EXPECT_EXIT(
        {
            gen_setprogdir(dir.c_str());
            exit(gen_getseqnum() == gen_release_first_seq(gen_release_by_seq(0)) ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    fs::remove_all(dir);
}

} // namespace
