// How a trace-file export leaves its target when it cannot finish, and what
// it says of a marker it cannot make: a read, write or seek of the target
// that fails at any point of the export leaves the old revision byte for
// byte with its marker (or, past the final publish, the whole new one), and
// a marker that cannot be made is warned of while the export's own replies
// stay as they are. The failures come from varnel_search_io_faults, the
// daemon with the test-only fault hook (io_fault_hook.cpp). The loaded trace
// and the target are the demo (examples/demo.zoqgen), written by zoqgen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

const char *const kMerge = "merge_signal 734439407616 730144440320";

class ExportPutBack : public dstest::DemoWork {
protected:
    void SetUp() override {
        DemoWork::SetUp();
        demo_ = make_demo();
        const std::string pristine = make_demo("pristine.zoq");
        pristine_ = dstest::read_bytes(pristine);
        ASSERT_FALSE(pristine_.empty());
        fs::remove(pristine);
        fs::remove(pristine + ".ready");
    }
    // A fresh copy of the demo with its marker, as a target.
    std::string fresh_target(const std::string &name = "target.zoq") const {
        std::string path = write_bytes(name, pristine_);
        testutil::write_file(path + ".ready", "");
        return path;
    }
    // The demo's variables and statuses exported into target, forward.
    std::string export_session(const std::string &target) const {
        return "load " + demo_ + "\ntype 0\ntype 2\nsearchall\nvar1 *\nstatus *\nexport " + target +
               " res\nnext 2000 0 true u1\nexport\nqexit\n";
    }
    // What an export that a fault cut short leaves: its replies up to where
    // it got, and the target old, or whole and new, with its marker.
    void expect_export_cut_short(const DaemonRun &r, const std::string &target) const {
        const Lines out = testutil::without_prefix(r.out, "filter_percent ");
        EXPECT_TRUE(out.empty() || out == Lines{kMerge} || out == (Lines{kMerge, "filter_done"}))
            << testing::PrintToString(out);
        EXPECT_TRUE(fs::is_regular_file(target + ".ready")) << "the marker is lost";
        EXPECT_TRUE(dstest::read_bytes(target) == pristine_ || contents(target) == sound_export())
            << "neither the old revision nor the whole new one";
    }
    // What a sound export leaves in a fresh target.
    Lines sound_export() const {
        const std::string sound = fresh_target("sound.zoq");
        EXPECT_EQ(run_session(export_session(sound)).exit_code, 0);
        return contents(sound);
    }
    // The fault daemon's export into target, started: it counts the calls on
    // target into the file counts (when given) and fails the one that at
    // names (none when empty).
    std::unique_ptr<daemon_run::DaemonSession> start_faulty(const std::string &target, const std::string &counts,
                                                           const std::string &at) const {
        std::vector<std::string> env = daemon_run::base_env(work_ / "home");
        env.push_back("VARNEL_IO_FAULT_FILE=" + target);
        if (!counts.empty())
            env.push_back("VARNEL_IO_FAULT_COUNTS=" + counts);
        if (!at.empty())
            env.push_back("VARNEL_IO_FAULT_AT=" + at);
        return std::make_unique<daemon_run::DaemonSession>(VARNEL_SEARCH_IO_FAULTS_BINARY,
                                                           std::vector<std::string>{"-ZHistoryXSwitchFile"},
                                                           export_session(target), env, work_);
    }
    // The filter replies of a search of every variable, status and exported
    // match of a file, which must carry its marker unless marker is false.
    Lines contents(const std::string &file, bool marker = true) const {
        DaemonRun r = run_session("load " + file + (marker ? " checkforready" : "") +
                                  "\ntype 0\ntype 2\ntype 9\nsearchall\nvar1 *\nstatus *\nnext 10000 0 true v\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        Lines out;
        for (const std::string &line : testutil::without_prefix(r.out, "filter_percent "))
            if (line.rfind("filter_", 0) == 0)
                out.push_back(line);
        return out;
    }

    std::string demo_;
    dstest::Bytes pristine_;
};

// A target whose marker cannot be made: its path is a directory, which the
// reopen cannot remove and the close cannot open. The export replies and
// ends as always, the new revision loads, and the daemon warns, naming the
// marker and the reason.
TEST_F(ExportPutBack, MarkerThatCannotBeMadeIsWarnedOf) {
    const std::string target = write_bytes("target.zoq", pristine_);
    fs::create_directory(target + ".ready");
    DaemonRun r = run_session(export_session(target));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), (Lines{kMerge, "filter_done"}));
    EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot create the marker file " + target +
                           ".ready: Is a directory"});
    const std::string sound = fresh_target("sound.zoq");
    EXPECT_EQ(run_session(export_session(sound)).exit_code, 0);
    EXPECT_EQ(contents(target, false), contents(sound));
}

struct CallKind {
    const char *name;  // as VARNEL_IO_FAULT_AT names it
    size_t counted;    // its place in the counts file
    const char *error; // the writer's message when it fails
};

void PrintTo(const CallKind &kind, std::ostream *os) { *os << kind.name; }

class ExportFailingCall : public ExportPutBack, public testing::WithParamInterface<CallKind> {};

// Every read, write or seek of the target that a sound export makes fails
// in turn, from the reopen's first read to the final publish. Each run ends
// with the writer's message and 255 (after merge_signal where the failure
// comes after the open), and leaves the target either byte for byte as it
// was, or as the sound export leaves it; with its marker either way.
TEST_P(ExportFailingCall, LeavesTheOldRevisionOrTheWholeNewOneWithItsMarker) {
    const CallKind &kind = GetParam();
    const std::string counts = (work_ / "counts.txt").string();
    const std::string sound_target = fresh_target();
    DaemonRun sound = start_faulty(sound_target, counts, "")->finish();
    ASSERT_EQ(sound.exit_code, 0);
    ASSERT_EQ(testutil::without_prefix(sound.out, "filter_percent "), (Lines{kMerge, "filter_done"}));
    const Lines exported = contents(sound_target);
    ASSERT_NE(exported, contents(fresh_target())) << "the sound export added nothing";
    std::vector<unsigned long> n(3, 0);
    {
        std::istringstream in(testutil::read_all(counts));
        in >> n[0] >> n[1] >> n[2];
    }
    const unsigned long calls = n[kind.counted];
    ASSERT_GT(calls, 2u) << "the sound export made too few calls of the kind to count";

    // A few runs at a time, each on a target of its own.
    constexpr unsigned long kAtOnce = 4;
    const std::string error = std::string("filter_zoqexport_error \"") + kind.error + " call failed\"";
    for (unsigned long first = 1; first <= calls; first += kAtOnce) {
        std::vector<std::pair<unsigned long, std::string>> targets;
        std::vector<std::unique_ptr<daemon_run::DaemonSession>> sessions;
        for (unsigned long at = first; at < first + kAtOnce && at <= calls; at++) {
            targets.emplace_back(at, fresh_target("target" + std::to_string(at) + ".zoq"));
            sessions.push_back(start_faulty(targets.back().second, "", std::string(kind.name) + " " +
                                                                           std::to_string(at)));
        }
        for (size_t i = 0; i < sessions.size(); i++) {
            const auto &[at, target] = targets[i];
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(at) + " of " + std::to_string(calls));
            DaemonRun r = sessions[i]->finish();
            EXPECT_EQ(r.exit_code, 255);
            Lines out = testutil::without_prefix(r.out, "filter_percent ");
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out.back(), error);
            out.pop_back();
            EXPECT_TRUE(out.empty() || out == Lines{kMerge}) << testing::PrintToString(out);
            EXPECT_EQ(r.err, Lines{});
            EXPECT_TRUE(fs::is_regular_file(target + ".ready")) << "the marker is lost";
            if (dstest::read_bytes(target) != pristine_) {
                EXPECT_EQ(contents(target), exported) << "neither the old revision nor the whole new one";
            }
            fs::remove(target);
            fs::remove(target + ".ready");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCall, ExportFailingCall,
                         testing::Values(CallKind{"read", 0, "read"}, CallKind{"write", 1, "write"},
                                         CallKind{"seek", 2, "lseek"}),
                         [](const testing::TestParamInfo<CallKind> &info) { return std::string(info.param.name); });

// ---- Failures that reach the put-back, and a heap that runs out ----

// The fault daemon's export into fresh targets, one run per write that a
// sound export makes on its target, the writes numbered from 1. What each
// run is given comes from the environment that plan makes for the write's
// number; check gets the run, its target and that number.
class ExportPutBackRuns : public ExportPutBack {
protected:
    void SetUp() override {
        ExportPutBack::SetUp();
        if (HasFatalFailure())
            return;
        const std::string counts = (work_ / "counts.txt").string();
        const std::string target = fresh_target("sound.zoq");
        DaemonRun sound = start_with(target, {"VARNEL_IO_FAULT_COUNTS=" + counts})->finish();
        ASSERT_EQ(sound.exit_code, 0);
        ASSERT_EQ(testutil::without_prefix(sound.out, "filter_percent "), (Lines{kMerge, "filter_done"}));
        exported_ = contents(target);
        unsigned long reads = 0;
        std::istringstream in(testutil::read_all(counts));
        in >> reads >> writes_;
        ASSERT_GT(writes_, 2u) << "the sound export made too few writes to count";
    }

    std::unique_ptr<daemon_run::DaemonSession> start_with(const std::string &target,
                                                          const std::vector<std::string> &extra) const {
        std::vector<std::string> env = daemon_run::base_env(work_ / "home");
        env.push_back("VARNEL_IO_FAULT_FILE=" + target);
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<daemon_run::DaemonSession>(VARNEL_SEARCH_IO_FAULTS_BINARY,
                                                           std::vector<std::string>{"-ZHistoryXSwitchFile"},
                                                           export_session(target), env, work_);
    }

    // A few runs at a time, each on a target of its own, removed after it.
    template <class Plan, class Check> void run_each(const Plan &plan, const Check &check) const {
        constexpr unsigned long kAtOnce = 4;
        const unsigned long calls = writes_;
        for (unsigned long first = 1; first <= calls; first += kAtOnce) {
            std::vector<std::pair<unsigned long, std::string>> targets;
            std::vector<std::unique_ptr<daemon_run::DaemonSession>> sessions;
            for (unsigned long at = first; at < first + kAtOnce && at <= calls; at++) {
                targets.emplace_back(at, fresh_target("target" + std::to_string(at) + ".zoq"));
                sessions.push_back(start_with(targets.back().second, plan(at)));
            }
            for (size_t i = 0; i < sessions.size(); i++) {
                const auto &[at, target] = targets[i];
                SCOPED_TRACE("write " + std::to_string(at) + " of " + std::to_string(calls));
                check(sessions[i]->finish(), target, at);
                fs::remove(target);
                fs::remove(target + ".ready");
            }
        }
    }

    // Whether target holds the old revision byte for byte or, read with
    // its marker, the whole new one.
    bool old_or_whole_new(const std::string &target) const {
        return dstest::read_bytes(target) == pristine_ || contents(target) == exported_;
    }

    Lines exported_;
    unsigned long writes_ = 0;
};

using ExportFailingWrites = ExportPutBackRuns;

// Each write that a sound export makes on its target fails in turn, and so
// does the one after it: the first failure ends the export and the put-back
// makes the next, so the put-back itself fails wherever it writes. Every
// run ends with the writer's message and 255, and leaves the target as it
// was with its marker, or (past the final publish) whole and new with it,
// or, when the put-back could not write the old bytes back, without its
// marker and with a warning that names the target.
TEST_F(ExportFailingWrites, EachWithTheNextLeaveARevisionWithItsMarkerOrNoMarkerAndAWarning) {
    const std::string error = "filter_zoqexport_error \"write call failed\"";
    unsigned long unput = 0;
    run_each(
        [](unsigned long at) {
            return std::vector<std::string>{"VARNEL_IO_FAULT_AT=write " + std::to_string(at) + ".." +
                                            std::to_string(at + 1)};
        },
        [&](const DaemonRun &r, const std::string &target, unsigned long) {
            EXPECT_EQ(r.exit_code, 255);
            const Lines out = testutil::without_prefix(r.out, "filter_percent ");
            EXPECT_TRUE(out == Lines{error} || out == (Lines{kMerge, error})) << testing::PrintToString(out);
            if (fs::exists(target + ".ready")) {
                EXPECT_EQ(r.err, Lines{});
                EXPECT_TRUE(old_or_whole_new(target)) << "a marker on neither the old revision nor the whole new one";
            } else {
                unput++;
                EXPECT_EQ(r.err, Lines{"varnel_search_io_faults: warning: Cannot put back " + target +
                                       " as it was; it is left without its marker"});
            }
        });
    EXPECT_GT(unput, 0u) << "no failure reached a write of the put-back";
}

using ExportOutOfMemory = ExportPutBackRuns;

// The heap runs out from each write of a sound export on: the daemon ends
// with the out-of-memory message alone and 3 (after "filter_done" when that
// comes past the final publish), and the target is as it was with its
// marker, or (past the final publish) whole and new with it. The put-back
// that runs there takes no memory: it would find none.
TEST_F(ExportOutOfMemory, PutsTheTargetBackWithItsMarker) {
    const std::string head = "varnel_search_io_faults: fatal: Out of memory (0x";
    const std::string tail = " bytes requested)";
    run_each(
        [](unsigned long at) { return std::vector<std::string>{"VARNEL_IO_FAULT_OOM=write " + std::to_string(at)}; },
        [&](const DaemonRun &r, const std::string &target, unsigned long) {
            EXPECT_EQ(r.exit_code, 3);
            const Lines out = testutil::without_prefix(r.out, "filter_percent ");
            EXPECT_TRUE(out.empty() || out == Lines{kMerge} || out == (Lines{kMerge, "filter_done"}))
                << testing::PrintToString(out);
            ASSERT_EQ(r.err.size(), 1u) << testing::PrintToString(r.err);
            const std::string &line = r.err[0];
            EXPECT_TRUE(line.size() == head.size() + 8 + tail.size() && line.rfind(head, 0) == 0 &&
                        line.find_first_not_of("0123456789ABCDEF", head.size()) == head.size() + 8 &&
                        line.compare(head.size() + 8, tail.size(), tail) == 0)
                << line;
            EXPECT_TRUE(fs::is_regular_file(target + ".ready")) << "the marker is lost";
            EXPECT_TRUE(old_or_whole_new(target)) << "neither the old revision nor the whole new one";
        });
}

// The crash report of one fault, whole and once, on standard error: the
// notice, the document of the fault named exception, and nothing else but
// the lines that allowed lets through.
void expect_one_report(const Lines &err, const std::string &prog, const std::string &exception,
                       const std::vector<std::string> &allowed) {
    const std::string notice = "Program \"" + prog + "\" has caught a signal. WEZ logs of this event are in ";
    const std::string signo = "<signal><signo>" + exception + "</signo>";
    int notices = 0, reports = 0, ends = 0, signals = 0, others = 0;
    for (const std::string &line : err) {
        notices += line.rfind(notice, 0) == 0;
        reports += line == "<troubleinfo version=\"1\">";
        ends += line == "</troubleinfo>";
        signals += line.rfind(signo, 0) == 0;
        others += line.rfind("<", 0) != 0 && line.rfind(notice, 0) != 0 &&
                  std::find(allowed.begin(), allowed.end(), line) == allowed.end();
    }
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(others, 0) << testing::PrintToString(err);
}

using ExportHeapFault = ExportPutBackRuns;

// At each write that a sound export makes on its target, the main thread
// faults while it holds the heap's lock (varnel_search_io_faults puts one
// around the runtime's allocator): whatever allocates or frees after the
// fault waits for ever. Every run ends all the same, with one report, the
// export handler's line and 255, and leaves the target as it was with its
// marker, or (past the final publish) whole and new with it.
TEST_F(ExportHeapFault, EndsWithOneReportAnd255AndTheTargetOldOrWholeAndNew) {
    const std::string error = "filter_zoqexport_error \"An internal error has occurred.\"";
    run_each(
        [](unsigned long at) { return std::vector<std::string>{"VARNEL_HEAP_FAULT=write " + std::to_string(at)}; },
        [&](const DaemonRun &r, const std::string &target, unsigned long) {
            EXPECT_EQ(r.exit_code, 255);
            // The line goes straight to standard output: replies that the
            // stdout channel still held may follow it, or be lost.
            Lines out = testutil::without_prefix(r.out, "filter_percent ");
            auto at = std::find(out.begin(), out.end(), error);
            ASSERT_NE(at, out.end()) << testing::PrintToString(out);
            out.erase(at);
            EXPECT_TRUE(out.empty() || out == Lines{kMerge} || out == (Lines{kMerge, "filter_done"}))
                << testing::PrintToString(out);
            expect_one_report(r.err, "varnel_search_io_faults", "EXCEPTION_ACCESS_VIOLATION", {});
            EXPECT_TRUE(fs::is_regular_file(target + ".ready")) << "the marker is lost";
            EXPECT_TRUE(old_or_whole_new(target)) << "neither the old revision nor the whole new one";
        });
}

// ---- A fault on a relay thread ----

// A relay thread of the daemon's standard streams and the signal it gets.
struct RelayFaultCase {
    const char *stream;    // as VARNEL_RELAY_FAULT names it
    const char *signal;    // SIGSEGV or SIGILL
    const char *poke;      // the lines after which the relay faults by itself
    const char *after;     // what the relay passes on of them just before its fault
    const char *exception; // the report's name of the fault
};

// A filter of one match: replies on standard output alone.
const char *const kFilterPoke = "next 1 0 true poke\n";

void PrintTo(const RelayFaultCase &c, std::ostream *os) { *os << c.stream << " " << c.signal; }

// A fault on one of the three relay threads, with the daemon idle, after a
// finished export and in the middle of one: the process ends once, with 1
// and one crash report; the exit hooks run on the main thread, so an export
// target is old, or whole and new, with its marker. A relay that faults by
// itself does so once it has passed the poke on (its command, or a reply or
// a message of it); under an export the main thread sends the fault as the
// export's reopen first reads the target and goes on only once the fault's
// end has begun. The pokes write to standard error only where that is the
// faulting relay, so that no line of the main thread's comes between those
// of the report, which the faulting thread writes while the main thread
// goes on to its next wait.
class RelayFault : public ExportPutBack, public testing::WithParamInterface<RelayFaultCase> {
protected:
    std::unique_ptr<daemon_run::DaemonSession> start_fault(const std::string &script,
                                                           const std::vector<std::string> &extra) const {
        std::vector<std::string> env = daemon_run::base_env(work_ / "home");
        env.push_back(std::string("VARNEL_RELAY_FAULT=") + GetParam().stream + " " + GetParam().signal);
        env.insert(env.end(), extra.begin(), extra.end());
        return std::make_unique<daemon_run::DaemonSession>(VARNEL_SEARCH_IO_FAULTS_BINARY,
                                                           std::vector<std::string>{"-ZHistoryXSwitchFile"},
                                                           script, env, work_);
    }
    // The relay faults by itself once it has passed the poke on.
    std::unique_ptr<daemon_run::DaemonSession> start_poked(const std::string &script) const {
        return start_fault(script, {std::string("VARNEL_RELAY_FAULT_AFTER=") + GetParam().after});
    }
    // The export session without its "qexit": standard input stays open, so
    // only the fault can end the daemon.
    std::string open_export_session(const std::string &target) const {
        std::string script = export_session(target);
        return script.substr(0, script.size() - std::string("qexit\n").size());
    }
    // One end with 1 and one crash report of the fault, and nothing else on
    // standard error but the poke's message.
    void expect_one_crash_end(const DaemonRun &r) const {
        EXPECT_EQ(r.exit_code, 1);
        const std::string prog = "varnel_search_io_faults";
        const std::string error = prog + ": error: An internal error has occurred.";
        expect_one_report(r.err, prog, GetParam().exception,
                          {error, "The xml output has been included above.",
                           "varnel_search received unrecognized command 'bogus'"});
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), error), 1);
    }
    // The lines of out begin with first.
    static void expect_begins_with(const Lines &out, const Lines &first) {
        const Lines lines = testutil::without_prefix(out, "filter_percent ");
        EXPECT_TRUE(lines.size() >= first.size() && std::equal(first.begin(), first.end(), lines.begin()))
            << testing::PrintToString(out);
    }
};

TEST_P(RelayFault, WhileIdleEndsOnce) {
    auto s = start_poked("summarize\n");
    ASSERT_TRUE(s->wait_for_line("tasksummarizer_end"));
    s->send(GetParam().poke);
    const DaemonRun r = s->finish();
    expect_one_crash_end(r);
    expect_begins_with(r.out, {"tasksummarizer_results", "tasksummarizer_end"});
}

TEST_P(RelayFault, AfterAFinishedExportEndsOnceWithTheNewTarget) {
    const std::string target = fresh_target();
    auto s = start_poked(open_export_session(target));
    ASSERT_TRUE(s->wait_for_line("filter_done"));
    s->send(GetParam().poke);
    const DaemonRun r = s->finish();
    expect_one_crash_end(r);
    expect_begins_with(r.out, {kMerge, "filter_done"});
    EXPECT_TRUE(fs::is_regular_file(target + ".ready")) << "the marker is lost";
    EXPECT_EQ(contents(target), sound_export());
}

TEST_P(RelayFault, UnderAnExportEndsOnceWithTheTargetOldOrWholeAndNew) {
    const std::string target = fresh_target();
    const DaemonRun r =
        start_fault(open_export_session(target), {"VARNEL_IO_FAULT_FILE=" + target, "VARNEL_RELAY_FAULT_AT=read 1"})
            ->finish();
    expect_one_crash_end(r);
    expect_export_cut_short(r, target);
}

// The same fault, taken while the relay holds its own lock (as it looks
// whether it is to stop, after it passed the poke on): the end takes no
// lock of a relay, so it ends the same, once.
TEST_P(RelayFault, WhileItHoldsItsLockEndsOnce) {
    auto s = start_fault("summarize\n", {std::string("VARNEL_RELAY_FAULT_AFTER=") + GetParam().after,
                                         "VARNEL_RELAY_FAULT_LOCKED=1"});
    ASSERT_TRUE(s->wait_for_line("tasksummarizer_end"));
    s->send(GetParam().poke);
    const DaemonRun r = s->finish();
    expect_one_crash_end(r);
    expect_begins_with(r.out, {"tasksummarizer_results", "tasksummarizer_end"});
}

INSTANTIATE_TEST_SUITE_P(
    EachRelayThread, RelayFault,
    testing::Values(RelayFaultCase{"stdin", "SIGSEGV", kFilterPoke, "poke", "EXCEPTION_ACCESS_VIOLATION"},
                    RelayFaultCase{"stdin", "SIGILL", kFilterPoke, "poke", "EXCEPTION_ILLEGAL_INSTRUCTION"},
                    RelayFaultCase{"stdout", "SIGSEGV", kFilterPoke, "filter_ack poke", "EXCEPTION_ACCESS_VIOLATION"},
                    RelayFaultCase{"stdout", "SIGILL", kFilterPoke, "filter_ack poke", "EXCEPTION_ILLEGAL_INSTRUCTION"},
                    RelayFaultCase{"stderr", "SIGSEGV", "bogus\n", "'bogus'", "EXCEPTION_ACCESS_VIOLATION"},
                    RelayFaultCase{"stderr", "SIGILL", "bogus\n", "'bogus'", "EXCEPTION_ILLEGAL_INSTRUCTION"}),
    [](const testing::TestParamInfo<RelayFaultCase> &info) {
        return std::string(info.param.stream) + "_" + info.param.signal;
    });

// Under an export, the stderr relay faults while it holds its lock: the
// main thread, at the export's first read of its target, has it pass a line
// on and goes on once the fault's end has begun. The process ends once,
// with 1 and one report, and the target is old, or whole and new, with its
// marker.
class RelayLockFault : public ExportPutBack, public testing::WithParamInterface<const char *> {};

TEST_P(RelayLockFault, UnderAnExportEndsOnceWithTheTargetOldOrWholeAndNew) {
    const std::string target = fresh_target();
    std::vector<std::string> env = daemon_run::base_env(work_ / "home");
    for (const std::string &e : {std::string("VARNEL_RELAY_FAULT=stderr ") + GetParam(), std::string("VARNEL_RELAY_FAULT_LOCKED=1"),
                                 "VARNEL_IO_FAULT_FILE=" + target, std::string("VARNEL_RELAY_FAULT_AT=read 1")})
        env.push_back(e);
    const std::string script = export_session(target);
    const DaemonRun r = daemon_run::DaemonSession(VARNEL_SEARCH_IO_FAULTS_BINARY, {"-ZHistoryXSwitchFile"},
                                                  script.substr(0, script.size() - std::string("qexit\n").size()),
                                                  env, work_)
                            .finish();
    EXPECT_EQ(r.exit_code, 1);
    const std::string prog = "varnel_search_io_faults";
    expect_one_report(r.err, prog,
                      std::string(GetParam()) == "SIGSEGV" ? "EXCEPTION_ACCESS_VIOLATION" : "EXCEPTION_ILLEGAL_INSTRUCTION",
                      {"io_fault_hook: poke", prog + ": error: An internal error has occurred.",
                       "The xml output has been included above."});
    expect_export_cut_short(r, target);
}

INSTANTIATE_TEST_SUITE_P(EachSignal, RelayLockFault, testing::Values("SIGSEGV", "SIGILL"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

} // namespace
