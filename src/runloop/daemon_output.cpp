#include "runloop/daemon_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/gencrash.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_runloop.h"
#include "runloop/xswitch.h"

namespace {

struct DaemonOutputState {
    bool echo = false;
    char *echo_buffer[2] = {nullptr, nullptr}; // stdout, stderr
};
DaemonOutputState output_state;

// A finished text on its way out: through the run-loop object, and its echo.
void emit(int channel, bool echoAllowed, const char *text) {
    uint64_t id = channel == 0 ? CXX_STDOUT_ID : CXX_STDERR_ID;
    Cxx_Output(id, text);
    if (echoAllowed && output_state.echo && text != nullptr && *text != '\0') {
        char *&buffer = output_state.echo_buffer[channel];
        char *joined = gen_strdupf("%s%s", buffer ? buffer : "echo ", text);
        gen_free_hook(buffer);
        buffer = joined;
        size_t n = strlen(buffer);
        if (n > 0 && buffer[n - 1] == '\n') {
            Cxx_Output(id, buffer);
            gen_free_hook(buffer);
            buffer = nullptr;
        }
    }
}

void vprint(int channel, bool echoAllowed, const char *format, va_list args) {
    if (xswitch_values[XSW_Val3SearchOnly]) {
        gen_vfprintf(channel == 0 ? stdout : stderr, format, args);
        return;
    }
    // A reply is formatted once into a buffer on the stack; only a longer one
    // is formatted again into a heap copy.
    char line[1024];
    va_list again;
    va_copy(again, args);
    int n = gen_vsnprintf(line, sizeof line, format, args);
    char *heap = n >= 0 && n < static_cast<int>(sizeof line) ? nullptr : gen_vstrdupf(format, again);
    va_end(again);
    emit(channel, echoAllowed, heap != nullptr ? heap : (n >= 0 ? line : nullptr));
    gen_free_hook(heap);
}

} // namespace

bool daemon_echo_enabled() { return output_state.echo; }
void daemon_set_echo(bool on) { output_state.echo = on; }

void daemon_output_reset() {
    output_state.echo = false;
    for (char *&buffer : output_state.echo_buffer) {
        gen_free_hook(buffer);
        buffer = nullptr;
    }
}

void daemon_printf(bool echoAllowed, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(0, echoAllowed, format, args);
    va_end(args);
}

void daemon_print(bool echoAllowed, const char *text) {
    if (xswitch_values[XSW_Val3SearchOnly]) {
        gen_fprintf(stdout, "%s", text);
        return;
    }
    emit(0, echoAllowed, text);
}

void daemon_print_line(const char *line, size_t n) {
    if (xswitch_values[XSW_Val3SearchOnly]) {
        gen_fprintf(stdout, "%s", line);
        return;
    }
    Cxx_OutputLine(CXX_STDOUT_ID, line, n);
}

void daemon_eprintf(bool echoAllowed, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprint(1, echoAllowed, format, args);
    va_end(args);
}

void daemon_channel_printf(uint64_t id, const char *format, ...) {
    if (id == 0)
        return;
    va_list args;
    va_start(args, format);
    char *text = gen_vstrdupf(format, args);
    va_end(args);
    Cxx_Output(id, text);
    gen_free_hook(text);
}

int search_assert_fail(bool fatal, const char *expression, const char *file, int32_t line) {
    if (fatal)
        gen_end_claim();
    gen_fprintf(stderr, "%s assertion failure: '%s' at %s:%d\n", fatal ? "Fatal" : "Non-fatal", expression, file,
                line);
    fflush(stderr);
    if (!fatal)
        return 0;
    gen_report_internal_error("Assertion failure");
    gen_call_exit_hook(-1);
}

void csvexport_check_errno(bool fatal) {
    int32_t e = Cxx_Errno();
    // On Windows the code for an illegal byte sequence is 42; here it is
    // EILSEQ (42 is another error on this system).
    if (e == 0 || e == EILSEQ)
        return;
    // The line goes straight to the stream: before an exit, the replies that
    // the stdout channel still holds go out first, in the order written.
    if (fatal)
        Cxx_DrainStdio();
    gen_fprintf(stdout, "filter_csvexport_errno %d\n", e);
    fflush(stdout);
    if (fatal)
        gen_call_exit_hook(-1);
}

const char *daemon_hook_noop(const char *format, uint64_t /*id*/, void * /*context*/) { return format; }

bool daemon_hook_false() { return false; }
