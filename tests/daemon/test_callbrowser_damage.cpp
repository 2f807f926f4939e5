// Call browses over damaged trace files, through the real varnel_search: a
// call-stack page beyond the end of the file, a data leaf copied over an
// older leaf of the same level (of the outer calls, of the inner ones), a
// branch page that names no leaf, and a task status leaf beyond the end of
// the file next to the one a window ends in (browsed and summarized). Each
// browse ends with its terminal reply and a message on standard error, and
// the daemon answers the next command, also after a trace-file export.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "daemon/dataset.h"
#include "storage/common/zoq_endian.h"
#include "storage/read/zoq_read.h"
#include "storage/format/zoq_records.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
using dstest::Bytes;

constexpr int kCalls = 500;
constexpr uint64_t kPage = 8192;
const std::string kAll = "0 0 9223372036854775807 18446744073709551615";
const std::string kEmptyDone = "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";

// The pages of one call-stack level's tree: its branch root and its leaves,
// newest first.
struct LevelTree {
    uint64_t root = 0;
    std::vector<uint64_t> leaves;
};

// The calls of nested_calls_script and one more call of "work" after them
// that is still open at the end of the trace: the writer starts the level of
// the outer calls with a call (one level further out, at depth -1), and
// counts one record more for it than its tree holds.
std::string open_call_script() {
    std::string s = dstest::nested_calls_script(kCalls);
    const int newest = 1000 + 100 * kCalls;
    const std::string end = "STS time=" + std::to_string(newest + 50) + " task=0x20 status=1\n";
    return s.insert(s.find(end) + end.size(),
                    "FNC time=" + std::to_string(newest + 40) + " task=0x20 kind=ENTER depth=0 address=0x1000\n");
}

class DamagedCalls : public dstest::DaemonSuite<DamagedCalls> {
public:
    static dstest::TraceScripts traces() {
        return {{"calls.zoq", dstest::nested_calls_script(kCalls)}, {"open.zoq", open_call_script()}};
    }

protected:
    static Bytes sound(const std::string &name = "calls.zoq") { return dstest::read_bytes(trace(name)); }
    // The tree of a signal with one branch page over its leaves.
    static LevelTree tree_of(const ZOQ_Signal *s, const Bytes &bytes) {
        LevelTree tree;
        const ZOQ_StreamDescriptor *d = &s->item->resolutions[0];
        EXPECT_EQ(d->depth, 2u) << "the signal has one branch page over its leaves";
        tree.root = d->ref->root;
        for (uint64_t e = 0; e < d->entriesPerBranch; e++) {
            uint64_t child = ZOQ_GetU64(&bytes[tree.root + e * ZOQ_BranchEntrySize + ZOQ_BranchChildOffset]);
            if (child == 0)
                break;
            tree.leaves.push_back(child);
        }
        return tree;
    }
    // The tree of the level at depth in the file name.
    static LevelTree level(int32_t depth, const std::string &name = "calls.zoq") {
        LevelTree tree;
        ZOQ_File *f = ZOQ_LoadFile(trace(name).c_str());
        EXPECT_NE(f, nullptr);
        if (f == nullptr)
            return tree;
        for (uint64_t i = 0;; i++) {
            ZOQ_Signal *s = ZOQ_GetItemByIndex(f, ZOQ_KindCallstack, i);
            if (s == nullptr)
                break;
            if (s->depth == depth)
                tree = tree_of(s, sound(name));
        }
        ZOQ_FreeFile(f);
        EXPECT_GE(tree.leaves.size(), 3u);
        return tree;
    }
    // The tree of the status signal of task "main".
    static LevelTree task_status() {
        LevelTree tree;
        ZOQ_File *f = ZOQ_LoadFile(trace("calls.zoq").c_str());
        EXPECT_NE(f, nullptr);
        dataset *set = f != nullptr ? dataset_create(f, 0, trace("calls.zoq").c_str()) : nullptr;
        EXPECT_NE(set, nullptr);
        if (set != nullptr) {
            dataset_entry *task = set->vases[0]->tasks.items[0];
            EXPECT_STREQ(task->name, "main");
            tree = tree_of(task->status, sound());
        }
        dataset_destroy(set);
        ZOQ_FreeFile(f);
        EXPECT_EQ(tree.leaves.size(), 2u);
        return tree;
    }
    // Loads path and runs command with results handed out as they come
    // (firehose), then a browse of an unknown thread and "qexit".
    DaemonRun browse(const std::string &path, const std::string &command) const {
        return run_session("load " + path + "\nfirehose\n" + command + " " + kAll + " " + kAll +
                           " u1\ncallstats 9 9 0 1 " + kAll + " " + kAll + " u2\nqexit\n");
    }
};

// The browse of a call at a TSC, and of a function by address.
std::string at_tsc(uint64_t tsc) { return "callstats 2 1 0 " + std::to_string(tsc); }
const std::string kWorkByAddress = "callstats_pc 2 1 " + std::to_string(0x1000);

// The replies end with the browse's terminal reply, then the next command's.
void expect_browse_ended(const DaemonRun &r, const std::string &terminal) {
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(r.out.front(), "callbrowser_ack u1");
    EXPECT_EQ(Lines(r.out.end() - 3, r.out.end()), (Lines{terminal, "callbrowser_ack u2", kEmptyDone}));
}

// A leaf of level 0 lies beyond the end of the file: the call at a TSC in it
// is not found, and a browse of the function ends where the leaf is missing.
TEST_F(DamagedCalls, CallStackPageBeyondTheEndOfTheFile) {
    Bytes bytes = sound();
    LevelTree tree = level(0);
    const uint64_t beyond = (bytes.size() / kPage + 16) * kPage;
    ZOQ_PutU64(&bytes[tree.root + ZOQ_BranchChildOffset], beyond); // the newest leaf
    std::string path = write_bytes("beyond.zoq", bytes);
    const std::string message = "varnel_search: warning: ZOQ: Page at offset " + std::to_string(beyond) +
                                " lies beyond the end of the file (" + std::to_string(bytes.size()) + " bytes)";
    // Inside the newest call.
    DaemonRun r = browse(path, at_tsc(1000 + 100 * (kCalls - 1) + 30));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"callbrowser_ack u1", "callbrowser_aborted", "callbrowser_ack u2", kEmptyDone}));
    EXPECT_EQ(r.err, Lines{message});
}

// A newer leaf of level 0 copied over the next older one: the calls come
// again, out of order.
TEST_F(DamagedCalls, CallRecordsOutOfOrder) {
    Bytes bytes = sound();
    LevelTree tree = level(0);
    std::copy_n(&bytes[tree.leaves[0]], kPage, &bytes[tree.leaves[1]]);
    DaemonRun r = browse(write_bytes("repeated.zoq", bytes), kWorkByAddress);
    expect_browse_ended(r, "callbrowser_done");
    EXPECT_EQ(r.err, Lines{"varnel_search: warning: Call browse: call records out of order in the trace file; the browse ends"});
}

// The damage a browse finds after a trace-file export is reported as a
// warning: the browse ends with its terminal reply and the daemon goes on. A newest leaf copied
// over the next one, of the outer calls and of the inner ones.
TEST_F(DamagedCalls, DamagedBrowseAfterATraceFileExport) {
    struct Case {
        int32_t depth;
        const char *what;
        Lines progress; // the percent lines after the first result
    };
    const Case cases[] = {
        {0, "call records out of order", {"callbrowser_percent 15 28320", "callbrowser_percent 30 28320"}},
        {1, "a call-stack level that goes back on itself", {"callbrowser_percent 15 28320"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = sound();
        const std::string copy = write_bytes("copy.zoq", bytes);
        LevelTree tree = level(c.depth);
        std::copy_n(&bytes[tree.leaves[0]], kPage, &bytes[tree.leaves[1]]);
        DaemonRun r = run_session("load " + write_bytes("damaged.zoq", bytes) + "\nexport " + copy +
                                  " res\ntype 4\nsearchall\nfee work\nnext 1 0 true\nexport\n" + kWorkByAddress +
                                  " " + kAll + " " + kAll + " u1\ncallstats 9 9 0 1 " + kAll + " " + kAll +
                                  " u2\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        Lines want = {"merge_signal 734439407616 730144440320", "filter_done", "callbrowser_ack u1",
                      "callbrowser_name \"work\"", "callbrowser_percent 0",
                      "callbrowser_result 0 50960 0 938939273351816 0 1106804644422 0 737869762948 0 368934881474 0",
                      "callbrowser_break"};
        want.insert(want.end(), c.progress.begin(), c.progress.end());
        want.insert(want.end(), {"callbrowser_done", "callbrowser_ack u2", kEmptyDone});
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Call browse: " + std::string(c.what) +
                               " in the trace file; the browse ends"});
    }
}

// The newest leaf of the outer calls lies beyond the end of the file, and a
// trace-file export ran first: the browse that meets the missing leaf ends
// with its terminal reply, a summary after it with its own, the message is a
// warning, and the daemon ends at "qexit" with 0.
TEST_F(DamagedCalls, CallStackPageBeyondTheEndAfterATraceFileExport) {
    Bytes bytes = sound();
    const std::string copy = write_bytes("copy.zoq", bytes);
    LevelTree tree = level(0);
    const uint64_t beyond = (bytes.size() / kPage + 16) * kPage;
    ZOQ_PutU64(&bytes[tree.root + ZOQ_BranchChildOffset], beyond); // the newest leaf
    const std::string damaged = write_bytes("beyond.zoq", bytes);
    const std::string search = "type 4\nsearchall\nfee work\nnext 1 0 true u0\n";
    const std::string browse = "firehose\n" + kWorkByAddress + " " + kAll + " " + kAll + " u1\nsummarize\nqexit\n";
    DaemonRun r = run_session("load " + damaged + "\nexport " + copy + " res\n" + search + "export\n" + browse);
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_GE(r.out.size(), 3u);
    EXPECT_EQ(Lines(r.out.begin(), r.out.begin() + 3),
              (Lines{"merge_signal 734439407616 730144440320", "filter_done", "callbrowser_ack u1"}));
    EXPECT_EQ(r.out.back(), "tasksummarizer_end");
    EXPECT_EQ(r.err, (Lines{"varnel_search: warning: ZOQ: Page at offset " + std::to_string(beyond) +
                            " lies beyond the end of the file (" + std::to_string(bytes.size()) + " bytes)"}));
    // The browse and the summary answer as they do without the export.
    DaemonRun plain = run_session("load " + damaged + "\n" + search + browse);
    EXPECT_EQ(plain.exit_code, 0);
    ASSERT_GE(plain.out.size(), 3u);
    EXPECT_EQ(Lines(plain.out.begin() + 2, plain.out.end()), Lines(r.out.begin() + 2, r.out.end()));
    EXPECT_EQ(plain.err, r.err);
    auto done = std::find_if(r.out.begin(), r.out.end(),
                             [](const std::string &l) { return l.rfind("callbrowser_done", 0) == 0; });
    ASSERT_NE(done, r.out.end());
    EXPECT_NE(std::find(done, r.out.end(), "tasksummarizer_results"), r.out.end());
}

// A newer leaf of level 1 copied over the next older one: positioned inside
// an older call, the level hands back entries the walk has passed, and the
// walk would go round for ever (or list the same calls again and again).
TEST_F(DamagedCalls, LevelThatGoesBackOnItself) {
    Bytes bytes = sound();
    LevelTree tree = level(1);
    std::copy_n(&bytes[tree.leaves[0]], kPage, &bytes[tree.leaves[1]]);
    std::string path = write_bytes("stalled.zoq", bytes);
    for (int address : {0x1000, 0x1100}) {
        SCOPED_TRACE(address);
        DaemonRun r = browse(path, "callstats_pc 2 1 " + std::to_string(address));
        expect_browse_ended(r, "callbrowser_done");
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Call browse: a call-stack level that goes back on itself in "
                               "the trace file; the browse ends"});
    }
}

// The branch page of the outer calls' level zeroed: it names no leaf, and
// the level has no calls; the browse and a profile end as over a thread
// without calls. So too where the level begins with a call still open, whose
// count of records is one more than its tree holds.
TEST_F(DamagedCalls, BranchPageWithoutLeaves) {
    const struct {
        const char *trace;
        int32_t depth;
    } cases[] = {{"calls.zoq", 0}, {"open.zoq", -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.trace);
        Bytes bytes = sound(c.trace);
        LevelTree tree = level(c.depth, c.trace);
        std::fill_n(&bytes[tree.root], kPage, 0);
        std::string path = write_bytes("no_leaf.zoq", bytes);
        DaemonRun r = browse(path, kWorkByAddress);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, (Lines{"callbrowser_ack u1", "callbrowser_name \"work\"", "callbrowser_percent 0",
                                "callbrowser_percent 33 0", kEmptyDone, "callbrowser_ack u2", kEmptyDone}));
        EXPECT_EQ(r.err, Lines{});
        DaemonRun p = run_session("load " + path + "\nprofile " + (work_ / "out.pjl").string() +
                                  " 0 9223372036854775807\nqexit\n");
        EXPECT_EQ(p.exit_code, 0);
        EXPECT_EQ(p.out, Lines{"profiler_done"});
        EXPECT_EQ(p.err, Lines{});
    }
}

// The newer leaf of the task's status tree lies beyond the end of the file.
// A window that ends in the older leaf starts its status walk there, and
// that leaf's newest interval ends where the next newer record begins, which
// cannot be read: it ends at its own start instead, beyond the window's end,
// so the replies are those of the sound file.
class DamagedStatus : public DamagedCalls {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(DamagedCalls::SetUp());
        Bytes bytes = sound();
        LevelTree tree = task_status();
        ASSERT_EQ(tree.leaves.size(), 2u);
        const uint64_t beyond = (bytes.size() / kPage + 16) * kPage;
        ZOQ_PutU64(&bytes[tree.root + ZOQ_BranchChildOffset], beyond); // the newer leaf
        damaged_ = write_bytes("status_beyond.zoq", bytes);
        message_ = "varnel_search: warning: ZOQ: Page at offset " + std::to_string(beyond) +
                   " lies beyond the end of the file (" + std::to_string(bytes.size()) + " bytes)";
    }
    // The same lines over the sound file and the damaged one: the same
    // replies (and the same file written, when one is named), and only the
    // damaged one draws the message (once). Gives the damaged file's run.
    DaemonRun expect_as_sound(const std::string &lines, const std::string &written = "") const {
        DaemonRun good = run_session("load " + trace("calls.zoq") + "\n" + lines);
        std::string good_file = written.empty() ? "" : testutil::read_all(written);
        DaemonRun bad = run_session("load " + damaged_ + "\n" + lines);
        EXPECT_EQ(good.exit_code, 0);
        EXPECT_EQ(good.err, Lines{});
        EXPECT_EQ(bad.exit_code, 0);
        EXPECT_EQ(bad.out, good.out);
        EXPECT_EQ(bad.err, Lines{message_});
        if (!written.empty()) {
            EXPECT_NE(good_file, "");
            EXPECT_EQ(testutil::read_all(written), good_file);
        }
        return bad;
    }
    std::string damaged_, message_;
};

// The time of a TSC at 1 GHz as commands give it: seconds, then the
// fraction in units of 2^-64 s.
std::string ns_time(uint64_t ns) {
    unsigned __int128 fraction = (static_cast<unsigned __int128>(ns % 1000000000) << 64) / 1000000000;
    return std::to_string(ns / 1000000000) + " " + std::to_string(static_cast<uint64_t>(fraction));
}

// The lines of out that begin with prefix.
long count_prefixed(const Lines &out, const std::string &prefix) {
    return std::count_if(out.begin(), out.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
}

// A browse of "work" over the window and selection [9000, 10000] lists the
// eleven calls that overlap it (the last one starts at its end) and ends with
// its statistics; the next browse is answered.
TEST_F(DamagedStatus, BrowseWithAWindowInTheOlderLeaf) {
    const std::string window = ns_time(9000) + " " + ns_time(10000);
    const std::string lines = "firehose\ncallstats_name 2 1 0 0 work " + window + " " + window +
                              " u1\ncallstats 9 9 0 1 " + kAll + " " + kAll + " u2\nqexit\n";
    DaemonRun r = expect_as_sound(lines);
    ASSERT_GE(r.out.size(), 4u);
    EXPECT_EQ(Lines(r.out.begin(), r.out.begin() + 2), (Lines{"callbrowser_ack u1", "callbrowser_name \"work\""}));
    EXPECT_EQ(count_prefixed(r.out, "callbrowser_result 0 "), 11);
    EXPECT_EQ(count_prefixed(r.out, "callbrowser_result 0 10060 " + ns_time(10000) + " 0 0 0 0 0 0 0"), 1);
    EXPECT_EQ(count_prefixed(r.out, "callbrowser_done "), 2); // with statistics, then the empty one
    EXPECT_EQ(Lines(r.out.end() - 2, r.out.end()), (Lines{"callbrowser_ack u2", kEmptyDone}));
}

// A summary of [5000, 10000] reports the task's statuses in that range, and
// a second summary after it is answered too.
TEST_F(DamagedStatus, SummaryOfARangeInTheOlderLeaf) {
    const std::string lines = "summarize 5000 10000\nsummarize 5000 10000\nqexit\n";
    DaemonRun r = expect_as_sound(lines);
    ASSERT_EQ(r.out.size(), 20u);
    EXPECT_EQ(Lines(r.out.begin(), r.out.begin() + 4),
              (Lines{"tasksummarizer_results", "tasksummarizer_start_signal 2 2 1 0",
                     "tasksummarizer_data \"Context Switches\" 0.000000 0.000000 0.000000 \"true\" 100 true",
                     "tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\" 40.0000 false"}));
    EXPECT_EQ(r.out[9], "tasksummarizer_end");
    EXPECT_EQ(Lines(r.out.begin(), r.out.begin() + 10), Lines(r.out.begin() + 10, r.out.end()));
}

// A profile of [0, 10000] writes the calls and running times of that range,
// and the daemon goes on to the next profile.
TEST_F(DamagedStatus, ProfileOfARangeInTheOlderLeaf) {
    const std::string file = (work_ / "range.pjl").string();
    const std::string lines = "profile " + file + " 0 10000\nprofile " + file + " 0 10000\nqexit\n";
    DaemonRun r = expect_as_sound(lines, file);
    EXPECT_EQ(r.out, (Lines{"profiler_done", "profiler_done"}));
    EXPECT_NE(testutil::read_all(file).find("\"ENTRY\":\"FNC_DATA\""), std::string::npos);
}

} // namespace
