/*
 * Runs a program that crashes on purpose as a child process and checks what it leaves behind: exit
 * code, messages, XML report, crash dump and the tools it starts. CrashProgramTest gives each test
 * a scratch directory that is also the child's temporary folder, and can place a copy of the
 * program there beside shell scripts acting as the tools. What lies beside the program decides
 * whether the report goes to standard error or to a file, so each test picks its layout first.
 * Output is compared with regular expressions, because addresses, process ids and file names vary.
 * The last tests call the name, file and directory functions directly in the test process.
 */
#include "foundation/gencrash.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "run_program.h"
#include "velor_dump_reader.h"
#include "test_files.h"

namespace {

// Expected in the messages and the prog element, and also used as the file name of the copy.
const std::string kProgram = "foundation_crash_fault";


// In the replacement $& stands for the matched character and the backslash is literal, so "a.b"
// becomes "a\.b". Paths need this before they go into a pattern.
std::string regex_escape(const std::string &s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

// Without a slash rfind gives npos and the whole path comes back unchanged.
std::string dirname_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

bool write_script(const std::string &path, const std::string &body) {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body;
    // Closed before chmod, so that the text is written out and no write handle is left when the
    // child runs the script.
    out.close();
    return chmod(path.c_str(), 0755) == 0;
}

// A copy rather than a link gives the program a directory of its own in the scratch area, which
// the rundir element is then compared with.
bool copy_program(const std::string &to) {
    std::ifstream in(CRASH_FAULT_PATH, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    out.close();
    return in && chmod(to.c_str(), 0755) == 0;
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// The report between the crash-dump notice and the closing tag.
std::string report_pattern(const std::string &signal_element, const std::string &wezpath, const std::string &rundir) {
    // signal_element goes in unescaped because callers pass a pattern; wezpath and rundir are
    // plain paths and get escaped. The second logged command shows that markup characters are
    // escaped in the report. Build directory, description and time slots may be absent.
    return "<troubleinfo version=\"1\">\n" + signal_element + "\n<wezpath>" + regex_escape(wezpath) +
           "</wezpath>\n"
           "<stacktrace>\n(<frame><addr>0x[0-9a-f]{8,}</addr></frame>\n){1,50}</stacktrace>\n"
           "<cmdlog>\n<cmd>first command</cmd>\n<cmd>&lt;x &amp; y&gt;</cmd>\n</cmdlog>\n"
           "<prog>" + kProgram + "</prog><feature>4310</feature><host>55</host><version>[0-9]+</version>\n"
           "<rundir>" + regex_escape(rundir) + "</rundir>\n"
           "(<builddir>[^<\n]*</builddir>\n)?(<what>[^<\n]*</what>\n)?"
           "(<timeslot slot=\"[0-8]\">-?[0-9]+</timeslot>\n)*"
           "</troubleinfo>\n";
}

class CrashProgramTest : public DirTest {
protected:
    ProgramResult run(const std::string &program, std::vector<std::string> args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
        // The program's path becomes argv[0], which is also the file that gets started. Entries in
        // env win over the scratch defaults, so a test can set KYT_WEZ_DUMP_PATH although it is
        // otherwise removed.
        args.insert(args.begin(), program);
        return run_with_scratch_tmp(args, std::move(env), dir_);
    }
    // A copy of the fault program in a directory of its own, with stand-in tools.
    std::string program_with_tools(const std::string &pelrun_body, const std::string &pelkon_body = "") {
        // Call this once per test, as a second mkdir of the same bin directory fails. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value. An empty
        // pelkon_body leaves that tool out.
        std::string bin = dir_ + "/bin";
        EXPECT_EQ(mkdir(bin.c_str(), 0755), 0);
        EXPECT_TRUE(copy_program(bin + "/" + kProgram));
        EXPECT_TRUE(write_script(bin + "/pelrun", pelrun_body));
        if (!pelkon_body.empty()) {
            EXPECT_TRUE(write_script(bin + "/pelkon", pelkon_body));
        }
        return bin + "/" + kProgram;
    }
};

// signo is the number the crash callback prints. It does not end the child, which is expected to
// exit with 1.
struct FaultCase {
    const char *fault;
    const char *exception;
    const char *access; // NULL: no access element
    int signo;
};

// Shown in test listings by the fault's name rather than as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.fault; }

// err holds one report, of a fault named exception.
void expect_one_report(const std::string &err, const std::string &exception) {
    const std::string report = "<troubleinfo version=\"1\">\n<signal><signo>" + exception + "</signo>";
    // A failed ASSERT leaves only this helper, not the test that called it.
    size_t at = err.find(report);
    ASSERT_NE(at, std::string::npos) << err;
    // Searching on from one character past the first match finds any repeat of the same opening.
    EXPECT_EQ(err.find(report, at + 1), std::string::npos) << err;
}

class CrashFaultTest : public CrashProgramTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(CrashFaultTest, ReportOnStandardErrorWithoutTheTool) {
    const FaultCase c = GetParam();
    ProgramResult r = run(CRASH_FAULT_PATH, {c.fault});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);

    // Only the start of the dump folder's name is fixed; the pattern below adds a free middle
    // part, the child's process id and _0000.
    std::string dump_dir = dir_ + "/KYT_WEZ_";
    std::smatch m;
    // The access element appears only for faults that have one, and its address must be zero.
    std::string signal_element = std::string("<signal><signo>") + c.exception +
                                 "</signo><addr>(0x[0-9a-f]{8,})</addr>" +
                                 (c.access ? std::string("<access>") + c.access + "</access><addr>0x0+</addr>" : "") +
                                 "</signal>";
    std::string pattern = "Program \"" + kProgram +
                          "\" has caught a signal\\. WEZ logs of this event are in (" + regex_escape(dump_dir) +
                          "[^\n]*_" + std::to_string(r.pid) + "_0000)\n";
    // Anchored at the start, so the notice must be the first output. Its only group captures the
    // dump folder, which the report has to repeat as wezpath.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^" + pattern))) << r.err;
    std::string wezpath = m[1];
    std::string full = pattern + report_pattern(signal_element, wezpath, dirname_of(CRASH_FAULT_PATH)) + kProgram +
                       ": error: An internal error has occurred\\.\n"
                       "The xml output has been included above\\.\n"
                       "crash callback " + std::to_string(c.signo) + "\n";
    // regex_match has to cover all of standard error, so any extra line fails the test, also one
    // after the callback's.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(full))) << r.err;

    // The stack trace starts at the faulting instruction.
    std::smatch addr, frame;
    ASSERT_TRUE(std::regex_search(r.err, addr, std::regex("<signal><signo>[A-Z_]+</signo><addr>(0x[0-9a-f]+)")));
    ASSERT_TRUE(std::regex_search(r.err, frame, std::regex("<frame><addr>(0x[0-9a-f]+)</addr>")));
    // A stack walk that began inside the signal handler would put a different address in the first
    // frame.
    EXPECT_EQ(addr[1], frame[1]);

    // The crash dump of the faulting (main) thread lies in the private directory.
    struct stat st;
    ASSERT_EQ(stat(wezpath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    VelorDump d = velor_read_dump(wezpath + "/" + std::to_string(r.pid) + ".wez");
    ASSERT_TRUE(d.ok);
    // On Linux the main thread's id equals the process id, so this shows that the dump belongs to
    // the main thread.
    EXPECT_EQ(d.thread_id, static_cast<uint32_t>(r.pid));
    auto records = velor_records(d);
    // Checks the records at both ends only: the first by type, name and value, the last as the
    // command logged just before the fault. Those in between may vary.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].type, 6u);
    EXPECT_EQ(records[0].name, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f");
    EXPECT_EQ(records[0].value, 1u);
    EXPECT_EQ(records.back().name, "command");
    EXPECT_EQ(records.back().text, "before the fault");
}

// read, write, overflow and kill all arrive as SIGSEGV, but overflow is reported under its own
// exception and without an access element. The fault also becomes the test's name, so it has to
// consist of characters that GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(
    Faults, CrashFaultTest,
    testing::Values(FaultCase{"read", "EXCEPTION_ACCESS_VIOLATION", "read", SIGSEGV},
                    FaultCase{"write", "EXCEPTION_ACCESS_VIOLATION", "write", SIGSEGV},
                    FaultCase{"div", "EXCEPTION_INT_DIVIDE_BY_ZERO", nullptr, SIGFPE},
                    FaultCase{"ill", "EXCEPTION_ILLEGAL_INSTRUCTION", nullptr, SIGILL},
                    FaultCase{"overflow", "EXCEPTION_STACK_OVERFLOW", nullptr, SIGSEGV},
                    FaultCase{"kill", "EXCEPTION_ACCESS_VIOLATION", "read", SIGSEGV},
                    FaultCase{"bus", "EXCEPTION_IN_PAGE_ERROR", nullptr, SIGBUS}),
    [](const testing::TestParamInfo<FaultCase> &info) { return std::string(info.param.fault); });

// A fault on a thread other than the main one: that thread writes the
// report, and the main thread, waiting as an event loop does, runs the crash
// callback and the exit hook, once, and ends the process with 1.
TEST_F(CrashProgramTest, AFaultOnAnotherThreadEndsOnTheMainThread) {
    ProgramResult r = run(CRASH_FAULT_PATH, {"thread"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    expect_one_report(r.err, "EXCEPTION_ACCESS_VIOLATION");
    const std::string end = kProgram +
                            ": error: An internal error has occurred.\n"
                            "The xml output has been included above.\n"
                            "crash callback 11\n"
                            "exit hook on the main thread\n";
    // The size is tested first: with shorter output the unsigned subtraction would wrap and
    // compare would throw.
    EXPECT_TRUE(r.err.size() >= end.size() && r.err.compare(r.err.size() - end.size(), end.size(), end) == 0)
        << r.err;
}

// SIGBUS ends as SIGSEGV does, on the main thread and on another, also
// where start-up's crash-dump handlers (KYT_WEZ_DUMP_PATH) took it first:
// exit 1, one report, the closing messages and the crash callback.
TEST_F(CrashProgramTest, SigbusEndsWithOneReportWithAndWithoutADumpPath) {
    struct Case {
        const char *fault;
        bool dump_path;
    };
    for (const Case c : {Case{"bus", false}, Case{"bus", true}, Case{"thread_bus", false}, Case{"thread_bus", true}}) {
        SCOPED_TRACE(std::string(c.fault) + (c.dump_path ? " with a dump path" : " without a dump path"));
        // Named after the fault, so the two runs that set a dump path do not share a folder.
        const std::string dumps = dir_ + "/dumps_" + c.fault;
        std::map<std::string, std::optional<std::string>> env;
        if (c.dump_path) env["KYT_WEZ_DUMP_PATH"] = dumps;
        ProgramResult r = run(CRASH_FAULT_PATH, {c.fault}, env);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.term_signal, 0);
        // With a dump path the notice names exactly that folder and ends the line; without one
        // only the start of a generated name can be compared.
        const std::string notice = "Program \"" + kProgram + "\" has caught a signal. WEZ logs of this event are in " +
                                   (c.dump_path ? dumps + "\n" : dir_ + "/KYT_WEZ_");
        // rfind from position 0 tests for a prefix: the notice has to come first.
        EXPECT_EQ(r.err.rfind(notice, 0), 0u) << r.err;
        expect_one_report(r.err, "EXCEPTION_IN_PAGE_ERROR");
        const std::string end = kProgram +
                                ": error: An internal error has occurred.\n"
                                "The xml output has been included above.\n"
                                "crash callback 7\n";
        // Looked for anywhere, so further output after the callback line is allowed.
        EXPECT_NE(r.err.find(end), std::string::npos) << r.err;
    }
}

TEST_F(CrashProgramTest, WithTheToolBesideTheProgramTheReportGoesToATemporaryFile) {
    // The script leaves a trace on standard error, which is how the test would notice that the
    // tool had been started.
    std::string program = program_with_tools("echo \"pelrun ran\" >&2\nexit 0\n");
    ProgramResult r = run(program, {"write"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::smatch m;
    // The final $ makes the callback line the last output. The group captures the report's path
    // from the suggested command.
    std::string tail = kProgram + ": error: An internal error has occurred\\.\n"
                                  "Run \"pelrun (" + regex_escape(dir_) + "/ky_[^\n]*\\.xml)\" to report this bug\\.\n"
                                  "crash callback 11\n$";
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(tail))) << r.err;
    std::string file = m[1];
    EXPECT_EQ(r.err.find("<troubleinfo"), std::string::npos) << "the report went to standard error";
    EXPECT_EQ(r.err.find("pelrun ran"), std::string::npos) << "the tool ran without the automatic report";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string report = read_file(file);
    std::smatch wez;
    // The dump folder is named on standard error but repeated in the report file, so it is read
    // here to compare the two.
    ASSERT_TRUE(std::regex_search(r.err, wez, std::regex("WEZ logs of this event are in ([^\n]*)\n")));
    std::string signal_element =
        "<signal><signo>EXCEPTION_ACCESS_VIOLATION</signo><addr>0x[0-9a-f]{8,}</addr>"
        "<access>write</access><addr>0x0+</addr></signal>";
    // The copy runs from the scratch bin directory, so rundir is expected there.
    EXPECT_TRUE(std::regex_match(report, std::regex(report_pattern(signal_element, wez[1], dir_ + "/bin"))))
        << report;
}

// The report files in the temporary folder.
std::vector<std::string> report_files(const std::string &dir) {
    std::vector<std::string> found;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        // The lower-case prefix leaves out the KYT_WEZ_ dump folders, and the listing does not
        // descend into bin.
        if (name.rfind("ky", 0) == 0 && e.path().extension() == ".xml") found.push_back(e.path().string());
    }
    return found;
}

TEST_F(CrashProgramTest, WithTheToolANormalExitLeavesNoEmptyReportFile) {
    std::string program = program_with_tools("exit 0\n");
    ProgramResult r = run(program, {"exit"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Has to be checked before the second run, which leaves a report in the same directory.
    EXPECT_TRUE(report_files(dir_).empty());
    // A report that was written stays for the user.
    r = run(program, {"internal", "daemon", "kept report"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> files = report_files(dir_);
    // An ASSERT, because files[0] is read next.
    ASSERT_EQ(files.size(), 1u) << r.err;
    EXPECT_NE(read_file(files[0]).find("<error>kept report</error>"), std::string::npos);
}

TEST_F(CrashProgramTest, AutomaticReportRunsTheToolWithAnArgumentVectorAndDeletesTheFile) {
    // The tool gets its arguments one by one; a copy of the report proves it saw the file.
    std::string log = dir_ + "/pelrun.log", copy = dir_ + "/copy.xml";
    // The script prints each argument in brackets on its own line, so two arguments joined into
    // one would show. It copies the report while it runs, since the file is expected to be gone
    // afterwards.
    std::string program = program_with_tools("for a in \"$@\"; do echo \"[$a]\"; done > \"" + log +
                                             "\"\ncp \"$2\" \"" + copy + "\"\nexit 0\n");
    ProgramResult r = run(program, {"read", "auto"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err.find("An internal error has occurred"), std::string::npos) << r.err;
    std::string args = read_file(log);
    std::smatch m;
    // Matches the whole log, so the tool received exactly two arguments: --delete and the report's
    // path.
    ASSERT_TRUE(std::regex_match(args, m, std::regex("\\[--delete\\]\n\\[(" + regex_escape(dir_) + "/ky_[^\n]*\\.xml)\\]\n")))
        << args;
    EXPECT_FALSE(exists(m[1])) << "a successful tool run deletes the report";
    EXPECT_EQ(read_file(copy).rfind("<troubleinfo version=\"1\">\n<signal><signo>EXCEPTION_ACCESS_VIOLATION", 0), 0u);
}

TEST_F(CrashProgramTest, AFailedToolRunKeepsTheReport) {
    std::string log = dir_ + "/pelrun.log";
    // Exit code 3 stands for any failure of the tool. It logs the path first, as the test has no
    // other way to learn the file's name here.
    std::string program = program_with_tools("echo \"$2\" > \"" + log + "\"\nexit 3\n");
    ProgramResult r = run(program, {"read", "auto"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::string file = read_file(log);
    ASSERT_FALSE(file.empty());
    // Drops the newline that echo added; the ASSERT before it keeps pop_back off an empty string.
    file.pop_back();
    EXPECT_TRUE(exists(file));
}

TEST_F(CrashProgramTest, FormatModePrintsTheReportWithTheFormattingTool) {
    // The colons separate the four arguments in the output, which is why the path pattern below
    // excludes colons. The next line puts a .dnm file beside the program; the following test
    // leaves it out and the formatting tool is not run.
    std::string program = program_with_tools("exit 0\n", "echo \"pelkon:$1:$2:$3:$4\" >&2\nexit 0\n");
    { std::ofstream(program + ".dnm") << "map"; }
    ProgramResult r = run(program, {"div", "format"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    std::smatch m;
    // The tool is given the program's path without .dnm, and its output comes between the error
    // line and the callback's.
    ASSERT_TRUE(std::regex_search(
        r.err, m,
        std::regex(kProgram + ": error: An internal error has occurred\\.\npelkon:--stderr:--noxml:(" +
                   regex_escape(dir_) + "/ky_[^:\n]*\\.xml):" + regex_escape(program) + "\ncrash callback 8\n$")))
        << r.err;
    EXPECT_FALSE(exists(m[1]));
}

TEST_F(CrashProgramTest, FormatModeWithoutTheProgramMapNamesTheFile) {
    std::string program = program_with_tools("exit 0\n", "echo pelkon ran >&2\nexit 0\n");
    ProgramResult r = run(program, {"div", "format"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    // The formatting tool is present here, so its silence shows that the missing map alone keeps
    // it from running.
    EXPECT_EQ(r.err.find("pelkon ran"), std::string::npos);
    EXPECT_TRUE(std::regex_search(r.err, std::regex("Run \"pelrun [^\n]*\\.xml\" to report this bug\\.\n")))
        << r.err;
}

TEST_F(CrashProgramTest, AnInternalErrorReportsAndTheProgramGoesOn) {
    ProgramResult r = run(CRASH_FAULT_PATH, {"internal", "none", "Assertion failure <in> a&b"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("WEZ logs of this event are in ([^\n]*)\n"))) << r.err;
    // Spelled out instead of using report_pattern: an internal error has an error element in place
    // of the signal and no feature element. The last line comes from the program itself after the
    // report, and no callback line is allowed.
    std::string pattern =
        "Program \"" + kProgram + "\" has caught a signal\\. WEZ logs of this event are in [^\n]*\n" +
        "<troubleinfo version=\"1\">\n<error>Assertion failure &lt;in&gt; a&amp;b</error>\n"
        "<wezpath>" + regex_escape(m[1]) + "</wezpath>\n"
        "<stacktrace>\n(<frame><addr>0x[0-9a-f]{8,}</addr></frame>\n){1,50}</stacktrace>\n"
        "<cmdlog>\n<cmd>first command</cmd>\n<cmd>&lt;x &amp; y&gt;</cmd>\n</cmdlog>\n"
        "<prog>" + kProgram + "</prog><host>55</host><version>[0-9]+</version>\n"
        "<rundir>[^\n]*</rundir>\n"
        "(<builddir>[^<\n]*</builddir>\n)?(<what>[^<\n]*</what>\n)?"
        "(<timeslot slot=\"[0-8]\">-?[0-9]+</timeslot>\n)*"
        "</troubleinfo>\n" + kProgram + ": error: An internal error has occurred\\.\n"
        "The xml output has been included above\\.\n"
        "the program goes on\n";
    EXPECT_TRUE(std::regex_match(r.err, std::regex(pattern))) << r.err;
}

TEST_F(CrashProgramTest, AFaultWhileReportingEndsTheProcessAtOnce) {
    ProgramResult r = run(CRASH_FAULT_PATH, {"read", "nested"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.term_signal, 0);
    // The report was complete before the crash callback faulted; nothing follows.
    const std::string tail = "</troubleinfo>\n" + kProgram +
                             ": error: An internal error has occurred.\nThe xml output has been included above.\n";
    // Guards the subtraction in the next line, which would wrap for shorter output.
    ASSERT_GE(r.err.size(), tail.size());
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
}

// ---- Names and small helpers ----

TEST(GenCrashNames, ExceptionNamesAndSignals) {
    // A signo of 0 means that no signal belongs to the code. The internal error and unknown codes
    // have neither name nor signal.
    const struct {
        uint32_t code;
        const char *name;
        int signo;
    } cases[] = {
        {GEN_EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", SIGSEGV},
        {GEN_EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", SIGSEGV},
        {GEN_EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", SIGFPE},
        {GEN_EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW", SIGFPE},
        {GEN_EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", SIGILL},
        {GEN_EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", SIGILL},
        {GEN_EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", SIGBUS},
        {GEN_EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", SIGBUS},
        {GEN_EXCEPTION_INVALID_HANDLE, "EXCEPTION_INVALID_HANDLE", 0},
        {GEN_EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION", 0},
        {GEN_EXCEPTION_INTERNAL_ERROR, nullptr, 0},
        {0, nullptr, 0},
        {12345, nullptr, 0},
    };
    for (const auto &c : cases) {
        const char *name = gen_exception_name(c.code);
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(name, nullptr) << c.code;
        EXPECT_EQ(gen_exception_signo(c.code), c.signo) << c.code;
    }
    // SIGBUS has no name here, although two of the exceptions above map to it.
    const struct {
        int signo;
        const char *name;
    } signals[] = {{SIGABRT, "SIGABRT"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGINT, "SIGINT"},
                   {SIGSEGV, "SIGSEGV"}, {SIGTERM, "SIGTERM"}, {SIGBUS, nullptr}, {0, nullptr}};
    for (const auto &s : signals) {
        if (s.name)
            EXPECT_STREQ(gen_signal_name(s.signo), s.name);
        else
            EXPECT_EQ(gen_signal_name(s.signo), nullptr);
    }
}

TEST(GenCrashNames, TrimmedLengthAndSymbols) {
    // Only trailing white space is cut: " a b  " keeps its leading and inner blank and counts 4.
    const struct {
        const char *text;
        int32_t length;
    } cases[] = {{nullptr, 0}, {"", 0}, {"   ", 0}, {"abc", 3}, {"abc \t\r\n", 3}, {" a b  ", 4}};
    for (const auto &c : cases) EXPECT_EQ(gen_trimmed_length(c.text), c.length) << (c.text ? c.text : "NULL");
    // Filled with junk so that the empty string proves the buffer was written although no symbol
    // was found.
    char name[8] = "junk";
    EXPECT_EQ(gen_addr_symbol(0x1234, sizeof name, name), 0);
    EXPECT_STREQ(name, "");
}

// ---- Report file and private directories ----

class CrashFilesTest : public DirTest {};

TEST_F(CrashFilesTest, ReportFileIsCreatedPrivateAndTruncated) {
    std::string path = dir_ + "/report.xml";
    int fd = gen_crash_os_open_report(path.c_str());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(gen_crash_os_write(fd, "first text", 10));
    gen_crash_os_close(fd);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fd = gen_crash_os_open_report(path.c_str());
    ASSERT_GE(fd, 0);
    // Shorter than the first text on purpose: without truncation the file would read "2ndst text".
    EXPECT_TRUE(gen_crash_os_write(fd, "2nd", 3));
    gen_crash_os_close(fd);
    EXPECT_EQ(read_file(path), "2nd");
    EXPECT_EQ(gen_crash_os_open_report(nullptr), -1);
}

TEST_F(CrashFilesTest, ReportFileIsNeverOpenedThroughALinkOrAsADirectory) {
    std::string target = dir_ + "/target";
    { std::ofstream(target) << "keep"; }
    std::string sym = dir_ + "/sym.xml", hard = dir_ + "/hard.xml";
    ASSERT_EQ(symlink(target.c_str(), sym.c_str()), 0);
    // A hard link looks like a regular file, so a check for symbolic links alone would let it
    // pass.
    ASSERT_EQ(link(target.c_str(), hard.c_str()), 0);
    EXPECT_EQ(gen_crash_os_open_report(sym.c_str()), -1);
    EXPECT_EQ(gen_crash_os_open_report(hard.c_str()), -1);
    EXPECT_EQ(gen_crash_os_open_report(dir_.c_str()), -1);
    // Shows that the refusals came before any truncation; opening with truncation and checking
    // afterwards would have emptied the target.
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(CrashFilesTest, PrivateDirectoryIsCreated0700AndOnlyThisUsersOwnIsAccepted) {
    std::string fresh = dir_ + "/fresh";
    // With the mask at 0 the mode must come from the function itself and not from the caller's
    // umask. The mask belongs to the whole process, so it is put back right after the call.
    mode_t old_mask = umask(0);
    EXPECT_EQ(gen_crash_os_private_dir(fresh.c_str()), 0);
    umask(old_mask);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(gen_crash_os_private_dir(fresh.c_str()), 0); // exists and is ours

    std::string sym = dir_ + "/sym";
    ASSERT_EQ(symlink(fresh.c_str(), sym.c_str()), 0);
    // Refused even though the link leads to a directory that was accepted a moment ago: the path
    // itself must be the directory.
    EXPECT_EQ(gen_crash_os_private_dir(sym.c_str()), -1);
    std::string file = dir_ + "/file";
    { std::ofstream(file) << "x"; }
    EXPECT_EQ(gen_crash_os_private_dir(file.c_str()), -1);
    EXPECT_EQ(gen_crash_os_private_dir(nullptr), -1);
    EXPECT_EQ(gen_crash_os_private_dir(""), -1);

    std::string foreign = dir_ + "/foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0777), 0);
    // Only a privileged process can give a directory to another user, so root makes a foreign one,
    // and other users take the root directory as one that is not theirs.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(gen_crash_os_private_dir(foreign.c_str()), -1);
    } else {
        EXPECT_EQ(gen_crash_os_private_dir("/"), -1); // root's
    }
}

} // namespace
