// Child processes as run-loop objects: their events, output to a child,
// closing, and sessions with children recorded and replayed through a small
// driver program on the adapter.
#include "runloop/cxx_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../common/child_text.h"
#include "daemon_runner.h"
#include "eventloop/process/ut_command.h"
#include "foundation/genalloc.h"
#include "runloop/cxx_replaylog.h"
#include "runloop/cxx_runloop.h"

namespace {

char *const *shell(const char *script) { return testutil::shell_argv(script); }

using daemon_run::Lines;
namespace fs = std::filesystem;

// One event with its text copied. The comparison and the stream operator let gtest compare whole
// vectors and print readable differences.
struct Seen {
    uint64_t id;
    uint32_t type;
    std::string text;
    bool operator==(const Seen &o) const { return id == o.id && type == o.type && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) { return os << s.id << "/" << s.type << "/" << s.text; }

// Runs the loop's passes until the process object is gone (10 s at most),
// then takes every pending event.
std::vector<Seen> run_until_closed(uint64_t process) {
    // Running out of time is not reported here. The caller notices it, because the Closed events
    // it expects are missing from the result.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Cxx_FindObject(process) != nullptr && std::chrono::steady_clock::now() < deadline)
        Cxx_PumpEvents(50);
    std::vector<Seen> seen;
    CxxEvent event{};
    while (Cxx_PopEvent(&event)) {
        // Copied before the event's text is freed on the next line. Null text becomes an empty
        // string, which is how Closed events appear in the expected lists.
        seen.push_back(Seen{event.id, event.type, event.text ? event.text : ""});
        gen_free_hook(event.text);
    }
    return seen;
}

class CxxProcess : public ::testing::Test {
protected:
    // The log state and the tables are shared by the whole program, so both are reset before a
    // child is started.
    void SetUp() override {
        Cxx_ResetReplayLog();
        Cxx_CreateTables();
    }
    void TearDown() override { Cxx_CreateTables(); }
};

} // namespace

TEST_F(CxxProcess, LinesAndClosedEventsOfAChild) {
    uint64_t out = 0, err = 0;
    // The sleeps split the output into separate reads. In the first, the run of CR and LF between
    // a and b counts as one line end, so no empty line appears. In the second, the CR alone
    // already ends "c", and the LF that opens the third read then ends an empty line.
    uint64_t process = Cxx_SpawnCommand(shell("printf 'a\\r\\n\\r\\nb\\n'; sleep 0.1; printf 'c\\r'; sleep 0.1; printf '\\nd\\n'"),
                                        &out, &err);
    // Ids are handed out in order: the process, then its standard input, output and error.
    // Cxx_SpawnCommand has no parameter for the input's id, so the tests use 5 directly.
    EXPECT_EQ(process, 4u);
    EXPECT_EQ(out, 6u);
    EXPECT_EQ(err, 7u);
    ASSERT_NE(Cxx_FindObject(5), nullptr);
    EXPECT_EQ(Cxx_FindObject(5)->kind, CXX_KIND_PROCESS_STDIN);
    std::vector<Seen> seen = run_until_closed(process);
    // A CR and its LF split between two reads give one empty line.
    std::vector<Seen> want = {{6, CXX_EVENT_INPUT, "a"}, {6, CXX_EVENT_INPUT, "b"}, {6, CXX_EVENT_INPUT, "c"},
                              {6, CXX_EVENT_INPUT, ""},  {6, CXX_EVENT_INPUT, "d"}, {4, CXX_EVENT_CLOSED, ""},
                              {5, CXX_EVENT_CLOSED, ""}, {6, CXX_EVENT_CLOSED, ""}, {7, CXX_EVENT_CLOSED, ""}};
    // The Closed events come after the last input, in the order of the ids.
    EXPECT_EQ(seen, want);
    EXPECT_EQ(Cxx_ObjectCount(), 0);
}

TEST_F(CxxProcess, OutputReachesTheChildLineByLine) {
    uint64_t out = 0, err = 0;
    uint64_t process = Cxx_SpawnCommand(shell("read a; read b; echo \"[$a|$b]\"; echo oops >&2"), &out, &err);
    // No newline yet, so this piece has to wait for "tial". The child's first read then gets
    // "partial" as one line.
    EXPECT_TRUE(Cxx_Output(5, "par"));
    EXPECT_TRUE(Cxx_Output(5, "tial\nsecond\n"));
    EXPECT_TRUE(Cxx_Flush(5));
    std::vector<Seen> seen = run_until_closed(process);
    ASSERT_FALSE(seen.empty());
    // Only the first event is compared, because the child also writes to its standard error.
    EXPECT_EQ(seen.front(), (Seen{6, CXX_EVENT_INPUT, "[partial|second]"}));
    EXPECT_FALSE(Cxx_Flush(5)); // gone with its process
    EXPECT_FALSE(Cxx_Output(5, "late\n"));
}

TEST_F(CxxProcess, ClosingARunningProcessEndsItAndAllItsObjects) {
    uint64_t out = 0, err = 0;
    uint64_t process = Cxx_SpawnCommand(shell("sleep 30"), &out, &err);
    // The process id is reached through the listener behind the process object. It must be read
    // before Cxx_Close, which removes that object.
    auto *listener = static_cast<CxxCmdListener *>(Cxx_FindObject(process)->target);
    int pid = listener->_command->processHandle();
    ASSERT_GT(pid, 0);
    Cxx_Close(out); // any of its objects closes the whole process
    // The objects are gone as soon as the close returns. Their Closed events wait in the queue, so
    // run_until_closed below has nothing to pump and just collects them.
    EXPECT_EQ(Cxx_ObjectCount(), 0);
    std::vector<Seen> seen = run_until_closed(process);
    std::vector<Seen> want = {{4, CXX_EVENT_CLOSED, ""}, {5, CXX_EVENT_CLOSED, ""}, {6, CXX_EVENT_CLOSED, ""},
                              {7, CXX_EVENT_CLOSED, ""}};
    EXPECT_EQ(seen, want);
    // Signal 0 sends nothing and merely asks whether the process exists. A killed child that had
    // not been waited for would still answer 0.
    EXPECT_EQ(kill(pid, 0), -1); // killed and reaped
}

TEST_F(CxxProcess, OnlyRequestedStreamsGetObjects) {
    uint64_t process = 0, in = 0;
    // A null pointer means that no object is wanted for that stream, so output and error get none
    // here.
    ASSERT_TRUE(Cxx_Spawn(shell("exit 0"), &process, &in, nullptr, nullptr, 1, false));
    EXPECT_EQ(process, 4u);
    EXPECT_EQ(in, 5u);
    EXPECT_EQ(Cxx_ObjectCount(), 2);
    // Without an output object the process ends when its standard error does.
    std::vector<Seen> seen = run_until_closed(process);
    std::vector<Seen> want = {{4, CXX_EVENT_CLOSED, ""}, {5, CXX_EVENT_CLOSED, ""}};
    EXPECT_EQ(seen, want);
    // Streams without an object use up no id: after 4 and 5 the next one is 6.
    EXPECT_EQ(Cxx_NewId(), 6u);
}

TEST_F(CxxProcess, AChildThatCannotStartIsClosedAtOnce) {
    char *argv[] = {const_cast<char *>("/nonexistent/program"), nullptr};
    uint64_t process = 0, out = 0;
    // The call answers false, yet the ids are given out and a Closed event follows for each. A
    // caller that cleans up on Closed needs no separate path for a failed start.
    EXPECT_FALSE(Cxx_Spawn(argv, &process, nullptr, &out, nullptr, 1, false));
    EXPECT_EQ(Cxx_ObjectCount(), 0);
    std::vector<Seen> seen = run_until_closed(process);
    std::vector<Seen> want = {{4, CXX_EVENT_CLOSED, ""}, {5, CXX_EVENT_CLOSED, ""}};
    EXPECT_EQ(seen, want);
}

// ---- Recorded sessions with children ----

namespace {

// One recorded run and its replays, sharing a private directory for the log, the marker file and
// the home directory. record must come before replay, which reads the log that it left.
struct Session {
    fs::path dir;
    std::vector<std::string> env;
    // env is built from dir, so dir has to stay declared first: members are initialised in the
    // order of their declaration.
    Session() : dir(daemon_run::private_dir("cxx_process_")), env(daemon_run::base_env(dir / "home")) {}
    ~Session() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The script becomes the driver's standard input, and its lines appear in the log as "Input
    // 1" records.
    daemon_run::DaemonRun record(const std::string &script) {
        return daemon_run::run_binary(CXX_SPAWN_DRIVER, {"--logbase", dir.string()}, script, env, dir);
    }
    // Passes an empty script, because the input comes from the log. With force a mismatch is a
    // warning and the run goes on; without it the first one ends the run with code 255.
    daemon_run::DaemonRun replay(bool force = false) {
        std::vector<std::string> args = {"--replay", log().string()};
        if (force)
            args.push_back("--force");
        return daemon_run::run_binary(CXX_SPAWN_DRIVER, args, "", env, dir, true);
    }
    fs::path log() const { return dir / "driver.log"; }
    std::string marker() const { return (dir / "marker").string(); }
    // Tells how often the child really ran, since its script appends one line each time. A marker
    // that does not exist counts as 0.
    int marker_lines() const {
        std::ifstream in(marker());
        int n = 0;
        std::string line;
        while (std::getline(in, line))
            n++;
        return n;
    }
    // The log's records after the header, each without its time stamp.
    Lines records() const {
        std::ifstream in(log());
        std::string line;
        Lines out;
        bool body = false;
        while (std::getline(in, line)) {
            if (body)
                out.push_back(line.substr(line.find(' ') + 1));
            else if (line.rfind("-----", 0) == 0)
                body = true;
        }
        return out;
    }
    // Changes the first match alone. The ASSERT leaves this function before the file is rewritten,
    // so a text that is not found leaves the log as it was.
    void replace_in_log(const std::string &from, const std::string &to) {
        std::ifstream in(log());
        std::stringstream all;
        all << in.rdbuf();
        in.close();
        std::string text = all.str();
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(log(), std::ios::trunc) << text;
    }
};

} // namespace

TEST(CxxProcessSession, ASpawnedChildIsRecordedAndReplayedWithoutRunning) {
    Session s;
    // The child waits in "read l" until "write 5 hi" reaches its standard input, so its output
    // cannot come before that write. The marker line shows later whether the shell really ran.
    std::string script = "spawn read l; echo got:$l; echo ran >> " + s.marker() + "; printf 'a\\r\\nb\\r\\n'\n"
                         "write 5 hi\nexit\n";
    daemon_run::DaemonRun live = s.record(script);
    ASSERT_EQ(live.exit_code, 0) << (live.err.empty() ? "" : live.err[0]);
    Lines want = {"spawned 4 6 7", "input 6 got:hi", "input 6 a", "input 6 b",
                  "closed 4",      "closed 5",       "closed 6",  "closed 7"};
    EXPECT_EQ(live.out, want);
    EXPECT_TRUE(live.err.empty());
    EXPECT_EQ(s.marker_lines(), 1);

    Lines records = s.records();
    // Fatal when there are too few records, because the checks below index the first seven.
    ASSERT_GE(records.size(), 7u);
    EXPECT_EQ(records[0].rfind("Input   1 spawn read l;", 0), 0u) << records[0];
    // The Spawn record holds the four ids and then the quoted arguments. The marker's path in the
    // middle changes from run to run, so the start and the tail are compared separately.
    EXPECT_EQ(records[1].rfind("Spawn   4 5 6 7 \"/bin/sh\" \"-c\" \"read l; echo got:$l; echo ran >> ", 0), 0u)
        << records[1];
    // Quotes and backslashes of the command are escaped once more in the log: the shell's \r is
    // recorded as \\r.
    const std::string tail = "; printf \\'a\\\\r\\\\nb\\\\r\\\\n\\'\"";
    ASSERT_GT(records[1].size(), tail.size());
    EXPECT_EQ(records[1].substr(records[1].size() - tail.size()), tail);
    EXPECT_EQ(records[2], "Exchng  0 1"); // it started
    EXPECT_EQ(records[3], "Output  2 spawned 4 6 7");
    EXPECT_EQ(records[4], "Input   1 write 5 hi");
    // Text sent to the child is an Output record under the id of its standard input, just like the
    // driver's own output under 2.
    EXPECT_EQ(records[5], "Output  5 hi");
    EXPECT_EQ(records[6], "Input   1 exit");

    daemon_run::DaemonRun again = s.replay();
    EXPECT_EQ(again.exit_code, 0);
    // In replay the driver's output is compared with the log and not printed, so a good replay is
    // silent on both streams.
    EXPECT_TRUE(again.out.empty());
    EXPECT_EQ(again.err, Lines{});
    EXPECT_EQ(s.marker_lines(), 1); // not run again

    // One changed letter is enough. The driver still produces "input 6 a" from the recorded input,
    // which no longer agrees with the logged output.
    s.replace_in_log("Output  2 input 6 a", "Output  2 input 6 A");
    daemon_run::DaemonRun changed = s.replay();
    EXPECT_EQ(changed.exit_code, 255);
    ASSERT_GE(changed.err.size(), 3u);
    EXPECT_EQ(changed.err[0], "ERROR: Output does not match:");
    EXPECT_EQ(changed.err[1], "Expected: input 6 A");
    EXPECT_EQ(changed.err[2], "  Actual: input 6 a");
}

TEST(CxxProcessSession, AReplayExemptChildRunsForRealDuringTheReplay) {
    Session s;
    std::string script = "exempt echo one; echo two; echo ran >> " + s.marker() + "\nexit\n";
    daemon_run::DaemonRun live = s.record(script);
    ASSERT_EQ(live.exit_code, 0);
    // This child has no object for standard error, hence the 0, and its output takes id 5.
    Lines want = {"spawned 4 5 0", "input 5 one", "input 5 two", "closed 4", "closed 5"};
    EXPECT_EQ(live.out, want);
    EXPECT_EQ(s.marker_lines(), 1);

    daemon_run::DaemonRun again = s.replay();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, Lines{});
    EXPECT_TRUE(again.out.empty());
    // The second line comes from the replay itself. An exempt child repeats its side effects each
    // time the log is replayed.
    EXPECT_EQ(s.marker_lines(), 2);
}

TEST(CxxProcessSession, AReplayExemptChildWhoseOutputDiffersIsReported) {
    Session s;
    std::string flag = (s.dir / "flag").string();
    std::ofstream(flag) << "x";
    // The same command prints two lines while the flag file exists and one after it is removed, so
    // recording and replay differ without any change to the log.
    std::string script = "exempt if [ -e " + flag + " ]; then echo extra; fi; echo done\nexit\n";
    daemon_run::DaemonRun live = s.record(script);
    ASSERT_EQ(live.exit_code, 0);
    Lines want = {"spawned 4 5 0", "input 5 extra", "input 5 done", "closed 4", "closed 5"};
    EXPECT_EQ(live.out, want);
    fs::remove(flag);

    daemon_run::DaemonRun strict = s.replay();
    EXPECT_EQ(strict.exit_code, 255);
    EXPECT_EQ(strict.err, Lines{"ERROR: Expected \"extra\" but got \"done\" from replay-exempt process"});

    daemon_run::DaemonRun forced = s.replay(true);
    EXPECT_EQ(forced.exit_code, 0);
    ASSERT_GE(forced.err.size(), 2u);
    EXPECT_EQ(forced.err[0], "WARNING: Expected \"extra\" but got \"done\" from replay-exempt process");
    // Two lines were recorded but the child now sends one. After "done" has met "extra", the
    // child's next event is its close, and it meets the recorded second line.
    EXPECT_NE(std::find(forced.err.begin(), forced.err.end(),
                        "WARNING: Expected event of type 1 but got type 3 from replay-exempt process"),
              forced.err.end());
}

// A child that cannot start: the recorded run answers false, closes its
// objects and says so on standard error only; the log holds the start and its
// result, and the replay, which runs no child, answers the same to the end.
TEST(CxxProcessSession, AChildThatCannotStartReplaysTheSame) {
    Session s;
    const std::string missing = (s.dir / "missing-program").string();
    daemon_run::DaemonRun live = s.record("run " + missing + "\nexit\n");
    ASSERT_EQ(live.exit_code, 0);
    // The driver prints the result first, 0 for a failed start, and then the ids 4 and 5, which
    // are closed even so.
    EXPECT_EQ(live.out, (Lines{"started 0 4 5", "closed 4", "closed 5"}));
    ASSERT_EQ(live.err.size(), 1u);
    EXPECT_NE(live.err[0].find("Failed to start " + missing), std::string::npos) << live.err[0];
    // The start and its result; the message is in no record (the Closed
    // events and the "exit" line follow in the order they were read).
    Lines records = s.records();
    // Guards the range below: begin() + 4 needs at least four records.
    ASSERT_GE(records.size(), 4u);
    // In the Spawn record 0 stands for a stream without an object: process 4, no input, output 5,
    // no error. The Exchng record after it holds the result that replay gives back instead of
    // trying the start again.
    EXPECT_EQ(Lines(records.begin(), records.begin() + 4),
              (Lines{"Input   1 run " + missing, "Spawn   4 0 5 0 \"" + missing + "\"", "Exchng  0 0",
                     "Output  2 started 0 4 5"}));
    for (const std::string &record : records)
        EXPECT_EQ(record.find("Failed to start"), std::string::npos) << record;

    daemon_run::DaemonRun again = s.replay();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, Lines{});
    // The message comes from the real attempt to start the program. Replay makes none, so its
    // standard error stays empty.
    EXPECT_EQ(again.err, Lines{});
}

TEST(CxxProcessSession, StandardErrorWithoutAnObjectGoesToOurOwn) {
    Session s;
    daemon_run::DaemonRun live = s.record("quiet echo to-our-stderr >&2\nexit\n");
    ASSERT_EQ(live.exit_code, 0);
    // Output and error have no objects, so both ids print as 0. The 5 that closes is the child's
    // standard input, which the "spawned" line does not show.
    EXPECT_EQ(live.out, (Lines{"spawned 4 0 0", "closed 4", "closed 5"}));
    // The child's text turns up on the driver's own standard error, and no input event is made
    // from it.
    EXPECT_EQ(live.err, Lines{"to-our-stderr"});
}
