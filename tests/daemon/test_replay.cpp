// Recording a session of the real varnel_search with "--logbase" and
// replaying it with "--replay": exact replays, changed outputs with and
// without "--force", missing and cut logs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"

namespace {

using namespace daemon_run;

// Records sessions of varnel_search into a log, then hands that log, whole or edited, back to the
// same binary and checks its exit code, its output and its complaints. The usual path is record(),
// which returns the log's text, an edit of that text, and replay(), which writes it to a second
// file and starts the daemon on it. Recording must come first, and both runs share the fixture's
// work directory. In the script below, the unknown command makes the session write to its error
// stream as well as its replies.
const char *const kScript = "next 5 0 true u1\nfoo bar\nsummarize\nqexit\n";
// Goes to the error stream, so it is missing from the replies record() expects and stands in the
// log under stream 3, not 2.
const std::string kUnknown = "varnel_search received unrecognized command 'foo bar'";

// A file that can't be opened gives an empty string and no error, so a missing log shows up only
// in the caller's later checks.
std::string read_all(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held; the stream closes on return, so a daemon started afterwards reads
// all the bytes.
void write_all(const fs::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// The first n lines of text, each with its LF.
std::string first_lines(const std::string &text, size_t n) {
    // pos stays just past the last LF found. With "a\nb\nc\n" and n = 2 it goes 0, 2, 4 and the
    // result is "a\nb\n"; a text with fewer than n lines comes back whole.
    size_t pos = 0;
    for (size_t i = 0; i < n && pos != std::string::npos; i++) {
        pos = text.find('\n', pos);
        if (pos != std::string::npos)
            pos++;
    }
    return pos == std::string::npos ? text : text.substr(0, pos);
}

class Replay : public dstest::DemoWork {
protected:
    // The script is the daemon's input; the default empty one suits replays, whose commands come
    // from the log.
    DaemonRun daemon(const std::vector<std::string> &args, const std::string &script = "") {
        return run_binary(VARNEL_SEARCH_BINARY, args, script, base_env(work_ / "home"), work_);
    }
    // Records kScript; the log's text.
    std::string record() {
        // The checks below are EXPECT because gtest's ASSERT macros return without a value, which
        // a function returning a string can't do.
        DaemonRun r = daemon({"--logbase", work_.string(), "-ZHistoryXSwitchFile"}, kScript);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_done", "tasksummarizer_results", "tasksummarizer_end"}));
        return read_all(work_ / "varnel_search.log");
    }
    // Uses a file apart from varnel_search.log, so the recording stays as it was, and overwrites
    // it on each call, so one test can replay several variants.
    DaemonRun replay(const std::string &log_text, std::vector<std::string> extra = {}) {
        write_all(work_ / "replay.log", log_text);
        std::vector<std::string> args = {"--replay", (work_ / "replay.log").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return daemon(args);
    }
};

TEST_F(Replay, RecordedSessionReplaysExactly) {
    std::string log = record();
    struct stat st {};
    ASSERT_EQ(stat((work_ / "varnel_search.log").c_str(), &st), 0);
    // The log holds the session's input, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Lines lines = split(log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Executable: \"" + fs::canonical(VARNEL_SEARCH_BINARY).string() + "\"");
    // Skips a line's first word, which varies, and wants the remainder to equal rest exactly. In a
    // line without a space, npos + 1 wraps to 0 and the whole line is compared, which can't match
    // as it is longer than rest.
    auto has_record = [&](const std::string &rest) {
        for (const std::string &l : lines)
            if (l.size() > rest.size() && l.compare(l.find(' ') + 1, std::string::npos, rest) == 0)
                return true;
        return false;
    };
    // The Idle text ends in a space because the comparison covers the record to its end.
    for (const char *rest : {"Idle    0 ", "Input   1 next 5 0 true u1", "Input   1 qexit", "Output  2 filter_ack u1",
                             "Output  2 tasksummarizer_end"})
        EXPECT_TRUE(has_record(rest)) << rest;
    EXPECT_TRUE(has_record("Output  3 " + kUnknown));

    DaemonRun r = replay(log);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty()); // output lines are checked, not written
    EXPECT_EQ(replay_complaints(r.err), Lines{});
}

TEST_F(Replay, ChangedOutputLineFailsOrWarnsWithForce) {
    std::string log = record();
    size_t at = log.find("Output  2 filter_done\n");
    ASSERT_NE(at, std::string::npos);
    // 22 is the whole line with its LF: 10 for "Output  2 ", 11 for the reply, 1 for the LF. The
    // new text is as long, so only one letter differs.
    log.replace(at, 22, "Output  2 filter_donx\n");
    const Lines mismatch = {"Output does not match:", "Expected: filter_donx", "  Actual: filter_done"};

    DaemonRun r = replay(log);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(replay_complaints(r.err), (Lines{"ERROR: " + mismatch[0], mismatch[1], mismatch[2]}));

    // The same mismatch is still reported under "--force", but as a warning, and the replay goes
    // on to exit with 0.
    r = replay(log, {"--force"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(replay_complaints(r.err), (Lines{"WARNING: " + mismatch[0], mismatch[1], mismatch[2]}));
}

TEST_F(Replay, LoggedTextIsComparedOverTheLiveLinesLength) {
    const std::string log = record();
    const size_t at = log.find("Output  2 filter_done\n");
    ASSERT_NE(at, std::string::npos);
    struct Case {
        const char *logged; // in place of the live reply "filter_done"
        int exit_code;
        Lines complaints;
    };
    // The log as recorded (equal texts) replays in RecordedSessionReplaysExactly.
    const Case cases[] = {
        {"filter_done u1", 0, {}},
        {"filter_done EXTRA", 0, {}},
        {"filter_don", 255, {"ERROR: Output does not match:", "Expected: filter_don", "  Actual: filter_done"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        // Each case edits a fresh copy, which keeps the offset and the length of 22 valid.
        std::string changed = log;
        changed.replace(at, 22, std::string("Output  2 ") + c.logged + "\n");
        DaemonRun r = replay(changed);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(replay_complaints(r.err), c.complaints);
    }
}

// A session recorded with the demo trace at "p/demo.zoq" (or a copy of it
// whose name only starts with that path), replayed with "--zoq" after the
// demo moved to "elsewhere/copy.zoq": the mapped load finds the copy, and
// the reply that cites the command line compares equal.
TEST_F(Replay, ZoqMapsTheLoggedPathAsAWholeWordQuotedOrNot) {
    struct Case {
        const char *name;
        bool quoted;        // load "PATH" rather than load PATH
        const char *suffix; // what the loaded path has after the logged one
    };
    // The last case guards against mapping by prefix: that would turn "demo.zoq.old" into
    // "copy.zoq.old", which doesn't exist.
    const Case cases[] = {
        {"bare", false, ""},
        {"quoted", true, ""},
        {"longer name", false, ".old"},
    };
    const fs::path demo = make_demo();
    const fs::path logged = work_ / "p" / "demo.zoq";
    const fs::path local = work_ / "elsewhere" / "copy.zoq";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, so that neither its files nor its log can make this
        // one pass.
        fs::remove_all(work_ / "p");
        fs::remove_all(work_ / "elsewhere");
        fs::remove(work_ / "varnel_search.log");
        fs::create_directories(work_ / "p");
        fs::create_directories(work_ / "elsewhere");
        const std::string loaded = logged.string() + c.suffix;
        fs::copy_file(demo, logged);
        if (*c.suffix)
            fs::copy_file(demo, loaded);
        const std::string word = c.quoted ? "\"" + loaded + "\"" : loaded;
        // The search gives a match only if the load worked, and the unknown command puts the path
        // into a logged error line too.
        const std::string script = "load " + word + "\ntype 2\nsearchall\nstatus Run*\nnext 5 0 true u1\nfoo load " +
                                   word + "\nqexit\n";
        DaemonRun rec = daemon({"--logbase", work_.string(), "-ZHistoryXSwitchFile"}, script);
        ASSERT_EQ(rec.exit_code, 0);
        // An acknowledgement, at least one match and the end; stopping here keeps the indexing
        // below within bounds.
        ASSERT_GE(rec.out.size(), 3u) << testing::PrintToString(rec.out);
        EXPECT_EQ(rec.out.front(), "filter_ack u1");
        EXPECT_EQ(rec.out[1].rfind("filter_match ", 0), 0u) << rec.out[1];
        EXPECT_EQ(rec.out.back(), "filter_done");
        EXPECT_EQ(rec.err, Lines{"varnel_search received unrecognized command 'foo load " + word + "'"});
        const std::string log = read_all(work_ / "varnel_search.log");
        // From here the logged path names nothing, so the bare and quoted loads can succeed only
        // through the mapping; the longer name's own file stays in place.
        fs::rename(logged, local);
        DaemonRun r = replay(log, {"--zoq", logged.string(), local.string()});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.empty());
        EXPECT_EQ(replay_complaints(r.err), Lines{});
    }
}

TEST_F(Replay, MissingLog) {
    // Calls daemon() directly, since replay() would create the log. Without a path, "--replay"
    // falls back to varnel_replay.log.
    DaemonRun r = daemon({"--replay", (work_ / "nothing.log").string()});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, Lines{"Unable to open " + (work_ / "nothing.log").string() + " for reading"});
    r = daemon({"--replay"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, Lines{"Unable to open varnel_replay.log for reading"});
}

TEST_F(Replay, TruncatedHeaderEnds) {
    // Four lines stop short of the row of dashes that closes the header. "--force" softens the
    // message to a warning, but the exit code stays 255.
    std::string header = first_lines(record(), 4);
    DaemonRun r = replay(header);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(replay_complaints(r.err), Lines{"ERROR: Unexpected end of log in its header"});
    r = replay(header, {"--force"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(replay_complaints(r.err), Lines{"WARNING: Unexpected end of log in its header"});
    r = replay("", {"--force"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.err, Lines{"WARNING: Unexpected end of log in its header"});
}

TEST_F(Replay, LogWithoutArgumentsFailsEvenWithForce) {
    // The second line stands where the arguments should be; this stays an ERROR under "--force".
    DaemonRun r = replay("Executable: \"" + std::string(VARNEL_SEARCH_BINARY) + "\"\nHello\n", {"--force"});
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(replay_complaints(r.err), Lines{"ERROR: Expected Arguments: ..., got Hello"});
}

TEST_F(Replay, LogEndingEarlyUnderForceEnds) {
    std::string log = record();
    // Cut right after the Output line of the filter's acknowledgement: the
    // replay still runs every input and finds no more recorded output.
    size_t at = log.find("Output  2 filter_ack u1\n");
    ASSERT_NE(at, std::string::npos);
    // 24 is the length of the matched line with its LF, so the cut falls between records and not
    // inside one.
    std::string cut = log.substr(0, at + 24);
    DaemonRun r = replay(cut, {"--force"});
    EXPECT_EQ(r.exit_code, 0);
    Lines complaints = replay_complaints(r.err);
    ASSERT_FALSE(complaints.empty());
    // rfind with position 0 tests for a prefix; every complaint must be about output the log no
    // longer holds.
    for (const std::string &line : complaints)
        EXPECT_EQ(line.rfind("WARNING: Expected Output  ", 0), 0u) << line;
    r = replay(cut);
    EXPECT_EQ(r.exit_code, 255);
}

TEST_F(Replay, LogEndingAfterItsHeaderReplaysNothing) {
    std::string log = record();
    size_t dashes = log.find(std::string(48, '-') + "\n");
    ASSERT_NE(dashes, std::string::npos);
    // Keeps the 48 dashes and their LF, so the header is complete but no input follows: a valid,
    // empty replay.
    DaemonRun r = replay(log.substr(0, dashes + 49));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(replay_complaints(r.err), Lines{});
}

TEST_F(Replay, HeaderWarningsAndUnexpectedHeaderLines) {
    std::string log = record();
    size_t args = log.find("Arguments: ");
    ASSERT_NE(args, std::string::npos);
    // Another executable and a stray line before the dashes.
    std::string changed = "Executable: \"/no/such/program\"\n" + log.substr(args);
    // Searched anew in the changed text, as swapping the first lines moved the offsets. The stray
    // line goes before the dashes, so the header still ends properly.
    size_t dashes = changed.find(std::string(48, '-'));
    changed.insert(dashes, "stray\n");
    // Runs without "--force": both header oddities are warnings in themselves, and the records
    // after them still replay to exit code 0.
    DaemonRun r = replay(changed);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, (Lines{"WARNING: This is not the same executable.", "WARNING: Expected end of header, got stray"}));
}

} // namespace
