/*
 * Turns a fatal signal or an internal error into an XML report and, for a crash, ends the process.
 * Setup reserves the report file and builds the tool command lines ahead of time, and the catch
 * functions attach the filter to the fault signals. The filter writes the document to the file, or
 * to descriptor 2 when there is none, then runs a tool or prints closing messages. An internal
 * error takes the same path with its text held in the shared state, which makes the filter return
 * instead of ending the process.
 */
#include "foundation/gencrash.h"

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/gencrashdump.h"
#include "foundation/gendirs.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "foundation/genver.h"

namespace {

// One process-wide record shared by setup, the signal filter and the closing step. Strings in the
// argument vectors stay allocated, because a fault may need them at any later moment.
struct BugreportState {
    int32_t feature = GEN_BUGREPORT_NO_FEATURE;
    uint8_t automatic = 1;
    uint8_t format = 0;
    gen_crash_callback_fn crash_callback = nullptr;
    gen_cmdlog_fn cmdlog = nullptr;
    // Doubles as the switch between the two kinds of report: NULL means a crash, and any text,
    // even an empty one, an internal error.
    const char *error_text = nullptr; // an internal-error report in progress
    bool setup_done = false;
    // The tool commands as argument vectors (NULL-terminated) and the report file.
    char *report_argv[4] = {};
    // NULL when setup found no report tool or could not make a name; the report then goes to
    // descriptor 2.
    char *report_file = nullptr;
    char *format_argv[6] = {};
    bool filter_installed = false;
    int tool_present = -1; // -1 until known
    bool report_written = false; // a report went into the report file
};
BugreportState bug;

// The report file is made at setup to reserve its name; a process that ends
// without a report leaves no empty file behind.
void remove_unused_report_file() {
    // The size test also spares a file that something else has written to, even when
    // report_written is false.
    if (bug.report_file && !bug.report_written && gen_filesize(bug.report_file) == 0) gen_unlink(bug.report_file);
}

// A signo of 0 marks an exception that has no signal here.
struct ExceptionName {
    uint32_t code;
    const char *name;
    int signo;
};

// The names, and the signal each exception arrives as here.
constexpr ExceptionName kExceptions[] = {
    {GEN_EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION", SIGSEGV},
    {GEN_EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED", SIGFPE},
    {GEN_EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT", SIGTRAP},
    {GEN_EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT", SIGBUS},
    {GEN_EXCEPTION_FLT_DENORMAL_OPERAND, "EXCEPTION_FLT_DENORMAL_OPERAND", SIGFPE},
    {GEN_EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO", SIGFPE},
    {GEN_EXCEPTION_FLT_INEXACT_RESULT, "EXCEPTION_FLT_INEXACT_RESULT", SIGFPE},
    {GEN_EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION", SIGFPE},
    {GEN_EXCEPTION_FLT_OVERFLOW, "EXCEPTION_FLT_OVERFLOW", SIGFPE},
    {GEN_EXCEPTION_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK", SIGFPE},
    {GEN_EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW", SIGFPE},
    {GEN_EXCEPTION_GUARD_PAGE, "EXCEPTION_GUARD_PAGE", 0},
    {GEN_EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION", SIGILL},
    {GEN_EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR", SIGBUS},
    {GEN_EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO", SIGFPE},
    {GEN_EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW", SIGFPE},
    {GEN_EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION", 0},
    {GEN_EXCEPTION_INVALID_HANDLE, "EXCEPTION_INVALID_HANDLE", 0},
    {GEN_EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION", 0},
    {GEN_EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION", SIGILL},
    {GEN_EXCEPTION_SINGLE_STEP, "EXCEPTION_SINGLE_STEP", SIGTRAP},
    {GEN_EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW", SIGSEGV},
};
static_assert(sizeof kExceptions / sizeof kExceptions[0] == 22);

// The signals the crash filter may be attached to. The table above also maps to SIGTRAP, which is
// not among them.
constexpr int kFaultSignals[] = {SIGSEGV, SIGILL, SIGFPE, SIGBUS};

// Buffered output of the report onto a descriptor, with the library's own
// formatting and no heap: it runs inside a fault handler.
class ReportWriter {
public:
    explicit ReportWriter(int fd) : fd_(fd) {}
    // Writes out what is still buffered, so the writer has to go out of scope before its
    // descriptor is closed.
    ~ReportWriter() { flush(); }

    // Splits text that exceeds the free space: with 2000 bytes used, a text of 100 fills the last
    // 48, flushes, and puts the other 52 at the start of the buffer.
    void put(const char *s, size_t n) {
        while (n > 0) {
            if (used_ == sizeof buf_) flush();
            size_t k = sizeof buf_ - used_;
            if (k > n) k = n;
            memcpy(buf_ + used_, s, k);
            used_ += k;
            s += k;
            n -= k;
        }
    }
    void put(const char *s) { put(s, strlen(s)); }

    // Element text: the characters that XML gives a meaning are escaped.
    void put_text(const char *s, size_t n) {
        // Works byte by byte, so UTF-8 sequences pass unchanged. Quotes are left alone, which
        // suits element text but not attribute values.
        for (size_t i = 0; i < n; ++i) {
            switch (s[i]) {
            case '&': put("&amp;", 5); break;
            case '<': put("&lt;", 4); break;
            case '>': put("&gt;", 4); break;
            default: put(s + i, 1); break;
            }
        }
    }
    void put_text(const char *s) { put_text(s, strlen(s)); }

    // An element holding escaped text: <tag>text</tag>, then tail.
    void element(const char *tag, const char *text, size_t n, const char *tail) {
        put("<");
        put(tag);
        put(">");
        put_text(text, n);
        put("</");
        put(tag);
        put(">");
        put(tail);
    }

    // Adds its output unescaped, so it suits numbers and fixed words; text from outside goes
    // through element or put_text.
    void printf(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        char line[256];
        va_list args;
        va_start(args, format);
        int n = gen_vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (n < 0) return;
        // The formatter returns the full length even when the line was cut, so the count is
        // limited to the 255 characters that line can hold.
        put(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    }

    void flush() {
        if (used_ && fd_ >= 0) gen_crash_os_write(fd_, buf_, used_);
        // Reset even when nothing could be written; a buffer left full would keep put from making
        // progress and its loop would not end.
        used_ = 0;
    }

private:
    int fd_;
    char buf_[2048];
    size_t used_ = 0;
};

void write_identity(ReportWriter &out) {
    const char *prog = gen_getprogname();
    if (prog) out.element("prog", prog, strlen(prog), "");
    if (bug.feature != GEN_BUGREPORT_NO_FEATURE) out.printf("<feature>%d</feature>", bug.feature);
    out.printf("<host>%d</host><version>%d</version>\n", 55, gen_getmajorversion());
    const char *rundir = gen_getprogdir();
    if (rundir) out.element("rundir", rundir, strlen(rundir), "\n");
    const char *dirstamp = gen_getdirstamp(3);
    if (dirstamp) {
        static const char kMarker[] = "[Directory]";
        // The marker is skipped by moving the pointer, and trailing blanks are dropped by length,
        // so no copy is needed inside a fault handler.
        if (gen_strprefix(dirstamp, kMarker)) dirstamp += sizeof kMarker - 1;
        int n = gen_trimmed_length(dirstamp);
        if (n > 0) out.element("builddir", dirstamp, static_cast<size_t>(n), "\n");
    }
    const char *what = gen_getstamp(1);
    int n = gen_trimmed_length(what);
    // A NULL stamp has trimmed length 0 and is therefore never passed on.
    if (n > 0) out.element("what", what, static_cast<size_t>(n), "\n");
    for (int i = 0; i <= 8; ++i) {
        int64_t word = gen_getbuildword(i);
        // Zero words are left out, so the slot attribute is needed to tell which word a value came
        // from.
        if (word != 0) out.printf("<timeslot slot=\"%d\">%d</timeslot>\n", i, static_cast<int>(word));
    }
}

void write_document(ReportWriter &out, const gen_exception_info *info, const char *dump_dir) {
    out.printf("<troubleinfo version=\"%d\">\n", 1);
    // A crash is described by its exception and addresses, an internal error by its text alone.
    if (!bug.error_text) {
        out.put("<signal><signo>");
        const char *name = gen_exception_name(info->code);
        // A code missing from the table is written as a signed decimal number instead of a name.
        if (name)
            out.put(name);
        else
            out.printf("%d", static_cast<int>(info->code));
        out.put("</signo>");
        out.printf("<addr>0x%08llx</addr>", static_cast<unsigned long long>(info->address));
        // Just an access violation carries a second address: the first is info->address, this one
        // is the memory that was accessed.
        if (info->code == GEN_EXCEPTION_ACCESS_VIOLATION) {
            out.printf("<access>%s</access>", info->write ? "write" : "read");
            out.printf("<addr>0x%08llx</addr>", static_cast<unsigned long long>(info->accessed));
        }
        out.put("</signal>\n");
    } else {
        out.element("error", bug.error_text, strlen(bug.error_text), "\n");
    }
    if (dump_dir) out.element("wezpath", dump_dir, strlen(dump_dir), "\n");
    if (info->frame_count > 0) {
        out.put("<stacktrace>\n");
        // The second bound keeps the loop inside the frames array even if the count is larger.
        for (int i = 0; i < info->frame_count && i < GEN_CRASH_MAX_FRAMES; ++i)
            out.printf("<frame><addr>0x%08llx</addr></frame>\n",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(info->frames[i])));
        out.put("</stacktrace>\n");
    } else {
        out.put("<nostacktrace/>\n");
    }
    if (bug.cmdlog) {
        // Cleared first, so an entry the callback counts but does not fill is written as an empty
        // command.
        char *commands[GEN_BUGREPORT_CMDLOG_CAPACITY] = {};
        int32_t count = 0;
        bug.cmdlog(&count, commands, GEN_BUGREPORT_CMDLOG_CAPACITY);
        // The callback sets the count itself, so it is limited to the size of the array before it
        // drives the loop.
        if (count > GEN_BUGREPORT_CMDLOG_CAPACITY) count = GEN_BUGREPORT_CMDLOG_CAPACITY;
        if (count > 0) {
            out.put("<cmdlog>\n");
            for (int32_t i = 0; i < count; ++i) {
                const char *cmd = commands[i] ? commands[i] : "";
                out.element("cmd", cmd, strlen(cmd), "\n");
            }
            out.put("</cmdlog>\n");
        }
    }
    write_identity(out);
    out.put("</troubleinfo>\n");
}

// The end of a crash: the crash callback, then the exit hook with 1.
[[noreturn]] void finish_crash(int signo) {
    gen_fault_end_begin();
    // The callback runs before the exit hook, so it still sees the process as the crash left it,
    // and it receives the signal number, which may be 0.
    if (bug.crash_callback) bug.crash_callback(signo);
    gen_call_exit_hook(1);
}

void crash_filter_thunk(const gen_exception_info *info) {
    if (gen_crash_filter(info) == GEN_EXCEPTION_EXECUTE_HANDLER) gen_fault_terminate(info->signo);
}

void install_filter_once() {
    if (bug.filter_installed) return;
    bug.filter_installed = true;
    // Takes just the fault signals that have no handler yet; gen_catch_signal, by contrast,
    // replaces the handler of the signal it is asked for.
    for (int s : kFaultSignals)
        if (!gen_fault_get_handler(s)) gen_fault_set_handler(s, crash_filter_thunk);
}

char *find_tool(const char *name) {
    const char *dir = gen_getidedir();
    if (!dir) return nullptr;
    // The path is new: the caller owns it when the tool exists, otherwise it is freed here.
    char *path = gen_path_join(dir, name);
    if (gen_exe_exists(path) == 1) return path;
    gen_free_hook(path);
    return nullptr;
}

// The closing messages of a report. The message hook serves the main
// thread (an operation there installs its own for its messages): a report
// of a fault on another thread goes to the standard sink.
__attribute__((format(printf, 2, 3))) void finish_message(gen_message_code code, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (gen_fault_on_main_thread())
        gen_message_hook(code, format, args);
    else
        gen_vmessage(code, format, args);
    va_end(args);
}

// True only when there is a command and it ended with 0; gen_bugreport_finish deletes the report
// file on that answer alone.
bool run_tool(char *const *argv) { return argv[0] && gen_system_argv(argv, "") == 0; }

} // namespace

void gen_bugreport_set_feature(int32_t feature) { bug.feature = feature; }
void gen_bugreport_set_auto(uint8_t on) { bug.automatic = on; }
void gen_bugreport_set_format(uint8_t on) { bug.format = on; }
void gen_bugreport_set_crash_callback(gen_crash_callback_fn fn) { bug.crash_callback = fn; }
void gen_bugreport_set_cmdlog(gen_cmdlog_fn fn) { bug.cmdlog = fn; }

char *gen_bugreport_find_report_tool() { return find_tool("pelrun"); }
char *gen_bugreport_find_format_tool() { return find_tool("pelkon"); }

bool gen_bugreport_tool_present() {
    // The search is made once and its answer kept, so a tool installed later in the run is not
    // noticed. gen_bugreport_setup fills in the same answer.
    if (bug.tool_present < 0) {
        char *tool = gen_bugreport_find_report_tool();
        bug.tool_present = tool ? 1 : 0;
        gen_free_hook(tool);
    }
    return bug.tool_present == 1;
}

void gen_bugreport_setup() {
    if (bug.setup_done) return;
    // Set before the work, so a setup that ends early for want of a tool or a file name is not
    // tried again.
    bug.setup_done = true;
    gen_crash_os_prime();
    char *tool = gen_bugreport_find_report_tool();
    bug.tool_present = tool ? 1 : 0;
    // Without the report tool no file is reserved, and reports go to descriptor 2.
    if (!tool) return;
    bug.report_file = gen_tmpnam(nullptr, nullptr, "xml");
    if (!bug.report_file) {
        gen_free_hook(tool);
        return;
    }
    // Registered only once there is a name to remove.
    atexit(remove_unused_report_file);
    // Three of the four entries are filled; the last stays NULL and ends the vector. The tool's
    // path passes into it and is not freed.
    bug.report_argv[0] = tool;
    bug.report_argv[1] = gen_strdup("--delete");
    bug.report_argv[2] = gen_strdup(bug.report_file);
    char *formatter = gen_bugreport_find_format_tool();
    const char *progpath = gen_getprogpath();
    char *map = progpath ? gen_strdupf("%s.dnm", progpath) : nullptr;
    // The format command needs both its tool and a readable map file named after the program: for
    // /opt/x/prog that is /opt/x/prog.dnm.
    if (formatter && map && gen_access(map, 4) == 0) {
        bug.format_argv[0] = formatter;
        bug.format_argv[1] = gen_strdup("--stderr");
        bug.format_argv[2] = gen_strdup("--noxml");
        bug.format_argv[3] = gen_strdup(bug.report_file);
        bug.format_argv[4] = gen_strdup(progpath);
    } else {
        // Freed when it cannot be used; it may be NULL here, which the default hook accepts.
        gen_free_hook(formatter);
    }
    gen_free_hook(map);
}

uint8_t gen_bugreport_available() {
    gen_bugreport_setup();
    // The first entry is set only when both the tool and the report file are there, so it stands
    // for a complete setup.
    return bug.report_argv[0] ? 3 : 2;
}

const char *gen_bugreport_file() { return bug.report_file; }

void gen_catch_signal(int signo) {
    // Setup has to happen now: the filter uses the file name and command lines as it finds them
    // and never prepares them itself.
    gen_bugreport_setup();
    bool fault = false;
    for (int s : kFaultSignals)
        if (s == signo) fault = true;
    if (fault)
        gen_fault_set_handler(signo, crash_filter_thunk);
    else
        signal(signo, SIG_DFL);
    // Catching any one signal also attaches the filter to the remaining fault signals that nobody
    // handles.
    install_filter_once();
}

void gen_catch_fatal_signals(uint8_t with_fpe) {
    gen_catch_signal(SIGILL);
    // Without with_fpe an existing SIGFPE handler is kept, but if there is none,
    // install_filter_once may already have attached the filter.
    if (with_fpe) gen_catch_signal(SIGFPE);
    gen_catch_signal(SIGSEGV);
    // What has no signal of its own here (a page that cannot be read in, a
    // misaligned access) arrives as SIGBUS: it ends as SIGSEGV does, also
    // where start-up's crash-dump handlers took it first.
    gen_catch_signal(SIGBUS);
}

void gen_bugreport_configure(int32_t feature, int32_t mode) {
    gen_bugreport_set_feature(feature);
    // Modes 2 and 3 turn the automatic tool run off, and 3 turns formatting on. Mode 2 therefore
    // leaves the closing messages alone, while other modes run the report tool.
    gen_bugreport_set_auto(mode != 2 && mode != 3);
    gen_bugreport_set_format(mode == 3);
    // In mode 0 without the tool the settings are kept, but no signal is caught on their account.
    if (mode == 0 && !gen_bugreport_tool_present()) return;
    gen_catch_fatal_signals(1);
}

void gen_bugreport_finish() {
    // The report tool takes precedence over the formatter. If it fails, the file stays on disk so
    // that the report is not lost.
    if (bug.automatic && bug.report_argv[0]) {
        if (run_tool(bug.report_argv)) gen_unlink(bug.report_file);
        return;
    }
    if (bug.format && bug.format_argv[0]) {
        finish_message(3, "An internal error has occurred.");
        if (run_tool(bug.format_argv)) gen_unlink(bug.report_file);
        return;
    }
    finish_message(3, "An internal error has occurred.");
    // The closing hint follows where the report went: no file means it was written to descriptor
    // 2, otherwise the file is named.
    if (!bug.report_file)
        finish_message(6, "The xml output has been included above.");
    else if (!bug.report_argv[0])
        finish_message(6, "See %s for details.", bug.report_file);
    else
        finish_message(6, "Run \"pelrun %s\" to report this bug.", bug.report_file);
}

// Writes the report and decides how to go on: it returns when an internal error is being reported
// and otherwise does not return.
int32_t gen_crash_filter(const gen_exception_info *info) {
    // A report of an internal error goes on; a crash ends the process.
    if (!bug.error_text) {
        gen_end_claim();
        gen_fault_end_begin();
    }
    int32_t signo = gen_exception_signo(info->code);
    // Without a report file the document goes to descriptor 2. If the file cannot be opened, the
    // document and closing step are skipped, but a crash still ends the process.
    int fd = bug.report_file ? gen_crash_os_open_report(bug.report_file) : 2;
    if (bug.report_file && fd >= 0) bug.report_written = true;
    char *dump_dir = nullptr;
    // Comes before the document, which names the dump directory in its wezpath element.
    gen_crashdump_report(&dump_dir, "caught a signal");
    if (fd >= 0) {
        {
            // The inner block makes the writer's destructor flush before the descriptor is closed;
            // without it the tail of the report would be lost.
            ReportWriter out(fd);
            write_document(out, info, dump_dir);
        }
        gen_crash_os_close(fd);
        // Runs after the close, so the tool it starts finds the complete file.
        gen_bugreport_finish();
    }
    if (bug.error_text) return GEN_EXCEPTION_CONTINUE_EXECUTION;
    // The report describes the faulting thread; the end is the main
    // thread's, the only one whose work an exit hook undoes, when it takes it.
    if (!gen_fault_on_main_thread() && gen_fault_main_takes_ends()) gen_end_hand_to_main(finish_crash, signo);
    finish_crash(signo);
}

// Must not be inlined: the return address would then belong to the caller's own caller, and the
// trace would start one level too high.
__attribute__((noinline)) void gen_report_internal_error(const char *text) {
    gen_bugreport_setup();
    // The earlier text is put back at the end, so a report made while another is in progress does
    // not turn the outer one into a crash.
    const char *previous = bug.error_text;
    // NULL becomes an empty text, because a NULL error_text would make the filter treat the call
    // as a crash and end the process.
    bug.error_text = text ? text : "";
    // The report describes the caller: its return address starts the trace.
    gen_exception_info info{};
    info.code = GEN_EXCEPTION_INTERNAL_ERROR;
    info.address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    info.frame_count = gen_crash_os_backtrace(info.frames, GEN_CRASH_MAX_FRAMES, __builtin_return_address(0));
    gen_crash_filter(&info);
    bug.error_text = previous;
}

const char *gen_exception_name(uint32_t code) {
    for (const auto &e : kExceptions)
        if (e.code == code) return e.name;
    return nullptr;
}

int32_t gen_exception_signo(uint32_t code) {
    // Returns 0 both for a code that is not listed and for one listed without a signal.
    for (const auto &e : kExceptions)
        if (e.code == code) return e.signo;
    return 0;
}

// Covers six signals; others, SIGBUS among them, give NULL, which callers have to expect.
const char *gen_signal_name(int signo) {
    switch (signo) {
    case SIGABRT: return "SIGABRT";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGINT: return "SIGINT";
    case SIGSEGV: return "SIGSEGV";
    case SIGTERM: return "SIGTERM";
    default: return nullptr;
    }
}

// Resolves no address: it leaves an empty name when there is room for one and returns 0.
int gen_addr_symbol(uint64_t, int size, char *name) {
    if (name && size > 0) name[0] = 0;
    return 0;
}

// Measures without changing the text: "abc" followed by a blank and a newline gives 3, and a text
// of blanks alone gives 0.
int32_t gen_trimmed_length(const char *text) {
    if (!text) return 0;
    int32_t n = static_cast<int32_t>(strlen(text));
    while (n > 0 && gen_isspace(static_cast<unsigned char>(text[n - 1]))) --n;
    return n;
}
