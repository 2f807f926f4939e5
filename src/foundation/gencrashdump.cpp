#include "foundation/gencrashdump.h"

#include <csignal>
#include <cstdlib>

#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/gensys.h"
#include "foundation/velor.h"

namespace {

struct CrashdumpState {
    char *explicit_dir = nullptr; // from KYT_WEZ_DUMP_PATH, absolute
    char *default_dir = nullptr;  // in the temporary directory, created on the first report
    bool init_done = false;
};
CrashdumpState dump;

// The marker's name: the bytes 1 to 15.
constexpr char kMarkerName[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";
static_assert(sizeof kMarkerName == 16);

constexpr int kMaxDefaultDirs = 10000; // "_0000" to "_9999"

void signal_thunk(const gen_exception_info *info) { gen_crashdump_on_signal(info->signo); }

void exception_thunk(const gen_exception_info *info) {
    if (gen_crashdump_on_exception(info)) gen_fault_terminate(info->signo);
}

char *pick_default_dir() {
    const char *tmp = gen_tmpdir_hook(nullptr);
    if (!tmp) return nullptr;
    char *user = gen_getusername();
    char *base = gen_strdupf("KYT_WEZ_%s_%s_%d", gen_gethostname(), user, gen_getpid());
    gen_free_hook(user);
    char *stem = gen_path_join_abs(tmp, base);
    gen_free_hook(base);
    char *result = nullptr;
    for (int i = 0; i < kMaxDefaultDirs && !result; ++i) {
        char *candidate = gen_strdupf("%s_%04d", stem, i);
        if (gen_access(candidate, 0) != 0)
            result = candidate;
        else
            gen_free_hook(candidate);
    }
    gen_free_hook(stem);
    return result;
}

} // namespace

void gen_crashdump_init(int option) {
    (void)option; // has no effect
    if (dump.init_done) return;
    dump.init_done = true;
    VELOR_LogValue6(kMarkerName, 1);
    dump.default_dir = pick_default_dir();
    const char *requested = gen_getenv_nonempty("KYT_WEZ_DUMP_PATH");
    if (requested) {
        dump.explicit_dir = gen_abspath(requested);
        // Child processes inherit the absolute form.
        gen_setenv("KYT_WEZ_DUMP_PATH", dump.explicit_dir);
        if (gen_mkdir(dump.explicit_dir, 0777) == 0) {
            gen_crashdump_install_handlers();
            VELOR_SetDumpDirectory(dump.explicit_dir);
            atexit(gen_crashdump_at_exit);
        }
    }
}

void gen_crashdump_report(char **dir_out, const char *what) {
    if (dir_out) *dir_out = nullptr;
    const char *dir = dump.explicit_dir ? dump.explicit_dir : dump.default_dir;
    if (!dir) return;
    // The default directory has a predictable name in a shared place: it is
    // made private, and one that someone else made is not used.
    int made = dump.explicit_dir ? gen_mkdir(dir, 0777) : gen_crash_os_private_dir(dir);
    if (made != 0) return;
    VELOR_DumpThread(dir);
    // Formatted on the stack: this runs inside a fault handler.
    char notice[2 * GEN_TMPNAM_MAX];
    const char *prog = gen_getprogname();
    int n = gen_snprintf(notice, sizeof notice, "Program \"%s\" has %s. WEZ logs of this event are in %s\n",
                         prog ? prog : "N/A", what ? what : "encountered an error", dir);
    if (n > 0) gen_write_stderr_raw(notice, static_cast<size_t>(n) < sizeof notice ? static_cast<size_t>(n)
                                                                                   : sizeof notice - 1);
    if (dir_out) *dir_out = const_cast<char *>(dir);
}

void gen_crashdump_install_handlers() {
    gen_fault_set_handler(SIGILL, signal_thunk);
    gen_fault_set_handler(SIGFPE, signal_thunk);
    gen_fault_set_handler(SIGSEGV, signal_thunk);
    // What has no signal of its own here arrives as SIGBUS.
    gen_fault_set_handler(SIGBUS, exception_thunk);
}

void gen_crashdump_on_signal(int signo) {
    (void)signo;
    // A fault's end: nothing from here on allocates, frees or runs exit handlers.
    gen_end_claim();
    gen_fault_end_begin();
    gen_crashdump_report(nullptr, "aborted");
    gen_call_exit_hook(1);
}

int gen_crashdump_on_exception(const void *exception_info) {
    (void)exception_info;
    gen_crashdump_report(nullptr, "caught an unhandled signal");
    return 1;
}

void gen_crashdump_at_exit() {
    if (dump.explicit_dir) VELOR_DumpThread(dump.explicit_dir);
}

const char *gen_crashdump_explicit_dir() { return dump.explicit_dir; }
const char *gen_crashdump_default_dir() { return dump.default_dir; }
