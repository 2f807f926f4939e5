// Items whose own end falls at or beside the edge of two of their leaves, and
// items whose own begin falls inside a call, on a FROM status or between
// records, through the real varnel_search: the task summary, the call
// browser and the profile show the statuses and calls the search shows, with
// the same running times, and a reference to any match of the search starts
// a filter at that match, or at the one after it, in the search's order.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/lines.h"
#include "common/zoqgen_scripts.h"
#include "daemon_runner.h"
#include "suite_fixture.h"

namespace {

using daemon_run::DaemonRun;
using Lines = std::vector<std::string>;

// ---- Texts of the replies at 1 GHz ----

// "seconds fraction" of a TSC, as the replies give times.
std::string at(uint64_t tsc) {
    unsigned __int128 f = (static_cast<unsigned __int128>(tsc % 1000000000u) << 64) / 1000000000u;
    return std::to_string(tsc / 1000000000u) + " " + std::to_string(static_cast<uint64_t>(f));
}

// The TSC of a reply's "seconds fraction".
uint64_t tsc_of(const std::string &seconds, const std::string &fraction) {
    unsigned __int128 f = static_cast<unsigned __int128>(std::stoull(fraction)) * 1000000000u;
    f += static_cast<unsigned __int128>(1) << 63; // the fraction is rounded down: round to the nearest tick
    return std::stoull(seconds) * 1000000000u + static_cast<uint64_t>(f >> 64);
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;)
        w.push_back(s);
    return w;
}

std::string call_match(const std::string &ref, uint64_t start, uint64_t end) {
    return "filter_match " + ref + " \"main\" \"Call\" \"compute\" " + at(start) + " " + at(end) + " false";
}
// A call at level 0 with no callees: its running time outside callees is its running time.
std::string browser_result(uint64_t start, uint64_t end, uint64_t running) {
    return "callbrowser_result 0 " + std::to_string(end) + " " + at(start) + " " + at(end - start) + " " +
           at(running) + " " + at(running) + " 0";
}
std::string fnc_data(uint64_t count, uint64_t time, uint64_t running) {
    return R"({"ENTRY":"FNC_DATA","SWT_ID":32,"VAS_ID":16,"PC":4096,"COUNT":)" + std::to_string(count) +
           R"(,"TIME":)" + std::to_string(time) + R"(,"TOTAL_TIME":)" + std::to_string(time) +
           R"(,"RUNNING_TIME":)" + std::to_string(running) + R"(,"TOTAL_RUNNING_TIME":0})";
}
// percent as the summary prints it (%7.4lf).
std::string running_row(const char *percent) {
    return std::string("tasksummarizer_data \"Running\" 1.000000 0.000000 1.000000 \"true\" ") + percent +
           " false";
}

// A match of the search or a result of the browser: its interval, and for
// a match its reference and text, for a result its running time.
struct Span {
    std::string ref, text;
    uint64_t start = 0, end = 0, running = 0;
};

Span match_span(const std::string &line) {
    std::vector<std::string> w = words(line);
    size_t n = w.size();
    Span s;
    if (n < 10) {
        ADD_FAILURE() << "not a match: " << line;
        return s;
    }
    s.ref = w[1];
    s.text = w[4];
    s.start = tsc_of(w[n - 5], w[n - 4]);
    s.end = tsc_of(w[n - 3], w[n - 2]);
    return s;
}

// The match lines of each filter of a session, by the tag of its ack.
std::map<std::string, Lines> matches_by_filter(const Lines &out) {
    std::map<std::string, Lines> by;
    std::string tag;
    for (const std::string &line : out) {
        if (line.rfind("filter_ack ", 0) == 0) {
            tag = line.substr(11);
            by[tag];
        } else if (line.rfind("filter_match ", 0) == 0) {
            by[tag].push_back(line);
        }
    }
    return by;
}

std::vector<Span> spans(const Lines &matches) {
    std::vector<Span> s;
    for (const std::string &line : matches)
        s.push_back(match_span(line));
    return s;
}

// The results of a browse, newest first.
std::vector<Span> browser_spans(const Lines &out) {
    std::vector<Span> s;
    for (const std::string &line : out) {
        if (line.rfind("callbrowser_result ", 0) != 0) continue;
        std::vector<std::string> w = words(line);
        Span r;
        if (w.size() != 12) {
            ADD_FAILURE() << "not a result: " << line;
            continue;
        }
        r.end = std::stoull(w[2]);
        r.start = tsc_of(w[3], w[4]);
        r.running = tsc_of(w[7], w[8]);
        EXPECT_EQ(r.end - r.start, tsc_of(w[5], w[6])) << line;
        s.push_back(r);
    }
    return s;
}

Lines only_prefix(const Lines &lines, const std::string &prefix) {
    Lines kept;
    for (const std::string &line : lines)
        if (line.rfind(prefix, 0) == 0) kept.push_back(line);
    return kept;
}

// The ticks of [start, end] that the statuses the search calls "Running" cover.
uint64_t running_in(const std::vector<Span> &statuses, uint64_t start, uint64_t end) {
    uint64_t sum = 0;
    for (const Span &s : statuses) {
        uint64_t lo = s.start > start ? s.start : start, hi = s.end < end ? s.end : end;
        if (s.text == "\"Running\"" && lo < hi) sum += hi - lo;
    }
    return sum;
}

// ---- The files ----

// Task "main" (0x20) with the statuses Running (CORE and THICK) and Ready
// and the function "compute"; the body lines follow, newest first.
std::string task_head(bool small_pages) {
    return std::string(small_pages ? "option raw_page_size 8192\noption branch_page_size 8192\n" : "") +
           testutil::kComputeTaskHead;
}

std::string sts(uint64_t time, int status) {
    return "STS time=" + std::to_string(time) + " task=0x20 status=" + std::to_string(status) + "\n";
}
std::string fnc(uint64_t time, const char *kind) {
    return "FNC time=" + std::to_string(time) + " task=0x20 kind=" + kind + " depth=0 address=0x1000\n";
}

// n statuses at 1000 k for k from n down to 1, Running for even k and Ready
// for odd; with_call adds a call of "compute" in 10100-10900, inside the
// Running status at 10000. The task ends at end. On 8 KiB pages 682
// statuses fill a leaf, on the default pages 10922: the older of the two
// newest leaves ends with the status at 1000 (n - 682) (or 1000 (n - 10922))
// and the newer begins 1000 later. With from the statuses are of transition
// type FROM (each closes the status it names) and a call of "compute" in
// end - 300 to end + 400 lasts past the end.
std::string ended_script(bool small_pages, uint64_t n, uint64_t end, bool with_call, bool from = false) {
    std::string s = task_head(small_pages);
    if (from) s += "PRP kind=Status id=0x20 key=TRANS_TYPE value=1\n";
    bool placed = false, left = !from, entered = !from;
    for (uint64_t k = n; k >= 1; k--) {
        uint64_t t = 1000 * k;
        if (!left && t < end + 400) {
            s += fnc(end + 400, "LEAVE");
            left = true;
        }
        if (!placed && t <= end) {
            s += "IBE lifetime=END_AT_SPECIFIED target=TDL id=0x20 time=" + std::to_string(end) + "\n";
            placed = true;
        }
        if (!entered && t < end - 300) {
            s += fnc(end - 300, "ENTER");
            entered = true;
        }
        if (with_call && k == 10) s += fnc(10900, "LEAVE") + fnc(10100, "ENTER");
        s += sts(t, k % 2 == 0 ? 0 : 1);
    }
    return s + "close\n";
}

struct EndCase {
    const char *name;
    bool small_pages;
    uint64_t statuses, end;
    uint64_t running;    // the Running ticks of the task before its end
    const char *summary; // the Running share of "summarize 0 <far>"
    const char *newest;  // the newest status the search gives
    uint64_t newest_start, newest_end;
};

const EndCase kEndCases[] = {
    // At the newest status of the older leaf (it starts where the task ends).
    {"SmallPagesAtTheEdge", true, 700, 18000, 8000, " 1.1445", "Ready", 17000, 18000},
    {"SmallPagesInsideTheEdgeStatus", true, 700, 18500, 8500, " 1.2160", "Running", 18000, 18500},
    {"SmallPagesBeforeTheEdge", true, 700, 17999, 8000, " 1.1445", "Ready", 17000, 17999},
    // At the oldest status of the newer leaf.
    {"SmallPagesAtTheNewerLeaf", true, 700, 19000, 9000, " 1.2876", "Running", 18000, 19000},
    {"DefaultPagesAtTheEdge", false, 11000, 78000, 38000, " 0.3455", "Ready", 77000, 78000},
    {"DefaultPagesInsideTheEdgeStatus", false, 11000, 78500, 38500, " 0.3500", "Running", 78000, 78500},
    {"DefaultPagesBeforeTheEdge", false, 11000, 77999, 38000, " 0.3455", "Ready", 77000, 77999},
};

std::string end_file(const EndCase &c, bool with_call) {
    return std::string(c.name) + (with_call ? "_call.zoq" : ".zoq");
}
// The file of the case with FROM statuses and a call past the end: for the
// small pages, and for the default ones with the end inside the status at
// the edge.
bool has_from_file(const EndCase &c) {
    return c.small_pages || std::string(c.name) == "DefaultPagesInsideTheEdgeStatus";
}
std::string end_from_file(const EndCase &c) {
    return std::string(c.name) + "_from.zoq";
}

// Statuses Ready 1000, Running 3000, Ready 4200, Running 4600, Ready 9000,
// calls of "compute" in 2000-5000 and 7000-8000, and begin_line among them.
std::string begun_script(uint64_t begin, const std::string &target) {
    const std::string begin_line =
        "IBE lifetime=BEGIN_AT_SPECIFIED target=" + target + " id=0x20 time=" + std::to_string(begin) + "\n";
    struct Line {
        uint64_t time;
        std::string text;
    };
    const Line lines[] = {{9000, sts(9000, 1)},       {8000, fnc(8000, "LEAVE")}, {7000, fnc(7000, "ENTER")},
                          {5000, fnc(5000, "LEAVE")}, {4600, sts(4600, 0)},       {4200, sts(4200, 1)},
                          {3000, sts(3000, 0)},       {2000, fnc(2000, "ENTER")}, {1000, sts(1000, 1)}};
    std::string s = task_head(false);
    bool placed = false;
    for (const Line &l : lines) {
        if (!placed && begin >= l.time) {
            s += begin_line;
            placed = true;
        }
        s += l.text;
    }
    return s + "close\n";
}

// A status signal of transition type FROM, whose records close the status
// they name, begun at the record before: Ready in 1000-3000, Running in
// 3000-6000, Ready in 6000-9000. Calls in 3500-4200 and 4500-5000; the
// status signal begins at 4000.
std::string from_status_script() {
    return task_head(false) + "PRP kind=Status id=0x20 key=TRANS_TYPE value=1\n" + sts(9000, 1) +
           sts(6000, 0) + fnc(5000, "LEAVE") + fnc(4500, "ENTER") + fnc(4200, "LEAVE") +
           "IBE lifetime=BEGIN_AT_SPECIFIED target=STS id=0x20 time=4000\n" + fnc(3500, "ENTER") +
           sts(3000, 1) + sts(1000, 0) + "close\n";
}

// 700 statuses of transition type FROM on 8 KiB pages, closed at 1000 k
// for k from 700 down to 1: Running for odd k, Ready for even k. The task
// begins at 18500, inside the Running status closed at 19000: the oldest
// record of the newest leaf, whose opening record is the newest of the leaf
// before.
std::string from_status_edge_script() {
    std::string s = task_head(true) + "PRP kind=Status id=0x20 key=TRANS_TYPE value=1\n";
    for (uint64_t k = 700; k >= 1; k--) {
        if (k == 18) s += "IBE lifetime=BEGIN_AT_SPECIFIED target=TDL id=0x20 time=18500\n";
        s += sts(1000 * k, k % 2 == 1 ? 0 : 1);
    }
    return s + "close\n";
}

struct BeginCase {
    const char *name;
    const char *file;
    const char *summary; // the Running share of "summarize 0 10000"
    bool statuses;       // the search finds statuses of the task
    Lines calls;         // the call search, oldest first
    Lines browse;        // the browser's results, newest first
    Lines profile;       // the profile's figures
};

const BeginCase kBeginCases[] = {
    // The task begins inside the call at 2000-5000: the call is the task's
    // from 4000, and of the statuses only those from 4200 on are.
    {"TaskBeginsInsideACall",
     "task_4000.zoq",
     "55.0000",
     true,
     {call_match("(2,4,1,0,5000,2)", 4000, 5000), call_match("(2,4,1,0,8000,0)", 7000, 8000)},
     {browser_result(7000, 8000, 1000), browser_result(4000, 5000, 400)},
     {fnc_data(2, 2000, 1400)}},
    // Only the call level begins at 4000: the statuses are all the task's,
    // so the call runs in 4000-4200 and 4600-5000.
    {"CallLevelBeginsInsideACall",
     "calls_4000.zoq",
     "70.0000",
     true,
     {call_match("(2,4,1,0,5000,2)", 4000, 5000), call_match("(2,4,1,0,8000,0)", 7000, 8000)},
     {browser_result(7000, 8000, 1000), browser_result(4000, 5000, 600)},
     {fnc_data(2, 2000, 1600)}},
    // A begin on the call's end leaves it a call of no length.
    {"CallLevelBeginsAtTheEndOfACall",
     "calls_5000.zoq",
     "70.0000",
     true,
     {call_match("(2,4,1,0,5000,2)", 5000, 5000), call_match("(2,4,1,0,8000,0)", 7000, 8000)},
     {browser_result(7000, 8000, 1000), browser_result(5000, 5000, 0)},
     {fnc_data(2, 1000, 1000)}},
    // Between the calls and between the statuses: the task has no status
    // from 6000 until 9000 and only the later call.
    {"TaskBeginsBetweenRecords",
     "task_6000.zoq",
     " 0.0000",
     false,
     {call_match("(2,4,1,0,8000,0)", 7000, 8000)},
     {browser_result(7000, 8000, 0)},
     {fnc_data(1, 1000, 0)}},
    // The FROM status closed at 6000 opened before the begin: it is the
    // task's from 4000, so the call in 4500-5000 runs all along. The begin
    // bounds the status signal alone: the call in 3500-4200, which opened
    // before it, is the task's whole and runs from 4000 on.
    {"FromStatusBeginsInsideAStatus",
     "from_4000.zoq",
     "25.0000",
     true,
     {call_match("(2,4,1,0,4200,2)", 3500, 4200), call_match("(2,4,1,0,5000,0)", 4500, 5000)},
     {browser_result(4500, 5000, 500), browser_result(3500, 4200, 200)},
     {fnc_data(2, 1200, 700)}},
};

void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.name;
}
void PrintTo(const BeginCase &c, std::ostream *os) {
    *os << c.name;
}

const std::string kStatusSearch = "type 2\nsearchall\nstatus *\n";
const std::string kCallSearch = "type 3\ntype 4\nsearchall\nfee comp*\n";
const std::string kBrowse =
    "firehose\ncallstats_name 2 1 0 0 compute 0 0 9223372036854775807 18446744073709551615 "
    "0 0 9223372036854775807 18446744073709551615 c1\n";

struct ReferenceCase {
    std::string name, file, search;
};

void PrintTo(const ReferenceCase &c, std::ostream *os) {
    *os << c.name;
}

// The sessions the tests run on the files of Suite.
template <class Suite> class LifetimeReplies : public dstest::DaemonSuite<Suite> {
  protected:
    using dstest::DaemonSuite<Suite>::run;
    // Every match of a search, oldest first; the same backward from far
    // past the end must be the same matches, newest first.
    Lines all_matches(const std::string &file, const std::string &search) const {
        DaemonRun r = run(file, search + "next 100000 0 true f\nprev 100000 100000000 true b\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        std::map<std::string, Lines> by = matches_by_filter(r.out);
        Lines backward(by["b"].rbegin(), by["b"].rend());
        EXPECT_EQ(by["f"], backward);
        return by["f"];
    }
    // The lines of a profile file that give a thread's figures.
    Lines profile_figures(const std::string &file) const {
        std::string out = (this->work_ / "profile.json").string();
        DaemonRun r = run(file, "profile " + out + "\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, Lines{"profiler_done"});
        Lines figures;
        for (const std::string &line : testutil::split_lines(testutil::read_all(out)))
            if (line.find("\"FNC_DATA\"") != std::string::npos ||
                line.find("\"NO_FEE_SWT\"") != std::string::npos)
                figures.push_back(line);
        return figures;
    }
    // The first "Running" row of a summary.
    std::string summary_running(const std::string &file, const std::string &range) const {
        DaemonRun r = run(file, "summarize " + range + "\nqexit\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.empty() ? "" : r.out.back(), "tasksummarizer_end");
        Lines rows = only_prefix(r.out, "tasksummarizer_data \"Running\"");
        return rows.empty() ? "" : rows.front();
    }
    Lines browse(const std::string &file) const {
        DaemonRun r = run(file, kBrowse + "qexit\n");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out.empty() ? "" : r.out.back(), "callbrowser_break");
        return only_prefix(r.out, "callbrowser_result ");
    }

    // A filter from the reference of match i: "next" inclusive gives i and
    // i + 1, exclusive i + 1 and i + 2; "prev" inclusive gives i and i - 1,
    // exclusive i - 1 and i - 2, in the order the filters from a bare TSC
    // give.
    void references_start_at_their_match(const ReferenceCase &c) const {
        const Lines all = all_matches(c.file, c.search);
        ASSERT_FALSE(all.empty());
        std::string script = c.search;
        for (size_t i = 0; i < all.size(); i++) {
            const std::string ref = match_span(all[i]).ref, n = std::to_string(i);
            script += "next 2 " + ref + " true ni" + n + "\nnext 2 " + ref + " false nx" + n + "\nprev 2 " +
                      ref + " true pi" + n + "\nprev 2 " + ref + " false px" + n + "\n";
        }
        DaemonRun r = run(c.file, script + "qexit\n");
        EXPECT_EQ(r.exit_code, 0);
        std::map<std::string, Lines> by = matches_by_filter(r.out);
        auto from = [&](long first, int step) {
            Lines want;
            for (long k = first; k >= 0 && k < static_cast<long>(all.size()) && want.size() < 2; k += step)
                want.push_back(all[static_cast<size_t>(k)]);
            return want;
        };
        for (size_t i = 0; i < all.size(); i++) {
            const std::string n = std::to_string(i);
            const long k = static_cast<long>(i);
            SCOPED_TRACE(all[i]);
            EXPECT_EQ(by["ni" + n], from(k, 1));
            EXPECT_EQ(by["nx" + n], from(k + 1, 1));
            EXPECT_EQ(by["pi" + n], from(k, -1));
            EXPECT_EQ(by["px" + n], from(k - 1, -1));
        }
    }
};

class EndFiles : public LifetimeReplies<EndFiles> {
  public:
    static dstest::TraceScripts traces() {
        dstest::TraceScripts t;
        for (const EndCase &c : kEndCases) {
            for (bool with_call : {false, true})
                t.push_back(
                    {end_file(c, with_call), ended_script(c.small_pages, c.statuses, c.end, with_call)});
            if (has_from_file(c))
                t.push_back({end_from_file(c), ended_script(c.small_pages, c.statuses, c.end, false, true)});
        }
        return t;
    }
};

class BeginFiles : public LifetimeReplies<BeginFiles> {
  public:
    static dstest::TraceScripts traces() {
        return {{"task_4000.zoq", begun_script(4000, "TDL")},  {"calls_4000.zoq", begun_script(4000, "FNC")},
                {"calls_5000.zoq", begun_script(5000, "FNC")}, {"task_6000.zoq", begun_script(6000, "TDL")},
                {"from_4000.zoq", from_status_script()},       {"from_edge.zoq", from_status_edge_script()}};
    }
};

// ---- An own end at or beside the edge of two leaves ----

class EndAtALeafEdge : public EndFiles, public ::testing::WithParamInterface<EndCase> {};

// The status search keeps every status that starts before the end, and so
// do the summary and the profile of the task without calls.
TEST_P(EndAtALeafEdge, SummaryAndProfileCountTheStatusesTheSearchShows) {
    const EndCase &c = GetParam();
    std::vector<Span> statuses = spans(all_matches(end_file(c, false), kStatusSearch));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().text, "\"" + std::string(c.newest) + "\"");
    EXPECT_EQ(statuses.back().start, c.newest_start);
    EXPECT_EQ(statuses.back().end, c.newest_end);
    EXPECT_EQ(running_in(statuses, 0, UINT64_MAX), c.running);

    EXPECT_EQ(summary_running(end_file(c, false), "0 100000000"), running_row(c.summary));
    EXPECT_EQ(
        profile_figures(end_file(c, false)),
        Lines{R"({"ENTRY":"NO_FEE_SWT","SWT_ID":32,"VAS_ID":16,"TIME":)" + std::to_string(c.running) + "}"});
}

// The call in 10100-10900 runs all along in the browser and in the profile,
// as the statuses of the search say, wherever the end falls.
TEST_P(EndAtALeafEdge, BrowserAndProfileGiveTheCallItsRunningTime) {
    const EndCase &c = GetParam();
    const std::string file = end_file(c, true);
    std::vector<Span> calls = spans(all_matches(file, kCallSearch));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(running_in(spans(all_matches(file, kStatusSearch)), calls[0].start, calls[0].end), 800u);
    EXPECT_EQ(browse(file), Lines{browser_result(10100, 10900, 800)});
    EXPECT_EQ(profile_figures(file), Lines{fnc_data(1, 800, 800)});
    EXPECT_EQ(summary_running(file, "0 100000000"), running_row(c.summary));
}

INSTANTIATE_TEST_SUITE_P(Files, EndAtALeafEdge, ::testing::ValuesIn(kEndCases),
                         [](const ::testing::TestParamInfo<EndCase> &info) { return info.param.name; });

// ---- An own begin inside the values ----

class BeginInsideTheValues : public BeginFiles, public ::testing::WithParamInterface<BeginCase> {};

// The browser lists the calls the search gives, each with the running time
// the search's statuses give it, and the profile counts them alike.
TEST_P(BeginInsideTheValues, BrowserAndProfileShowTheCallsTheSearchShows) {
    const BeginCase &c = GetParam();
    const Lines matches = all_matches(c.file, kCallSearch);
    EXPECT_EQ(matches, c.calls);
    std::vector<Span> calls = spans(matches);
    std::vector<Span> statuses = spans(all_matches(c.file, kStatusSearch));
    Lines browsed = browse(c.file);
    EXPECT_EQ(browsed, c.browse);
    std::vector<Span> results = browser_spans(browsed);
    ASSERT_EQ(results.size(), calls.size());
    uint64_t time = 0, running = 0;
    for (size_t i = 0; i < calls.size(); i++) {
        const Span &call = calls[calls.size() - 1 - i], &result = results[i];
        EXPECT_EQ(result.start, call.start);
        EXPECT_EQ(result.end, call.end);
        EXPECT_EQ(result.running, running_in(statuses, call.start, call.end));
        time += call.end - call.start;
        running += result.running;
    }
    EXPECT_EQ(profile_figures(c.file), c.profile);
    EXPECT_EQ(c.profile, Lines{fnc_data(calls.size(), time, running)});
}

// The summary counts the Running statuses of the search.
TEST_P(BeginInsideTheValues, SummaryCountsTheStatusesTheSearchShows) {
    const BeginCase &c = GetParam();
    EXPECT_EQ(summary_running(c.file, "0 10000"), running_row(c.summary));
}

// The status the begin falls into is the task's from the begin on, also
// when it opened in the leaf before: 500 ticks of it and 340 whole Running
// statuses after it.
TEST_F(BeginFiles, FromStatusBegunAtALeafEdgeCountsFromTheBegin) {
    std::vector<Span> statuses = spans(all_matches("from_edge.zoq", kStatusSearch));
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front().text, "\"Running\"");
    EXPECT_EQ(statuses.front().start, 18500u);
    EXPECT_EQ(statuses.front().end, 19000u);
    EXPECT_EQ(running_in(statuses, 0, UINT64_MAX), 340500u);
    EXPECT_EQ(profile_figures("from_edge.zoq"),
              Lines{R"({"ENTRY":"NO_FEE_SWT","SWT_ID":32,"VAS_ID":16,"TIME":340500})"});
    EXPECT_EQ(summary_running("from_edge.zoq", "0 1000000"), running_row("48.7124"));
}

INSTANTIATE_TEST_SUITE_P(Files, BeginInsideTheValues, ::testing::ValuesIn(kBeginCases),
                         [](const ::testing::TestParamInfo<BeginCase> &info) { return info.param.name; });

// ---- References to the matches ----

std::vector<ReferenceCase> end_reference_cases() {
    std::vector<ReferenceCase> cases;
    for (const EndCase &c : kEndCases) {
        cases.push_back({std::string(c.name) + "Statuses", end_file(c, true), kStatusSearch});
        // FROM statuses and a call that last past the end are shown cut.
        if (!has_from_file(c)) continue;
        cases.push_back({std::string(c.name) + "FromStatuses", end_from_file(c), kStatusSearch});
        cases.push_back({std::string(c.name) + "CutCall", end_from_file(c), kCallSearch});
    }
    cases.push_back({"SmallPagesAtTheEdgeCall", end_file(kEndCases[0], true), kCallSearch});
    return cases;
}

std::vector<ReferenceCase> begin_reference_cases() {
    std::vector<ReferenceCase> cases;
    for (const BeginCase &c : kBeginCases) {
        if (c.statuses) cases.push_back({std::string(c.name) + "Statuses", c.file, kStatusSearch});
        cases.push_back({std::string(c.name) + "Calls", c.file, kCallSearch});
    }
    cases.push_back({"FromStatusBegunAtALeafEdgeStatuses", "from_edge.zoq", kStatusSearch});
    return cases;
}

std::string reference_case_name(const ::testing::TestParamInfo<ReferenceCase> &info) {
    return info.param.name;
}

class ReferencesBeforeTheEnd : public EndFiles, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ReferencesBeforeTheEnd, StartAtTheReferencedMatchOrTheNextOne) {
    references_start_at_their_match(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, ReferencesBeforeTheEnd, ::testing::ValuesIn(end_reference_cases()),
                         reference_case_name);

class ReferencesAfterTheBegin : public BeginFiles, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ReferencesAfterTheBegin, StartAtTheReferencedMatchOrTheNextOne) {
    references_start_at_their_match(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Files, ReferencesAfterTheBegin, ::testing::ValuesIn(begin_reference_cases()),
                         reference_case_name);

} // namespace
