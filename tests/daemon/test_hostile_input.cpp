// Hostile input to the daemon: numbers beyond a command's integers, paths
// that are not trace files, corrupt trace files (met by a search, met while
// the dataset is built), reloads while a scope is set, and long command
// queues. Each case ends with the daemon alive and
// every command answered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "daemon/callbrowser.h"
#include "daemon/scope.h"
#include "daemon/summarizer.h"
#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "storage/common/zoq_endian.h"
#include "storage/read/zoq_read.h"
#include "storage/format/zoq_records.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

// One variable "level" over many small leaf pages (value i % 10 at TSC
// i * 1000), so that its data tree has branch pages.
std::string deep_script() {
    std::string s = "option raw_page_size 8192\n"
                    "option branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\"\n"
                    "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                    "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 3000; i >= 1; i--)
        s += "VAR time=" + std::to_string(i * 1000) +
             " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(i % 10) + "\n";
    return s;
}

// 300 status enumerations in pages of 8 KiB, so that the enum table is a
// branch page over two leaves of 292 records; task "main" takes its statuses
// from the last one, in the second leaf.
std::string many_enums_script() {
    std::string s = "option raw_page_size 8192\n"
                    "option branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n";
    for (int key = 1; key <= 300; key++)
        s += "ETD key=" + std::to_string(key) + " name=\"e" + std::to_string(key) + "\" status=1\n";
    s += "ESD key=300 number=0 name=\"Running\"\n"
         "TDL id=0x20 vas=0x10 name=\"main\" status_enum=" + std::to_string(0x8000 + 300) + "\n"
         "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
         "STS time=2000 task=0x20 status=0\n"
         "STS time=1000 task=0x20 status=0\n";
    return s;
}

// 400 functions "f000" to "f399" in pages of 8 KiB, so that the function
// table is a branch page over two leaves of 341 records, and calls of the
// first of them in task "main".
std::string many_functions_script() {
    std::string s = "option raw_page_size 8192\n"
                    "option branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "ETD key=1 name=\"TaskState\" status=1 wildcard=0\n"
                    "ESD key=1 number=0 name=\"Running\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n";
    for (int i = 0; i < 400; i++) {
        char line[128];
        std::snprintf(line, sizeof line, "FDL name=\"f%03d\" vas=0x10 exe=\"proc.elf\" low=0x%x high=0x%x\n", i,
                      0x1000 + 0x100 * i, 0x10ff + 0x100 * i);
        s += line;
    }
    s += "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
         "FNC time=4000 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
         "STS time=3000 task=0x20 status=0\n"
         "FNC time=2000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
         "STS time=1000 task=0x20 status=0\n";
    return s;
}

class HostileInput : public dstest::TraceSuite<HostileInput, dstest::DaemonWork<>> {
  public:
    static dstest::TraceScripts traces() {
        return {{"deep.zoq", deep_script()},
                {"enums.zoq", many_enums_script()},
                {"functions.zoq", many_functions_script()}};
    }

  protected:
    // Writes bad.zoq: the bytes of a sound trace with the child offset at child
    // far beyond the end of the file; *message is the reader's text for it.
    std::string child_beyond_the_end(const dstest::Bytes &sound, uint64_t child, std::string *message) const {
        dstest::Bytes bytes = sound;
        ZOQ_PutU64(&bytes[child], 0x7FFFFFFFFFFFFF00ull);
        *message = "ZOQ: Page at offset 9223372036854775552 lies beyond the end of the file (" +
                   std::to_string(bytes.size()) + " bytes)";
        return write_bytes("bad.zoq", bytes);
    }
};

const char kSearch[] = "type 0\nsearchall\nvar1 7\n";

// A count beyond the command's integer is refused like any malformed one: it
// neither wraps into another mode nor clips to the largest count.
TEST_F(HostileInput, CountsBeyondTheIntegerAreMalformed) {
    std::string load = "load " + trace("deep.zoq") + "\n" + kSearch;
    DaemonRun malformed = run_session(load + "next x 0 true u1\nnext 2 0 true u2\nqexit\n");
    ASSERT_EQ(malformed.exit_code, 0);
    ASSERT_GE(malformed.out.size(), 3u);
    EXPECT_EQ(malformed.out[0], "filter_ack u1");
    EXPECT_EQ(malformed.out[1], "filter_ack u2");
    for (const char *count : {"2147483648", "4294967295", "4294967296", "-2147483649", "99999999999999999999",
                              "-99999999999999999999"}) {
        SCOPED_TRACE(count);
        DaemonRun r = run_session(load + "next " + count + " 0 true u1\nnext 2 0 true u2\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, malformed.out);
        EXPECT_EQ(r.err, malformed.err);
    }
    DaemonRun dual = run_session(load + "dual 2147483648 1 0 true\nnext 2 0 true u2\nqexit\n");
    EXPECT_EQ(dual.exit_code, 0);
    EXPECT_EQ(dual.out.back(), malformed.out.back());
}

// A directory, a FIFO without a writer, a device and files of the kernel's
// pseudo file systems fail their load with a message; the daemon goes on.
TEST_F(HostileInput, LoadsOfPathsThatAreNotTraceFilesFail) {
    fs::path fifo = work_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string good = "load " + trace("deep.zoq") + "\n" + kSearch + "next 2 0 true u1\nqexit\n";
    DaemonRun plain = run_session(good);
    ASSERT_EQ(plain.exit_code, 0);
    ASSERT_EQ(plain.out.size(), 4u); // the ack, two matches, the limit
    DaemonRun r =
        run_session("load " + work_.string() + "\nload " + fifo.string() +
            "\nload /dev/null\nload /proc/self/status\nload /proc/self/mem\nnext 1 0 true u0\n" + good);
    EXPECT_EQ(r.exit_code, 0);
    Lines want = {"filter_ack u0", "filter_done"};
    want.insert(want.end(), plain.out.begin(), plain.out.end());
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, (Lines{"varnel_search: error: ZOQ: " + work_.string() + " is not a regular file",
                            "varnel_search: error: ZOQ: " + fifo.string() + " is not a regular file",
                            "varnel_search: error: ZOQ: /dev/null is not a regular file",
                            "varnel_search: error: ZOQ: No header", "varnel_search: error: ZOQ: No header"}));
}

// A branch page of the variable's tree names a child beyond the end of the
// file: the searches that reach it end early with a message, the daemon
// answers every command and ends normally.
TEST_F(HostileInput, CorruptBranchOffsetFailsTheSearchNotTheDaemon) {
    ZOQ_File *f = ZOQ_LoadFile(trace("deep.zoq").c_str());
    ASSERT_NE(f, nullptr);
    ZOQ_Signal *level = ZOQ_GetItemByIndex(f, ZOQ_KindVariable, 0);
    ASSERT_GE(level->item->resolutions[0].depth, 2u);
    uint64_t root = level->item->record.resolutions[0].root;
    ZOQ_FreeFile(f);
    std::ifstream in(trace("deep.zoq"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    for (uint64_t child : {1ull << 40, (1ull << 63) + 8}) {
        SCOPED_TRACE(child);
        ZOQ_PutU64(&bytes[root + ZOQ_BranchChildOffset], child); // entry 0: the newest records
        ZOQ_PutU64(&bytes[root + ZOQ_BranchEntrySize + ZOQ_BranchChildOffset], child);
        std::string bad = (work_ / "bad.zoq").string();
        std::ofstream(bad, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
        DaemonRun r = run_session("load " + bad + "\n" + kSearch +
                          "next 5 0 true u1\nprev 5 2999000 false u2\nnext 5 2999000 true u3\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.front(), "filter_ack u1");
        EXPECT_NE(std::find(r.out.begin(), r.out.end(), "filter_ack u3"), r.out.end());
        const std::string &last = r.out.back();
        EXPECT_TRUE(last == "filter_done" || last == "filter_limit" || last == "filter_key_not_found")
            << last;
        bool reported = false;
        for (const std::string &line : r.err)
            reported |= line.find("lies beyond the end of the file") != std::string::npos;
        EXPECT_TRUE(reported) << testing::PrintToString(r.out) << testing::PrintToString(r.err);
    }
}

// The second leaf of the enum table lies far beyond the end of the file. The
// reader takes the file (it reads enumerations when they are used), and the
// dataset built from it reads the task's enumeration there: a read of the
// load, whose message is an error. After a trace-file export it is reported
// as before any: on standard error, and the daemon answers the next search.
TEST_F(HostileInput, PageBeyondTheEndMetByTheDatasetIsAnErrorOfTheLoad) {
    const dstest::Bytes sound = dstest::read_bytes(trace("enums.zoq"));
    ZOQ_File *f = ZOQ_LoadFile(trace("enums.zoq").c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->enumTable.depth, 2u);
    ASSERT_GT(f->metadata.enums.numEntries, 292u);
    const uint64_t child = f->metadata.enums.root + ZOQ_BranchEntrySize + 8; // the second leaf
    ZOQ_FreeFile(f);
    std::string message;
    const std::string bad = child_beyond_the_end(sound, child, &message);
    DaemonRun r = run_session("load " + bad + "\n" + kSearch + "next 1 0 true u1\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, (Lines{"filter_ack u1", "filter_key_not_found"}));
    EXPECT_EQ(r.err, Lines{"varnel_search: error: " + message});

    const std::string copy = write_bytes("copy.zoq", sound);
    DaemonRun exported = run_session("load " + trace("deep.zoq") + "\n" + kSearch + "export " + copy +
                                     " res\nnext 1 0 true u1\nexport\nload " + bad + "\n" + kSearch +
                                     "next 1 0 true u2\nqexit\n");
    EXPECT_EQ(exported.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(exported.out, "filter_percent "),
              (Lines{"merge_signal 734439407616 730144440320", "filter_done", "filter_ack u2", "filter_key_not_found"}));
    EXPECT_EQ(exported.err, r.err);
}

// The second leaf of the function table lies far beyond the end of the file,
// which the load takes (functions are read when a search names them). The
// scope step of a search reads the table to index the function names: a
// read of the command, so that also after a trace-file export the search
// ends with its own reply, the message is a warning, and the daemon goes on.
TEST_F(HostileInput, PageBeyondTheEndMetByTheScopeStepEndsTheSearchNotTheDaemon) {
    const dstest::Bytes sound = dstest::read_bytes(trace("functions.zoq"));
    ZOQ_File *f = ZOQ_LoadFile(trace("functions.zoq").c_str());
    ASSERT_NE(f, nullptr);
    ZOQ_Item &exec = f->items[ZOQ_KindExecutable][0];
    ASSERT_EQ(exec.type.exec.desc.depth, 2u);
    const uint64_t child = exec.type.exec.ref.root + ZOQ_BranchEntrySize + 8; // the second leaf
    ZOQ_FreeFile(f);
    std::string message;
    const std::string bad = child_beyond_the_end(sound, child, &message);
    const std::string search = "load " + bad + "\ntype 2\ntype 4\nsearchall\nfee f00*\nnext 3 0 true u2\n";
    const std::string after = "prev 3 5000 true u3\nqexit\n";

    DaemonRun plain = run_session(search + after);
    EXPECT_EQ(plain.exit_code, 0);
    const std::string call = "filter_match (2,4,1,0,4000,0) \"main\" \"Call\" \"f000\" 0 36893488147419 0 "
                             "73786976294838 false";
    EXPECT_EQ(testutil::without_prefix(plain.out, "filter_percent "),
              (Lines{"filter_ack u2", call, "filter_done", "filter_ack u3", call, "filter_done"}));
    EXPECT_EQ(plain.err, Lines{"varnel_search: warning: " + message});

    const std::string copy = write_bytes("copy.zoq", dstest::read_bytes(trace("deep.zoq")));
    DaemonRun exported = run_session("load " + trace("deep.zoq") + "\n" + kSearch + "export " + copy +
                                     " res\nnext 1 0 true u1\nexport\n" + search + after);
    EXPECT_EQ(exported.exit_code, 0);
    Lines want = {"merge_signal 734439407616 730144440320", "filter_done"};
    want.insert(want.end(), plain.out.begin(), plain.out.end());
    EXPECT_EQ(testutil::without_prefix(exported.out, "filter_percent "), testutil::without_prefix(want, "filter_percent "));
    EXPECT_EQ(exported.err, plain.err);
}

// In-process: what a load or a re-poll replaces leaves nothing pointing into
// the dataset it destroyed.
class HostileReload : public daemon_test::DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        ASSERT_NE(dstest::kZoqgen, nullptr) << "built without zoqgen";
        ASSERT_EQ(dstest::run_zoqgen(dir_, deep_script(), dir_.path("deep.zoq")), 0);
    }
    void cmd(const std::string &line) { daemon_command(line.c_str()); }
    dstest::TempDir dir_;
};

TEST_F(HostileReload, LoadAndRepollDropTheScopeOfTheOldDataset) {
    for (const char *again : {"load ", "revision 0"}) {
        SCOPED_TRACE(again);
        std::string load = "load " + dir_.path("deep.zoq");
        cmd(load);
        ASSERT_NE(daemon_state.loaded, nullptr);
        cmd("type 0");
        cmd("searchall");
        cmd("var1 7");
        EXPECT_EQ(top_scope.scope.set, daemon_state.loaded);
        cmd("next 1 0 true u1");
        drain();
        cmd(std::string(again) == "load " ? load : std::string(again));
        ASSERT_NE(daemon_state.loaded, nullptr);
        // The scope of the destroyed dataset is gone, none of the new one is set.
        EXPECT_EQ(top_scope.scope.set, nullptr);
        EXPECT_EQ(top_scope.children, nullptr);
        EXPECT_EQ(daemon_state.filter_start_record, nullptr);
        out();
        cmd("next 5 0 true u2");
        drain();
        EXPECT_EQ(out(), (Lines{"filter_ack u2", "filter_key_not_found"}));
        // A new scope command scopes the new dataset.
        cmd("searchall");
        EXPECT_EQ(top_scope.scope.set, daemon_state.loaded);
        cmd("next 1 0 true u3");
        drain();
        Lines replies = out();
        ASSERT_EQ(replies.size(), 3u);
        EXPECT_EQ(replies[0], "filter_ack u3");
        EXPECT_EQ(replies[2], "filter_limit");
    }
}

// A task running "work" calls of 10 ticks, 10 apart, between statuses.
const char kWalkedScript[] = "TGT frequency=1000000000\n"
                             "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                             "ETD key=1 name=\"state\" status=1\n"
                             "ESD key=1 number=0 name=\"Running\" flag0=1 flag1=1\n"
                             "ESD key=1 number=1 name=\"Ready\"\n"
                             "TDL id=0x20 vas=0x10 name=\"main\" status_enum=0x8001\n"
                             "FDL name=\"work\" vas=0x10 exe=\"proc.elf\" low=0x1000 high=0x10ff\n"
                             "PRP key=FILE_UNIQUIFIER value=0x5eed\n"
                             "STS time=3000 task=0x20 status=1\n"
                             "FNC time=2010 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                             "FNC time=2000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
                             "STS time=1500 task=0x20 status=0\n"
                             "FNC time=1010 task=0x20 kind=LEAVE depth=0 address=0x1000\n"
                             "FNC time=1000 task=0x20 kind=ENTER depth=0 address=0x1000\n"
                             "STS time=500 task=0x20 status=0\n";

// A task summary or a call browse still walking the dataset when a load or a
// re-poll replaces it ends with its terminal reply; nothing walks the old
// dataset afterwards, and the same command on the new one runs as on a fresh
// load.
TEST_F(HostileReload, LoadAndRepollEndSummariesAndBrowsesOfTheOldDataset) {
    ASSERT_EQ(dstest::run_zoqgen(dir_, kWalkedScript, dir_.path("walked.zoq")), 0);
    std::string load = "load " + dir_.path("walked.zoq");
    const std::string all = "0 0 9223372036854775807 18446744073709551615";
    const std::string summarize = "summarize 0 9223372036854775807";
    const std::string callstats = "callstats 2 1 0 1005 " + all + " " + all + " u1";
    cmd(load);
    out();
    cmd(summarize);
    drain();
    Lines summary = out();
    ASSERT_GE(summary.size(), 2u);
    EXPECT_EQ(summary.back(), "tasksummarizer_end");
    cmd(callstats);
    drain();
    input("nextcall");
    drain();
    Lines browse = out();
    ASSERT_GE(browse.size(), 2u);
    EXPECT_EQ(browse.back().compare(0, 16, "callbrowser_done"), 0) << browse.back();
    for (const char *again : {"load ", "revision 0"}) {
        SCOPED_TRACE(again);
        std::string replace = std::string(again) == "load " ? load : std::string(again);
        // The summary's first slice has not run yet; on one line, as the
        // interpreter takes several commands a line.
        cmd(summarize + " " + replace);
        EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
        EXPECT_TRUE(summarizer_idle());
        drain();
        EXPECT_EQ(out(), Lines{});
        cmd(summarize);
        drain();
        EXPECT_EQ(out(), summary);
        // A browse whose results wait for "nextcall".
        cmd(callstats);
        drain();
        out();
        ASSERT_FALSE(callbrowser_should_pause(0, 0));
        cmd(replace);
        EXPECT_EQ(out(), (Lines{"callbrowser_done"}));
        EXPECT_TRUE(callbrowser_should_pause(0, 0));
        input("nextcall");
        drain();
        EXPECT_EQ(out(), Lines{});
        cmd(callstats);
        drain();
        input("nextcall");
        drain();
        EXPECT_EQ(out(), browse);
    }
}

// The queue keeps its order and its tail through appends, prepends (a dual
// filter) and takes, however long it grows.
TEST_F(HostileReload, CommandQueueKeepsOrderAndTail) {
    input("pause");
    const int n = 20000;
    for (int i = 0; i < n; i++)
        input(("bogus" + std::to_string(i)).c_str());
    Lines queued = queue();
    ASSERT_EQ(queued.size(), (size_t)n);
    EXPECT_EQ(queued.front(), "bogus0");
    EXPECT_EQ(queued.back(), "bogus" + std::to_string(n - 1));
    EXPECT_EQ(daemon_state.command_queue_tail, llist_last(daemon_state.command_queue));
    daemon_queue_prepend(gen_strdup("first"));
    EXPECT_EQ(queue().front(), "first");
    EXPECT_EQ(daemon_state.command_queue_tail, llist_last(daemon_state.command_queue));
    void *taken = daemon_queue_take();
    EXPECT_STREQ(static_cast<char *>(taken), "first");
    gen_free_hook(taken);
    while (daemon_state.command_queue != nullptr && daemon_state.command_queue->next != nullptr)
        gen_free_hook(daemon_queue_take());
    EXPECT_EQ(daemon_state.command_queue_tail, daemon_state.command_queue);
    gen_free_hook(daemon_queue_take());
    EXPECT_EQ(daemon_state.command_queue, nullptr);
    EXPECT_EQ(daemon_state.command_queue_tail, nullptr);
    // Prepending to the empty queue makes its only node the tail; appends follow it.
    daemon_queue_prepend(gen_strdup("a"));
    input("b");
    EXPECT_EQ(queue(), (Lines{"a", "b"}));
    EXPECT_EQ(daemon_state.command_queue_tail, llist_last(daemon_state.command_queue));
    err();
    input("unpause");
    drain();
    EXPECT_EQ(daemon_state.command_queue, nullptr);
    EXPECT_EQ(err().size(), 2u); // each of the two unknown words reported
}

} // namespace
