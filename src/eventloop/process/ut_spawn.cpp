/*
 * Starts child processes from an argument vector or a line of shell text, and builds command-line
 * strings. The argument-vector calls fill in what their caller left out (environment, directory or
 * the vector itself) and hand over to one another until ut_create_process does the work; the shell
 * call first splits off a leading directory change and then goes straight there. The text builders
 * gather their result in a UTCharBuffer and detach it, so even a null input gives an allocated
 * empty string. The only state kept here is the console flag, which no launch reads.
 */
#include "eventloop/process/ut_spawn.h"

#include <cstring>

#include "eventloop/text/ut_charbuffer.h"
#include "foundation/genalloc.h"
#include "foundation/gennum.h"
#include "foundation/genstr.h"

namespace {

bool new_console = false;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// An empty argument needs quotes too, since without them it would leave nothing but a blank in the
// line.
bool needs_double_quotes(const char *arg) {
    return *arg == '\0' || strpbrk(arg, " \"&") != nullptr;
}

} // namespace

// Returns the previous value so that a caller can restore it afterwards.
bool ut_set_new_console(bool on) {
    bool old = new_console;
    new_console = on;
    return old;
}

bool ut_get_new_console() { return new_console; }

bool ut_spawn_argv(const char *program, char *const *argv, const char *directory, int *process, int in, int out,
                   int err, uint32_t flags, char *const *envp) {
    return ut_create_process(program, argv, directory, process, in, out, err, flags, envp);
}

bool ut_spawn_argv_noenv(const char *program, char *const *argv, const char *directory, int *process, int in,
                         int out, int err, uint32_t flags) {
    return ut_spawn_argv(program, argv, directory, process, in, out, err, flags, nullptr);
}

bool ut_spawn_argv_nodir(const char *program, char *const *argv, int *process, int in, int out, int err,
                         uint32_t flags) {
    return ut_spawn_argv(program, argv, nullptr, process, in, out, err, flags, nullptr);
}

bool ut_spawn_program(const char *program, int *process, int in, int out, int err, uint32_t flags) {
    if (program == nullptr)
        return false;
    char *argv[2] = {const_cast<char *>(program), nullptr};
    return ut_spawn_argv_nodir(program, argv, process, in, out, err, flags);
}

// The vector cp, a b, c gives "cp" "a b" c: the first argument is quoted whatever it holds, the
// others only when they need it.
char *ut_argv_command_line(char *const *argv) {
    UTCharBuffer line;
    if (argv == nullptr || argv[0] == nullptr)
        return line.detach(false);
    line.appendChar('"');
    line.append(argv[0]);
    line.appendChar('"');
    for (int i = 1; argv[i] != nullptr; i++) {
        const char *arg = argv[i];
        line.appendChar(' ');
        if (!needs_double_quotes(arg)) {
            line.append(arg);
            continue;
        }
        line.appendChar('"');
        for (const char *p = arg; *p; p++) {
            if (*p == '"')
                line.appendChar('\\');
            line.appendChar(*p);
        }
        size_t n = strlen(arg);
        // A single final backslash would escape the closing quote.
        if (n > 0 && arg[n - 1] == '\\' && (n < 2 || arg[n - 2] != '\\'))
            line.appendChar('\\');
        line.appendChar('"');
    }
    return line.detach(false);
}

char *ut_shell_to_windows_quotes(const char *text) {
    UTCharBuffer out;
    if (text == nullptr)
        return out.detach(false);
    // At most one of the two is true. Inside one kind of quotes the other kind is plain text: 'say
    // "hi"' becomes "say \"hi\"", while the apostrophe in "it's" is copied.
    bool in_single = false, in_double = false;
    for (const char *p = text; *p; p++) {
        if (p[0] == '\\' && p[1] == '\\') {
            out.append(p, 2);
            p++;
        } else if (*p == '\'' && !in_double) {
            in_single = !in_single;
            out.appendChar('"');
        } else if (*p == '"' && !in_single) {
            in_double = !in_double;
            out.appendChar('"');
        } else if (*p == '"') {
            out.append("\\\"");
        } else {
            out.appendChar(*p);
        }
    }
    return out.detach(false);
}

int32_t ut_count_quotes(const char *text) {
    int32_t n = 0;
    for (const char *p = text; p && *p; p++)
        n += *p == '"';
    return n;
}

bool ut_run_shell_command(const char *command, int *process, int in, int out, int err, uint32_t flags) {
    // Cleared before any check, so that every early return leaves no handle behind.
    if (process != nullptr)
        *process = 0;
    if (command == nullptr)
        return false;
    const char *text = command;
    while (is_blank(*text))
        text++;
    if (*text == '\0')
        return false;
    char *directory = nullptr;
    if (gen_strprefix(text, "cd ")) {
        const char *start = text + 3;
        while (is_blank(*start))
            start++;
        const char *semi = strchr(start, ';');
        if (semi == nullptr)
            return false;
        // Blanks before the semicolon are not part of the directory: in cd "my dir" ; make the raw
        // piece is "my dir" with its quotes, which are then removed, and the text left for the
        // shell is make.
        const char *end = semi;
        while (end > start && is_blank(end[-1]))
            end--;
        char *raw = gen_strndup(start, static_cast<int>(end - start));
        directory = (*raw == '"' || *raw == '\'') ? gen_unquote(raw) : gen_strdup(raw);
        gen_free_hook(raw);
        text = semi + 1;
        while (is_blank(*text))
            text++;
        if (*text == '\0') {
            gen_free_hook(directory);
            return false;
        }
    }
    // Looks only at a double quote that opens the text; other quoting is left for the shell to
    // judge.
    if (*text == '"' && strchr(text + 1, '"') == nullptr) {
        gen_free_hook(directory);
        return false;
    }
    // The text is the caller's command line; the shell reads its quoting.
    char *argv[4] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(text), nullptr};
    // The directory may be an empty string here (cd ; ls), which ut_create_process treats like
    // none.
    bool ok = ut_create_process("/bin/sh", argv, directory, process, in, out, err, flags, nullptr);
    gen_free_hook(directory);
    return ok;
}
