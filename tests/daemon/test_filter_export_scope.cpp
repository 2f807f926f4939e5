// What a trace-file export sets up for the writer lasts only while the
// export holds its target, through the real binary: after the export, the
// daemon's messages go to standard error as before it (a load or revision
// that fails is reported and the session goes on, and warnings are not cut
// off by the writer's limiter), while the next export's errors still end the
// daemon; and the converter switches of the command line read every file as
// before the export, while the exported target gets the bytes it gets from a
// daemon without them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_header.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

using ExportScope = dstest::DemoWork;

// A variable with values at 2000 and 3000 in a file whose time origin is
// 1000; the time texts of a search show where the daemon puts the origin.
const char *kSource = R"(TGT frequency=1000000000 tsc_origin=1000
PRP key=FILE_UNIQUIFIER value=0x5c0
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=5
)";

// A target with a time origin and a wall-clock time of its own.
const char *kTarget = R"(TGT frequency=1000000000 tsc_origin=500 abs_seconds=1494331200 abs_tsc=500
PRP key=FILE_UNIQUIFIER value=0x7a11
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="depth" value_type=uint64
VAR time=2500 id=0x30 group=0x10 group_type=vas task=0x20 value=3
VAR time=1500 id=0x30 group=0x10 group_type=vas task=0x20 value=2
)";

const std::string kSearch = "type 0\nsearchall\nvar1 *\n";
const char *kMerged = "merge_signal 734439407616 730144440320";

Lines without_percent(const Lines &lines) { return testutil::without_prefix(lines, "filter_percent "); }

// A file's bytes with the publish time of every revision's metadata block
// cleared: the one field that differs between two exports of the same
// matches into the same bytes.
dstest::Bytes without_publish_times(dstest::Bytes bytes) {
    if (bytes.size() < ZOQ_HeaderSize)
        return bytes;
    uint64_t at = ZOQ_GetU64(&bytes[ZOQ_HeaderMetadataOffset]);
    for (int n = 0; at != 0 && at + ZOQ_MetadataSize <= bytes.size() && n < 64; n++) {
        ZOQ_PutU64(&bytes[at + ZOQ_MetadataPublishTimeOffset], 0);
        at = ZOQ_GetU64(&bytes[at + ZOQ_MetadataPreviousOffset]);
    }
    return bytes;
}

// One session after an export: a folder loaded, a revision the file lacks,
// a file the reader refuses and then 30 failed loads in a row each print
// their error on standard error, and the next search answers. The next
// export's warning about a target it cannot reopen is not cut off by the
// messages before it, and the export after it, whose target has another
// version, still ends the daemon with the writer's message and -1.
TEST_F(ExportScope, MessagesAfterAnExportGoToStandardErrorAndTheSessionGoesOn) {
    const std::string source = make_trace("source.zoq", kSource);
    const std::string target = make_trace("target.zoq", kSource);
    const std::string old = make_trace("old.zoq", kSource);
    dstest::Bytes bytes = dstest::read_bytes(old);
    ASSERT_GT(bytes.size(), ZOQ_HeaderSize);
    ZOQ_PutU32(&bytes[ZOQ_HeaderVersionOffset], 52);
    write_bytes("old.zoq", bytes);
    bytes = dstest::read_bytes(source);
    bytes[ZOQ_HeaderMagicOffset] ^= 0xFF;
    const std::string refused = write_bytes("refused.zoq", bytes);
    const std::string folder = (work_ / "folder").string();
    fs::create_directory(folder);
    const std::string missing = (work_ / "missing.zoq").string();

    std::string script = "load " + source + "\n" + kSearch + "export " + target + " res\nnext 5 0 true u0\nexport\n";
    Lines out = {kMerged, "filter_done"};
    Lines err;
    auto search = [&](const std::string &tag) {
        script += kSearch + "next 5 0 true " + tag + "\n";
        out.insert(out.end(), {"filter_ack " + tag, "filter_done"});
    };
    const std::string not_regular = "varnel_search: error: ZOQ: " + folder + " is not a regular file";
    script += "load " + folder + "\n";
    err.push_back(not_regular);
    search("u1");
    script += "load " + source + "\nrevision 12345\n";
    err.push_back("varnel_search: error: ZOQ: Stream revision 12345 does not exist");
    search("u2");
    script += "load " + refused + "\n";
    err.push_back("varnel_search: error: ZOQ: Bad magic number");
    search("u3");
    for (int i = 0; i < 30; i++) {
        script += "load " + folder + "\n";
        err.push_back(not_regular);
    }
    search("u4");
    script += "load " + source + "\n" + kSearch + "export " + missing + " res\nnext 5 0 true u5\n";
    out.push_back("filter_could_not_open_export_file");
    err.push_back("varnel_search: warning: Cannot reopen " + missing + ": No such file or directory");
    script += "export " + old + " res\nnext 5 0 true u6\n";
    out.push_back("filter_zoqexport_error \"Cannot reopen " + old + "; it has old version 52\"");

    DaemonRun r = run(script);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(without_percent(r.out), out);
    EXPECT_EQ(r.err, err);
}

// A daemon with UseAbsoluteTime and CreateBinaryStatuses off and
// GenerateQMT on: its searches of the source before an export, after one and
// after a second one give the replies of a daemon that made no export, and
// a load after them writes the same load log ("log.qmt"); the target of the
// two exports gets the bytes (but for the publish times) that a daemon
// without those switches gives it.
TEST_F(ExportScope, ConverterSwitchesOfTheCommandLineOutlastAnExport) {
    const std::string source = make_trace("source.zoq", kSource);
    const std::string other = make_trace("other.zoq", kTarget);
    const dstest::Bytes target = dstest::read_bytes(make_trace("target.zoq", kTarget));
    const std::string switched_target = write_bytes("switched.zoq", target);
    const std::string plain_target = write_bytes("plain.zoq", target);
    testutil::write_file(switched_target + ".ready", "");
    testutil::write_file(plain_target + ".ready", "");
    const std::vector<std::string> switches = {"-ZUseAbsoluteTime", "-XGenerateQMT", "-ZCreateBinaryStatuses"};
    const fs::path log = work_ / "log.qmt";

    auto search = [&](const std::string &tag) { return "load " + source + "\n" + kSearch + "next 5 0 true " + tag + "\n"; };
    auto exports = [&](const std::string &path) {
        return "export " + path + " res\nnext 5 0 true\nexport\n";
    };
    DaemonRun fresh = dstest::run_in(work_, search("u1") + "load " + other + "\nqexit\n", switches);
    EXPECT_EQ(fresh.exit_code, 0);
    EXPECT_EQ(fresh.err, Lines{});
    const Lines u1 = {"filter_ack u1",
                      "filter_match (3,0,1,0,2000,1) \"level\" \"Value\" \"5\" 0 36893488147419 0 55340232221128 true",
                      "filter_match (3,0,1,0,3000,0) \"level\" \"Value\" \"7\" 0 55340232221128 0 55340232221128 false",
                      "filter_done"};
    EXPECT_EQ(without_percent(fresh.out), u1);
    const std::string fresh_log = testutil::read_all(log);
    EXPECT_EQ(fresh_log.rfind("LOAD    " + other + "\n", 0), 0u) << fresh_log;
    fs::remove(log);

    DaemonRun r = dstest::run_in(work_,
                                 search("u1") + exports(switched_target) + search("u2") + exports(switched_target) +
                                     search("u3") + "load " + other + "\nqexit\n",
                                 switches);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, Lines{});
    // The second export's signal is the target's second one.
    Lines want = u1;
    const std::pair<std::string, std::string> searches[] = {{kMerged, "u2"},
                                                             {"merge_signal 734439407617 730144440320", "u3"}};
    for (const auto &[merged, tag] : searches) {
        want.insert(want.end(), {merged, "filter_done"});
        for (const std::string &line : u1)
            want.push_back(line == "filter_ack u1" ? "filter_ack " + tag : line);
    }
    EXPECT_EQ(without_percent(r.out), want);
    EXPECT_EQ(testutil::read_all(log), fresh_log);

    DaemonRun plain =
        dstest::run_in(work_, search("u1") + exports(plain_target) + search("u2") + exports(plain_target) + "qexit\n");
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_EQ(plain.err, Lines{});
    const dstest::Bytes got = dstest::read_bytes(switched_target);
    EXPECT_GT(got.size(), target.size());
    EXPECT_TRUE(without_publish_times(got) == without_publish_times(dstest::read_bytes(plain_target)))
        << "the target's bytes differ from those a daemon without the switches writes";
}

} // namespace
