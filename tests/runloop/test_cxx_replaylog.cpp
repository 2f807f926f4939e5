// The replay log: its header and record lines, the byte limit, the line
// reader, and the replay-side readers and output checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/temp_dir.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"

namespace {

using testutil::fs::path;
using testutil::Lines;
using testutil::read_all;
Lines lines_of(const std::string &text) { return testutil::split_lines(text); }

// The text after a record's time stamp and its blank.
std::string after_stamp(const std::string &line) {
    // A line with no blank gives an empty text rather than the whole line, so a record without a
    // stamp shows up as a mismatch in the test that reads it.
    size_t blank = line.find(' ');
    return blank == std::string::npos ? "" : line.substr(blank + 1);
}

// Base of the tests here. The log module keeps its state for the whole process, so it is reset
// before and after a test. Nothing is opened in SetUp, which lets a test set replay mode or change
// log_ before it calls open_log or replay.
class ReplayLog : public ::testing::Test {
protected:
    void SetUp() override {
        Cxx_ResetReplayLog();
        dir_ = testutil::test_dir();
        log_ = dir_ / "run.log";
    }
    void TearDown() override { Cxx_ResetReplayLog(); }

    // Opens a log recording the given arguments and environment.
    void open_log(std::vector<std::string> args, std::vector<std::string> env) {
        // args_ and env_ own the characters that argv_ and envp_ point into. They are members, so
        // the pointers stay valid after this call returns, until the next open_log replaces the
        // strings.
        args_ = std::move(args);
        env_ = std::move(env);
        // A second call would otherwise leave pointers to the replaced strings in front of the new
        // ones.
        argv_.clear();
        envp_.clear();
        for (auto &a : args_)
            argv_.push_back(a.data());
        // The closing null pointer follows the argv convention. The count passed below comes from
        // args_, so it leaves the null out.
        argv_.push_back(nullptr);
        for (auto &e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
        Cxx_SetLogArguments(static_cast<int>(args_.size()), argv_.data(), envp_.data());
        Cxx_OpenReplayLog(log_.c_str());
    }
    // The record lines after the header.
    Lines records() {
        // Reads the file from disk, in some tests with the log still open, so those tests also
        // need the records to have reached the file without a close.
        Lines all = lines_of(read_all(log_));
        Lines out;
        // Set by the line of 48 dashes that ends the header. That line itself is left out. Once
        // set, whatever follows counts as a record, even another line of dashes.
        bool body = false;
        for (const auto &l : all) {
            if (body)
                out.push_back(after_stamp(l));
            else if (l == std::string(48, '-'))
                body = true;
        }
        return out;
    }
    // Starts replaying a log of the given bytes.
    void replay(const std::string &bytes, bool force) {
        // The bytes start directly with a record, without a header. They overwrite log_, so a test
        // that replays its own recording must read the file into memory first.
        testutil::write_file(log_, bytes);
        // Replay mode and the force setting are in place before the input is opened. Without force
        // a mismatch ends the process with code 255; with force it is a warning and the replay
        // goes on.
        Cxx_SetReplaying(true);
        Cxx_SetReplayForce(force);
        // A failed ASSERT here returns from this helper but not from the calling test, which goes
        // on after recording the failure.
        ASSERT_TRUE(Cxx_OpenReplayInput(log_.c_str()));
    }

    path dir_, log_;
    std::vector<std::string> args_, env_;
    std::vector<char *> argv_, envp_;
};

// The program name is not among the counted arguments: three strings go in and "Arguments: 2"
// comes out. Quotes inside an argument are escaped with a backslash. A variable is split at its
// first equals sign, so "X=1=2" becomes "X" and "1=2", and "EMPTY=" keeps an empty quoted value.
TEST_F(ReplayLog, HeaderHoldsArgumentsAndEnvironmentQuoted) {
    open_log({"/bin/prog", "--logbase", "a \"b\" c"}, {"HOME=/h", "EMPTY=", "X=1=2"});
    ASSERT_TRUE(Cxx_ReplayLogIsOpen());
    EXPECT_STREQ(Cxx_ReplayLogPath(), log_.c_str());
    Cxx_CloseLogs();
    Lines lines = lines_of(read_all(log_));
    // One Executable line and the eight lines compared below make nine. The check also keeps the
    // indexing of lines[0] and lines[1] within bounds.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0].rfind("Executable: \"", 0), 0u);
    // The VCInfo line is optional. The comparison starts after it when it is there, and right
    // after the Executable line when it is not.
    size_t i = lines[1].rfind("VCInfo: ", 0) == 0 ? 2 : 1;
    Lines rest(lines.begin() + static_cast<long>(i), lines.end());
    EXPECT_EQ(rest, (Lines{"Arguments: 2", "\"--logbase\"", "\"a \\\"b\\\" c\"", "Environment: 3", "\"HOME\" \"/h\"",
                           "\"EMPTY\" \"\"", "\"X\" \"1=2\"", std::string(48, '-')}));
}

TEST_F(ReplayLog, LogIsCreatedForTheOwnerOnly) {
    // Also when an old log that anyone could read stands at the path.
    int old = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(old, 0);
    // The mode given to open is cut down by the umask, so fchmod sets 0666 explicitly. Otherwise
    // the old file might already be narrower than the test wants.
    ASSERT_EQ(fchmod(old, 0666), 0);
    close(old);
    open_log({"/bin/prog"}, {});
    struct stat st {};
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Cxx_CloseLogs();
    EXPECT_EQ(read_all(log_).rfind("Executable: ", 0), 0u);
}

// With standard input closed the logs get descriptor 0, which is as much
// theirs to sync and close as any other.
TEST_F(ReplayLog, LogsOnDescriptorZeroAreSyncedAndClosed) {
    // Keeps a duplicate of standard input so that it can be put back below. After close(0),
    // descriptor 0 is the lowest free one, and open hands out the lowest free number.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    open_log({"/bin/prog"}, {});
    struct stat held {}, file {};
    // Equal inode numbers show that descriptor 0 really is the log file and not something else
    // that was opened in between.
    bool on_zero = fstat(0, &held) == 0 && stat(log_.c_str(), &file) == 0 && held.st_ino == file.st_ino;
    Cxx_LogOutput(2, "done\n", 5);
    Cxx_CommitLogs();
    Cxx_CloseLogs();
    // F_GETFD fails on a descriptor that is not open, so -1 means the log has let go of 0. This
    // must be sampled before dup2 fills 0 again.
    bool zero_closed = fcntl(0, F_GETFD) == -1;
    dup2(saved, 0);
    close(saved);
    // The results were kept in variables so that standard input is back in place before an
    // expectation is reported or records() opens the file.
    EXPECT_TRUE(on_zero);
    EXPECT_TRUE(zero_closed);
    EXPECT_EQ(records().back(), "Output  2 done");
}

// The record name is padded to eight columns, then come the id, a blank and the text. The blank is
// written even when an event has a null text, which is why "Idle    0 " ends in one.
TEST_F(ReplayLog, RecordLines) {
    open_log({"/bin/prog"}, {});
    CxxEvent idle{0, 0, CXX_EVENT_IDLE, nullptr};
    char text[] = "next 5 0 true u1";
    CxxEvent input{1, 0, CXX_EVENT_INPUT, text};
    CxxEvent closed{3, 0, CXX_EVENT_CLOSED, nullptr};
    CxxEvent timer{7, 0, CXX_EVENT_TIMER, nullptr};
    Cxx_LogEvent(&idle);
    Cxx_LogEvent(&input);
    Cxx_LogEvent(&closed);
    Cxx_LogEvent(&timer);
    // The 14 bytes are 11 for the word, two blanks and the line end. The line end is dropped from
    // the text, while the trailing blanks are kept.
    Cxx_LogOutput(2, "filter_done  \n", 14);
    Cxx_WriteExchange(gen_strdupf("%d", 42));
    EXPECT_EQ(records(), (Lines{"Idle    0 ", "Input   1 next 5 0 true u1", "Closed  3 ", "Timer   7 ",
                                "Output  2 filter_done  ", "Exchng  0 42"}));
    // The time stamp is seconds and six digits of microseconds.
    Lines all = lines_of(read_all(log_));
    EXPECT_TRUE(::testing::internal::RE::FullMatch(all.back(), "[0-9]+\\.[0-9]{6} Exchng  0 42"));
}

TEST_F(ReplayLog, RecordsLongerThanTheFormatBufferAreWrittenWhole) {
    open_log({"/bin/prog"}, {});
    // The first two lengths lie close to 65536. With the ten bytes of "Input   1 " the first makes
    // 65530, and the stamp with its blank, nine bytes or more, carries the line past 65536. The
    // second makes 65543 even without a stamp. The third is several times as long.
    std::vector<std::string> texts = {std::string(65520, 'a'), std::string(65533, 'b'), std::string(200000, 'c')};
    for (std::string &t : texts) {
        CxxEvent input{1, 0, CXX_EVENT_INPUT, t.data()};
        Cxx_LogEvent(&input);
    }
    EXPECT_EQ(records(), (Lines{"Input   1 " + texts[0], "Input   1 " + texts[1], "Input   1 " + texts[2]}));
    // The reader gives them back whole.
    std::string bytes = read_all(log_);
    // Recording has to be reset before the same process can replay. The log was read into bytes
    // just before, because replay writes to the same path.
    Cxx_ResetReplayLog();
    // Cuts the header off: 48 dashes and their line end make 49 bytes, so the first byte passed on
    // belongs to the first record.
    replay(bytes.substr(bytes.find(std::string(48, '-')) + 49), false);
    for (const std::string &t : texts) {
        CxxEvent e{};
        ASSERT_TRUE(Cxx_ReadEvent(&e));
        EXPECT_EQ(std::string(e.text), t);
        // The text of a read event is a heap string that the caller must free with gen_free_hook.
        gen_free_hook(e.text);
    }
}

TEST_F(ReplayLog, TextEventLog) {
    Cxx_Log("cat", "dropped while closed");
    path events = dir_ / "events.txt";
    Cxx_OpenEventLog(events.c_str());
    ::testing::internal::CaptureStderr();
    // The second open is refused with a message, and the log opened first stays in use, as the
    // "hello there" line below shows.
    Cxx_OpenEventLog(events.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Event log has already been opened\n");
    Cxx_Log("cat", "hello there");
    // The log is still open when it is read below, so the commit comes first.
    Cxx_CommitLogs();
    Lines lines = lines_of(read_all(events));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0]), "[cat] hello there");
}

TEST_F(ReplayLog, LimitDropsTheRecordReachingItAndAllLater) {
    open_log({"/bin/prog"}, {});
    uint64_t header = read_all(log_).size();
    // An Idle line is a stamp plus 10 bytes; the second one reaches the limit.
    std::string probe = std::string(Cxx_Timestamp()) + " Idle    0 \n";
    // One byte less than two lines need. With a header of 300 bytes and a line of 29, the limit is
    // 357: the first record brings the file to 329, the second would bring it to 358 and is left
    // out.
    Cxx_SetLogLimit(header + probe.size() + probe.size() - 1);
    CxxEvent idle{0, 0, CXX_EVENT_IDLE, nullptr};
    Cxx_LogEvent(&idle);
    EXPECT_TRUE(Cxx_ReplayLogIsOpen());
    Cxx_LogEvent(&idle);
    EXPECT_FALSE(Cxx_ReplayLogIsOpen());
    // Raising the limit does not bring a stopped log back. The event and the exchange that follow
    // leave no line.
    Cxx_SetLogLimit(~0ull);
    Cxx_LogEvent(&idle);
    Cxx_WriteExchange(gen_strdupf("1"));
    EXPECT_EQ(records(), (Lines{"Idle    0 "}));
}

// A log may be opened once until the next reset; closing it does not give the right back. The
// refused path must not even be created.
TEST_F(ReplayLog, SecondOpenIsRefusedEvenAfterClosing) {
    open_log({"/bin/prog"}, {});
    Cxx_CloseLogs();
    path other = dir_ / "other.log";
    ::testing::internal::CaptureStderr();
    Cxx_OpenReplayLog(other.c_str());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Replay log has already been opened\n");
    EXPECT_FALSE(Cxx_ReplayLogIsOpen());
    EXPECT_FALSE(testutil::fs::exists(other));
}

// The directory "missing" does not exist, so the open fails. That is not fatal: the log counts as
// closed and its path is null.
TEST_F(ReplayLog, UnopenableLogRecordsNothing) {
    log_ = dir_ / "missing" / "run.log";
    open_log({"/bin/prog"}, {});
    EXPECT_FALSE(Cxx_ReplayLogIsOpen());
    EXPECT_EQ(Cxx_ReplayLogPath(), nullptr);
}

TEST_F(ReplayLog, NoRecordingInReplayMode) {
    // Must come before open_log, since the mode is what makes the open do nothing. Not even an
    // empty file may appear.
    Cxx_SetReplaying(true);
    open_log({"/bin/prog"}, {});
    EXPECT_FALSE(testutil::fs::exists(log_));
}

// A line loses its LF and at most one CR before it, so "c\r\r\n" keeps a CR. Empty lines are
// returned as empty strings, and the last line needs no line end. Read as a C string, a line with
// a NUL inside stops there: "d\0e" gives "d".
TEST_F(ReplayLog, LineReader) {
    std::string big(10000, 'x');
    // The NUL is added as a one-character std::string, because a C literal would be cut off at it.
    replay("a\r\nb\n\nc\r\r\n" + big + "\nd" + std::string(1, '\0') + "e\nlast", false);
    Lines got;
    while (char *line = Cxx_ReadLogLine()) {
        got.push_back(line);
        gen_free_hook(line);
    }
    EXPECT_EQ(got, (Lines{"a", "b", "", "c\r", big, "d", "e", "last"}));
    // Reading on after the end gives null again.
    EXPECT_EQ(Cxx_ReadLogLine(), nullptr);
}

// The text is what follows the blank after the id, with its own trailing blanks kept. With nothing
// there, as in "Closed  12", it is an empty string and not null.
TEST_F(ReplayLog, ReadEventTypesIdsAndTexts) {
    replay("1.000001 Idle    0 \n"
           "1.000002 Input   1 help me \n"
           "1.000003 Closed  12\n"
           "1.000004 Timer   5 \n",
           false);
    struct Want {
        uint64_t id;
        uint32_t type;
        const char *text;
    } wants[] = {{0, CXX_EVENT_IDLE, ""}, {1, CXX_EVENT_INPUT, "help me "}, {12, CXX_EVENT_CLOSED, ""},
                 {5, CXX_EVENT_TIMER, ""}};
    for (const Want &w : wants) {
        CxxEvent e{};
        ASSERT_TRUE(Cxx_ReadEvent(&e));
        EXPECT_EQ(e.id, w.id);
        EXPECT_EQ(e.type, w.type);
        EXPECT_STREQ(e.text, w.text);
        gen_free_hook(e.text);
    }
    CxxEvent e{};
    EXPECT_FALSE(Cxx_ReadEvent(&e));
    // The end of the log is a lasting state, so asking again is harmless.
    EXPECT_FALSE(Cxx_ReadEvent(&e));
}

TEST_F(ReplayLog, UnexpectedEventLineIsFatalOrSkipped) {
    // The statement runs in a child process, so its exit and its replay state do not touch this
    // one. The message shows the line without its stamp.
    EXPECT_EXIT(
        {
            replay("1.0 Output  2 x\n", false);
            CxxEvent e{};
            Cxx_ReadEvent(&e);
        },
        ::testing::ExitedWithCode(255), "^ERROR: Expected Idle/Input/Timer/Closed line, got: Output  2 x\n$");
    // With force the reader warns and moves on to the next line within the same call, so the first
    // call skips the Output line and returns the Input event.
    replay("1.0 Output  2 x\n1.0 Input   1 go\n1.0 Bogus\n", true);
    ::testing::internal::CaptureStderr();
    CxxEvent e{};
    ASSERT_TRUE(Cxx_ReadEvent(&e));
    EXPECT_STREQ(e.text, "go");
    gen_free_hook(e.text);
    EXPECT_FALSE(Cxx_ReadEvent(&e)); // the bad last line, then the end
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "WARNING: Expected Idle/Input/Timer/Closed line, got: Output  2 x\n"
              "WARNING: Expected Idle/Input/Timer/Closed line, got: Bogus\n");
}

TEST_F(ReplayLog, ExchangesStopAtTheEndOfTheLog) {
    replay("1.0 Exchng  0 7\n1.0 Input   1 x\n", true);
    char *v = Cxx_ReadExchange();
    EXPECT_STREQ(v, "7");
    gen_free_hook(v);
    ::testing::internal::CaptureStderr();
    // The Input line is not an exchange, so the first call warns and gives null. The second also
    // gives null but adds no warning, as the captured text shows.
    EXPECT_EQ(Cxx_ReadExchange(), nullptr);
    EXPECT_EQ(Cxx_ReadExchange(), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Expected Exchng, got 1.0 Input   1 x\n");
}

// While recording, an exchange returns the live value and logs it. While replaying it returns the
// logged value and ignores what the caller passes, so a replay follows the recorded run even where
// the machine differs.
TEST_F(ReplayLog, ExchangedValuesRoundTrip) {
    open_log({"/bin/prog"}, {});
    EXPECT_EQ(Cxx_ExchangeUInt64(12345), 12345u);
    EXPECT_EQ(Cxx_Access((dir_ / "none").c_str(), R_OK), -1);
    Cxx_CloseLogs();
    std::string bytes = read_all(log_);
    Cxx_ResetReplayLog();
    replay(bytes.substr(bytes.find(std::string(48, '-')) + 49), false);
    // The argument 1 differs from the recorded 12345 on purpose, to show which of the two wins.
    // The next line does the same with "/", a path that exists, against the logged -1.
    EXPECT_EQ(Cxx_ExchangeUInt64(1), 12345u);
    EXPECT_EQ(Cxx_Access("/", R_OK), -1);
    // Each of the two calls logged one value, so nothing is left to read.
    EXPECT_EQ(Cxx_ReadExchange(), nullptr);
}

// A log holding one Output line for object 2 and the live line to check.
struct OutputCase {
    const char *logged_line;
    const char *live;
    const char *stderr_text; // with --force
};

// The live text loses its line end, and then its remaining length decides how much is compared.
// "filter\n" checks six characters against "filter_done" and matches. "abc\n" checks three against
// "ab" and fails, because the logged text ends first. An object id or record type that differs
// gets a warning of its own.
TEST_F(ReplayLog, CheckOutputComparesTheLiveLinesLength) {
    const OutputCase cases[] = {
        {"1.0 Output  2 filter_done", "filter_done\n", ""},
        {"1.0 Output  2 a  ", "a  \r\n", ""},
        {"1.0 Output  2 ", "\n", ""},
        {"1.0 Output  2", "\n", ""},
        // A logged text that goes on after the live line's characters matches.
        {"1.0 Output  2 filter_done", "filter\n", ""},
        {"1.0 Output  2 filter_done", "\n", ""},
        {"1.0 Output  2 filter_done EXTRA", "filter_done\r\n", ""},
        {"1.0 Output  2 filter_done", "filter_dome\n", "WARNING: Output does not match:\nExpected: filter_done\n  Actual: filter_dome\n"},
        {"1.0 Output  2 ab", "abc\n", "WARNING: Output does not match:\nExpected: ab\n  Actual: abc\n"},
        {"1.0 Output  2", "a\n", "WARNING: Output does not match:\nExpected: \n  Actual: a\n"},
        {"1.0 Output  3 x", "x\n", "WARNING: Expected output to 2, got 1.0 Output  3 x\n"},
        {"1.0 Input   1 x", "x\n", "WARNING: Expected Output  2 ..., got Input   1 x\n"},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.logged_line);
        // A case needs a fresh log, since replay opens a new input within the same test.
        Cxx_ResetReplayLog();
        replay(std::string(c.logged_line) + "\n", true);
        ::testing::internal::CaptureStderr();
        Cxx_CheckOutput(2, c.live, strlen(c.live));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text);
    }
    Cxx_ResetReplayLog();
    // An empty log has no line to show, so the warning ends after "got ". With force this is not
    // fatal either.
    replay("", true);
    ::testing::internal::CaptureStderr();
    Cxx_CheckOutput(2, "x\n", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING: Expected Output  2 ..., got \n");
}

TEST_F(ReplayLog, MismatchWithoutForceExits) {
    // The same mismatch that is a warning with force is printed here as an ERROR and ends the
    // child process with code 255.
    EXPECT_EXIT(
        {
            replay("1.0 Output  2 abc\n", false);
            Cxx_CheckOutput(2, "abd\n", 4);
        },
        ::testing::ExitedWithCode(255), "^ERROR: Output does not match:\nExpected: abc\n  Actual: abd\n$");
}

// The mapping works in both directions of a replay: logged input is rewritten before it is handed
// out, and logged output naming the old path accepts live output naming the new one.
TEST_F(ReplayLog, PathMapping) {
    replay("1.0 Input   1 load \"/rec/t.zoq\" \"/rec/t.zoq\"\n1.0 Output  2 loaded \"/rec/t.zoq\" ok\n", false);
    Cxx_SetReplayMapping("/rec/t.zoq", "here.zoq");
    CxxEvent e{};
    ASSERT_TRUE(Cxx_ReadEvent(&e));
    EXPECT_STREQ(e.text, "load \"here.zoq\" \"here.zoq\"");
    gen_free_hook(e.text);
    Cxx_CheckOutput(2, "loaded \"here.zoq\" ok\n", 21); // would exit on a mismatch
    // The result is a heap string for the caller to free, even when nothing in it was replaced.
    char *plain = Cxx_MapReplayPath("no path here");
    EXPECT_STREQ(plain, "no path here");
    gen_free_hook(plain);
    // The logged arguments are quoted texts: only the quoted form maps there.
    char *argument = Cxx_MapReplayPath("\"/rec/t.zoq\"");
    EXPECT_STREQ(argument, "\"here.zoq\"");
    gen_free_hook(argument);
    argument = Cxx_MapReplayPath("/rec/t.zoq");
    EXPECT_STREQ(argument, "/rec/t.zoq");
    gen_free_hook(argument);
}

// Input lines of a log with "/rec/t.zoq" mapped to a local path, and the
// texts they reach the interpreter with.
TEST_F(ReplayLog, InputLinesMapTheLoggedPathQuotedOrAsAWholeWord) {
    struct Case {
        const char *local;
        const char *logged_text;
        const char *mapped;
    };
    const Case cases[] = {
        {"here.zoq", "load /rec/t.zoq", "load here.zoq"},
        {"here.zoq", "load \"/rec/t.zoq\"", "load \"here.zoq\""},
        {"here.zoq", "load\t/rec/t.zoq checkforready", "load\there.zoq checkforready"},
        {"here.zoq", "foo load /rec/t.zoq", "foo load here.zoq"},
        {"here.zoq", "/rec/t.zoq", "here.zoq"},
        {"here.zoq", "load /rec/t.zoq load /rec/t.zoq", "load here.zoq load here.zoq"},
        // A path that only starts or only ends with the logged one is another.
        {"here.zoq", "load /rec/t.zoq.old", "load /rec/t.zoq.old"},
        {"here.zoq", "load /rec/t.zoqs", "load /rec/t.zoqs"},
        {"here.zoq", "load /x/rec/t.zoq", "load /x/rec/t.zoq"},
        {"here.zoq", "load x/rec/t.zoq", "load x/rec/t.zoq"},
        {"here.zoq", "load /rec/t.zo", "load /rec/t.zo"},
        {"here.zoq", "load \"/rec/t.zoq x\"", "load \"/rec/t.zoq x\""},
        {"here.zoq", "load \"a /rec/t.zoq b\" /rec/t.zoq", "load \"a /rec/t.zoq b\" here.zoq"},
        // A local path with blanks reaches the interpreter as one word.
        {"my dir/t.zoq", "load /rec/t.zoq", "load \"my dir/t.zoq\""},
        {"my dir/t.zoq", "load \"/rec/t.zoq\"", "load \"my dir/t.zoq\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged_text);
        Cxx_ResetReplayLog();
        replay(std::string("1.0 Input   1 ") + c.logged_text + "\n", false);
        // Set again for every case, because the reset above also drops the mapping.
        Cxx_SetReplayMapping("/rec/t.zoq", c.local);
        CxxEvent e{};
        ASSERT_TRUE(Cxx_ReadEvent(&e));
        EXPECT_STREQ(e.text, c.mapped);
        gen_free_hook(e.text);
    }
    // A logged path that cannot stand as one bare word maps only quoted.
    Cxx_ResetReplayLog();
    // The blank in this logged path would split it into two words when bare, so the first line
    // passes through unchanged and the second is mapped.
    replay("1.0 Input   1 load /rec dir/t.zoq\n1.0 Input   1 load \"/rec dir/t.zoq\"\n", false);
    Cxx_SetReplayMapping("/rec dir/t.zoq", "here.zoq");
    for (const char *want : {"load /rec dir/t.zoq", "load \"here.zoq\""}) {
        CxxEvent e{};
        ASSERT_TRUE(Cxx_ReadEvent(&e));
        EXPECT_STREQ(e.text, want);
        gen_free_hook(e.text);
    }
}

// Logged and live texts with "/rec/t.zoq" mapped to a local path: the first
// n characters of the live text against the logged one.
TEST_F(ReplayLog, ReplayCompareSkipsTheMappedPaths) {
    struct Case {
        const char *local;
        const char *logged;
        const char *live;
        bool same;
    };
    const Case cases[] = {
        {"here.zoq", "\"/rec/t.zoq\"", "\"here.zoq\"", true},
        {"here.zoq", "\"/rec/t.zoq\" x", "\"here.zoq\"", true},
        {"here.zoq", "\"/rec/t.zoq\"", "\"here.zoq\" x", false},
        {"here.zoq", "/rec/t.zoq", "here.zoq", true},
        {"here.zoq", "/rec/t.zoq and more", "here.zoq", true},
        {"here.zoq", "/rec/t.zoq", "here.zoq x", false},
        {"here.zoq", "cmd 'foo load /rec/t.zoq'", "cmd 'foo load here.zoq'", true},
        {"here.zoq", "a /rec/t.zoq\tb /rec/t.zoq", "a here.zoq\tb here.zoq", true},
        {"here.zoq", "load /rec/t.zoq", "load /rec/t.zoq", true}, // an unmapped live line
        {"here.zoq", "load /rec/t.zoq.old", "load here.zoq.old", false},
        {"here.zoq", "load /rec/t.zoqs", "load here.zoq", false},
        {"here.zoq", "load /rec/t.zoq", "load here.zoqs", false},
        {"here.zoq", "load /x/rec/t.zoq", "load /x/here.zoq", false},
        {"here.zoq", "load x/rec/t.zoq", "load xhere.zoq", false},
        {"here.zoq", "ab", "abc", false},
        {"my dir/t.zoq", "cmd 'load /rec/t.zoq'", "cmd 'load \"my dir/t.zoq\"'", true},
        {"my dir/t.zoq", "cmd 'load \"/rec/t.zoq\"'", "cmd 'load \"my dir/t.zoq\"'", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.logged) + " / " + c.live);
        // There is no reset between the cases; a new call replaces the earlier mapping.
        Cxx_SetReplayMapping("/rec/t.zoq", c.local);
        EXPECT_EQ(Cxx_ReplayCompare(c.logged, c.live, strlen(c.live)), c.same);
    }
    // Without a mapping: n bytes, and a NUL in either text differs.
    Cxx_ResetReplayLog();
    EXPECT_TRUE(Cxx_ReplayCompare("abc", "abd", 2));
    EXPECT_TRUE(Cxx_ReplayCompare("abc", "ab", 2));
    EXPECT_FALSE(Cxx_ReplayCompare("ab", "abc", 3));
    // The bytes are identical, yet the result is false: a NUL within the compared length counts as
    // a difference.
    EXPECT_FALSE(Cxx_ReplayCompare("a\0c", "a\0c", 3));
    EXPECT_TRUE(Cxx_ReplayCompare("x", "", 0));
}

TEST_F(ReplayLog, AutoMapTakesAReadableBaseNameOnce) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The base name is looked up in the current directory, so the test moves to where t.ZOQ is
    // created.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    testutil::write_file(dir_ / "t.ZOQ", "x");
    ::testing::internal::CaptureStderr();
    Cxx_AutoMapTracePath("/far/away/other.zoq"); // no such base name here
    Cxx_AutoMapTracePath("/far/away/t.txt");
    EXPECT_FALSE(Cxx_HasReplayMapping());
    Cxx_AutoMapTracePath("/far/away/t.ZOQ");
    EXPECT_TRUE(Cxx_HasReplayMapping());
    // The first mapping stays. This call changes nothing and prints nothing, so a single "Using"
    // line is captured.
    Cxx_AutoMapTracePath("/far/t.ZOQ"); // already mapped
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Using t.ZOQ for /far/away/t.ZOQ\n");
    char *mapped = Cxx_MapReplayPath("\"/far/away/t.ZOQ\"");
    EXPECT_STREQ(mapped, "\"t.ZOQ\"");
    gen_free_hook(mapped);
    // The working directory belongs to the whole process, and later tests would otherwise run
    // inside this test's directory.
    ASSERT_EQ(chdir(old), 0);
}

} // namespace
