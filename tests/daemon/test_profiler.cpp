// The profiler export: the file of a fixture with several threads, nested
// and recursive calls, two address spaces and names that need escaping
// against its golden text; every entry line as JSON; the function data
// worked out by hand; progress lines; failures that leave no file; cancels;
// and the batch profile mode of start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/test_fifo.h"
#include "daemon_fixture.h"
#include "daemon_runner.h"
#include "dataset_fixture.h"
#include "suite_fixture.h"
#include "daemon/daemon_state.h"
#include "daemon/profiler.h"
#include "storage/format/zoq_header.h"

namespace {

using daemon_run::fs::path;
using Lines = std::vector<std::string>;

// Address spaces "alpha \"one\"" (0x10) and "beta\x01" (0x11, executable
// "b\c.elf"); in alpha the threads "main" (0x20) and "tab\there" (0x21)
// with calls, "idle" (0x22) with a status only and a hidden one; in beta
// "remote" (0x23) with calls. The status "Running" has the THICK flag.
//
// main: work 1000-2000 calling say 1100-1200, leaf 1300-1400, say 1500-1700;
//       work 3000-4000 calling work 3200-3800, which calls leaf 3300-3400;
//       say 4100-4500; work 5000-5100 and work 5100-5200 back to back.
//       Running 900-1450 and 3100-7000.
// tab:  work 2000-2600 calling leaf 2100-2200; running 2000-2300.
// idle: running 1000-3000.
// remote: rwork 1000-1800 calling rwork 1200-1400; running 900-1300.
const char *kProfileScript = R"(TGT frequency=1000000000
ADL id=0x10 name="alpha \"one\"" exe="a.elf"
ADL id=0x11 name="beta\x01" exe="b\\c.elf"
ETD key=1 name="state" status=1
ESD key=1 number=0 name="Running" red=255 green=128 blue=0 flag0=1 flag1=1
ESD key=1 number=1 name="Ready \\ waiting"
TDL id=0x20 vas=0x10 name="main" status_enum=0x8001
TDL id=0x21 vas=0x10 name="tab\there" status_enum=0x8001
TDL id=0x22 vas=0x10 name="idle" status_enum=0x8001
TDL id=0x23 vas=0x11 name="remote" status_enum=0x8001
TDL id=0x24 vas=0x10 name="hidden" status_enum=0x8001 hidden=1
FDL name="work" vas=0x10 exe="a.elf" low=0x1000 high=0x10ff
FDL name="say \"hi\" \\ now" vas=0x10 exe="a.elf" low=0x1100 high=0x11ff
FDL name="leaf" vas=0x10 exe="a.elf" low=0x1200 high=0x12ff
FDL name="rwork" vas=0x11 exe="b\\c.elf" low=0x2000 high=0x20ff
PRP key=FILE_UNIQUIFIER value=0x5eed
STS time=7000 task=0x20 status=1
FNC time=5200 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=5100 task=0x20 kind=ENTER depth=0 address=0x1000
FNC time=5100 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=5000 task=0x20 kind=ENTER depth=0 address=0x1000
FNC time=4500 task=0x20 kind=LEAVE depth=0 address=0x1100
FNC time=4100 task=0x20 kind=ENTER depth=0 address=0x1100
FNC time=4000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=3800 task=0x20 kind=LEAVE depth=1 address=0x1000
FNC time=3400 task=0x20 kind=LEAVE depth=2 address=0x1200
FNC time=3300 task=0x20 kind=ENTER depth=2 address=0x1200
FNC time=3200 task=0x20 kind=ENTER depth=1 address=0x1000
STS time=3100 task=0x20 status=0
FNC time=3000 task=0x20 kind=ENTER depth=0 address=0x1000
STS time=3000 task=0x22 status=1
FNC time=2600 task=0x21 kind=LEAVE depth=0 address=0x1000
STS time=2300 task=0x21 status=1
FNC time=2200 task=0x21 kind=LEAVE depth=1 address=0x1200
FNC time=2100 task=0x21 kind=ENTER depth=1 address=0x1200
FNC time=2000 task=0x21 kind=ENTER depth=0 address=0x1000
STS time=2000 task=0x21 status=0
FNC time=2000 task=0x20 kind=LEAVE depth=0 address=0x1000
FNC time=1800 task=0x23 kind=LEAVE depth=0 address=0x2000
FNC time=1700 task=0x20 kind=LEAVE depth=1 address=0x1100
FNC time=1500 task=0x20 kind=ENTER depth=1 address=0x1100
STS time=1450 task=0x20 status=1
FNC time=1400 task=0x20 kind=LEAVE depth=1 address=0x1200
FNC time=1400 task=0x23 kind=LEAVE depth=1 address=0x2000
FNC time=1300 task=0x20 kind=ENTER depth=1 address=0x1200
STS time=1300 task=0x23 status=1
FNC time=1200 task=0x20 kind=LEAVE depth=1 address=0x1100
FNC time=1200 task=0x23 kind=ENTER depth=1 address=0x2000
FNC time=1100 task=0x20 kind=ENTER depth=1 address=0x1100
FNC time=1000 task=0x20 kind=ENTER depth=0 address=0x1000
FNC time=1000 task=0x23 kind=ENTER depth=0 address=0x2000
STS time=1000 task=0x22 status=0
STS time=1000 task=0x24 status=0
STS time=900 task=0x20 status=0
STS time=900 task=0x23 status=0
)";

// Enough calls on small pages for several slices.
constexpr int kManyCalls = 100000;
const char *kSmallPages = "option raw_page_size 8192\noption branch_page_size 8192\n";

path golden_path() {
    return path(__FILE__).parent_path() / "profiler_golden.jsonl";
}

// ---- A small JSON reader: whether a line is one JSON value, and the
// top-level members of an object with their decoded strings or raw texts ----

struct Json {
    const std::string &s;
    size_t i = 0;
    std::map<std::string, std::string> members;

    void space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
            i++;
    }
    bool string(std::string *out) {
        if (i >= s.size() || s[i] != '"')
            return false;
        for (i++; i < s.size(); i++) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                i++;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c != '\\') {
                out->push_back(static_cast<char>(c));
                continue;
            }
            if (++i >= s.size())
                return false;
            switch (s[i]) {
            case '"': out->push_back('"'); break;
            case '\\': out->push_back('\\'); break;
            case '/': out->push_back('/'); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                if (i + 4 >= s.size())
                    return false;
                unsigned code = 0;
                for (int k = 1; k <= 4; k++) {
                    char h = s[i + k];
                    if (!std::isxdigit(static_cast<unsigned char>(h)))
                        return false;
                    code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(h))
                                                                 ? h - '0'
                                                                 : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
                }
                if (code > 0xFF)
                    return false; // the writer only escapes single bytes
                out->push_back(static_cast<char>(code));
                i += 4;
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool number(std::string *out) {
        size_t start = i;
        if (i < s.size() && s[i] == '-')
            i++;
        size_t digits = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])))
            i++;
        if (i == digits || (s[digits] == '0' && i - digits > 1))
            return false;
        *out = s.substr(start, i - start);
        return true;
    }
    bool value(std::string *out, bool top) {
        space();
        if (i >= s.size())
            return false;
        if (s[i] == '"')
            return string(out);
        if (s[i] == '{')
            return object(top);
        for (const char *word : {"true", "false", "null"})
            if (s.compare(i, std::strlen(word), word) == 0) {
                i += std::strlen(word);
                *out = word;
                return true;
            }
        return number(out);
    }
    bool object(bool top) {
        i++; // '{'
        space();
        if (i < s.size() && s[i] == '}') {
            i++;
            return true;
        }
        for (;;) {
            space();
            std::string key, v;
            if (!string(&key))
                return false;
            space();
            if (i >= s.size() || s[i++] != ':')
                return false;
            if (!value(&v, false))
                return false;
            if (top)
                members[key] = v;
            space();
            if (i < s.size() && s[i] == ',') {
                i++;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            return false;
        }
    }
    // The whole text is one JSON object.
    bool parse() {
        space();
        if (i >= s.size() || s[i] != '{')
            return false;
        std::string ignored;
        if (!value(&ignored, true))
            return false;
        space();
        return i == s.size();
    }
};

// The entry lines of a profile file (one JSON object each).
Lines entry_lines(const std::string &text) {
    Lines entries;
    for (const std::string &line : testutil::split_lines(text))
        if (line.rfind("{\"", 0) == 0)
            entries.push_back(line);
    return entries;
}

std::map<std::string, std::string> members_of(const std::string &line) {
    Json j{line, 0, {}};
    EXPECT_TRUE(j.parse()) << line;
    return j.members;
}

// ---- Through the real binary ----

// The batch mode takes its trace and output as the first two arguments.
daemon_run::DaemonRun run_daemon(const std::vector<std::string> &args, const std::string &script) {
    return dstest::run_once(script, args);
}

// The names in dir that start with prefix.
Lines names_with_prefix(const std::string &dir, const std::string &prefix) {
    Lines names;
    for (const auto &entry : daemon_run::fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The file profiled once for the whole suite.
class ProfilerFile : public dstest::TraceSuite<ProfilerFile> {
public:
    static dstest::TraceScripts traces() { return {{"profile.zoq", kProfileScript}}; }

protected:
    static void SetUpTestSuite() {
        TraceSuite::SetUpTestSuite();
        if (!written_)
            return;
        daemon_run::DaemonRun r = run_daemon(
            {}, "load " + trace("profile.zoq") + "\nprofile " + trace("out.jsonl") + " 0 10000\nqexit\n");
        exit_code_ = r.exit_code;
        out_ = r.out;
        err_ = r.err;
        text_ = testutil::read_all(trace("out.jsonl"));
    }

    // FNC_DATA by thread and PC: {COUNT, TIME, TOTAL_TIME, RUNNING_TIME}.
    static std::map<std::pair<std::string, std::string>, std::vector<std::string>> function_data() {
        std::map<std::pair<std::string, std::string>, std::vector<std::string>> data;
        for (const std::string &line : entry_lines(text_)) {
            auto m = members_of(line);
            if (m["ENTRY"] == "FNC_DATA")
                data[{m["SWT_ID"], m["PC"]}] = {m["COUNT"], m["TIME"], m["TOTAL_TIME"], m["RUNNING_TIME"]};
        }
        return data;
    }

    static int exit_code_;
    static Lines out_, err_;
    static std::string text_;
};
int ProfilerFile::exit_code_ = 0;
Lines ProfilerFile::out_, ProfilerFile::err_;
std::string ProfilerFile::text_;

TEST_F(ProfilerFile, MatchesItsGoldenText) {
    EXPECT_EQ(exit_code_, 0);
    EXPECT_EQ(out_, Lines{"profiler_done"});
    EXPECT_EQ(err_, Lines{});
    std::string golden = testutil::read_all(golden_path());
    ASSERT_FALSE(golden.empty()) << golden_path();
    EXPECT_EQ(text_, golden);
    // Only the finished file is left, under its own name.
    EXPECT_EQ(names_with_prefix(dir_->dir, "out"), Lines{"out.jsonl"});
}

TEST_F(ProfilerFile, EveryEntryLineIsJsonAndNamesComeBackUnchanged) {
    Lines entries = entry_lines(text_);
    ASSERT_FALSE(entries.empty());
    std::map<std::string, std::vector<std::string>> names;
    for (const std::string &line : entries) {
        auto m = members_of(line);
        for (const char *key : {"NAME", "EXECUTABLE"})
            if (m.count(key))
                names[m["ENTRY"]].push_back(m[key]);
    }
    // Every other line is a comment, a brace or empty.
    for (const std::string &line : testutil::split_lines(text_)) {
        bool entry = line.rfind("{\"", 0) == 0;
        EXPECT_TRUE(entry || line.empty() || line == "{" || line == "}" || line.rfind("// ", 0) == 0) << line;
    }
    EXPECT_EQ(names["ADL"], (Lines{"alpha \"one\"", "a.elf", "beta\x01", "b\\c.elf"}));
    EXPECT_EQ(names["TDL"], (Lines{"main", "tab\there", "idle", "remote"}));
    EXPECT_EQ(names["FDL"], (Lines{"work", "say \"hi\" \\ now", "leaf", "rwork"}));
    EXPECT_EQ(names["ETD"], (Lines{"Core State", "state"}));
    EXPECT_EQ(names["ESD"],
              (Lines{"Running", "Not Running", "NO STATUS", "Running", "Ready \\ waiting", "NO STATUS"}));
}

// The numbers of the fixture's comment, worked out by hand.
TEST_F(ProfilerFile, FunctionDataCountsEveryCallAndEveryGap) {
    auto data = function_data();
    using Key = std::pair<std::string, std::string>;
    const std::string work = std::to_string(0x1000), say = std::to_string(0x1100), leaf = std::to_string(0x1200),
                      rwork = std::to_string(0x2000);
    // main's work: five calls (the two back-to-back outermost ones both
    // count, the recursive one too); inclusive 1000 + 1000 + 600 + 100 + 100.
    // Own time: the first call less its three callees (300 + 100 + 100 +
    // 100), the outer recursive call 200 + 200, the inner 400 + 100, and the
    // last two 100 each. Running: 50 + 100 + 100 of the first call's gaps
    // (running until 1450), 200 + 100 and 500 in the recursion (from 3100),
    // and 100 + 100.
    EXPECT_EQ(data[Key("32", work)], (Lines{"5", "1700", "2800", "1250"}));
    // say: 1100-1200 (running), 1500-1700 (ready), 4100-4500 (running).
    EXPECT_EQ(data[Key("32", say)], (Lines{"3", "700", "700", "500"}));
    // leaf: once under each work, both running.
    EXPECT_EQ(data[Key("32", leaf)], (Lines{"2", "200", "200", "200"}));
    // The same functions in the second thread have records of their own.
    EXPECT_EQ(data[Key("33", work)], (Lines{"1", "500", "600", "200"}));
    EXPECT_EQ(data[Key("33", leaf)], (Lines{"1", "100", "100", "100"}));
    // The recursion in the second address space: own 600 + 200, running
    // 200 outside the inner call and 100 in it.
    EXPECT_EQ(data[Key("35", rwork)], (Lines{"2", "800", "1000", "300"}));
    EXPECT_EQ(data.size(), 6u);
}

TEST_F(ProfilerFile, ThreadsWithoutCallsGetTheirRunningTime) {
    Lines no_fee;
    for (const std::string &line : entry_lines(text_))
        if (members_of(line)["ENTRY"] == "NO_FEE_SWT")
            no_fee.push_back(line);
    EXPECT_EQ(no_fee, Lines{"{\"ENTRY\":\"NO_FEE_SWT\",\"SWT_ID\":34,\"VAS_ID\":16,\"TIME\":2000}"});
}

// A thread declaration gives its task's status enumeration key as the file
// stores it, with the top bit that marks it as an enumeration key.
TEST(ProfilerThreads, StatusIsTheStoredEnumerationKey) {
    struct Case {
        const char *status_enum;
        const char *status;
    };
    // The file's enumerations: 0 "Core State", 1 "state", 2 "other".
    for (const Case &c : {Case{"0x8001", "32769"}, Case{"0x8002", "32770"}}) {
        dstest::TempDir dir;
        const std::string script = std::string("TGT frequency=1000\nADL id=0x10 name=\"p\" exe=\"p.elf\"\n"
                                               "ETD key=1 name=\"state\" status=1\n"
                                               "ESD key=1 number=0 name=\"Running\" flag1=1\n"
                                               "ETD key=2 name=\"other\" status=1\n"
                                               "ESD key=2 number=0 name=\"On\" flag1=1\n"
                                               "TDL id=0x20 vas=0x10 name=\"t\" status_enum=") +
                                   c.status_enum +
                                   "\nPRP key=FILE_UNIQUIFIER value=0x5eed\nSTS time=100 task=0x20 status=0\n";
        ASSERT_EQ(dstest::run_zoqgen(dir, script, dir.path("t.zoq")), 0);
        daemon_run::DaemonRun r =
            run_daemon({}, "load " + dir.path("t.zoq") + "\nprofile " + dir.path("out.jsonl") + " 0 1000\nqexit\n");
        EXPECT_EQ(r.out, Lines{"profiler_done"});
        Lines statuses;
        for (const std::string &line : entry_lines(testutil::read_all(dir.path("out.jsonl"))))
            if (auto m = members_of(line); m["ENTRY"] == "TDL")
                statuses.push_back(m["STATUS"]);
        EXPECT_EQ(statuses, Lines{c.status}) << c.status_enum;
    }
}

// A file without address spaces still has its frame.
TEST(ProfilerEmpty, WithoutAddressSpacesTheFileKeepsItsFrame) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, "TGT frequency=1000\nPRP key=FILE_UNIQUIFIER value=0x5eed\n",
                                 dir.path("empty.zoq")),
              0);
    daemon_run::DaemonRun r =
        run_daemon({}, "load " + dir.path("empty.zoq") + "\nprofile " + dir.path("out.jsonl") + " 5 25\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{"profiler_done"});
    std::string text = testutil::read_all(dir.path("out.jsonl"));
    EXPECT_NE(text.find("\"FREQUENCY\":4000000000,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"TOTAL_TSC\":20}"), std::string::npos) << text;
    for (const char *entry : {"\"ADL\"", "\"TDL\"", "FNC_DATA"})
        EXPECT_EQ(text.find(entry), std::string::npos) << entry;
    const std::string tail = "{\"METADATA\":\"END\"}\n\n\n}\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// ---- Function records ----

// A key with the thread id all ones finds the function in any thread; the
// address space, the function index and the code must match.
TEST(ProfilerRecords, EqualityTakesAnyThreadForAllOnes) {
    const profiler_fn_record a{32, 16, 0x1000, 1, 7, 0, 0, 0, 0};
    struct Case {
        profiler_fn_record other;
        bool equal;
    };
    const Case cases[] = {
        {{32, 16, 0x1000, 1, 7, 5, 5, 5, 5}, true},            // the counts do not matter
        {{33, 16, 0x1000, 1, 7, 0, 0, 0, 0}, false},           // another thread
        {{PROFILER_ANY_THREAD, 16, 0, 1, 7, 0, 0, 0, 0}, true}, // any thread; the PC does not matter
        {{PROFILER_ANY_THREAD, 17, 0x1000, 1, 7, 0, 0, 0, 0}, false},
        {{PROFILER_ANY_THREAD, 16, 0x1000, 6, 7, 0, 0, 0, 0}, false},
        {{PROFILER_ANY_THREAD, 16, 0x1000, 1, 8, 0, 0, 0, 0}, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(profiler_fn_equal(&a, &c.other) != 0, c.equal) << c.other.swt_id << " " << c.other.vas_id;
        EXPECT_EQ(profiler_fn_equal(&c.other, &a) != 0, c.equal) << c.other.swt_id << " " << c.other.vas_id;
    }
    // The hash leaves the thread out, so a key for any thread probes where
    // the thread's own record lies: the index times the low half of the VAS id.
    const profiler_fn_record any{PROFILER_ANY_THREAD, 0x100000010ull, 0, 1, 7, 0, 0, 0, 0};
    EXPECT_EQ(profiler_fn_hash(&a), 7u * 16u);
    EXPECT_EQ(profiler_fn_hash(&any), 7u * 16u);
}

// ---- Failures ----

struct FailureCase {
    const char *name;
    std::string target; // @ is the test folder
    Lines out;
};

void PrintTo(const FailureCase &c, std::ostream *os) {
    *os << c.name;
}

class ProfilerFailure : public ::testing::TestWithParam<FailureCase> {};

// An output that cannot be opened answers "profiler error"; one that cannot
// be written to the end tells the viewer so and still ends with
// "profiler_done". Neither leaves a file behind; the next export starts
// afresh and finishes.
TEST_P(ProfilerFailure, AnswersItsFailureAndLeavesNoFile) {
    const FailureCase &c = GetParam();
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    daemon_run::fs::create_directories(dir.path("folder"));
    testutil::Fifo fifo(dir.path("fifo"), false);
    std::string target = c.target;
    if (target[0] == '@')
        target = dir.dir + target.substr(1);
    daemon_run::DaemonRun r = run_daemon({}, "load " + dir.path("profile.zoq") + "\nprofile " + target +
                                                 " 0 10000\nprofile " + dir.path("good.jsonl") + " 0 10000\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    Lines expected = c.out;
    expected.push_back("profiler_done");
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(testutil::read_all(dir.path("good.jsonl")), testutil::read_all(golden_path()));
    EXPECT_EQ(names_with_prefix(dir.dir, "missing"), Lines{});
    EXPECT_EQ(names_with_prefix(dir.dir, "folder"), Lines{"folder"});
    EXPECT_TRUE(daemon_run::fs::is_directory(dir.path("folder")));
    EXPECT_EQ(names_with_prefix(dir.dir, "fifo"), Lines{"fifo"});
    EXPECT_TRUE(fifo.is_fifo());
    EXPECT_EQ(names_with_prefix(dir.dir, "good"), Lines{"good.jsonl"});
    // The device is written in place, never replaced.
    EXPECT_TRUE(daemon_run::fs::is_character_file("/dev/full"));
    EXPECT_EQ(names_with_prefix("/dev", "full."), Lines{});
}

const FailureCase kFailures[] = {
    {"MissingFolder", "@/missing/out.jsonl", {"profiler error"}},
    {"Folder", "@/folder", {"profiler error"}},
    // Nobody reads it: the open would wait for good.
    {"FifoWithoutReader", "@/fifo", {"profiler error"}},
    {"FullDisk",
     "/dev/full",
     {"user_message \"ZOQ Profiler could not finish writing to output pjl file. Possibly out of disk space.\"",
      "profiler_done"}},
};

INSTANTIATE_TEST_SUITE_P(Targets, ProfilerFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase> &info) { return std::string(info.param.name); });

// A profile that the file size limit cuts short: the viewer is told, the
// export still ends with its terminal reply, and neither the cut file nor
// the older one is left under the target's name (every export removes an
// older file first), nor a partial file beside it.
TEST(ProfilerWriteError, AFileCutShortIsReportedAndNotLeft) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    testutil::write_file(dir.path("out.jsonl"), "an older profile\n");
    daemon_run::DaemonRun r = dstest::run_once(
        "load " + dir.path("profile.zoq") + "\nprofile " + dir.path("out.jsonl") + " 0 10000\nqexit\n", {}, false,
        1024);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              (Lines{"user_message \"ZOQ Profiler could not finish writing to output pjl file. Possibly out of disk "
                     "space.\"",
                     "profiler_done"}));
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(names_with_prefix(dir.dir, "out"), Lines{});
}

// A FIFO with a reader is written in place, as a file would be.
TEST(ProfilerFifo, WithAReaderTheProfileGoesIntoIt) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    testutil::Fifo fifo(dir.path("fifo"), true);
    daemon_run::DaemonRun r = run_daemon(
        {}, "load " + dir.path("profile.zoq") + "\nprofile " + fifo.path() + " 0 10000\nqexit\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{"profiler_done"});
    EXPECT_EQ(fifo.drain(), testutil::read_all(golden_path()));
    EXPECT_TRUE(fifo.is_fifo());
}

// ---- Batch profile mode ----

TEST(ProfilerBatch, WritesTheFileAndExits) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    daemon_run::DaemonRun r = run_daemon({dir.path("profile.zoq"), dir.path("batch.jsonl"), "-XSimpleJSON"}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{"profiler_done"});
    std::string text = testutil::read_all(dir.path("batch.jsonl"));
    // The same threads and functions as an export of the whole file.
    std::string golden = testutil::read_all(golden_path());
    for (const std::string &line : entry_lines(golden)) {
        auto m = members_of(line);
        if (m["ENTRY"] == "FNC_DATA" || m["ENTRY"] == "FDL" || m["ENTRY"] == "TDL" || m["ENTRY"] == "NO_FEE_SWT") {
            EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
        }
    }
    for (const std::string &line : entry_lines(text))
        members_of(line);
    EXPECT_EQ(names_with_prefix(dir.dir, "batch"), Lines{"batch.jsonl"});
}

// -min and -max in any case set the range; the end stops at the file's last
// TSC. A thread whose calls all lie outside the range is reported as one
// without call data.
TEST(ProfilerBatch, TakesItsRangeFromMinAndMax) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    daemon_run::DaemonRun r = run_daemon(
        {dir.path("profile.zoq"), dir.path("batch.jsonl"), "-XSimpleJSON", "-MIN", "6000", "-max", "9000"}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{"profiler_done"});
    std::string text = testutil::read_all(dir.path("batch.jsonl"));
    EXPECT_NE(text.find("\"TOTAL_TSC\":1000}"), std::string::npos) << text;
    EXPECT_NE(text.find("{\"ENTRY\":\"NO_FEE_SWT\",\"SWT_ID\":32,\"VAS_ID\":16,\"TIME\":1000}\n"), std::string::npos)
        << text;
    EXPECT_EQ(text.find("FNC_DATA"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"FDL\""), std::string::npos) << text;
}

// A FIFO as the batch mode's output: without a reader the export cannot
// start and the daemon ends at once; with one the profile goes into it as
// it goes into a file.
TEST(ProfilerBatch, IntoAFifo) {
    dstest::TempDir dir;
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, dir.path("profile.zoq")), 0);
    daemon_run::DaemonRun file = run_daemon({dir.path("profile.zoq"), dir.path("batch.jsonl"), "-XSimpleJSON"}, "");
    ASSERT_EQ(file.out, Lines{"profiler_done"});
    for (bool reader : {false, true}) {
        testutil::Fifo fifo(dir.path(reader ? "read" : "unread"), reader);
        daemon_run::DaemonRun r = run_daemon({dir.path("profile.zoq"), fifo.path(), "-XSimpleJSON"}, "");
        EXPECT_EQ(r.exit_code, 0) << reader;
        EXPECT_EQ(r.out, Lines{reader ? "profiler_done" : "profiler error"}) << reader;
        if (reader) {
            EXPECT_EQ(fifo.drain(), testutil::read_all(dir.path("batch.jsonl")));
        }
        EXPECT_TRUE(fifo.is_fifo()) << reader;
    }
}

TEST(ProfilerBatch, ATraceThatCannotLoadEndsQuietly) {
    dstest::TempDir dir;
    testutil::write_file(dir.path("broken.zoq"), "not a trace file");
    for (const std::string &trace : {dir.path("broken.zoq"), dir.path("absent.zoq")}) {
        daemon_run::DaemonRun r = run_daemon({trace, dir.path("batch.jsonl"), "-XSimpleJSON"}, "");
        EXPECT_EQ(r.exit_code, 0) << trace;
        EXPECT_EQ(r.out, Lines{}) << trace;
        EXPECT_FALSE(daemon_run::fs::exists(dir.path("batch.jsonl"))) << trace;
    }
}

// A trace whose complete range begins after its last TSC loads, and its
// dataset is refused: the batch mode ends as for a trace it cannot load,
// with the message, and the loaded file goes with the failure (under the
// leak checks of the sanitizer build a file left unreachable would make the
// exit code 1).
TEST(ProfilerBatch, ATraceWithInconsistentTimeBoundsEndsQuietly) {
    dstest::TempDir dir;
    const std::string trace = dir.path("profile.zoq");
    ASSERT_EQ(dstest::run_zoqgen(dir, kProfileScript, trace), 0);
    std::string bytes = testutil::read_all(trace);
    auto *data = reinterpret_cast<uint8_t *>(bytes.data());
    ZOQ_Header header;
    ZOQ_HeaderDecode(&header, data);
    ASSERT_LE(header.metadataOffset + ZOQ_MetadataSize, bytes.size());
    ZOQ_Metadata metadata;
    ZOQ_MetadataDecode(&metadata, data + header.metadataOffset);
    metadata.validFromTsc = metadata.lastTsc + 1000;
    ZOQ_MetadataEncode(data + header.metadataOffset, &metadata);
    testutil::write_file(trace, bytes);
    daemon_run::DaemonRun r = run_daemon({trace, dir.path("batch.jsonl"), "-XSimpleJSON"}, "");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, Lines{});
    EXPECT_EQ(r.err, Lines{"varnel_search: error: Time bounds are inconsistent in " + trace});
    EXPECT_FALSE(daemon_run::fs::exists(dir.path("batch.jsonl")));
}

// ---- In process: slices, progress and cancels ----

class ProfilerSlices : public dstest::TraceSuite<ProfilerSlices, daemon_test::DaemonFixture> {
public:
    static dstest::TraceScripts traces() {
        return {{"many.zoq", dstest::many_calls_script(kManyCalls, kSmallPages)}};
    }

protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(TraceSuite::SetUp());
        work_ = testutil::test_dir().string();
        input(("load " + trace("many.zoq")).c_str());
        drain();
        ASSERT_EQ(out(), Lines{});
    }
    void TearDown() override {
        profiler_reset();
        input("qexit");
        drain();
        daemon_test::DaemonFixture::TearDown();
    }
    std::string target(const char *name) const { return work_ + "/" + name; }
    void profile(const char *name) { input(("profile " + target(name)).c_str()); }

    std::string work_;
};

TEST_F(ProfilerSlices, ReportsProgressBetweenSlices) {
    profile("out.jsonl");
    int idles = drain(100000);
    Lines lines = out();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "profiler_done");
    lines.pop_back();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GT(idles, static_cast<int>(lines.size()));
    int last = 0;
    for (const std::string &line : lines) {
        ASSERT_EQ(line.rfind("profiler percent ", 0), 0u) << line;
        int percent = std::stoi(line.substr(17));
        EXPECT_GT(percent, last) << line;
        EXPECT_LE(percent, 100) << line;
        last = percent;
    }
    std::string text = testutil::read_all(target("out.jsonl"));
    EXPECT_NE(text.find("\"PC\":4096,\"COUNT\":" + std::to_string(kManyCalls) + ",\"TIME\":" +
                        std::to_string(10 * kManyCalls) + ",\"TOTAL_TIME\":" + std::to_string(10 * kManyCalls) +
                        ",\"RUNNING_TIME\":" + std::to_string(10 * kManyCalls) + ","),
              std::string::npos);
    EXPECT_EQ(names_with_prefix(work_, "out"), Lines{"out.jsonl"});
}

// A cancel while the export runs ends it without a reply and leaves no file.
TEST_F(ProfilerSlices, CancelledWhileRunningEndsWithoutReply) {
    testutil::write_file(target("out.jsonl"), "an older profile\n");
    profile("out.jsonl");
    idle(); // the command
    idle(); // the first slice
    idle();
    ASSERT_FALSE(profiler_idle());
    input("cancel_profiler");
    EXPECT_TRUE(profiler_idle());
    drain();
    for (const std::string &line : out())
        EXPECT_EQ(line.rfind("profiler percent ", 0), 0u) << line;
    EXPECT_EQ(names_with_prefix(work_, "out"), Lines{});
    // A new export runs normally afterwards.
    profile("again.jsonl");
    drain(100000);
    Lines lines = out();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "profiler_done");
    EXPECT_EQ(names_with_prefix(work_, "again"), Lines{"again.jsonl"});
}

// A deferred cancel counts finished exports: after the first one it cancels
// the queued second, which ends with its terminal reply and writes nothing.
TEST_F(ProfilerSlices, FinishedExportsCountDownDeferredCancels) {
    input("cancel_profiler 1");
    profile("first.jsonl");
    profile("second.jsonl");
    drain(100000);
    Lines replies;
    for (const std::string &line : out())
        if (line.rfind("profiler percent ", 0) != 0)
            replies.push_back(line);
    EXPECT_EQ(replies, (Lines{"profiler_done", "profiler_done"}));
    EXPECT_EQ(names_with_prefix(work_, "first"), Lines{"first.jsonl"});
    EXPECT_EQ(names_with_prefix(work_, "second"), Lines{});
}

} // namespace
