// X-switches: the table and its defaults, command-line arguments, file lines,
// the precedence of the command line and the files, and the files' reading
// through the recorded file layer.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "common/temp_dir.h"
#include "foundation/genalloc.h"
#include "foundation/gendirs.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "runloop/xswitch.h"
#include "storage/common/cvtswitch.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Messages given through the sink while a test runs.
Strings messages;
// Installed as gen_message_hook, a plain function pointer, so it cannot carry state and collects
// into the namespace-level vector. Each entry is the numeric code, a colon and the formatted text,
// which lets a test compare severity and wording in one string. The text is limited by the
// 512-byte buffer.
void capture_message(gen_message_code code, const char *format, va_list args) {
    char buf[512];
    gen_vsnprintf(buf, sizeof buf, format, args);
    messages.push_back(std::to_string(code) + ":" + buf);
}

// Starts each test from freshly initialised switch tables, because the switches are globals and a
// value or mark set by one test would otherwise reach the next.
class XSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        xswitch_init();
        cvtswitch_init();
        messages.clear();
        // The hook is global and outlives the fixture, so the old one is kept here and put back in
        // TearDown. It is replaced only after both init calls, so the vector holds only what the
        // test body causes.
        saved_hook_ = gen_message_hook;
        gen_message_hook = capture_message;
    }
    void TearDown() override { gen_message_hook = saved_hook_; }
    gen_message_fn saved_hook_ = nullptr;
};

TEST_F(XSwitch, TableHas92NamesAnd59OnByDefault) {
    EXPECT_EQ(XSW_Count, 93u);
    EXPECT_EQ(xswitch_table[0].name, nullptr);
    std::set<std::string> folded;
    int on = 0;
    // Entry 0 has no name because index 0 is what a failed lookup returns, so real switches run
    // from 1 to 92.
    for (uint32_t i = 1; i < XSW_Count; ++i) {
        ASSERT_NE(xswitch_table[i].name, nullptr) << i;
        // The lowered string is allocated for the caller. The set makes its own std::string from
        // it, so it can be released straight after the insert.
        char *lower = gen_strtolower(xswitch_table[i].name);
        folded.insert(lower);
        gen_free_hook(lower);
        // The default is added as a number, so the count is right only while on_by_default holds 0
        // or 1.
        on += xswitch_table[i].on_by_default;
        EXPECT_EQ(xswitch_values[i], xswitch_table[i].on_by_default) << xswitch_table[i].name;
        EXPECT_EQ(xswitch_set_marks[i], 0) << i;
    }
    EXPECT_EQ(folded.size(), 92u); // unique in any case
    EXPECT_EQ(on, 59);
    EXPECT_STREQ(xswitch_table[XSW_Val3].name, "Val3");
    // Pinning the first index to 1 and the last to 92 catches an entry added or dropped at either
    // end of the enumeration.
    EXPECT_EQ(XSW_Val3, 1u);
    EXPECT_EQ(XSW_YAxisDialogTryNonIntParams, 92u);
}

TEST_F(XSwitch, DefaultsOfTheSwitchesThisSystemReads) {
    const struct {
        uint32_t index;
        uint8_t value;
    } cases[] = {
        {XSW_Val3, 0},         {XSW_UnlimitedLogSize, 0},  {XSW_BlockingCommands, 0},
        {XSW_LogIO, 1},        {XSW_SearchCommandUIDs, 1}, {XSW_HistoryXSwitchFile, 1},
        {XSW_ConfigTokenCloseFix, 1}, {XSW_SimpleJSON, 0}, {XSW_CPPSearch, 1},
        {XSW_Val3SearchOnly, 0}, {XSW_SearchPCTByPages, 1}, {XSW_NoYAxisDialogHalfSpaces, 1},
        {XSW_YAxisDialogTryNonIntParams, 1},
    };
    for (const auto &c : cases) EXPECT_EQ(xswitch_values[c.index], c.value) << xswitch_table[c.index].name;
}

// Names match in any case but only as a whole: "SimpleJSO" finds nothing although it begins a real
// name. An empty or null name gives 0, the same answer as an unknown one.
TEST_F(XSwitch, Lookup) {
    EXPECT_EQ(xswitch_lookup("SimpleJSON"), XSW_SimpleJSON);
    EXPECT_EQ(xswitch_lookup("simplejson"), XSW_SimpleJSON);
    EXPECT_EQ(xswitch_lookup("YAXISDIALOGTRYNONINTPARAMS"), XSW_YAxisDialogTryNonIntParams);
    // DashRunFixes has no index of its own. It is a second name that leads to Val3.
    EXPECT_EQ(xswitch_lookup("DashRunFixes"), XSW_Val3);
    EXPECT_EQ(xswitch_lookup("dashrunfixes"), XSW_Val3);
    EXPECT_EQ(xswitch_lookup("NoSuch"), 0u);
    EXPECT_EQ(xswitch_lookup("SimpleJSO"), 0u);
    EXPECT_EQ(xswitch_lookup(""), 0u);
    EXPECT_EQ(xswitch_lookup(nullptr), 0u);
}

// One argument and its whole expected effect. An unknown name is reported but still not taken, so
// taken and warning have to be stated separately.
struct ArgCase {
    const char *arg;
    bool taken;
    uint32_t index; // switch expected to change, 0 for none
    uint8_t value;
    const char *warning; // "" for none
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The null check is
// needed because one case passes a null argument, and streaming a null char pointer is undefined.
void PrintTo(const ArgCase &c, std::ostream *os) { *os << (c.arg ? c.arg : "(null)"); }

class XSwitchArgs : public XSwitch, public ::testing::WithParamInterface<ArgCase> {};

TEST_P(XSwitchArgs, ParseArg) {
    const ArgCase &c = GetParam();
    auto before = xswitch_values;
    EXPECT_EQ(xswitch_parse_arg(c.arg), c.taken);
    auto expected = before;
    // A case with index 0 leaves expected equal to before, so an argument that is refused must not
    // change a value.
    if (c.index) expected[c.index] = c.value;
    EXPECT_EQ(xswitch_values, expected);
    // The mark is checked apart from the value because it is set even when the value stays the
    // same: "-ZsimpleJSON" writes 0 over a default of 0 and must still mark the switch.
    for (uint32_t i = 1; i < XSW_Count; ++i)
        EXPECT_EQ(xswitch_set_marks[i], c.index == i ? 1 : 0) << xswitch_table[i].name;
    if (*c.warning)
        EXPECT_EQ(messages, (Strings{std::string("4:") + c.warning}));
    else
        EXPECT_TRUE(messages.empty());
}

// One or two dashes are accepted, then a capital X for 1 or a capital Z for 0, then a name in any
// case. So "--ZLogIO" turns LogIO off, while "-xSimpleJSON" is passed over without a warning. A
// bare "-X" or "--Z" has no name to complain about and is also passed over silently.
INSTANTIATE_TEST_SUITE_P(
    Cases, XSwitchArgs,
    ::testing::Values(ArgCase{"-XSimpleJSON", true, XSW_SimpleJSON, 1, ""},
                      ArgCase{"-ZsimpleJSON", true, XSW_SimpleJSON, 0, ""},
                      ArgCase{"--XSimpleJSON", true, XSW_SimpleJSON, 1, ""},
                      ArgCase{"--ZLogIO", true, XSW_LogIO, 0, ""},
                      ArgCase{"--xsimplejson", false, 0, 0, ""},
                      ArgCase{"-xSimpleJSON", false, 0, 0, ""},
                      ArgCase{"---XSimpleJSON", false, 0, 0, ""},
                      ArgCase{"-XDashRunFixes", true, XSW_Val3, 1, ""},
                      ArgCase{"-X", false, 0, 0, ""},
                      ArgCase{"--Z", false, 0, 0, ""},
                      ArgCase{"-Xnosuchswitch", false, 0, 0, "ignoring unknown XSwitch nosuchswitch\n"},
                      ArgCase{"--ZNoSuch", false, 0, 0, "ignoring unknown XSwitch NoSuch\n"},
                      // Converter switch names are left to the converter switches.
                      ArgCase{"-XGenerateQMT", false, 0, 0, ""},
                      ArgCase{"-zGenerateQMT", false, 0, 0, ""},
                      ArgCase{"-Zusesmallpagecache", false, 0, 0, ""},
                      ArgCase{"X-Val3", false, 0, 0, ""},
                      ArgCase{"--logbase", false, 0, 0, ""},
                      ArgCase{"--replay", false, 0, 0, ""},
                      ArgCase{"/tmp/trace.zoq", false, 0, 0, ""},
                      ArgCase{"", false, 0, 0, ""},
                      ArgCase{nullptr, false, 0, 0, ""}));

// The warning as the default sink writes it, with the program's name.
TEST(XSwitchWarning, UnknownNameOnStandardError) {
    // This test does not use the fixture, so capture_message is not installed and the warning
    // really goes to standard error.
    xswitch_init();
    const char *saved = gen_getprogname();
    // Copied into a string so that the old name is kept whatever gen_setprogname does with the
    // storage behind the pointer.
    std::string saved_name = saved ? saved : "";
    gen_setprogname("varnel_search");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(xswitch_parse_arg("-XNoSuch"));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "varnel_search: warning: ignoring unknown XSwitch NoSuch\n");
    if (!saved_name.empty()) gen_setprogname(saved_name.c_str());
}

// Among arguments the last one wins, so SimpleJSON goes to 1 and back to 0. The mark they leave
// then makes the file line "SimpleJSON 1" ineffective.
TEST_F(XSwitch, CommandLineAlwaysWins) {
    EXPECT_TRUE(xswitch_parse_arg("-XSimpleJSON"));
    EXPECT_TRUE(xswitch_parse_arg("-ZSimpleJSON"));
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 0);
    xswitch_read_line("SimpleJSON 1");
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 0);
}

struct LineCase {
    const char *line;
    uint8_t log_io; // LogIO after the line (default on)
};

// The quotes make empty lines and trailing blanks visible in a failure report.
void PrintTo(const LineCase &c, std::ostream *os) { *os << '"' << c.line << '"'; }

class XSwitchLines : public XSwitch, public ::testing::WithParamInterface<LineCase> {};

TEST_P(XSwitchLines, ReadLine) {
    const LineCase &c = GetParam();
    xswitch_read_line(c.line);
    EXPECT_EQ(xswitch_values[XSW_LogIO], c.log_io);
    // LogIO is on by default and every accepted line here turns it off, so a value of 0 also tells
    // that the line was taken and must have set the mark.
    EXPECT_EQ(xswitch_set_marks[XSW_LogIO], c.log_io == 0 ? 1 : 0);
    EXPECT_TRUE(messages.empty());
}

// The name must end at a space: "LogIO\t0" is ignored, while "LogIO \t \t0" works because further
// spaces and tabs are skipped. Only the first character of the value counts, so "01" reads as 0,
// and "-0" or "x" is no value at all. Lines that are not understood are dropped without a message.
INSTANTIATE_TEST_SUITE_P(Cases, XSwitchLines,
                         ::testing::Values(LineCase{"LogIO 0", 0}, LineCase{"logio 0", 0},
                                           LineCase{"LogIO    0 and text after it", 0},
                                           LineCase{"LogIO \t \t0", 0}, LineCase{"LogIO 01", 0},
                                           LineCase{"LogIO=0", 1}, LineCase{"LogIO\t0", 1},
                                           LineCase{"LogIO", 1}, LineCase{"LogIO ", 1},
                                           LineCase{"LogIO x", 1}, LineCase{"LogIO -0", 1},
                                           LineCase{"", 1}, LineCase{" 0", 1}, LineCase{"NoSuch 0", 1}));

// A file line marks the switch it sets, just as an argument does. That is why the first line to
// name a switch wins and "SimpleJSON 0" comes too late.
TEST_F(XSwitch, FileLinesSetOnlyUnmarkedSwitches) {
    xswitch_read_line("SimpleJSON 1");
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 1);
    EXPECT_EQ(xswitch_set_marks[XSW_SimpleJSON], 1);
    xswitch_read_line("SimpleJSON 0"); // a later line, or the second file
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 1);
    xswitch_read_line("DashRunFixes 1");
    EXPECT_EQ(xswitch_values[XSW_Val3], 1);
}

// Converter switches follow the opposite rule: a file line overrides the command line, and a later
// line overrides an earlier one.
TEST_F(XSwitch, ConverterNamesInFilesAlwaysSet) {
    std::vector<std::string> args = {"prog", "-ZCreateSystemLoad", "-XGenerateQMT"};
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must stay alive and unchanged while argv
    // is in use.
    for (std::string &a : args) argv.push_back(a.data());
    cvtswitch_apply_args(static_cast<uint32_t>(argv.size()), argv.data());
    ASSERT_EQ(cvtswitch.value[CVT_CreateSystemLoad], 0);
    ASSERT_EQ(cvtswitch.value[CVT_GenerateQMT], 1);
    // Both lines ask for the reverse of what the arguments set, so a line that was ignored would
    // show.
    xswitch_read_line("createsystemload 1");
    xswitch_read_line("GenerateQMT 0");
    EXPECT_EQ(cvtswitch.value[CVT_CreateSystemLoad], 1);
    EXPECT_EQ(cvtswitch.value[CVT_GenerateQMT], 0);
    xswitch_read_line("GenerateQMT 1");
    EXPECT_EQ(cvtswitch.value[CVT_GenerateQMT], 1);
    EXPECT_TRUE(messages.empty());
}

// ---- The files ----

using testutil::write_file;

// Both directories are fixed once for the test program, before anything asks
// for them, because the answers are cached.
struct Dirs {
    fs::path user;
    fs::path prog;
};

// The static is built on the first call only; later calls return the same two paths. The
// directories are created before they are registered.
const Dirs &dirs() {
    static Dirs d = [] {
        Dirs made;
        const fs::path &base = testutil::temp_base();
        made.user = base / "user";
        made.prog = base / "prog";
        fs::create_directories(made.user);
        fs::create_directories(made.prog);
        gen_set_usercfgdir(made.user.c_str());
        gen_setprogdir(made.prog.c_str());
        return made;
    }();
    return d;
}

// The two directories are shared by all tests of this fixture, so files left by an earlier test
// are deleted first. Removing a file that does not exist is no error.
class XSwitchFiles : public RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        xswitch_init();
        cvtswitch_init();
        dirs();
        fs::remove(dirs().user / "varnel.xsw");
        fs::remove(dirs().prog / "varnel.xsw");
    }
};

TEST_F(XSwitchFiles, UserFileSwitchesWhatTheCommandLineDidNot) {
    // Stops the test if another directory was cached earlier, since the reader would then look at
    // some other configuration file.
    ASSERT_STREQ(gen_getusercfgdir(false, nullptr), dirs().user.c_str());
    write_file(dirs().user / "varnel.xsw", "LogIO 0\nSimpleJSON 1\r\nGenerateQMT 1\n# comment\n");
    write_file(dirs().prog / "varnel.xsw", "SimpleJSON 0\nCPPSearch 0\n");
    // LogIO is already 1, so only the mark matters here: it keeps "LogIO 0" in the user file from
    // taking effect.
    EXPECT_TRUE(xswitch_parse_arg("-XLogIO"));
    xswitch_read_files();
    EXPECT_EQ(xswitch_values[XSW_LogIO], 1);      // the command line wins
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 1); // the first file wins
    EXPECT_EQ(xswitch_values[XSW_CPPSearch], 0);  // the second file fills in
    EXPECT_EQ(cvtswitch.value[CVT_GenerateQMT], 1);
    // The leading "1" records that the user directory was known. Each line follows its own
    // HAVE_MORE_LINES and each file closes with END_OF_FILE. The carriage return is gone from
    // "SimpleJSON 1", and the comment line is recorded although it sets nothing.
    EXPECT_EQ(recorded(),
              (Strings{"1", "HAVE_MORE_LINES", "LogIO 0", "HAVE_MORE_LINES", "SimpleJSON 1", "HAVE_MORE_LINES",
                       "GenerateQMT 1", "HAVE_MORE_LINES", "# comment", "END_OF_FILE", "HAVE_MORE_LINES",
                       "SimpleJSON 0", "HAVE_MORE_LINES", "CPPSearch 0", "END_OF_FILE"}));
}

TEST_F(XSwitchFiles, MissingFilesAreNoError) {
    xswitch_read_files();
    // A failure on the first file does not stop the reader: both files are tried and each leaves
    // its own entry.
    EXPECT_EQ(recorded(), (Strings{"1", "FAILED_TO_OPEN", "FAILED_TO_OPEN"}));
    // The values found after reading are compared with those of a fresh init, which shows that
    // missing files changed nothing.
    auto defaults = xswitch_values;
    xswitch_init();
    EXPECT_EQ(xswitch_values, defaults);
}

class XSwitchFilesReplay : public ReplayTest {
protected:
    void SetUp() override {
        ReplayTest::SetUp();
        xswitch_init();
        cvtswitch_init();
    }
};

TEST_F(XSwitchFilesReplay, LinesComeFromTheLog) {
    // No file exists; the log decides, including that the user directory
    // was unknown when it was recorded.
    script({"0", "HAVE_MORE_LINES", "SimpleJSON 1", "END_OF_FILE"});
    xswitch_read_files();
    EXPECT_EQ(xswitch_values[XSW_SimpleJSON], 1);
    // Nothing may be left over: after the leading "0" the reader must ask for one file only, and a
    // second one would need more entries than the script has.
    EXPECT_EQ(left(), 0u);
    EXPECT_TRUE(errors().empty());
}

// The leading "1" makes the reader expect two files. Val3 is marked by the first, so "Val3 0" in
// the second is ignored, while BlockingCommands is still unmarked and is filled in.
TEST_F(XSwitchFilesReplay, BothFilesFromTheLog) {
    script({"1", "HAVE_MORE_LINES", "Val3 1", "END_OF_FILE", "HAVE_MORE_LINES", "Val3 0", "HAVE_MORE_LINES",
            "BlockingCommands 1", "END_OF_FILE"});
    xswitch_read_files();
    EXPECT_EQ(xswitch_values[XSW_Val3], 1);
    EXPECT_EQ(xswitch_values[XSW_BlockingCommands], 1);
    EXPECT_EQ(left(), 0u);
}

} // namespace
