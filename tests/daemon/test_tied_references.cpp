// Filters that start at an entry reference whose signal holds other entries
// at the same start TSC, in one leaf or across the edge between two leaves
// (8 KiB pages): variables of each transfer type, a task's statuses and
// events, and calls on two levels. From a reference an inclusive filter
// reports the referenced entry first and an exclusive one the entry after
// it, both ways, the ties in the order that a filter from a bare TSC reports
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "daemon_runner.h"
#include "common/zoqgen_scripts.h"
#include "suite_fixture.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::Lines;

const std::string kHead = R"(option raw_page_size 8192
option branch_page_size 8192
TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
)";

// The lifetime lines that end items (an IBE target and its key fields) at
// their ends, placed among body lines given newest first as (TSC, line):
// each before the first line at or below its end (after all of them when
// there is none).
struct Timed {
    uint64_t tsc;
    std::string line;
};
struct Ending {
    std::string target;
    uint64_t end;
};
std::string with_ends(const std::vector<Timed> &body, std::vector<Ending> ends) {
    std::stable_sort(ends.begin(), ends.end(), [](const Ending &x, const Ending &y) { return x.end > y.end; });
    auto ibe = [](const Ending &e) {
        return "IBE lifetime=END_AT_SPECIFIED target=" + e.target + " time=" + std::to_string(e.end) + "\n";
    };
    std::string s;
    size_t placed = 0;
    for (const Timed &t : body) {
        for (; placed < ends.size() && t.tsc <= ends[placed].end; placed++)
            s += ibe(ends[placed]);
        s += t.line;
    }
    for (; placed < ends.size(); placed++)
        s += ibe(ends[placed]);
    return s;
}

// Variables of task "main", each with its transfer type trans: count values
// newest first, value n at TSC (1000 - n) * 1000 with the value
// (1000 - n) % 10, except that every n that tied names takes the TSC of
// value n - 1; with end (not 0) the variable ends there. They are "level"
// (0x30), "level1" (0x31) and so on. A leaf holds 256 of a variable's
// records, so its newest leaf ends with value 255 at 745000 and the one
// before begins with value 256 at 744000.
struct Level {
    std::string trans;
    int count;
    std::function<bool(int)> tied;
    uint64_t end;
};
std::string levels_script(const std::vector<Level> &levels) {
    std::string s = kHead + "TDL id=0x20 vas=0x10 name=\"main\"\n";
    std::vector<Timed> body;
    std::vector<Ending> ends;
    for (size_t i = 0; i < levels.size(); i++) {
        const Level &l = levels[i];
        const std::string id = "0x3" + std::to_string(i); // levels.size() < 10
        s += "VDL id=" + id + " group=0x10 group_type=vas name=\"level" + (i == 0 ? "" : std::to_string(i)) +
             "\" value_type=uint64 trans=" + l.trans + "\n";
        uint64_t t = 0;
        for (int n = 0; n < l.count; n++) {
            if (n == 0 || !l.tied(n)) t = static_cast<uint64_t>(1000 - n) * 1000;
            body.push_back({t, "VAR time=" + std::to_string(t) + " id=" + id +
                                   " group=0x10 group_type=vas task=0x20 value=" + std::to_string((1000 - n) % 10) +
                                   "\n"});
        }
        if (l.end != 0) ends.push_back({"VDL id=" + id + " group_type=vas group=0x10", l.end});
    }
    std::stable_sort(body.begin(), body.end(), [](const Timed &x, const Timed &y) { return x.tsc > y.tsc; });
    return s + with_ends(body, ends);
}
std::string level_script(const std::string &trans, int count, const std::function<bool(int)> &tied) {
    return levels_script({{trans, count, tied, 0}});
}

// 800 statuses of task "main" (and with a second task of "worker" as well),
// Ready and Running in turn, newest first, status n at TSC
// (1000 - n / 3 * 3) * 1000: in threes at one TSC (682 records to a leaf, so
// the leaf edge falls inside a three, at 319000). The two older of a three
// last no time. A task with from has statuses of transition type FROM, one
// with end (not 0) ends there.
struct StatusTask {
    bool from;
    uint64_t end;
};
std::string status_script(const std::vector<StatusTask> &tasks = {{false, 0}}) {
    std::string s = kHead + R"(ETD key=1 name="state" status=1
ESD key=1 number=0 name="Ready"
ESD key=1 number=1 name="Running"
)";
    static const char *const names[2] = {"main", "worker"};
    std::vector<Ending> ends;
    for (size_t i = 0; i < tasks.size() && i < 2; i++) {
        const std::string id = "0x2" + std::to_string(i);
        s += "TDL id=" + id + " vas=0x10 name=\"" + names[i] + "\" status_enum=0x8001\n";
        if (tasks[i].end != 0) ends.push_back({"TDL id=" + id, tasks[i].end});
    }
    for (size_t i = 0; i < tasks.size() && i < 2; i++)
        if (tasks[i].from) s += "PRP kind=Status id=0x2" + std::to_string(i) + " key=TRANS_TYPE value=1\n";
    std::vector<Timed> body;
    for (int n = 0; n < 800; n++) {
        uint64_t t = static_cast<uint64_t>(1000 - n / 3 * 3) * 1000;
        for (size_t i = 0; i < tasks.size() && i < 2; i++)
            body.push_back({t, "STS time=" + std::to_string(t) + " task=0x2" + std::to_string(i) +
                                   " status=" + std::to_string(n % 2) + "\n"});
    }
    return s + with_ends(body, ends);
}

// 900 events of task "main", "tick", "tock" and "tack" in turn, newest
// first, event n at TSC (3000 - n / 3 * 3) * 1000: in threes at one TSC.
std::string event_script() {
    std::string s = kHead + "TDL id=0x20 vas=0x10 name=\"main\"\n";
    static const char *const texts[3] = {"tick", "tock", "tack"};
    for (int n = 0; n < 900; n++)
        s += "EVT time=" + std::to_string((3000 - n / 3 * 3) * 1000) + " task=0x20 text=\"" + texts[n % 3] +
             "\"\n";
    return s;
}

// count calls of "compute" (0x1000) on level 0, from t to t + 500 for
// t = (2000 - n) * 1000, each holding a call of "inner" (0x3000) on level 1
// from t + 100 to t + 300; a call of "zero" (0x2000) that lasts no time
// starts with each of them. Every record has a record of another call at its
// TSC beside it, so that leaf edges fall between ties wherever they fall
// (455 records to a leaf: on level 0 the newest leaf ends with the ENTER of
// "zero" at 1887000, whose LEAVE begins the leaf before). With end the task
// ends there.
std::string call_script(int count = 300, uint64_t end = 0) {
    std::string s = kHead + R"(TDL id=0x20 vas=0x10 name="main"
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="zero" vas=0x10 exe="proc.elf" low=0x2000 high=0x20ff
FDL name="inner" vas=0x10 exe="proc.elf" low=0x3000 high=0x30ff
)";
    std::vector<Timed> body;
    auto fnc = [&body](uint64_t t, const char *kind, int depth, const char *address) {
        body.push_back({t, "FNC time=" + std::to_string(t) + " task=0x20 kind=" + kind +
                               " depth=" + std::to_string(depth) + " address=" + address + "\n"});
    };
    for (int n = 0; n < count; n++) {
        uint64_t t = static_cast<uint64_t>(2000 - n) * 1000;
        fnc(t + 500, "LEAVE", 0, "0x1000");
        fnc(t + 300, "LEAVE", 1, "0x3000");
        fnc(t + 100, "ENTER", 1, "0x3000");
        fnc(t + 100, "LEAVE", 1, "0x2000");
        fnc(t + 100, "ENTER", 1, "0x2000");
        fnc(t, "ENTER", 0, "0x1000");
        fnc(t, "LEAVE", 0, "0x2000");
        fnc(t, "ENTER", 0, "0x2000");
    }
    return s + with_ends(body, end != 0 ? std::vector<Ending>{{"TDL id=0x20", end}} : std::vector<Ending>{});
}

// Calls of "compute" in 1200-1500 and 3000-5000 in task "main", and a
// variable "vfrom" of transition type FROM with records 1100, 2800 and 4800;
// the task and the variable end at 4000, inside the newer call and the value
// that the record at 4800 ends.
const std::string kCutScript = kHead + R"(TDL id=0x20 vas=0x10 name="main"
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
VDL id=0x30 group=0x10 group_type=vas name="vfrom" value_type=uint64 trans=from
FNC time=5000 task=0x20 kind=LEAVE depth=0 address=0x1000
VAR time=4800 id=0x30 group=0x10 group_type=vas task=0x20 value=3
IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=4000
IBE lifetime=END_AT_SPECIFIED target=VDL id=0x30 group_type=vas group=0x10 time=4000
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
VAR time=2800 id=0x30 group=0x10 group_type=vas task=0x20 value=2
FNC time=1500 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=1200 task=0x20 kind=ENTER depth=0 address=0x1000
VAR time=1100 id=0x30 group=0x10 group_type=vas task=0x20 value=1
)";

// A variable "vboth" of transition type BOTH with the value k at 1000 k for
// k from 5 down to 1: the newest value lasts no time, from 5000 to the end
// of the file at 5000, where the record that ends the value before it is.
const std::string kBothScript = kHead + R"(TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="vboth" value_type=uint64 trans=both
VAR time=5000 id=0x30 group=0x10 group_type=vas task=0x20 value=5
VAR time=4000 id=0x30 group=0x10 group_type=vas task=0x20 value=4
VAR time=3000 id=0x30 group=0x10 group_type=vas task=0x20 value=3
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=2
VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=1
)";

// Tasks "main", "second" and so on (0x20, 0x21, ...), one for each end, each
// with calls of compute 1000-1500 and again from 2000 with no LEAVE, up to
// the end of the data at 4000 (a variable "v" has its newest record there),
// and the task's end after the call lines: at 2500 the open call is cut at
// the task's end, at 4000 or 5000 no record ends it within the task.
const char *const kTaskNames[] = {"main", "second", "third"};
std::string task_lines(size_t count) {
    std::string s;
    for (size_t i = 0; i < count && i < 3; i++)
        s += "TDL id=0x2" + std::to_string(i) + " vas=0x10 name=\"" + kTaskNames[i] + "\"\n";
    return s;
}
std::string open_call_script(const std::vector<uint64_t> &ends) {
    std::string s = kHead + task_lines(ends.size()) + R"(FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
VDL id=0x30 group=0x10 group_type=vas name="v" value_type=uint64 trans=to
VAR time=4000 id=0x30 group=0x10 group_type=vas task=0x20 value=4
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=2
)";
    for (const char *line : {"time=2000 task=0x2%zu kind=ENTER", "time=1500 task=0x2%zu kind=LEAVE",
                             "time=1000 task=0x2%zu kind=ENTER"})
        for (size_t i = 0; i < ends.size(); i++) {
            char text[64];
            std::snprintf(text, sizeof text, line, i);
            s += "FNC " + std::string(text) + " depth=0 address=0x1000\n";
        }
    for (size_t i = 0; i < ends.size(); i++)
        s += "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x2" + std::to_string(i) + " time=" +
             std::to_string(ends[i]) + "\n";
    return s + "VAR time=500 id=0x30 group=0x10 group_type=vas task=0x20 value=1\n";
}

// Tasks as above, each with compute 3000-3200 and "report" entered at 9900
// and never left, so that the stack dump of the close makes it the root of
// a call level, and an end of the task's calls given before the data:
// before (3500), at (9900) or after (12000) the data's end.
std::string dump_root_script(const std::vector<uint64_t> &ends) {
    std::string s = kHead + task_lines(ends.size()) + R"(FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="report" vas=0x10 exe="proc.elf" low=0x2000 high=0x20ff
)";
    for (size_t i = 0; i < ends.size(); i++)
        s += "IBE lifetime=END_AT_SPECIFIED target=FNC id=0x2" + std::to_string(i) + " time=" +
             std::to_string(ends[i]) + "\n";
    for (const char *line : {"time=9900 task=0x2%zu kind=ENTER depth=0 address=0x2000",
                             "time=3200 task=0x2%zu kind=LEAVE depth=0 address=0x1000",
                             "time=3000 task=0x2%zu kind=ENTER depth=0 address=0x1000"})
        for (size_t i = 0; i < ends.size(); i++) {
            char text[80];
            std::snprintf(text, sizeof text, line, i);
            s += "FNC " + std::string(text) + "\n";
        }
    return s;
}

// A task inside "outer" when its recording starts: the stack-dump sample at
// 2500 gives a call level of no records, whose one value is its root
// "outer", from the task's first status to the end; compute 3000-5000 with
// report 3500-4000 inside it, and 7000-8000.
const std::string kDumpLevelWithoutRecordsScript =
    kHead + R"(ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" flag0=1 flag1=1
ESD key=1 number=1 name="Ready"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
FDL name="compute" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
FDL name="report" vas=0x10 exe="proc.elf" low=0x1100 high=0x11ff
FDL name="outer" vas=0x10 exe="proc.elf" low=0x1300 high=0x13ff
)" + testutil::kComputeReportCalls +
    "FNC time=2500 task=0x20 kind=INSIDE address=0x1310\nSTS time=1000 task=0x20 status=0\n";

// BOTH signals whose newest value starts on a tie of two records at 2000,
// with the data going on to 3000: a variable, a string variable, the task's
// statuses and its events (the pair of records at 2000 bounds a value that
// lasts no time, which no search reports).
const std::string kNewestTieScript = kHead + R"(ETD key=1 name="state" status=1
ESD key=1 number=0 name="Ready"
ESD key=1 number=1 name="Running"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001 trans=both
PRP kind=Status id=0x20 key=TRANS_TYPE value=2
VDL id=0x30 group=0x10 group_type=vas name="vboth" value_type=uint64 trans=both
VDL id=0x32 group=0x10 group_type=vas name="sboth" value_type=string trans=both
VDL id=0x31 group=0x10 group_type=vas name="later" value_type=uint64 trans=to
VAR time=3000 id=0x31 group=0x10 group_type=vas task=0x20 value=7
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=2
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=9
STR time=2000 id=0x32 group=0x10 group_type=vas task=0x20 value="b"
STR time=2000 id=0x32 group=0x10 group_type=vas task=0x20 value="p"
STS time=2000 task=0x20 status=1
STS time=2000 task=0x20 status=0
EVT time=2000 task=0x20 text="tock"
EVT time=2000 task=0x20 text="tick"
VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=1
STR time=1000 id=0x32 group=0x10 group_type=vas task=0x20 value="a"
STS time=1000 task=0x20 status=1
EVT time=1000 task=0x20 text="tack"
)";

const std::string kCutScope = "type 0\ntype 2\ntype 4\nsearchall\nvar1 *\nfee *\n";

const std::string kVariables = "type 0\nsearchall\nvar1 *\n";

bool no_ties(int) { return false; }
bool in_threes(int n) { return n % 3 != 0; }

struct TieFile {
    const char *name;
    std::string script;
    std::string scope; // the scope and pattern lines
    size_t matches;    // what a filter over all time reports
    // Also the filters from each match's reference without its index (the
    // five-number form and, for signals with a text, the quoted form).
    bool other_forms = false;
};

const std::vector<TieFile> &tie_files() {
    static const std::vector<TieFile> files = {
        // Records 255 and 256, the edge of the newest leaf, at one TSC.
        {"level", level_script("to", 300, [](int n) { return n == 256; }), kVariables, 300},
        // Records 200 to 559 at one TSC: a leaf wholly of ties, so that the
        // branch entries above it tie too.
        {"run", level_script("to", 800, [](int n) { return n > 200 && n < 560; }), kVariables, 800},
        // Ties in threes, so that each leaf edge falls elsewhere in a three.
        {"threes_from", level_script("from", 800, [](int n) { return n % 3 != 0; }), kVariables, 800},
        {"threes_both", level_script("both", 800, [](int n) { return n % 3 != 0; }), kVariables, 269},
        {"statuses", status_script(), "type 2\nsearchall\nstatus *\n", 266},
        {"events", event_script(), "type 3\nsearchall\nevent *\n", 900},
        {"calls", call_script(), "type 2\ntype 4\nsearchall\nfee *\n", 1200},
        {"cut", kCutScript, kCutScope, 5},
        {"vboth", kBothScript, kVariables, 5},
        // A BOTH variable whose newest value lasts no time, as the value
        // before it ends at the same record.
        {"level_both", level_script("both", 40, no_ties), kVariables, 40},
        // Ends of an item's own: values that last past the end are shown
        // cut. A TO, a FROM and a BOTH variable end between the oldest record
        // of their newest leaf (value 255 at 745000) and the newest of the
        // leaf before (value 256 at 744000); a FROM and a BOTH one at that
        // oldest record (the FROM value that starts there, closed by the
        // record after it, is not in effect at the end and is not shown;
        // the BOTH value the record opens is, with no length); among ties in threes a FROM variable at a record
        // and a BOTH one between records; and a BOTH one past its newest
        // record.
        {"levels_end_at_the_edge",
         levels_script({{"to", 300, no_ties, 744500}, {"from", 300, no_ties, 744500}, {"both", 300, no_ties, 744500}}),
         kVariables, 133},
        {"levels_end_at_the_newer_leaf",
         levels_script({{"from", 300, no_ties, 745000}, {"both", 300, no_ties, 745000}}), kVariables, 90},
        {"levels_end_among_ties",
         levels_script({{"from", 300, in_threes, 720000}, {"both", 300, in_threes, 744200}, {"both", 40, no_ties, 1000500}}),
         kVariables, 73},
        // A task with TO statuses and one with FROM statuses end at the
        // three of statuses at the leaf edge (319000); FROM statuses end
        // after it.
        {"statuses_end_edge", status_script({{false, 319000}, {true, 319000}}), "type 2\nsearchall\nstatus *\n", 78},
        {"statuses_from_end_after_edge", status_script({{true, 319500}}), "type 2\nsearchall\nstatus *\n", 40},
        // The task ends at the ties of the level-0 leaf edge (1887000) and
        // inside the call of "compute" after them.
        {"calls_end_edge", call_script(120, 1887000), "type 2\ntype 4\nsearchall\nfee *\n", 26},
        {"calls_end_inside", call_script(120, 1887250), "type 2\ntype 4\nsearchall\nfee *\n", 28},
        // A call that no LEAVE ends, cut at its task's end before the end of
        // the data, or not cut, the end at or after it.
        {"open_call_end_before", open_call_script({2500}), kCutScope, 5, true},
        {"open_call_ends_at_and_after", open_call_script({4000, 5000}), kCutScope, 7, true},
        // The root of a call level opened by a function entry, at the
        // level's end; entered after an end of the level, it shows nowhere.
        {"dump_root_end_before", dump_root_script({3500}), "type 2\ntype 4\nsearchall\nfee *\n", 1, true},
        {"dump_root_ends_at_and_after", dump_root_script({9900, 12000}), "type 2\ntype 4\nsearchall\nfee *\n", 4,
         true},
        // The root of a stack dump's call level that holds no records.
        {"dump_level_without_records", kDumpLevelWithoutRecordsScript, "type 2\ntype 4\nsearchall\nfee *\n", 6,
         true},
        {"newest_tie", kNewestTieScript, "type 0\ntype 2\nsearchall\nvar1 *\n", 5, true},
        {"newest_tie_events_and_strings", kNewestTieScript, "type 3\ntype 5\nsearchall\nevent *\nstring *\n", 4,
         true},
    };
    return files;
}

// The reference of a match line ("filter_match REF ...").
std::string ref_of(const std::string &match) {
    size_t at = match.find(' ') + 1;
    return match.substr(at, match.find(' ', at) - at);
}

// A reference without its last number ("(a,k,b,d,tsc").
std::string without_index(const std::string &ref) {
    return ref.substr(0, ref.rfind(','));
}

// The record TSC of a reference.
std::string record_tsc_of(const std::string &ref) {
    std::string head = without_index(ref);
    return head.substr(head.rfind(',') + 1);
}

// The forms of a match's reference that leave its index out: the five
// numbers, and for a variable, string variable, status or event the quoted
// signal text with the record TSC.
std::vector<std::string> other_forms(const std::string &ref, const std::string &match) {
    std::vector<std::string> forms = {without_index(ref) + ")"};
    static const std::pair<const char *, const char *> words[] = {
        {",0,", "[var]"}, {",5,", "[string]"}, {",2,", "[status]"}, {",3,", "[event]"}};
    const std::string kind = ref.substr(ref.find(','), ref.find(',', ref.find(',') + 1) - ref.find(',') + 1);
    size_t name_at = match.find('"');
    const std::string name = match.substr(name_at + 1, match.find('"', name_at + 1) - name_at - 1);
    for (const auto &[k, word] : words)
        if (kind == k)
            forms.push_back("(\"" + std::string(word) + "proc:" + name + "\"," + record_tsc_of(ref) + ")");
    return forms;
}

class TiedReferences : public dstest::DaemonSuite<TiedReferences> {
  public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts scripts;
        for (const TieFile &f : tie_files())
            scripts.emplace_back(std::string(f.name) + ".zoq", f.script);
        return scripts;
    }

protected:
    // Runs each filter (a command without its tag) on the file after the
    // scope lines, and gives the match lines of each. The filters go in
    // sessions whose script fits a pipe, so that no write waits for a reader.
    std::vector<Lines> matches_of(const TieFile &f, const std::vector<std::string> &filters) const {
        std::vector<Lines> found;
        size_t next = 0, ended = 0;
        while (next < filters.size()) {
            std::string lines = f.scope;
            for (; next < filters.size() && lines.size() < 48 * 1024; next++)
                lines += filters[next] + " r" + std::to_string(next) + "\n";
            DaemonRun r = run(std::string(f.name) + ".zoq", lines + "qexit\n");
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.err, Lines{});
            for (const std::string &line : r.out) {
                if (line.rfind("filter_ack ", 0) == 0) {
                    EXPECT_EQ(line, "filter_ack r" + std::to_string(found.size()));
                    EXPECT_EQ(ended, found.size()) << "a filter began before the one before it ended";
                    found.emplace_back();
                } else if (line.rfind("filter_match ", 0) == 0 && found.size() == ended + 1) {
                    found.back().push_back(line);
                } else if ((line == "filter_done" || line == "filter_limit") && found.size() == ended + 1) {
                    ended++;
                } else if (line.rfind("filter_percent ", 0) != 0) {
                    ADD_FAILURE() << "unexpected reply: " << line;
                }
            }
            if (found.size() != next || ended != next) {
                ADD_FAILURE() << f.name << ": " << found.size() << " filters answered and " << ended
                              << " ended of " << next;
                break;
            }
        }
        return found;
    }
};

// "seconds fraction" of a TSC at 1 GHz, as the replies give times.
std::string at_time(uint64_t t) {
    unsigned __int128 f = (static_cast<unsigned __int128>(t % 1000000000u) << 64) / 1000000000u;
    return std::to_string(t / 1000000000u) + " " + std::to_string(static_cast<uint64_t>(f));
}

// The four filters of a reference at tied TSCs across the newest leaf edge,
// and the filter from a bare TSC before the ties.
TEST_F(TiedReferences, ReferencesAtTheEdgeOfALeaf) {
    auto value = [](uint64_t index, uint64_t tsc, uint64_t end) {
        return "filter_match (3,0,1,0," + std::to_string(tsc) + "," + std::to_string(index) +
               ") \"level\" \"Value\" \"" + std::to_string((1000 - index) % 10) + "\" " + at_time(tsc) + " " +
               at_time(end) + " false";
    };
    const std::string v253 = value(253, 747000, 748000), v254 = value(254, 746000, 747000),
                      v255 = value(255, 745000, 746000), v256 = value(256, 745000, 745000),
                      v257 = value(257, 743000, 745000), v258 = value(258, 742000, 743000);
    DaemonRun r = run("level.zoq", kVariables + "next 4 744500 true u0\n"
                                                "next 1 (3,0,1,0,745000,255) true u1\n"
                                                "next 2 (3,0,1,0,745000,255) false u2\n"
                                                "prev 1 (3,0,1,0,745000,256) true u3\n"
                                                "prev 2 (3,0,1,0,745000,256) false u4\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const Lines want = {"filter_ack u0", v256, v255, v254, v253, "filter_limit",
                        "filter_ack u1", v255, "filter_limit",
                        "filter_ack u2", v254, v253, "filter_limit",
                        "filter_ack u3", v256, "filter_limit",
                        "filter_ack u4", v257, v258, "filter_limit"};
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), want);
    EXPECT_EQ(r.err, Lines{});
}

// A call and a value cut at their item's end are named by the record that
// ends them, past the end, and the reply shows them cut: from their
// references the filters start at them, or at the match after them.
TEST_F(TiedReferences, ValuesCutAtTheEndNameTheRecordThatEndsThem) {
    const std::string v1 = "filter_match (3,0,1,0,1100,2) \"vfrom\" \"Value\" \"1\" " + at_time(1100) + " " +
                           at_time(1100) + " true",
                      v2 = "filter_match (3,0,1,0,2800,1) \"vfrom\" \"Value\" \"2\" " + at_time(1100) + " " +
                           at_time(2800) + " true",
                      c1 = "filter_match (2,4,1,0,1500,2) \"main\" \"Call\" \"compute\" " + at_time(1200) + " " +
                           at_time(1500) + " false",
                      v3 = "filter_match (3,0,1,0,4800,0) \"vfrom\" \"Value\" \"3\" " + at_time(2800) + " " +
                           at_time(4000) + " false",
                      c2 = "filter_match (2,4,1,0,5000,0) \"main\" \"Call\" \"compute\" " + at_time(3000) + " " +
                           at_time(4000) + " false";
    DaemonRun r = run("cut.zoq", kCutScope + "next 5 0 true u0\n"
                                             "next 5 (3,0,1,0,4800,0) true u1\n"
                                             "prev 5 (3,0,1,0,4800,0) false u2\n"
                                             "next 5 (2,4,1,0,5000,0) true u3\n"
                                             "prev 5 (2,4,1,0,5000,0) false u4\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const Lines want = {"filter_ack u0", v1, v2, c1, v3, c2, "filter_limit",
                        "filter_ack u1", v3, c2, "filter_done",
                        "filter_ack u2", c1, v2, v1, "filter_done",
                        "filter_ack u3", c2, "filter_done",
                        "filter_ack u4", v3, c1, v2, v1, "filter_done"};
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), want);
    EXPECT_EQ(r.err, Lines{});
}

// The newest value of a BOTH variable, which lasts no time, has a reference
// of its own beside the value before it, which the same record ends: paging
// by references reports each value once, both ways.
TEST_F(TiedReferences, PointValueOfABothVariableHasAReferenceOfItsOwn) {
    auto value = [](int k, const std::string &ref, uint64_t end) {
        return "filter_match (3,0,1,0," + ref + ") \"vboth\" \"Value\" \"" + std::to_string(k) + "\" " +
               at_time(1000u * k) + " " + at_time(end) + (k == 1 ? " true" : " false");
    };
    const std::string v1 = value(1, "2000,3", 2000), v2 = value(2, "3000,2", 3000), v3 = value(3, "4000,1", 4000),
                      v4 = value(4, "5000,0", 5000), v5 = value(5, "5000,18446744073709551615", 5000);
    DaemonRun r = run("vboth.zoq", kVariables + "next 4 0 true u0\n"
                                                "next 3 (3,0,1,0,5000,0) false u1\n"
                                                "next 3 (3,0,1,0,5000,0) true u2\n"
                                                "next 3 (3,0,1,0,5000,18446744073709551615) true u3\n"
                                                "prev 2 9223372036854775807 true u4\n"
                                                "prev 2 (3,0,1,0,5000,0) false u5\n"
                                                "prev 2 (3,0,1,0,5000,18446744073709551615) false u6\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    const Lines want = {"filter_ack u0", v1, v2, v3, v4, "filter_limit",
                        "filter_ack u1", v5, "filter_done",
                        "filter_ack u2", v4, v5, "filter_done",
                        "filter_ack u3", v5, "filter_done",
                        "filter_ack u4", v5, v4, "filter_limit",
                        "filter_ack u5", v3, v2, "filter_limit",
                        "filter_ack u6", v4, v3, "filter_limit"};
    EXPECT_EQ(testutil::without_prefix(r.out, "filter_percent "), want);
    EXPECT_EQ(r.err, Lines{});
}

// A call that no LEAVE ends, cut at its task's end, is named by its uncut
// end, the end of the data; the root of a stack dump's call level at the
// level's end is found by its reference; a reference at a tie that bounds no
// value the search reports starts where its TSC alone starts. Paging by one
// from each goes on to what follows it, both ways.
TEST_F(TiedReferences, ReferencesOfCallsNoRecordEndsAndOfTiesNoValueHas) {
    auto call = [](const std::string &ref, const char *name, uint64_t start, uint64_t end, bool valid_from) {
        return "filter_match (2,4,1,4294967295," + ref + ") \"main\" \"Call\" \"" + name + "\" " +
               at_time(start) + " " + at_time(end) + (valid_from ? " true" : " false");
    };
    auto value = [](const std::string &ref, const char *name, const char *text, uint64_t start, uint64_t end,
                    bool valid_from) {
        return "filter_match (3,0,1,0," + ref + ") \"" + name + "\" \"Value\" \"" + text + "\" " +
               at_time(start) + " " + at_time(end) + (valid_from ? " true" : " false");
    };
    const std::string v2 = value("2000,1", "v", "2", 2000, 4000, false),
                      v4 = value("4000,0", "v", "4", 4000, 4000, false),
                      c1 = call("1500,1", "compute", 1000, 1500, false),
                      c2 = call("4000,0", "compute", 2000, 2500, false);
    DaemonRun cut =
        run("open_call_end_before.zoq", kCutScope + "next 1 (2,4,1,4294967295,4000,0) false u0\n"
                                                    "next 3 (2,4,1,4294967295,4000,0) true u1\n"
                                                    "prev 2 (2,4,1,4294967295,4000,0) false u2\n"
                                                    "prev 2 (2,4,1,4294967295,4000,0) true u3\nqexit\n");
    EXPECT_EQ(cut.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(cut.out, "filter_percent "),
              (Lines{"filter_ack u0", v4, "filter_limit", "filter_ack u1", c2, v4, "filter_done",
                     "filter_ack u2", v2, c1, "filter_limit", "filter_ack u3", c2, v2, "filter_limit"}));
    EXPECT_EQ(cut.err, Lines{});

    // "report" is entered at 9900, after the level's end at 3500: the
    // reference of its root names no value, and the filter starts at 3500.
    const std::string compute = call("3200,1", "compute", 3000, 3200, true);
    DaemonRun dump = run("dump_root_end_before.zoq", "type 2\ntype 4\nsearchall\nfee *\n"
                                                     "next 1 (2,4,1,4294967295,3500,0) false u0\n"
                                                     "next 1 (2,4,1,4294967295,3500,0) true u1\n"
                                                     "prev 1 (2,4,1,4294967295,3500,0) false u2\nqexit\n");
    EXPECT_EQ(dump.exit_code, 0);
    EXPECT_EQ(testutil::without_prefix(dump.out, "filter_percent "),
              (Lines{"filter_ack u0", "filter_done", "filter_ack u1", "filter_done", "filter_ack u2", compute,
                     "filter_limit"}));
    EXPECT_EQ(dump.err, Lines{});

    const std::string b1 = value("2000,1", "vboth", "1", 1000, 2000, true),
                      b2 = value("3000,0", "vboth", "2", 2000, 3000, false);
    DaemonRun tie = run("newest_tie.zoq", kVariables + "next 3 (3,0,1,0,2000) false u0\n"
                                                       "next 3 (\"[var]proc:vboth\",2000) false u1\n"
                                                       "next 3 2000 false u2\n"
                                                       "prev 3 (3,0,1,0,2000,0) true u3\nqexit\n");
    EXPECT_EQ(tie.exit_code, 0);
    const std::string later = "filter_match (5,0,1,0,3000,0) \"later\" \"Value\" \"7\" " + at_time(3000) +
                              " " + at_time(3000) + " false";
    EXPECT_EQ(testutil::without_prefix(tie.out, "filter_percent "),
              (Lines{"filter_ack u0", b2, later, "filter_done", "filter_ack u1", b2, later, "filter_done",
                     "filter_ack u2", b2, later, "filter_done", "filter_ack u3", b2, b1, "filter_done"}));
    EXPECT_EQ(tie.err, Lines{});
}

// For every match of every file: the filters of three from its reference,
// inclusive and exclusive, forward and backward, report the slice of what a
// filter over all time reports from the match on (inclusive) or from the one
// after it (exclusive).
TEST_F(TiedReferences, EveryReferenceStartsAtItsOwnEntry) {
    constexpr size_t kCount = 3;
    for (const TieFile &f : tie_files()) {
        SCOPED_TRACE(f.name);
        std::vector<Lines> all =
            matches_of(f, {"next 100000 0 true", "prev 100000 9223372036854775807 true"});
        ASSERT_EQ(all.size(), 2u);
        const Lines &forward = all[0];
        Lines backward = all[1];
        EXPECT_EQ(forward.size(), f.matches);
        std::reverse(backward.begin(), backward.end());
        ASSERT_EQ(backward, forward) << "a backward filter over all time reports the forward order reversed";
        backward = all[1];

        std::vector<std::string> filters;
        std::vector<Lines> want;
        struct Way {
            const Lines *order;
            const char *command;
        };
        for (const Way &way : {Way{&forward, "next "}, Way{&backward, "prev "}})
            for (size_t i = 0; i < way.order->size(); i++)
                for (bool inclusive : {true, false}) {
                    const Lines &order = *way.order;
                    filters.push_back(way.command + std::to_string(kCount) + " " + ref_of(order[i]) +
                                      (inclusive ? " true" : " false"));
                    size_t from = std::min(order.size(), i + (inclusive ? 0 : 1));
                    size_t to = std::min(order.size(), from + kCount);
                    want.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(from),
                                      order.begin() + static_cast<std::ptrdiff_t>(to));
                }
        // A reference without its index names index 0 at its record TSC:
        // the match of that reference when there is one, else nothing that a
        // filter reports, so it gives what its bare TSC gives. Those bare
        // filters run beside the others, and their answers fill in the
        // expectations after the run.
        std::vector<std::pair<size_t, size_t>> bare; // (filter, its bare filter)
        if (f.other_forms)
            for (const Way &way : {Way{&forward, "next "}, Way{&backward, "prev "}})
                for (size_t i = 0; i < way.order->size(); i++)
                    for (const std::string &form : other_forms(ref_of((*way.order)[i]), (*way.order)[i]))
                        for (bool inclusive : {true, false}) {
                            const Lines &order = *way.order;
                            const std::string flag = inclusive ? " true" : " false";
                            filters.push_back(way.command + std::to_string(kCount) + " " + form + flag);
                            const std::string indexed = without_index(ref_of(order[i])) + ",0)";
                            auto named =
                                std::find_if(order.begin(), order.end(), [&](const std::string &line) {
                                    return ref_of(line) == indexed;
                                });
                            if (named != order.end()) {
                                size_t from =
                                    std::min(order.size(), static_cast<size_t>(named - order.begin()) +
                                                               (inclusive ? 0 : 1));
                                size_t to = std::min(order.size(), from + kCount);
                                want.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(from),
                                                  order.begin() + static_cast<std::ptrdiff_t>(to));
                            } else {
                                want.emplace_back();
                                bare.emplace_back(filters.size() - 1, filters.size());
                                filters.push_back(way.command + std::to_string(kCount) + " " +
                                                  record_tsc_of(ref_of(order[i])) + flag);
                                want.emplace_back();
                            }
                        }
        std::vector<Lines> got = matches_of(f, filters);
        ASSERT_EQ(got.size(), filters.size());
        for (const auto &[filter, its_bare] : bare) {
            want[filter] = got[its_bare];
            want[its_bare] = got[its_bare];
        }
        size_t wrong = 0;
        std::string first_wrong;
        for (size_t i = 0; i < filters.size(); i++)
            if (got[i] != want[i]) {
                if (wrong++ < 4) {
                    first_wrong += "\n" + filters[i] + ":";
                    for (const std::string &line : got[i])
                        first_wrong += " " + ref_of(line);
                    first_wrong += " (want";
                    for (const std::string &line : want[i])
                        first_wrong += " " + ref_of(line);
                    first_wrong += ")";
                }
            }
        EXPECT_EQ(wrong, 0u) << "of " << filters.size() << " filters; the first:" << first_wrong;
    }
}

} // namespace
