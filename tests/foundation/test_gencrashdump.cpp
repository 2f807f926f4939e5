/*
 * Tests how the crash-dump directory is chosen, created, reported and filled. One group runs the
 * crash program as a separate process in a scratch directory and checks its exit status, output
 * and .wez file. The other calls gen_crashdump_init and then gen_crashdump_report inside death
 * tests; there the child folds its checks into one flag and exits with 0 or 3, while the parent
 * matches its standard error against a pattern.
 */
#include "foundation/gencrashdump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "foundation/velor.h"
#include "run_program.h"
#include "velor_dump_reader.h"
#include "test_files.h"

namespace {

const std::string kProgram = "foundation_crash_fault";
// Fifteen bytes plus the terminator make 16, the length the in-memory log is compared over with
// memcmp.
const char kMarker[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";


std::string regex_escape(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // $& stands for the matched character and the backslash before it is literal, so /tmp/a.b
    // becomes /tmp/a\.b.
    return std::regex_replace(s, special, R"(\$&)");
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    return lstat(path.c_str(), &st) == 0;
}

// The default directory's stem for this process, as start-up names it.
std::string default_stem(const std::string &tmp) {
    // The process id is part of the name, so call this in the process that runs
    // gen_crashdump_init. With tmp /tmp, host box, user ann and process 42 the stem is
    // /tmp/KYT_WEZ_box_ann_42.
    char *user = gen_getusername();
    std::string stem = tmp + "/KYT_WEZ_" + gen_gethostname() + "_" + (user ? user : "(null)") + "_" +
                       std::to_string(getpid());
    gen_free_hook(user);
    return stem;
}

class CrashdumpProgramTest : public DirTest {
protected:
    ProgramResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
        args.insert(args.begin(), CRASH_FAULT_PATH);
        return run_with_scratch_tmp(args, std::move(env), dir_, dir_);
    }
};

std::vector<VelorDumpRecord> dump_records(const std::string &file, uint32_t tid) {
    VelorDump d = velor_read_dump(file);
    // ASSERT macros need a function returning void, so a bad dump is only recorded here. Callers
    // must check the number of records before indexing.
    EXPECT_TRUE(d.ok) << file;
    EXPECT_EQ(d.thread_id, tid);
    return velor_records(d);
}

TEST_F(CrashdumpProgramTest, ARelativeDumpPathIsMadeAbsoluteAndANormalExitLeavesTheDump) {
    // Only the parent is made here; the program has to create dir beneath it.
    ASSERT_EQ(mkdir((dir_ + "/rel").c_str(), 0755), 0);
    ProgramResult r = run({"exit", "none"}, {{"KYT_WEZ_DUMP_PATH", "rel/dir"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string dir = dir_ + "/rel/dir";
    EXPECT_EQ(r.out, "KYT_WEZ_DUMP_PATH=" + dir + "\n");
    // On Linux the main thread's id equals the process id, so r.pid serves for both the file name
    // and the thread id.
    auto records = dump_records(dir + "/" + std::to_string(r.pid) + ".wez", static_cast<uint32_t>(r.pid));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, kMarker);
    EXPECT_EQ(records[1].text, "before the fault");
    // Nothing lands in the temporary directory.
    EXPECT_FALSE(exists(dir_ + "/KYT_WEZ_"));
}

TEST_F(CrashdumpProgramTest, WithoutADumpPathANormalExitLeavesNothingBehind) {
    ProgramResult r = run({"exit", "none"}, {{"KYT_WEZ_DUMP_PATH", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "KYT_WEZ_DUMP_PATH=(unset)\n");
    EXPECT_EQ(r.err, "");
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(dir_)) left.push_back(entry.path().filename());
    // directory_iterator gives no fixed order, hence the sort. The two files that remain hold the
    // captured output of the run.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"stderr.txt", "stdout.txt"}));
}

TEST_F(CrashdumpProgramTest, WithADumpPathAFaultIsReportedAsAborted) {
    ProgramResult r = run({"read", "none"}, {{"KYT_WEZ_DUMP_PATH", dir_ + "/dumps"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Program \"" + kProgram + "\" has aborted. WEZ logs of this event are in " + dir_ +
                         "/dumps\n");
    auto records = dump_records(dir_ + "/dumps/" + std::to_string(r.pid) + ".wez", static_cast<uint32_t>(r.pid));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().text, "before the fault");
}

TEST_F(CrashdumpProgramTest, WithADumpPathAnUnhandledSignalEndsTheProcessByThatSignal) {
    ProgramResult r = run({"bus", "none"}, {{"KYT_WEZ_DUMP_PATH", dir_ + "/dumps"}});
    // The read fault ends in exit code 1, but here the process must be killed by SIGBUS itself, so
    // term_signal is checked instead.
    EXPECT_EQ(r.term_signal, SIGBUS) << r.err;
    EXPECT_EQ(r.err, "Program \"" + kProgram + "\" has caught an unhandled signal. WEZ logs of this event are in " +
                         dir_ + "/dumps\n");
    EXPECT_TRUE(exists(dir_ + "/dumps/" + std::to_string(r.pid) + ".wez"));
}

TEST_F(CrashdumpProgramTest, TheCrashReportNamesTheExplicitDirectory) {
    ProgramResult r = run({"div", "daemon"}, {{"KYT_WEZ_DUMP_PATH", dir_ + "/dumps"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text.
    EXPECT_EQ(r.err.rfind("Program \"" + kProgram + "\" has caught a signal. WEZ logs of this event are in " + dir_ +
                              "/dumps\n<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_INT_DIVIDE_BY_ZERO",
                          0),
              0u)
        << r.err;
    EXPECT_NE(r.err.find("<wezpath>" + dir_ + "/dumps</wezpath>\n"), std::string::npos);
}

TEST_F(CrashdumpProgramTest, ADirectoryThatCannotBeCreatedGivesNoDumpNoNoticeAndNoPathElement) {
    // Nothing can be created below a plain file, not even by root, so the failure does not depend
    // on who runs the tests.
    std::string file = dir_ + "/plainfile";
    { std::ofstream(file) << "x"; }
    ProgramResult r = run({"read", "daemon"}, {{"KYT_WEZ_DUMP_PATH", file + "/dumps"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.find("WEZ logs"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("<wezpath>"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("<troubleinfo version=\"1\">\n<signal>", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("</signal>\n<stacktrace>\n"), std::string::npos) << r.err;
}

// ---- In a process of its own: start-up state is made once per process ----

// Each death test runs in a new process of this program, which inherits the
// parent's temporary directory through the environment.
class CrashdumpInitTest : public testing::Test {
protected:
    void SetUp() override {
        // This style starts the test program afresh instead of only forking, so the child has no
        // start-up state from the parent. The child also runs SetUp and the test body again up to
        // its EXPECT_EXIT.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        const char *inherited = getenv("GENCRASHDUMP_TEST_TMP");
        if (inherited) {
            tmp_ = inherited;
            return;
        }
        tmp_ = make_temp_dir("gencrashdump_");
        ASSERT_FALSE(tmp_.empty());
        // Set only once the directory exists. In a death-test child it stays false, so the child
        // never deletes the parent's directory.
        owner_ = true;
        setenv("GENCRASHDUMP_TEST_TMP", tmp_.c_str(), 1);
    }
    void TearDown() override {
        if (!owner_) return;
        // Left set, this would make the next test's SetUp take the deleted directory for an
        // inherited one.
        unsetenv("GENCRASHDUMP_TEST_TMP");
        std::error_code ec;
        std::filesystem::remove_all(tmp_, ec);
    }
    bool owner_ = false;
    // Call this in the child before gen_crashdump_init, so that no setting from outside steers the
    // choice. A test that wants an explicit path sets it afterwards.
    void use_tmp() {
        setenv("TMP", tmp_.c_str(), 1);
        unsetenv("TEMP");
        unsetenv("TMPDIR");
        unsetenv("KYT_WEZ_DUMP_PATH");
    }
    std::string tmp_;
};

// A directory takes number 0000 and a plain file 0001, so init must settle on 0002 without
// creating it. out starts as the non-null value 1, so a report that leaves it alone is noticed.
// With no program name set and a null message, the notice falls back to N/A and "encountered an
// error".
TEST_F(CrashdumpInitTest, TheDefaultDirectoryIsTheFirstFreeNumberAndIsNotCreatedUntilAReport) {
    EXPECT_EXIT(
        {
            use_tmp();
            std::string stem = default_stem(tmp_);
            mkdir((stem + "_0000").c_str(), 0700);
            { std::ofstream(stem + "_0001") << "a file counts as taken"; }
            gen_crashdump_init(0);
            const char *dir = gen_crashdump_default_dir();
            bool ok = dir && std::string(dir) == stem + "_0002" && !exists(dir) &&
                      gen_crashdump_explicit_dir() == nullptr;
            // The marker is the first record of the thread's log.
            VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
            ok = ok && log && log->write - log->start == 8 && log->start[7] == 6 && log->start[5] == 1 &&
                 memcmp(log->start + 1, kMarker, 16) == 0;
            char *out = reinterpret_cast<char *>(1);
            gen_crashdump_report(&out, nullptr);
            ok = ok && out == dir;
            struct stat st;
            ok = ok && stat(dir, &st) == 0 && (st.st_mode & 0777) == 0700 &&
                 exists(std::string(dir) + "/" + std::to_string(getpid()) + ".wez");
            std::_Exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0),
        "^Program \"N/A\" has encountered an error\\. WEZ logs of this event are in [^\n]*_0002\n$");
}

// The link is planted between init, which fixes the name, and the report, which would create the
// directory. Refusal means that out becomes null, no dump appears behind the link and nothing is
// printed.
TEST_F(CrashdumpInitTest, ADefaultDirectoryPlantedByOthersIsRefused) {
    EXPECT_EXIT(
        {
            use_tmp();
            gen_setprogname("prog");
            gen_crashdump_init(0);
            std::string dir = gen_crashdump_default_dir();
            // A link to a directory of ours, planted under the expected name.
            std::string elsewhere = tmp_ + "/elsewhere";
            mkdir(elsewhere.c_str(), 0700);
            bool ok = symlink(elsewhere.c_str(), dir.c_str()) == 0;
            char *out = reinterpret_cast<char *>(1);
            gen_crashdump_report(&out, "crashed");
            ok = ok && out == nullptr && !exists(elsewhere + "/" + std::to_string(getpid()) + ".wez");
            if (geteuid() == 0) {
                // A directory of another user.
                unlink(dir.c_str());
                mkdir(dir.c_str(), 0777);
                // Giving a directory to another user needs root, hence the geteuid check around
                // this part.
                ok = ok && chown(dir.c_str(), 65534, 65534) == 0;
                gen_crashdump_report(&out, "crashed");
                ok = ok && out == nullptr && !exists(dir + "/" + std::to_string(getpid()) + ".wez");
            }
            std::_Exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(CrashdumpInitTest, AnExistingExplicitDirectoryIsUsedAndNotifiedWithTheProgramName) {
    std::string dir = tmp_ + "/explicit";
    // The child runs these lines again and finds the directory in place; there mkdir would fail
    // and the ASSERT would end the test before EXPECT_EXIT.
    if (owner_) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    // After two init calls the log is still 8 units long, the length of one marker in the
    // default-directory test. The path becomes part of a pattern, so it is escaped.
    EXPECT_EXIT(
        {
            use_tmp();
            setenv("KYT_WEZ_DUMP_PATH", dir.c_str(), 1);
            gen_setprogname("prog");
            gen_crashdump_init(0);
            gen_crashdump_init(0); // once only: one marker
            char *out = nullptr;
            gen_crashdump_report(&out, "done something");
            VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
            bool ok = out && std::string(out) == dir && std::string(gen_crashdump_explicit_dir()) == dir &&
                      VELOR_GetDumpDirectory() && std::string(VELOR_GetDumpDirectory()) == dir && log &&
                      log->write - log->start == 8;
            std::_Exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0),
        "^Program \"prog\" has done something\\. WEZ logs of this event are in " + regex_escape(dir) + "\n$");
    // The child's dump, named after its main thread.
    int dumps = 0;
    // The parent does not know the child's process id, so it counts dumps by extension.
    for (const auto &entry : std::filesystem::directory_iterator(dir)) dumps += entry.path().extension() == ".wez";
    EXPECT_EQ(dumps, 1);
}

} // namespace
