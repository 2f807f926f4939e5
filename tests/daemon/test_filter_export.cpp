// Filter exports through the real binary: CSV text byte for byte in seconds
// and in local time, the range line, write errors, cancels, and the trace-file
// export read back by a later load (one record per match in both directions,
// the "(2)" name, concurrent matches, the older revision, the marker), and
// targets the writer or the reader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/stdio_child.h"
#include "common/test_fifo.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_read.h"
#include "daemon/filter_export.h"
#include "runloop/daemon_output.h"
#include "storage/format/zoq_header.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;
namespace fs = daemon_run::fs;

// At 1 GHz from 2017-05-09 12:00:00 UTC: "level" 3, 7, 5 and 7 (the last two
// both starting at 1 s), then 7 and 1; "ratio" a double whose display text
// has half-space bytes; "label" a text with quotes.
const char *kTrace = R"(TGT frequency=1000000000 abs_seconds=1494331200
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VDL id=0x31 group=0x10 group_type=vas name="label" value_type=string
VDL id=0x32 group=0x10 group_type=vas name="ratio" value_type=double
PRP key=FILE_UNIQUIFIER value=0x5eed
VAR time=2000000000 id=0x30 group=0x10 group_type=vas task=0x20 value=1
VAR time=1500000000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
STR time=1200000000 id=0x31 group=0x10 group_type=vas task=0x20 value="say \"hi\""
VAR time=1000000123 id=0x32 group=0x10 group_type=vas task=0x20 value=double:1.2345678
VAR time=1000000000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
VAR time=1000000000 id=0x30 group=0x10 group_type=vas task=0x20 value=5
VAR time=500000000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
VAR time=0 id=0x30 group=0x10 group_type=vas task=0x20 value=3
)";

const char *kAllVariables = "type 0\nsearchall\nvar1 *\n";

// The fraction of a second of a TSC at 1 GHz, as reply times carry it.
std::string at(uint64_t tsc) {
    unsigned __int128 f = (static_cast<unsigned __int128>(tsc % 1000000000u) << 64) / 1000000000u;
    return std::to_string(tsc / 1000000000u) + " " + std::to_string(static_cast<uint64_t>(f));
}

Lines without_percent(const Lines &lines) { return testutil::without_prefix(lines, "filter_percent "); }

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The offset of the metadata block the file's header names: its revision.
uint64_t revision_of(const std::string &path) {
    std::string bytes = read_file(path);
    return bytes.size() >= ZOQ_HeaderSize ? ZOQ_GetU64(bytes.data() + ZOQ_HeaderMetadataOffset) : 0;
}

class FilterExport : public dstest::DaemonWork<> {
protected:
    std::string make_trace(const std::string &name, const std::string &script = kTrace) {
        std::string path = dir_.path(name);
        EXPECT_EQ(dstest::run_zoqgen(dir_, script, path), 0) << "zoqgen failed or is missing";
        return path;
    }
    // The lines after them, then "qexit"; input stays open until the end.
    DaemonRun run(const std::string &lines, const std::vector<std::string> &env_extra = {},
                  const std::string &tz = "UTC") {
        std::vector<std::string> env = daemon_run::base_env(work_ / "home");
        for (std::string &e : env)
            if (e.rfind("TZ=", 0) == 0)
                e = "TZ=" + tz;
        env.insert(env.end(), env_extra.begin(), env_extra.end());
        return daemon_run::run_binary(VARNEL_SEARCH_BINARY, {"-ZHistoryXSwitchFile"}, lines + "qexit\n", env, work_);
    }
    std::string path(const std::string &name) const { return dir_.path(name); }
    // The matches in the "Search Results" address space of a file, as a
    // search of every value for up to count matches reports them, and its
    // terminal reply.
    Lines results(const std::string &file, int count = 100) {
        DaemonRun r = run("load " + file + "\ntype 0\ntype 9\nsearchall\nvar1 *\nnext " + std::to_string(count) +
                          " 0 true\n");
        EXPECT_EQ(r.exit_code, 0);
        Lines out;
        for (const std::string &line : without_percent(r.out))
            if (line.find("@Search Results\"") != std::string::npos ||
                (line.rfind("filter_match ", 0) != 0 && line.rfind("filter_ack ", 0) != 0))
                out.push_back(line);
        return out;
    }

    dstest::TempDir dir_;
};

const char *kSecondsCsv = "\"0.000000000\",\"9223372036.854778230\"\n"
                          "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n"
                          "\"0.000000000\",\"0.500000000\",\"level\",\"Value\",\"3\"\n"
                          "\"0.500000000\",\"1.000000000\",\"level\",\"Value\",\"7\"\n"
                          "\"1.000000000\",\"1.000000000\",\"level\",\"Value\",\"5\"\n"
                          "\"1.000000000\",\"1.500000000\",\"level\",\"Value\",\"7\"\n"
                          "\"1.000000123\",\"2.000000000\",\"ratio\",\"Value\",\"1.2345678\"\n"
                          "\"1.500000000\",\"2.000000000\",\"level\",\"Value\",\"7\"\n"
                          "\"2.000000000\",\"2.000000000\",\"level\",\"Value\",\"1\"\n";

// Count 1 still writes every match of the range and ends with filter_done;
// the value texts lose their half-space bytes; no filter_ack is sent for an
// export.
TEST_F(FilterExport, CsvInSecondsHoldsEveryMatch) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + path("a.csv") + " results\nnext 1 0 true u1\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(read_file(path("a.csv")), kSecondsCsv);
}

// The local-time CSV of the trace under a fixed zone two hours east of UTC.
const char *kLocalCsv =
        "\"2017 May 09 XYZ 14:00:00.000000000\",\"9223372036.854778230\"\n"
        "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n"
        "\"2017 May 09 XYZ 14:00:00.000000000\",\"2017 May 09 XYZ 14:00:00.500000000\",\"level\",\"Value\",\"3\"\n"
        "\"2017 May 09 XYZ 14:00:00.500000000\",\"2017 May 09 XYZ 14:00:01.000000000\",\"level\",\"Value\",\"7\"\n"
        "\"2017 May 09 XYZ 14:00:01.000000000\",\"2017 May 09 XYZ 14:00:01.000000000\",\"level\",\"Value\",\"5\"\n"
        "\"2017 May 09 XYZ 14:00:01.000000000\",\"2017 May 09 XYZ 14:00:01.500000000\",\"level\",\"Value\",\"7\"\n"
        "\"2017 May 09 XYZ 14:00:01.000000123\",\"2017 May 09 XYZ 14:00:02.000000000\",\"ratio\",\"Value\","
        "\"1.2345678\"\n"
        "\"2017 May 09 XYZ 14:00:01.500000000\",\"2017 May 09 XYZ 14:00:02.000000000\",\"level\",\"Value\",\"7\"\n"
        "\"2017 May 09 XYZ 14:00:02.000000000\",\"2017 May 09 XYZ 14:00:02.000000000\",\"level\",\"Value\",\"1\"\n";

// Local date and time texts under a fixed zone two hours east of UTC; a time
// the calendar cannot show (the open end of the range) is written in
// seconds rather than left empty.
TEST_F(FilterExport, CsvInLocalTime) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + path("b.csv") +
                          " results local\nnext 1 0 true\n",
                      {}, "XYZ-2");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
    EXPECT_EQ(read_file(path("b.csv")), kLocalCsv);
}

// The same export in other zones: a zone and clock that the case gives in
// place of "XYZ 14:00" on every local text. Numeric abbreviations are the
// zone's name as they stand; zones named in capitals write what they always
// have. Asia/Singapore comes from the system's zone database.
TEST_F(FilterExport, CsvInLocalTimeUnderNumericAndLetteredZoneNames) {
    struct Case {
        const char *tz;
        const char *zone_clock; // 2017-05-09 12:00 UTC
    } cases[] = {
        {"<+08>-8", "+08 20:00"},
        {"<-03>3", "-03 09:00"},
        {"IST-5:30", "IST 17:30"},
        {"<+03>-3<+04>,M3.5.0,M10.5.0", "+04 16:00"}, // daylight time in May
        {"IST-5:30<+0630>,M3.5.0,M10.5.0", "+0630 18:30"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "CEST 14:00"},
        {"Asia/Singapore", "+08 20:00"},
    };
    const char *kDatabaseZone = "/usr/share/zoneinfo/Asia/Singapore";
    ASSERT_TRUE(fs::exists(kDatabaseZone)) << "the zone database is missing: no " << kDatabaseZone;
    std::string trace = make_trace("f.zoq");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tz);
        std::string csv = path("zone.csv");
        fs::remove(csv);
        DaemonRun r =
            run("load " + trace + "\n" + kAllVariables + "export " + csv + " results local\nnext 1 0 true\n", {}, c.tz);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
        EXPECT_EQ(r.err, Lines{});
        std::string want = kLocalCsv;
        for (size_t at = want.find("XYZ 14:00"); at != std::string::npos;
             at = want.find("XYZ 14:00", at + strlen(c.zone_clock)))
            want.replace(at, strlen("XYZ 14:00"), c.zone_clock);
        EXPECT_EQ(read_file(csv), want);
    }
}

// The range line of a search from the origin to 1.5 s; a backward export
// writes newest first and reaches the record at TSC 0. A third word that is
// not "local" turns the local form off again.
TEST_F(FilterExport, CsvRangeLineOfABackwardSearch) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + path("x.csv") + " results local\n" +
                      "export " + path("c.csv") + " results seconds\nmin 0.0\nmax 1.9223372036854775808\n" +
                      "prev 1 9999999999 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
    EXPECT_EQ(read_file(path("c.csv")), "\"0.000000000\",\"1.500000000\"\n"
                                        "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n"
                                        "\"1.500000000\",\"2.000000000\",\"level\",\"Value\",\"7\"\n"
                                        "\"1.000000123\",\"2.000000000\",\"ratio\",\"Value\",\"1.2345678\"\n"
                                        "\"1.000000000\",\"1.500000000\",\"level\",\"Value\",\"7\"\n"
                                        "\"1.000000000\",\"1.000000000\",\"level\",\"Value\",\"5\"\n"
                                        "\"0.500000000\",\"1.000000000\",\"level\",\"Value\",\"7\"\n"
                                        "\"0.000000000\",\"0.500000000\",\"level\",\"Value\",\"3\"\n");
    EXPECT_FALSE(fs::exists(path("x.csv")));
}

// Names and values are quoted with backslash escapes; with two address spaces
// the name carries its address space.
TEST_F(FilterExport, CsvQuotesTexts) {
    std::string script = kTrace;
    script.insert(script.find("TDL"), "ADL id=0x11 name=\"other\" exe=\"o.elf\"\n");
    std::string trace = make_trace("f.zoq", script);
    DaemonRun r = run("load " + trace + "\ntype 5\nsearchall\nstring say*\nexport " + path("s.csv") +
                      " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
    EXPECT_EQ(read_file(path("s.csv")), "\"0.000000000\",\"9223372036.854778230\"\n"
                                        "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n"
                                        "\"1.200000000\",\"2.000000000\",\"label@proc\",\"String\",\"say \\\"hi\\\"\"\n");
}

// A CSV file that cannot be opened ends the filter with the errno; the
// target stays set, so the next filter fails the same way. A pattern that
// nothing can match leaves an empty file; a search without a match writes
// the header.
TEST_F(FilterExport, CsvOpenFailureAndFiltersWithoutMatches) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + path("missing/a.csv") +
                      " results\nnext 1 0 true\nnext 1 0 true\nexport " + path("e.csv") +
                      " results\nvar1 nothing\nnext 1 0 true\nexport " + path("h.csv") +
                      " results\nvar1 9\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_could_not_open_export_file 2",
                                             "filter_could_not_open_export_file 2", "filter_key_not_found",
                                             "filter_done"}));
    // Nothing can match: the file was opened and is closed again, empty.
    EXPECT_TRUE(fs::exists(path("e.csv")));
    EXPECT_EQ(read_file(path("e.csv")), "");
    EXPECT_EQ(read_file(path("h.csv")), "\"0.000000000\",\"9223372036.854778230\"\n"
                                        "\"Start\",\"End\",\"Signal\",\"Type\",\"Name\"\n");
}

// A FIFO as the CSV target: without a reader it cannot be opened, so the
// filter ends at once with the errno (ENXIO) and the daemon goes on; with a
// reader the file's text goes into it.
TEST_F(FilterExport, CsvIntoAFifo) {
    std::string trace = make_trace("f.zoq");
    testutil::Fifo unread(path("unread.csv"), false), read(path("read.csv"), true);
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + unread.path() +
                      " results\nnext 1 0 true\nexport " + read.path() + " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out),
              (Lines{"filter_could_not_open_export_file " + std::to_string(ENXIO), "filter_done"}));
    EXPECT_EQ(read.drain(), kSecondsCsv);
    EXPECT_TRUE(unread.is_fifo());
    EXPECT_TRUE(read.is_fifo());
}

// A full device: the header cannot be written, which ends the daemon with
// the errno and -1.
TEST_F(FilterExport, CsvOnAFullDeviceEndsTheDaemon) {
    ASSERT_TRUE(fs::exists("/dev/full")) << "the test needs /dev/full";
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export /dev/full results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_csvexport_errno 28"}));
}

// A file that fills up after its header: the row whose write fails ends the
// daemon with the errno and -1. The file size limit of the child makes the
// disk "full" at 1024 bytes.
TEST_F(FilterExport, CsvRowThatCannotBeWrittenEndsTheDaemon) {
    std::string script = "TGT frequency=1000000000\nADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                         "TDL id=0x20 vas=0x10 name=\"main\"\n"
                         "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n";
    for (int t = 400; t > 0; t--)
        script += "VAR time=" + std::to_string(t * 1000) + " id=0x30 group=0x10 group_type=vas task=0x20 value=7\n";
    std::string trace = make_trace("big.zoq", script);
    std::vector<std::string> env = daemon_run::base_env(work_ / "home");
    DaemonRun r = daemon_run::run_binary(
        "/bin/sh", {"-c", "ulimit -f 2 && trap '' XFSZ && exec \"$0\" \"$@\"", VARNEL_SEARCH_BINARY, "-ZHistoryXSwitchFile"},
        "load " + trace + "\n" + kAllVariables + "export " + path("big.csv") + " results\nnext 1 0 true\nqexit\n", env,
        work_);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_csvexport_errno 27"}));
    // The header went out before the limit was reached.
    EXPECT_EQ(read_file(path("big.csv")).rfind("\"0.000000000\",", 0), 0u);
}

// A cancel while exporting runs the finish step: the CSV file holds the
// header and every row written so far, each complete.
TEST_F(FilterExport, CancelledCsvExportIsComplete) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "cancel 3\nexport " + path("a.csv") +
                      " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_done"}));
    std::string want = kSecondsCsv;
    size_t end = 0;
    for (int line = 0; line < 5; line++)
        end = want.find('\n', end) + 1;
    EXPECT_EQ(read_file(path("a.csv")), want.substr(0, end));
}

// A recorded session with exports replays without a mismatch: the errno of
// a failed open and of every write check comes from the log, and the CSV
// file is written again the same.
TEST_F(FilterExport, RecordedExportsReplay) {
    std::string trace = make_trace("f.zoq");
    std::string session = "load " + trace + "\n" + kAllVariables + "export " + path("missing/a.csv") +
                          " results\nnext 1 0 true\nexport " + path("a.csv") + " results\nnext 1 0 true\nqexit\n";
    std::vector<std::string> env = daemon_run::base_env(work_ / "home");
    DaemonRun r = daemon_run::run_binary(VARNEL_SEARCH_BINARY, {"--logbase", work_.string(), "-ZHistoryXSwitchFile"},
                                         session, env, work_);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_could_not_open_export_file 2", "filter_done"}));
    EXPECT_EQ(read_file(path("a.csv")), kSecondsCsv);
    fs::remove(path("a.csv"));
    r = daemon_run::run_binary(VARNEL_SEARCH_BINARY, {"--replay", (work_ / "varnel_search.log").string()}, "", env,
                               work_);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{});
    EXPECT_EQ(daemon_run::replay_complaints(r.err), Lines{});
    EXPECT_EQ(read_file(path("a.csv")), kSecondsCsv);
}

// ---- Trace-file exports ----

using TraceExport = FilterExport;

// A match of an exported signal as a reload reports it: its entry id, the
// reloaded dataset's id of "Search Results" (6 unless given), record index,
// text, times, and whether it starts at the file's valid-from TSC (0 unless
// given).
std::string result(uint64_t id, const std::string &name, uint64_t index, const std::string &text, uint64_t start,
                   uint64_t end, uint64_t vas = 6, uint64_t valid_from = 0) {
    std::string ref = "(" + std::to_string(id) + ",9," + std::to_string(vas) + ",0," + std::to_string(start) + "," +
                      std::to_string(index) + ")";
    return "filter_match " + ref + " \"" + name + "@Search Results\" \"Value\" \"" + text + "\" " + at(start) + " " +
           at(end) + (start == valid_from ? " true" : " false");
}

// A forward export into a copy of the loaded file: "merge_signal" with the
// new generic id and the address space, a new revision with its marker, and
// on reload one record per match (the two matches at 1 s as one), each
// lasting to the next. The revision the file had reads back as before.
TEST_F(TraceExport, ForwardExportAddsOneSignal) {
    std::string trace = make_trace("f.zoq");
    std::string target = make_trace("t.zoq");
    uint64_t old_revision = revision_of(target);
    fs::remove(target + ".ready");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));
    EXPECT_EQ(r.err, Lines{});
    EXPECT_TRUE(fs::exists(target + ".ready"));
    EXPECT_NE(revision_of(target), old_revision);
    EXPECT_EQ(results(target), (Lines{
                                   result(7, "results", 5, "3", 0, 500000000),
                                   result(7, "results", 4, "7", 500000000, 1000000000),
                                   result(7, "results", 3, "(Concurrent results)", 1000000000, 1000000123),
                                   result(7, "results", 2, "1.234\xff" "567\xff" "8", 1000000123, 1500000000),
                                   result(7, "results", 1, "7", 1500000000, 2000000000),
                                   result(7, "results", 0, "1", 2000000000, 2000000000),
                                   "filter_done",
                               }));
    // The older revision: the same replies as the untouched file gives.
    std::string lines = "type 0\ntype 9\nsearchall\nvar1 *\nnext 100 0 true\n";
    DaemonRun before = run("load " + trace + "\n" + lines);
    DaemonRun after = run("load " + target + "\nrevision " + std::to_string(old_revision) + "\n" + lines);
    EXPECT_EQ(after.out, before.out);
}

// A backward export gives the same signal; a second export under the same
// name, after the viewer loaded the first, is "results (2)" with the next id;
// the trace-file extension in capitals is a trace-file export.
TEST_F(TraceExport, BackwardAndSecondExport) {
    std::string trace = make_trace("f.zoq");
    std::string target = make_trace("T.ZOQ");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " results\nprev 1 9999999999 true\n" +
                      "load " + target + "\n" + kAllVariables + "export " + target + " results\nprev 1 9999999999 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"merge_signal 734439407616 730144440320", "filter_done",
                                             "merge_signal 734439407617 730144440320", "filter_done"}));
    Lines got = results(target);
    Lines first, second;
    for (const std::string &line : got) {
        if (line.find("\"results@") != std::string::npos)
            first.push_back(line);
        if (line.find("\"results (2)@") != std::string::npos)
            second.push_back(line);
    }
    EXPECT_EQ(first.size(), 6u) << testing::PrintToString(got);
    EXPECT_EQ(second.size(), 6u) << testing::PrintToString(got);
    if (!first.empty()) {
        EXPECT_EQ(first[0], result(7, "results", 5, "3", 0, 500000000));
    }
    if (!second.empty()) {
        EXPECT_EQ(second.back(), result(8, "results (2)", 0, "1", 2000000000, 2000000000));
    }
}

// A cancel while exporting runs the finish step: the trace file is published
// with the matches found so far.
TEST_F(TraceExport, CancelledExportIsPublished) {
    std::string trace = make_trace("f.zoq");
    std::string target = make_trace("t.zoq");
    fs::remove(target + ".ready");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "cancel 2\nexport " + target + " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));
    EXPECT_TRUE(fs::exists(target + ".ready"));
    EXPECT_EQ(results(target), (Lines{
                                   result(7, "results", 1, "3", 0, 500000000),
                                   result(7, "results", 0, "7", 500000000, 2000000000),
                                   "filter_done",
                               }));
}

// Exports into a finished trace whose time range does not hold the matches.
// The target has small pages and two values of "level", at 1 s and 2 s; the
// loaded trace has kMatches values of "count" (value i % 1000 for i from 0,
// oldest first), one every step ticks from first on, so that the exported
// signal takes several leaf pages of the target.
struct OutsideCase {
    const char *name;
    uint64_t first;
    uint64_t step;
};

void PrintTo(const OutsideCase &c, std::ostream *os) { *os << c.name; }

constexpr int kMatches = 2500;

class ExportOutsideTheRange : public FilterExport, public testing::WithParamInterface<OutsideCase> {};

// The file's bounds grow to cover the export: a reload finds every exported
// record, each lasting to the next one, the newest up to the new end of the
// file.
TEST_P(ExportOutsideTheRange, ReloadFindsEveryMatch) {
    const OutsideCase &c = GetParam();
    const std::string head = "option raw_page_size 16384\noption branch_page_size 8192\n"
                             "TGT frequency=1000000000 abs_seconds=1494331200\n"
                             "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                             "TDL id=0x20 vas=0x10 name=\"main\"\n";
    std::string target = make_trace("t.zoq", head +
                                                 "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n"
                                                 "VAR time=2000000000 id=0x30 group=0x10 group_type=vas task=0x20 value=1\n"
                                                 "VAR time=1000000000 id=0x30 group=0x10 group_type=vas task=0x20 value=2\n");
    std::string script = head + "VDL id=0x31 group=0x10 group_type=vas name=\"count\" value_type=uint64\n";
    auto tsc = [&](int i) { return c.first + static_cast<uint64_t>(i) * c.step; };
    for (int i = kMatches - 1; i >= 0; i--)
        script += "VAR time=" + std::to_string(tsc(i)) + " id=0x31 group=0x10 group_type=vas task=0x20 value=" +
                  std::to_string(i % 1000) + "\n";
    std::string trace = make_trace("big.zoq", script);

    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " results\nprev 1 " +
                      std::to_string(tsc(kMatches)) + " true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));
    EXPECT_EQ(r.err, Lines{});

    Lines got = results(target, 2 * kMatches);
    ASSERT_EQ(got.size(), static_cast<size_t>(kMatches) + 1) << "one line per exported match and filter_done";
    EXPECT_EQ(got.back(), "filter_done");
    // The oldest, two neighbours in the middle, and the newest, which ends
    // at the end of the loaded trace: the time of its newest record. The
    // file now starts at the older of its own start and the oldest match.
    uint64_t valid_from = c.first < 1000000000 ? c.first : 1000000000;
    for (int i : {0, kMatches / 2, kMatches / 2 + 1, kMatches - 1}) {
        uint64_t end = i + 1 < kMatches ? tsc(i + 1) : tsc(i);
        EXPECT_EQ(got[i], result(5, "results", kMatches - 1 - i, std::to_string(i % 1000), tsc(i), end, 4, valid_from))
            << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Bounds, ExportOutsideTheRange,
                         testing::Values(OutsideCase{"AfterTheEnd", 3000000000, 1000000},
                                         OutsideCase{"AroundTheRange", 400000000, 1000000}),
                         [](const testing::TestParamInfo<OutsideCase> &info) { return std::string(info.param.name); });

// ---- Targets whose time origin lies after matches ----

// A finished target at 1 GHz with its time origin at origin ns and three
// values of "level", 1, 2 and 3, at the given TSCs (oldest first).
std::string late_origin_target(uint64_t origin, uint64_t first, uint64_t second, uint64_t third) {
    auto var = [](uint64_t time, int value) {
        return "VAR time=" + std::to_string(time) + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
               std::to_string(value) + "\n";
    };
    return "TGT frequency=1000000000 tsc_origin=" + std::to_string(origin) + "\n" +
           "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
           "TDL id=0x20 vas=0x10 name=\"main\"\n"
           "VDL id=0x30 group=0x10 group_type=vas name=\"level\" value_type=uint64\n" +
           var(third, 3) + var(second, 2) + var(first, 1) + "close\n";
}

// The three values of a late-origin target as a search of every value
// reports them. After an export, "@proc" follows the name (the file has a
// second address space), the file starts earlier and may end later (last).
Lines target_values(uint64_t origin, uint64_t first, uint64_t second, uint64_t third, const std::string &vas = "",
                    uint64_t last = 0) {
    bool own = vas.empty();
    auto line = [&](uint64_t tsc, int index, int value, uint64_t end, bool valid_from) {
        return "filter_match (3,0,1,0," + std::to_string(tsc) + "," + std::to_string(index) + ") \"level" + vas +
               "\" \"Value\" \"" + std::to_string(value) + "\" " + at(tsc - origin) + " " + at(end - origin) +
               (valid_from ? " true" : " false");
    };
    return {line(first, 2, 1, second, own), line(second, 1, 2, third, false),
            line(third, 0, 3, own ? third : last, false)};
}

const char *kWarnBounds = ": its time bounds would be inconsistent";

// The loaded trace ends at 2 s, before the target's time origin at 5 s,
// while the target's values lie after it: whatever the filter finds, the new
// revision would start (at its oldest match, or at the loaded trace's end)
// after it ends in the target's time. Each export is refused at its open,
// forward and backward alike; the target keeps every byte and its marker,
// and loads with its own values afterwards.
TEST_F(TraceExport, ExportEndingBeforeTheTargetsOriginIsRefusedAtOpen) {
    std::string trace = make_trace("f.zoq");
    const uint64_t origin = 5000000000, a = 5000001000, b = 5000005000, c = 5000009000;
    std::string target = make_trace("t.zoq", late_origin_target(origin, a, b, c));
    std::string bytes = read_file(target);
    ASSERT_TRUE(fs::exists(target + ".ready"));
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " res\nnext 5 0 true u1\n" +
                      "prev 5 9999999999 true\nexport\nload " + target + "\n" + kAllVariables + "next 5 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines want = {"filter_could_not_open_export_file", "filter_could_not_open_export_file", "filter_ack "};
    for (const std::string &line : target_values(origin, a, b, c))
        want.push_back(line);
    want.push_back("filter_done");
    EXPECT_EQ(without_percent(r.out), want);
    std::string warning = "varnel_search: warning: Cannot append to " + target + kWarnBounds;
    EXPECT_EQ(r.err, (Lines{warning, warning}));
    EXPECT_TRUE(read_file(target) == bytes) << "the target changed";
    EXPECT_TRUE(fs::exists(target + ".ready"));
}

// The target's time origin lies at 1 s and its values at 1.6 s to 1.8 s; the
// loaded trace reaches 2 s, so the open cannot tell, and the matches at 0 and
// 0.5 s, which lie before the origin, show up only while the filter runs.
// The close then publishes nothing: the target keeps its bytes and its
// marker, and the filter ends with "filter_could_not_open_export_file" in
// place of "filter_done", forward and backward. A search from
// 1 s on exports the matches at and after the origin, before the target's
// first value and after its last.
TEST_F(TraceExport, ExportWithMatchesBeforeTheTargetsOriginIsNotPublished) {
    std::string trace = make_trace("f.zoq");
    const uint64_t origin = 1000000000, a = 1600000000, b = 1700000000, c = 1800000000;
    std::string target = make_trace("t.zoq", late_origin_target(origin, a, b, c));
    std::string bytes = read_file(target);
    uint64_t old_revision = revision_of(target);
    const std::string merge = "merge_signal 734439407616 730144440320";
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " res\nnext 5 0 true u1\n" +
                      "prev 5 9999999999 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{merge, "filter_could_not_open_export_file", merge,
                                             "filter_could_not_open_export_file"}));
    std::string warning = "varnel_search: warning: Cannot append to " + target + kWarnBounds;
    EXPECT_EQ(r.err, (Lines{warning, warning}));
    EXPECT_TRUE(read_file(target) == bytes) << "the target changed";
    EXPECT_TRUE(fs::exists(target + ".ready"));

    r = run("load " + target + "\n" + kAllVariables + "next 5 0 true\n");
    Lines want = {"filter_ack "};
    for (const std::string &line : target_values(origin, a, b, c))
        want.push_back(line);
    want.push_back("filter_done");
    EXPECT_EQ(without_percent(r.out), want);
    EXPECT_EQ(r.err, Lines{});

    fs::remove(target + ".ready");
    r = run("load " + trace + "\n" + kAllVariables + "min 1.0\nexport " + target + " res\nnext 5 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{merge, "filter_done"}));
    EXPECT_EQ(r.err, Lines{});
    EXPECT_NE(revision_of(target), old_revision);
    EXPECT_TRUE(fs::exists(target + ".ready"));
    r = run("load " + target + "\n" + kAllVariables + "next 5 0 true\n");
    want = {"filter_ack "};
    for (const std::string &line : target_values(origin, a, b, c, "@proc", 2000000000))
        want.push_back(line);
    want.push_back("filter_done");
    EXPECT_EQ(without_percent(r.out), want);
    EXPECT_EQ(results(target), (Lines{
                                   "filter_match (5,9,4,0,1000000000,3) \"res@Search Results\" \"Value\" "
                                   "\"(Concurrent results)\" " + at(0) + " " + at(123) + " true",
                                   "filter_match (5,9,4,0,1000000123,2) \"res@Search Results\" \"Value\" "
                                   "\"1.234\xff" "567\xff" "8\" " + at(123) + " " + at(500000000) + " false",
                                   "filter_match (5,9,4,0,1500000000,1) \"res@Search Results\" \"Value\" \"7\" " +
                                       at(500000000) + " " + at(1000000000) + " false",
                                   "filter_match (5,9,4,0,2000000000,0) \"res@Search Results\" \"Value\" \"1\" " +
                                       at(1000000000) + " " + at(1000000000) + " false",
                                   "filter_done",
                               }));
}

// Matches before the time origin of a target whose values lie after it, with
// one more signal that has an explicit end, which the export keeps. A task's
// status is among the signals that bound a loaded file: a task that ends
// before the origin keeps the new revision's bounds in order, and it is
// published; one that ends after it does not, and the export is refused at
// its open. A variable of a hardware thread does not bound the file, and the
// new revision would not load either: refused, as every other one here.
TEST_F(TraceExport, ExportIsRefusedExactlyWhenTheNewRevisionWouldNotLoad) {
    struct Case {
        const char *name;
        const char *declarations; // before the first value
        const char *entries;      // after the newest value of "level"
        bool published;
    } cases[] = {
        {"task destroyed before the origin", "",
         "IBE time=4000000000 lifetime=DESTROY_AT_SPECIFIED target=TDL id=0x20\n", true},
        {"task destroyed after the origin", "",
         "IBE time=5000008000 lifetime=DESTROY_AT_SPECIFIED target=TDL id=0x20\n", false},
        {"ended hardware-thread variable",
         "CDL id=0 name=\"cpu0\"\n"
         "VDL id=0x31 group=0 group_type=hwt name=\"clock\" value_type=uint64\n",
         "IBE time=5000008000 lifetime=DESTROY_AT_SPECIFIED target=VDL id=0x31 group_type=hwt group=0\n"
         "VAR time=5000006000 id=0x31 group=0 group_type=hwt value=9\n",
         false},
    };
    std::string trace = make_trace("f.zoq");
    const uint64_t origin = 5000000000, a = 5000001000, b = 5000005000, c = 5000009000;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string script = late_origin_target(origin, a, b, c);
        script.insert(script.find('\n', script.find("VAR")) + 1, k.entries);
        script.insert(script.find("VAR"), k.declarations);
        std::string target = make_trace("t.zoq", script);
        std::string bytes = read_file(target);
        DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " res\nnext 5 0 true\n");
        EXPECT_EQ(r.exit_code, 0);
        if (k.published) {
            EXPECT_EQ(without_percent(r.out), (Lines{"merge_signal 734439407616 730144440320", "filter_done"}));
            EXPECT_EQ(r.err, Lines{});
            EXPECT_FALSE(read_file(target) == bytes) << "nothing was published";
        } else {
            EXPECT_EQ(without_percent(r.out), Lines{"filter_could_not_open_export_file"});
            EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot append to " + target + kWarnBounds});
            EXPECT_TRUE(read_file(target) == bytes) << "the target changed";
        }
        r = run("load " + target + "\n" + kAllVariables + "next 5 0 true\n");
        EXPECT_EQ(r.exit_code, 0);
        Lines got;
        for (const std::string &line : without_percent(r.out))
            if (line.rfind("filter_match ", 0) != 0 || line.find(" \"level") != std::string::npos)
                got.push_back(line);
        Lines want = {"filter_ack "};
        for (const std::string &line :
             k.published ? target_values(origin, a, b, c, "@proc", c) : target_values(origin, a, b, c))
            want.push_back(line);
        want.push_back("filter_done");
        EXPECT_EQ(got, want);
        EXPECT_EQ(r.err, Lines{});
    }
}

// A target the writer cannot reopen: a missing file ends the filter; a file
// of another version ends the daemon with the writer's message.
TEST_F(TraceExport, TargetThatCannotBeReopened) {
    std::string trace = make_trace("f.zoq");
    DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + path("none.zoq") + " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(without_percent(r.out), (Lines{"filter_could_not_open_export_file"}));

    std::string old = make_trace("old.zoq");
    std::string bytes = read_file(old);
    ASSERT_GT(bytes.size(), ZOQ_HeaderSize);
    ZOQ_PutU32(bytes.data() + ZOQ_HeaderVersionOffset, 52);
    testutil::write_file(old, bytes);
    r = run("load " + trace + "\n" + kAllVariables + "export " + old + " results\nnext 1 0 true\n");
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(without_percent(r.out),
              (Lines{"filter_zoqexport_error \"Cannot reopen " + old + "; it has old version 52\""}));
}

// Targets the reopen cannot read: missing, below a regular file, shorter
// than a header, with no metadata block named, with a zero header length,
// with a metadata block named past the end of the file (also past any
// offset a seek takes), and cut inside the newest metadata block. Each ends the filter with the open failure's reply, and
// the daemon warns, naming the target and the reason (the system's text,
// or the reader's for a file that does not hold what it names); the target
// keeps its bytes and its marker, and the daemon takes the next export.
TEST_F(TraceExport, TargetThatCannotBeReadIsWarnedOfWithTheReason) {
    std::string trace = make_trace("f.zoq");
    const std::string sound = read_file(make_trace("sound.zoq"));
    ASSERT_GT(sound.size(), ZOQ_HeaderPageSize);
    const uint64_t metadata = ZOQ_GetU64(reinterpret_cast<const uint8_t *>(sound.data()) + ZOQ_HeaderMetadataOffset);
    ASSERT_LE(metadata + ZOQ_MetadataSize, sound.size());
    auto patched = [&](uint32_t offset, uint64_t value, bool wide) {
        std::string bytes = sound;
        auto *at = reinterpret_cast<uint8_t *>(bytes.data()) + offset;
        if (wide) ZOQ_PutU64(at, value);
        else ZOQ_PutU32(at, static_cast<uint32_t>(value));
        return bytes;
    };
    const std::string no_metadata = patched(ZOQ_HeaderMetadataOffset, 0, true);
    struct Case {
        const char *name;
        std::string target;   // its path
        bool file;            // a file is there, holding contents
        std::string contents;
        std::string reason;
    };
    const Case cases[] = {
        {"missing", path("none.zoq"), false, "", "No such file or directory"},
        {"below a file", trace + "/t.zoq", false, "", "Not a directory"},
        {"empty", path("empty.zoq"), true, "", "ZOQ: No header"},
        {"cut in its header", path("header.zoq"), true, sound.substr(0, ZOQ_HeaderSize - 1), "ZOQ: No header"},
        {"no metadata", path("zero.zoq"), true, no_metadata, "ZOQ: Zero metadata offset"},
        {"zero header length", path("length.zoq"), true, patched(ZOQ_HeaderLengthOffset, 0, false),
         "ZOQ: Zero header length"},
        {"metadata past the end", path("past.zoq"), true, patched(ZOQ_HeaderMetadataOffset, 1000000000, true),
         "ZOQ: Invalid metadata offset: 1000000000"},
        {"metadata past any seek", path("far.zoq"), true, patched(ZOQ_HeaderMetadataOffset, 0xFFFF00000000ull, true),
         "ZOQ: Invalid metadata offset: 281470681743360"},
        {"cut in its metadata", path("cut.zoq"), true, sound.substr(0, metadata + ZOQ_MetadataSize - 1),
         "ZOQ: Invalid metadata offset: " + std::to_string(metadata)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            testutil::write_file(c.target, c.contents);
            testutil::write_file(c.target + ".ready", "");
        }
        fs::remove(path("after.csv"));
        DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + c.target + " results\nnext 1 0 true\n" +
                          "export " + path("after.csv") + " results\nnext 1 0 true\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(without_percent(r.out), (Lines{"filter_could_not_open_export_file", "filter_done"}));
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot reopen " + c.target + ": " + c.reason});
        EXPECT_EQ(read_file(path("after.csv")), kSecondsCsv);
        if (c.file) {
            EXPECT_TRUE(read_file(c.target) == c.contents) << "the target changed";
            EXPECT_TRUE(fs::exists(c.target + ".ready"));
        } else {
            EXPECT_FALSE(fs::exists(c.target));
        }
    }
}

void writer_message(gen_message_code code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    filter_export_error(code, format, args);
    va_end(args);
}

// The writer's error that ends the daemon goes straight to the stream; the
// replies written before it, which the stdout channel still holds, reach the
// descriptor before it. An export's end followed by a load whose target the
// reader refuses gives these lines.
TEST_F(TraceExport, WriterErrorLineFollowsTheRepliesWrittenBeforeIt) {
    testutil::StdioChildRun run = testutil::run_stdio_child(path("out"), [] {
        daemon_printf(true, "merge_signal 1 2\n");
        daemon_printf(true, "filter_done\n");
        writer_message(3, "ZOQ: %s", "Item 0:19 does not fit the file");
    });
    EXPECT_EQ(run.exit_code, 255);
    EXPECT_EQ(run.out, "merge_signal 1 2\nfilter_done\nfilter_zoqexport_error \"ZOQ: Item 0:19 does not fit the file\"\n");
}

// Targets that can never be a trace file: a FIFO without a reader and with
// one, the null device reached through a link named *.zoq, and a directory
// named *.zoq. Each is refused before any open, with the open failure's
// reply and a warning; nothing is written into it, nothing at the path (nor
// its ready marker) is removed, and the daemon takes the next export.
TEST_F(TraceExport, TargetThatIsNotARegularFile) {
    std::string trace = make_trace("f.zoq");
    struct Case {
        const char *name;
        fs::file_type type;
    };
    const Case cases[] = {{"unread.zoq", fs::file_type::fifo},
                          {"read.zoq", fs::file_type::fifo},
                          {"null.zoq", fs::file_type::symlink},
                          {"dir.zoq", fs::file_type::directory}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path(c.name);
        std::unique_ptr<testutil::Fifo> fifo;
        if (c.type == fs::file_type::fifo)
            fifo = std::make_unique<testutil::Fifo>(target, std::string(c.name) == "read.zoq");
        else if (c.type == fs::file_type::symlink)
            fs::create_symlink("/dev/null", target);
        else
            fs::create_directory(target);
        testutil::write_file(target + ".ready", "");
        fs::remove(path("after.csv"));
        DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target + " results\nnext 1 0 true\n" +
                          "export " + path("after.csv") + " results\nnext 1 0 true\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(without_percent(r.out), (Lines{"filter_could_not_open_export_file", "filter_done"}));
        EXPECT_EQ(r.err, Lines{"varnel_search: warning: Cannot reopen " + target + "; it is not a regular file"});
        EXPECT_EQ(read_file(path("after.csv")), kSecondsCsv);
        EXPECT_EQ(fs::symlink_status(target).type(), c.type);
        EXPECT_TRUE(fs::exists(target + ".ready"));
        if (fifo != nullptr) {
            EXPECT_EQ(fifo->drain(), ""); // with no reader, drain reads nothing either
        } else if (c.type == fs::file_type::symlink) {
            EXPECT_EQ(fs::read_symlink(target), "/dev/null");
        } else {
            EXPECT_TRUE(fs::is_empty(target));
        }
    }
}

// 200 variables in pages of 8 KiB: the Variable item table is a branch page
// over leaves of 19 records.
std::string many_variables_script() {
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"proc\" exe=\"proc.elf\"\n"
                    "TDL id=0x20 vas=0x10 name=\"main\"\n";
    for (int i = 0; i < 200; i++)
        s += "VDL id=" + std::to_string(256 + i) + " group=0x10 group_type=vas name=\"v" + std::to_string(i) +
             "\" value_type=uint64\n";
    s += "PRP key=FILE_UNIQUIFIER value=0x5eed\n";
    for (int i = 0; i < 200; i++)
        s += "VAR time=" + std::to_string(100000 - i) + " id=" + std::to_string(256 + i) +
             " group=0x10 group_type=vas task=0x20 value=1\n";
    return s;
}

// Targets that the reader refuses at load: the child of the second entry of
// the Variable item table's branch page far beyond the end of the file (so
// that the leaf of records 19 to 37 cannot be read), and the item record of
// the one Transfer item, whose raw tree is given a record but no root. The
// export refuses each with the reader's first message: while an export
// holds its target every error ends the daemon, with
// "filter_zoqexport_error" and 255, and the target keeps every byte and its
// marker.
TEST_F(TraceExport, TargetItsReaderRefusesIsLeftAsItWas) {
    std::string trace = make_trace("f.zoq");
    std::string sound = make_trace("many.zoq", many_variables_script());
    const dstest::Bytes bytes = dstest::read_bytes(sound);
    ZOQ_File *f = ZOQ_LoadFile(sound.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->itemTables[ZOQ_KindVariable].depth, 2u);
    ASSERT_EQ(f->itemTables[ZOQ_KindVariable].entriesPerLeaf, 19u);
    ASSERT_EQ(f->metadata.items[ZOQ_KindTransfer].numEntries, 1u);
    ZOQ_ItemRecord *transfer = &f->items[ZOQ_KindTransfer][0].record;
    ASSERT_EQ(transfer->resolutions[0].root, 0u);
    ASSERT_EQ(transfer->resolutions[0].numEntries, 0u);
    // The child of the second entry of the Variable table's branch page.
    const uint64_t child = f->metadata.items[ZOQ_KindVariable].root + ZOQ_BranchEntrySize + 8;
    // The record count of the Transfer item's raw tree.
    const uint64_t transfer_records = ZOQ_ItemRecordOffset(f, &f->itemTables[ZOQ_KindTransfer], 0) +
                                      ZOQ_ItemResolutionsOffset + 8;
    ZOQ_FreeFile(f);
    const std::string page = "ZOQ: Page at offset 9223372036854775552 lies beyond the end of the file (" +
                             std::to_string(bytes.size()) + " bytes)";
    struct Case {
        const char *name;
        uint64_t offset, value;
        Lines load; // the reader's messages
    };
    const Case cases[] = {
        {"leaf", child, 0x7FFFFFFFFFFFFF00ull, {page, "ZOQ: Item 0:19 does not fit the file"}},
        {"tree", transfer_records, 1, {"ZOQ: Item 10:0 does not fit the file"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dstest::Bytes damaged = bytes;
        ZOQ_PutU64(&damaged[c.offset], c.value);
        const std::string target = write_bytes(std::string(c.name) + ".zoq", damaged);
        testutil::write_file(target + ".ready", "");
        DaemonRun load = run("load " + target + "\n");
        EXPECT_EQ(load.exit_code, 0);
        Lines errors;
        for (const std::string &m : c.load)
            errors.push_back("varnel_search: error: " + m);
        EXPECT_EQ(load.err, errors);

        DaemonRun r = run("load " + trace + "\n" + kAllVariables + "export " + target +
                          " res\nnext 2 0 true u1\nexport\n");
        EXPECT_EQ(r.exit_code, 255);
        EXPECT_EQ(without_percent(r.out), Lines{"filter_zoqexport_error \"" + c.load.front() + "\""});
        EXPECT_EQ(r.err, Lines{});
        EXPECT_TRUE(dstest::read_bytes(target) == damaged) << "the target's bytes changed";
        EXPECT_TRUE(fs::exists(target + ".ready"));
    }
}

} // namespace
