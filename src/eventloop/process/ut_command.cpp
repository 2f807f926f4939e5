/*
 * Runs child programs with pipes on their standard streams, and builds and edits the argument
 * vectors they need. A command line is split into owned words, ut_spawn_with_pipes() starts the
 * child and hands back UTPipeEnd objects, and UTCommand drives them. Its start() records in
 * _wait_mask what is still awaited, pollOnce() moves arriving bytes into the buffers and clears
 * bits, and a run is over once pollOnce() finds the mask empty and gives up the process id. The
 * exit code may be asked for only after that, so callers start, then wait or poll, then read the
 * results.
 */
#include "eventloop/process/ut_command.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "eventloop/text/ut_charbuffer.h"
#include "eventloop/ut_os.h"
#include "eventloop/ut_retry.h"
#include "eventloop/process/ut_spawn.h"
#include "foundation/genalloc.h"
#include "foundation/gendirs.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/gennum.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"

extern char **environ;

namespace {

// Bits of UTCommand::_wait_mask, each standing for something the current run still waits for. The
// stdout and stderr bits also serve as the "which" argument of readPipe().
constexpr uint32_t kStdinBit = 1;
constexpr uint32_t kStdoutBit = 2;
constexpr uint32_t kStderrBit = 4;
constexpr uint32_t kProcessBit = 8;
constexpr uint32_t kReadChunk = 8192;
// The longest single step of an unlimited wait, and the time the destructor gives a killed child
// to be reaped.
constexpr int32_t kPollStepMs = 1000;
// How often a wait that includes the process looks at it.
constexpr int32_t kProcessSliceMs = 5;
constexpr uint32_t kTooLong = 32000;
constexpr const char *kBrowserError = "Error: Could not read Windows registry to find the default HTML browser.";

// The unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
// gives 0x20, that is 32 ms. The signed result holds for spans below 2^31 ms, about 24 days.
int32_t elapsed_since(uint32_t start) { return static_cast<int32_t>(ut_tick_count() - start); }

// The argument vector as a growable array of owned strings.
std::vector<char *> to_vector(char **argv, int32_t n) {
    // Copies the pointers, not the strings, so the caller has to free just the old array
    // afterwards and not its words.
    std::vector<char *> v;
    for (int32_t i = 0; argv != nullptr && i < n; i++)
        v.push_back(argv[i]);
    return v;
}

// Allocates one zeroed slot more than there are words. That slot is the NULL terminator
// argv_count() and ut_free_argv() depend on, and an empty vector still gives a valid array. The
// strings change owner; they are not copied.
char **from_vector(const std::vector<char *> &v) {
    auto **argv = static_cast<char **>(gen_calloc_hook(static_cast<uint32_t>(v.size() + 1), sizeof(char *)));
    for (size_t i = 0; i < v.size(); i++)
        argv[i] = v[i];
    return argv;
}

int32_t argv_count(char *const *argv) {
    int32_t n = 0;
    while (argv != nullptr && argv[n] != nullptr)
        n++;
    return n;
}

} // namespace

// ---- Pipe ends ----

UTPipeEnd::UTPipeEnd(int fd) : _fd(fd), _borrowed(0), _open(1) {}

// A borrowed descriptor belongs to someone else and stays open.
UTPipeEnd::~UTPipeEnd() {
    if (!_borrowed)
        ut_os_close(_fd);
}

bool UTPipeEnd::read(uint32_t *n, void *buffer, uint32_t size) {
    *n = 0;
    if (!_open || size == 0)
        return false;
    // One byte of the buffer is kept for the terminator, so a buffer of 100 bytes takes at most 99
    // per call.
    int32_t got = ut_os_read_wait(_fd, buffer, size - 1);
    // End of pipe and a failed read are treated alike: the buffer becomes an empty string and the
    // end is marked closed, so later reads return false at once.
    if (got <= 0) {
        static_cast<char *>(buffer)[0] = '\0';
        _open = 0;
        return false;
    }
    static_cast<char *>(buffer)[got] = '\0';
    *n = static_cast<uint32_t>(got);
    return true;
}

bool UTPipeEnd::write(uint32_t *n, const void *data, uint32_t length) {
    *n = 0;
    if (!_open)
        return false;
    // Cleared first so that an errno left by an earlier call is not taken for a failure of this
    // write.
    errno = 0;
    uint64_t wrote = ut_os_write_all(_fd, data, length, 0);
    *n = static_cast<uint32_t>(wrote);
    // A short write caused by a timeout or a full pipe still returns true, with *n below length.
    // Callers have to look at *n and send the rest themselves, as UTCommand::writeToChild() does.
    // Other errors close the end.
    if (wrote < length && errno != ETIMEDOUT && errno != EAGAIN && errno != 0) {
        _open = 0;
        return false;
    }
    return true;
}

bool UTPipeEnd::hasData() {
    int32_t available = 0;
    // When the count cannot be had, the answer is true, so that the caller goes on to read and
    // learns the state of the pipe there.
    if (ut_os_available(_fd, &available) != 0)
        return true;
    if (available > 0)
        return true;
    // The end of the pipe is also something a read reports at once.
    UTWaitItem item{_fd, UT_WAIT_READ, 0};
    return ut_os_wait(&item, 1, 0) > 0;
}

// On failure both ends are -1, so callers need to test just one of them.
void ut_create_child_pipe(int *writeEnd, int *readEnd) {
    int fds[2];
    if (ut_os_pipe(fds) != 0) {
        *writeEnd = *readEnd = -1;
        return;
    }
    *readEnd = fds[0];
    *writeEnd = fds[1];
}

// Starts the child with a pipe for each of in, out and err that is not NULL. On success the caller
// owns the UTPipeEnd objects; on failure the descriptors are closed and in, out and err are not
// written. With merge, stderr shares the stdout pipe and *err becomes NULL. With skipFirst the
// program run is argv[1], so that word must exist.
bool ut_spawn_with_pipes(char *const *argv, int32_t /*argc*/, const char *directory, int *process, UTPipeEnd **in,
                         UTPipeEnd **out, UTPipeEnd **err, bool merge, bool skipFirst, const UTStringList *names,
                         const UTStringList *values) {
    if (process != nullptr)
        *process = 0;
    if (argv == nullptr || argv[0] == nullptr || (skipFirst && argv[1] == nullptr))
        return false;
    // ours[] holds the ends this process keeps and child[] the ends the child gets, both indexed 0
    // stdin, 1 stdout, 2 stderr. For stdin we keep the write end, for the other two the read end.
    int ours[3] = {-1, -1, -1};
    int child[3] = {-1, -1, -1};
    auto close_all = [&] {
        for (int i = 0; i < 3; i++) {
            ut_os_close(ours[i]);
            // After a merge both slots hold the same descriptor, which must be closed once only.
            if (i < 2 || child[2] != child[1])
                ut_os_close(child[i]);
        }
    };
    bool failed = false;
    if (in != nullptr) {
        ut_create_child_pipe(&ours[0], &child[0]);
        failed |= ours[0] < 0;
    }
    if (out != nullptr && !failed) {
        ut_create_child_pipe(&child[1], &ours[1]);
        failed |= ours[1] < 0;
    }
    if (merge) {
        child[2] = child[1];
    } else if (err != nullptr && !failed) {
        ut_create_child_pipe(&child[2], &ours[2]);
        failed |= ours[2] < 0;
    }
    if (failed) {
        close_all();
        return false;
    }
    // env_texts owns the new "NAME=value" strings. envp also holds pointers borrowed from environ,
    // so only env_texts is freed after the spawn.
    std::vector<char *> env_texts;
    std::vector<char *> envp;
    if (names != nullptr && names->count() >= 1) {
        UTStringListNode *value = values != nullptr ? values->head() : nullptr;
        for (UTStringListNode *name = names->head(); name != nullptr; name = name->next) {
            env_texts.push_back(gen_strdupf("%s=%s", name->text.c_str(), value ? value->text.c_str() : ""));
            if (value != nullptr)
                value = value->next;
        }
        // The added variables come before the inherited ones, so a lookup that takes the first
        // match finds the added value when a name occurs twice.
        envp = env_texts;
        for (char **e = environ; e && *e; e++)
            envp.push_back(*e);
        envp.push_back(nullptr);
    }
    char *const *args = skipFirst ? argv + 1 : argv;
    bool ok = ut_spawn_argv(nullptr, args, directory, process, child[0], child[1], child[2], UT_DETACHED_PROCESS,
                            envp.empty() ? nullptr : envp.data());
    for (char *text : env_texts)
        gen_free_hook(text);
    // The parent must give up the child's ends. While it held the write end of stdout or stderr
    // itself, reading would never reach the end of the pipe, even after the child had exited.
    ut_os_close(child[0]);
    ut_os_close(child[1]);
    if (child[2] != child[1])
        ut_os_close(child[2]);
    // Forgotten so that close_all() below does not close these numbers a second time; another
    // thread could have been given them in the meantime.
    child[0] = child[1] = child[2] = -1;
    if (!ok) {
        close_all();
        return false;
    }
    UTPipeEnd **targets[3] = {in, out, err};
    for (int i = 0; i < 3; i++) {
        if (targets[i] == nullptr)
            continue;
        *targets[i] = nullptr;
        if (ours[i] >= 0) {
            // Our end is non-blocking so that a read without data returns with EAGAIN, which
            // UTCommand::readPipe() handles, instead of stopping the caller.
            ut_os_set_nonblocking(ours[i]);
            *targets[i] = new UTPipeEnd(ours[i]);
        }
    }
    return true;
}

bool ut_spawn_pipes_argv(char *const *argv, int32_t argc, const char *directory, int *process, UTPipeEnd **in,
                         UTPipeEnd **out, UTPipeEnd **err, bool merge, bool skipFirst, bool /*unused1*/,
                         bool /*unused2*/, const UTStringList *names, const UTStringList *values) {
    return ut_spawn_with_pipes(argv, argc, directory, process, in, out, err, merge, skipFirst, names, values);
}

bool ut_spawn_command_line(const char *line, const char *directory, int *process, UTPipeEnd **in, UTPipeEnd **out,
                           UTPipeEnd **err, bool merge) {
    int32_t argc = 0;
    char **argv = ut_split_command_line(line, &argc, false, false);
    bool ok = ut_spawn_with_pipes(argv, argc, directory, process, in, out, err, merge, false, nullptr, nullptr);
    ut_free_argv(argv);
    return ok;
}

// ---- Argument vectors ----

namespace {

// Calls word(text) for every word of the line.
template <typename Word> void split_words(const char *text, bool decode, Word word) {
    // Blanks and tabs separate words outside quotes. Quotes of either kind are dropped and may
    // start or end inside a word, and the other kind is literal within them. An unclosed quote
    // runs to the end of the text. So a "b c"d gives the two words a and b cd.
    if (text == nullptr)
        return;
    const char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0')
            return;
        UTCharBuffer buffer;
        // Set by an opening quote too, so that '' or "" yields an empty word instead of vanishing.
        bool any = false;
        char quote = 0;
        while (*p != '\0') {
            if (quote == 0 && (*p == ' ' || *p == '\t'))
                break;
            if (quote != 0 && *p == quote) {
                quote = 0;
                p++;
                continue;
            }
            if (quote == 0 && (*p == '\'' || *p == '"')) {
                quote = *p++;
                any = true;
                continue;
            }
            any = true;
            // gen_unescape_char() moves p itself. A decoded zero byte is dropped, since it would
            // cut the word short. Without decode a backslash is an ordinary character, even before
            // a quote.
            if (decode) {
                char c = gen_unescape_char(&p);
                if (c != '\0')
                    buffer.appendChar(c);
            } else {
                buffer.appendChar(*p++);
            }
        }
        if (any)
            word(buffer.text());
    }
}

} // namespace

// Returns a NULL-terminated vector for ut_free_argv(). With dashFirst just the first word gets a
// leading dash: "x y" becomes "-x" and "y". NULL text or blanks alone give a vector without words,
// not a NULL pointer.
char **ut_split_command_line(const char *text, int32_t *argc, bool dashFirst, bool decodeEscapes) {
    std::vector<char *> words;
    words.reserve(10);
    split_words(text, decodeEscapes, [&](const char *w) {
        words.push_back(words.empty() && dashFirst ? gen_strdupf("-%s", w) : gen_strdup(w));
    });
    if (argc != nullptr)
        *argc = static_cast<int32_t>(words.size());
    return from_vector(words);
}

void ut_command_line_to_list(const char *text, UTStringList *list) {
    split_words(text, true, [&](const char *w) { list->append(w); });
}

// A negative n means that argv ends with NULL and is counted here. NULL argv gives an empty
// vector, which UTCommand::appendArgument() uses to begin one.
char **ut_copy_argv(char *const *argv, int32_t n) {
    if (n < 0)
        n = argv_count(argv);
    std::vector<char *> v;
    for (int32_t i = 0; argv != nullptr && i < n; i++)
        v.push_back(gen_strdup(argv[i]));
    return from_vector(v);
}

void ut_free_argv(char **argv) {
    for (int32_t i = 0; argv != nullptr && argv[i] != nullptr; i++)
        gen_free_hook(argv[i]);
    gen_free_hook(argv);
}

// Frees the old array and returns a new one, so the caller must store the result. The old words
// move over unchanged and text is copied. An index equal to *n appends; outside 0 to *n the vector
// is returned as it was.
char **ut_argv_insert(char **argv, int32_t *n, int32_t index, const char *text) {
    if (index < 0 || index > *n)
        return argv;
    std::vector<char *> v = to_vector(argv, *n);
    v.insert(v.begin() + index, gen_strdup(text ? text : ""));
    gen_free_hook(argv);
    *n = static_cast<int32_t>(v.size());
    return from_vector(v);
}

void ut_argv_insert_all(char ***argv, int32_t *n, int32_t index, char *const *list) {
    // The index grows with i to keep the order of the list: inserting x, y at 1 into a, b gives a,
    // x, y, b.
    for (int32_t i = 0; list != nullptr && list[i] != nullptr; i++)
        *argv = ut_argv_insert(*argv, n, index + i, list[i]);
}

void ut_argv_remove(char ***argv, int32_t *n, int32_t index) {
    if (index < 0 || index >= *n)
        return;
    gen_free_hook((*argv)[index]);
    // Moves *n - index pointers, which includes the NULL terminator: with three words and index 1
    // that is two, the last word and the NULL.
    memmove(*argv + index, *argv + index + 1, static_cast<size_t>(*n - index) * sizeof(char *));
    (*n)--;
}

bool ut_argv_remove_word(char ***argv, int32_t *n, const char *word) {
    for (int32_t i = 0; i < *n; i++) {
        if (gen_streq((*argv)[i], word)) {
            ut_argv_remove(argv, n, i);
            return true;
        }
    }
    return false;
}

char *ut_argv_take_option(char ***argv, int32_t *n, const char *word) {
    // Stops one short of the end, because an option needs a value after it; the word in last place
    // is not matched and stays.
    for (int32_t i = 0; i + 1 < *n; i++) {
        if (gen_streq((*argv)[i], word)) {
            char *value = gen_strdup((*argv)[i + 1]);
            // The value goes first, since removing the option would shift it to another index.
            // From prog, -o, f, x the result is f, leaving prog, x. The returned copy belongs to
            // the caller.
            ut_argv_remove(argv, n, i + 1);
            ut_argv_remove(argv, n, i);
            return value;
        }
    }
    return nullptr;
}

void ut_dash_prefix(char **text) {
    char *dashed = gen_strdupf("-%s", *text ? *text : "");
    gen_free_hook(*text);
    *text = dashed;
}

// ---- Running to completion ----

bool ut_run_and_collect(const char *line, char **out, char **err, size_t *outLength, size_t *errLength,
                        int32_t *status) {
    // Asking for a stream by a non-NULL pointer is what switches its collection on. When the start
    // fails, none of the output arguments is written.
    UTCommand command(line);
    command.setCollectStdout(out != nullptr);
    command.setCollectStderr(err != nullptr);
    if (!command.start())
        return false;
    // The wait has to come before exitCode(), which asserts that the run is over.
    command.wait(-1);
    if (status != nullptr)
        *status = command.exitCode();
    // Hands the text to the caller, who frees it. A stream without data is delivered as an empty
    // string of length 0, so after success the pointer is not NULL.
    auto take = [](char *text, size_t n, char **to, size_t *length) {
        if (to == nullptr) {
            gen_free_hook(text);
            return;
        }
        *to = text != nullptr ? text : gen_strdup("");
        if (length != nullptr)
            *length = text != nullptr ? n : 0;
    };
    size_t n = 0;
    if (out != nullptr) {
        char *text = command.stdoutText(&n);
        take(text, n, out, outLength);
    }
    if (err != nullptr) {
        char *text = command.stderrText(&n);
        take(text, n, err, errLength);
    }
    return true;
}

bool ut_run_and_collect_text(UTString *result, const char *line, bool wantStdout, bool wantStderr,
                             bool *stderrSeen, int32_t *status) {
    char *out = nullptr, *err = nullptr;
    size_t out_n = 0, err_n = 0;
    bool ok = ut_run_and_collect(line, wantStdout ? &out : nullptr, wantStderr ? &err : nullptr, &out_n, &err_n,
                                 status);
    if (stderrSeen != nullptr)
        *stderrSeen = err != nullptr && err_n > 0;
    if (ok && result != nullptr) {
        // The two streams are collected separately, so their original interleaving is lost: the
        // stderr text comes first, then stdout. *result stays untouched when the program could not
        // be started.
        UTString text("");
        if (err != nullptr && err_n > 0)
            text.append(err, err_n);
        if (out != nullptr && out_n > 0)
            text.append(out, out_n);
        *result = text;
    }
    gen_free_hook(out);
    gen_free_hook(err);
    return ok;
}

bool ut_run_with_output_to(const char *line, int *process, UTPipeEnd **stdinEnd, bool stdoutToFile,
                           bool stderrToFile, FILE *file, bool /*unused*/, bool unbuffered, const char *directory) {
    if (stdinEnd != nullptr)
        *stdinEnd = nullptr;
    if (file == nullptr || line == nullptr)
        return false;
    if (unbuffered)
        setvbuf(file, nullptr, _IONBF, 0);
    // The child writes through the descriptor and bypasses this stream's buffer. Text still in the
    // buffer would otherwise land in the file after the child's output.
    fflush(file);
    int fd = fileno(file);
    int child_in = -1, our_in = -1;
    if (stdinEnd != nullptr) {
        ut_create_child_pipe(&our_in, &child_in);
        if (our_in < 0)
            return false;
    }
    char *command = nullptr;
    if (directory != nullptr) {
        char *quoted = gen_quote_if_needed(directory, true);
        // The change of directory happens in the child's shell, so this process keeps its own. The
        // directory is quoted to survive as one word.
        command = gen_strdupf("cd %s ; %s", quoted, line);
        gen_free_hook(quoted);
    } else {
        command = gen_strdup(line);
    }
    // The console setting is global, so the old value is kept and put back right after the launch.
    bool old_console = ut_set_new_console(true);
    bool ok = ut_run_shell_command(command, process, child_in, stdoutToFile ? fd : -1, stderrToFile ? fd : -1,
                                   UT_DETACHED_PROCESS);
    ut_set_new_console(old_console);
    gen_free_hook(command);
    // The child has its own copy. Our read end must go so that writing to stdin can notice when
    // the child has closed its side.
    ut_os_close(child_in);
    if (!ok) {
        ut_os_close(our_in);
        return false;
    }
    if (stdinEnd != nullptr)
        *stdinEnd = new UTPipeEnd(our_in);
    return true;
}

bool ut_run_with_output_to_path(const char *line, int *process, UTPipeEnd **stdinEnd, bool stdoutToFile,
                                bool stderrToFile, const char *path, bool unused, bool unbuffered,
                                const char *directory) {
    // The file is opened for appending, so earlier content stays. Without a path the output goes
    // to this process's stdout, which is not closed below.
    FILE *file = path != nullptr ? gen_fopen(path, "at+") : stdout;
    if (file == nullptr)
        return false;
    bool ok = ut_run_with_output_to(line, process, stdinEnd, stdoutToFile, stderrToFile, file, unused, unbuffered,
                                    directory);
    // The child keeps its own descriptor, so closing the stream here does not cut off its output.
    if (path != nullptr)
        gen_fclose(file);
    return ok;
}

// ---- UTCommand ----

UTCommand::UTCommand(const char *commandLine)
    : _argv(nullptr), _argc(-1), _unused_a(false), _unused_b(false), _merge_stderr(false), _directory(nullptr),
      _kill_on_destroy(true), _wait_on_destroy(false), _skip_first(false), _open_stdin(false),
      _collect_stdout(false), _collect_stderr(false), _set_library_path(false), _child_pid(-1),
      _is_executing(false), _stdout_buffer(nullptr), _stderr_buffer(nullptr), _stdin(nullptr),
      _stdout_handle(nullptr), _stderr_handle(nullptr), _wait_mask(0), _exit_known(false), _exit_code(-1),
      _exit_status(-1), _poll_count(0), _read_buffer(nullptr) {
    if (commandLine != nullptr)
        setCommandLine(commandLine);
}

// Delegates with NULL to set the fields in one place, then copies the vector. A negative argc lets
// ut_copy_argv() count the words.
UTCommand::UTCommand(char *const *argv, int32_t argc) : UTCommand(static_cast<const char *>(nullptr)) {
    gen_assert(argv != nullptr, "argv != NULL", __FILE__, __LINE__, 0);
    setArguments(argv, argc);
}

UTCommand::~UTCommand() {
    // The kill comes before the wait below, so letting a child finish by itself takes
    // setKillOnDestroy(false) as well as waiting on destruction.
    if (_kill_on_destroy && _is_executing && _child_pid != -1) {
        ut_terminate_process(_child_pid);
        // A killed child ends at once; reap it so that it leaves no zombie.
        int32_t code = -1;
        ut_wait_any_process(&code, false, kPollStepMs, &_child_pid, 1);
    }
    if (_wait_on_destroy)
        wait(-1);
    // Only a child that has ended is closed; one that is still running after kill-on-destroy was
    // switched off is left to run.
    if (_child_pid != -1 && ut_process_poll(_child_pid, nullptr) == 1)
        ut_close_process(_child_pid);
    gen_free_hook(_read_buffer);
    ut_free_argv(_argv);
    gen_free_hook(_directory);
    delete _stdout_buffer;
    delete _stderr_buffer;
    // Guards the deletes below: one object in both fields would be deleted twice.
    gen_assert(_stderr_handle == nullptr || _stderr_handle != _stdout_handle, "_stderr_handle != _stdout_handle",
               __FILE__, __LINE__, 0);
    delete _stdin;
    delete _stdout_handle;
    delete _stderr_handle;
}

// Switching collection off discards what was collected. Like the other settings that decide on
// pipes, this must be set before start().
void UTCommand::setCollectStdout(bool on) {
    _collect_stdout = on;
    if (on && _stdout_buffer == nullptr)
        _stdout_buffer = new UTPackBuffer;
    if (!on) {
        delete _stdout_buffer;
        _stdout_buffer = nullptr;
    }
}

// Collecting stderr and merging it into stdout exclude each other, so each switches the other off;
// the last call wins.
void UTCommand::setCollectStderr(bool on) {
    _collect_stderr = on;
    if (on) {
        _merge_stderr = false;
        if (_stderr_buffer == nullptr)
            _stderr_buffer = new UTPackBuffer;
    } else {
        delete _stderr_buffer;
        _stderr_buffer = nullptr;
    }
}

void UTCommand::setMergeStderr(bool on) {
    if (on)
        setCollectStderr(false);
    _merge_stderr = on;
}

void UTCommand::setWorkingDirectory(const char *directory) {
    gen_free_hook(_directory);
    _directory = gen_strdup(directory);
}

void UTCommand::addEnvironment(const char *name, const char *value) {
    _env_names.append(name);
    _env_values.append(value ? value : "");
}

void UTCommand::setCommandLine(const char *commandLine) {
    ut_free_argv(_argv);
    _argv = ut_split_command_line(commandLine, &_argc, false, false);
}

void UTCommand::setArguments(char *const *argv, int32_t argc) {
    // Copied before the old vector is freed, so argv may be this command's own vector.
    char **copy = ut_copy_argv(argv, argc);
    ut_free_argv(_argv);
    _argv = copy;
    _argc = argv_count(_argv);
}

// Works without a vector too and then starts an empty one, while insertArgument() and
// replaceArgument() do nothing in that case.
void UTCommand::appendArgument(const char *text) {
    if (text == nullptr)
        return;
    if (_argv == nullptr) {
        _argv = ut_copy_argv(nullptr, 0);
        _argc = 0;
    }
    _argv = ut_argv_insert(_argv, &_argc, _argc, text);
}

void UTCommand::insertArgument(const char *text, int32_t index) {
    if (text == nullptr || _argv == nullptr)
        return;
    _argv = ut_argv_insert(_argv, &_argc, index, text);
}

void UTCommand::replaceArgument(const char *text, int32_t index) {
    if (text == nullptr || _argv == nullptr || index < 0 || index >= _argc)
        return;
    gen_free_hook(_argv[index]);
    _argv[index] = gen_strdup(text);
}

char *const *UTCommand::arguments(int32_t *n) const {
    // _argc is -1 until arguments are set; callers see 0.
    if (n != nullptr)
        *n = _argc < 0 ? 0 : _argc;
    return _argv;
}

const char *UTCommand::program() const { return _argv != nullptr ? _argv[0] : nullptr; }

// Returns false when a run is still in progress or there is no program to run. On success the exit
// fields are reset and _wait_mask names what the run waits for.
bool UTCommand::start() {
    if (_is_executing || _argv == nullptr || _argv[0] == nullptr)
        return false;
    char **args = ut_copy_argv(_argv, _argc);
    // Copies, so that the library path added below applies to this run and does not pile up in the
    // object with each start().
    UTStringList names(_env_names), values(_env_values);
    if (_set_library_path) {
        // The program is the word that is run: the second one when the
        // first is skipped.
        const char *prog = _skip_first && _argc > 1 ? args[1] : args[0];
        char *dir = nullptr;
        if (gen_isabspath(prog)) {
            dir = gen_dirname(prog);
        } else if (char *found = gen_findprog(prog, false, false)) {
            dir = gen_dirname(found);
            gen_free_hook(found);
        }
        if (dir != nullptr) {
            const char *old = gen_getenv_nonempty("LD_LIBRARY_PATH");
            // The program's directory goes behind an existing value: "/a" and "/b" give "/a:/b",
            // so the libraries found in /a still win.
            char *value = old ? gen_strdupf("%s:%s", old, dir) : gen_strdup(dir);
            names.append("LD_LIBRARY_PATH");
            values.append(value);
            gen_free_hook(value);
            gen_free_hook(dir);
        }
    }
    int pid = 0;
    bool ok = ut_spawn_pipes_argv(args, _argc, _directory, &pid, _open_stdin ? &_stdin : nullptr,
                                  _collect_stdout ? &_stdout_handle : nullptr,
                                  _collect_stderr ? &_stderr_handle : nullptr, _merge_stderr, _skip_first, _unused_a,
                                  _unused_b, &names, &values);
    ut_free_argv(args);
    if (!ok)
        return false;
    _child_pid = pid;
    _is_executing = true;
    _exit_known = false;
    _exit_code = _exit_status = -1;
    // The stdin bit is left out, because an empty pipe is nearly always writable and would end
    // each wait at once. writeToChild() sets it while it has something to send.
    _wait_mask = kProcessBit;
    if (_stdout_handle != nullptr)
        _wait_mask |= kStdoutBit;
    if (_stderr_handle != nullptr)
        _wait_mask |= kStderrBit;
    return true;
}

// Does one read of at most 8192 bytes. Returns true when data came or none is there yet, and false
// at the end of the pipe or on an error; then the stream's bit leaves the mask, so it is not
// waited for again.
bool UTCommand::readPipe(int which) {
    UTPipeEnd *end = which == kStdoutBit ? _stdout_handle : _stderr_handle;
    UTPackBuffer *buffer = which == kStdoutBit ? _stdout_buffer : _stderr_buffer;
    if (_read_buffer == nullptr)
        _read_buffer = static_cast<uint8_t *>(gen_calloc_hook(kReadChunk + 1, 1));
    int32_t got = end != nullptr ? ut_os_read(end->fd(), _read_buffer, kReadChunk) : 0;
    if (got > 0) {
        if (buffer != nullptr)
            buffer->appendText(_read_buffer, static_cast<size_t>(got));
        return true;
    }
    // Nothing to read just now on the non-blocking descriptor; the pipe is still open.
    if (got < 0 && errno == EAGAIN)
        return true;
    _wait_mask &= ~static_cast<uint32_t>(which);
    if (end != nullptr)
        end->markClosed();
    return false;
}

// Waits until something happens or ms have passed; a negative ms sets no limit. Output, the
// child's end or a writable stdin each count. It is the one place that ends a run.
void UTCommand::pollOnce(int32_t ms) {
    if (_wait_mask == 0)
        return;
    _poll_count++;
    UTWaitItem items[3];
    int kinds[3];
    int n = 0;
    // The stream looked at first changes with each call, so a child that floods one pipe cannot
    // keep the other from being read. The count starts at 1, so the first call begins with stderr.
    const int order[2] = {(_poll_count & 1) ? static_cast<int>(kStderrBit) : static_cast<int>(kStdoutBit),
                          (_poll_count & 1) ? static_cast<int>(kStdoutBit) : static_cast<int>(kStderrBit)};
    for (int which : order) {
        if (!(_wait_mask & static_cast<uint32_t>(which)))
            continue;
        UTPipeEnd *end = which == kStdoutBit ? _stdout_handle : _stderr_handle;
        // What is there already completes the poll at once.
        int32_t available = 0;
        if (ut_os_available(end->fd(), &available) == 0 && available > 0) {
            readPipe(which);
            return;
        }
        items[n] = UTWaitItem{end->fd(), UT_WAIT_READ, 0};
        kinds[n++] = which;
    }
    if ((_wait_mask & kStdinBit) && _stdin != nullptr && _stdin->isOpen()) {
        items[n] = UTWaitItem{_stdin->fd(), UT_WAIT_WRITE, 0};
        kinds[n++] = kStdinBit;
    }
    bool process = (_wait_mask & kProcessBit) != 0;
    // Only a stdin that is closed can be left in the mask here. Nothing remains to wait for, so
    // the run ends.
    if (n == 0 && !process) {
        _wait_mask = 0;
    } else {
        uint32_t start = ut_tick_count();
        for (;;) {
            int32_t left = ms < 0 ? -1 : ms - elapsed_since(start);
            // An overrun must not pass for "no limit": with ms 10 and 11 ms gone, left would be
            // -1, which ut_os_wait() takes as endless.
            if (left < -1 || (ms >= 0 && left < 0))
                left = 0;
            int32_t slice = left;
            // The child's exit does not wake ut_os_wait(), which watches descriptors, so the wait
            // is cut into slices of 5 ms with a look at the process after each.
            if (process && (slice < 0 || slice > kProcessSliceMs))
                slice = kProcessSliceMs;
            int ready = ut_os_wait(items, n, slice);
            if (ready < 0) {
                _wait_mask = 0;
                break;
            }
            bool done = false;
            if (process) {
                int32_t code = -1;
                int state = ut_process_poll(_child_pid, &code);
                // State 1 brings an exit code. Another nonzero state means that the process is
                // gone without one, so the code stays -1 and _exit_known false.
                if (state != 0) {
                    _exit_known = state == 1;
                    _exit_code = _exit_status = state == 1 ? code : -1;
                    _wait_mask &= ~kProcessBit;
                    done = true;
                }
            }
            for (int i = 0; i < n && ready > 0; i++) {
                // A writable stdin needs no action here; the caller does the writing. It still
                // ends the wait through the test of ready below.
                if (items[i].got == 0 || kinds[i] == static_cast<int>(kStdinBit))
                    continue;
                readPipe(kinds[i]);
                done = true;
            }
            if (ready > 0)
                done = true;
            if (done || (ms >= 0 && elapsed_since(start) >= ms))
                break;
        }
    }
    // The exit of the process alone does not finish the run: collected pipes have to reach their
    // end too, so late output is not lost. A grandchild that inherited a pipe therefore keeps the
    // run going until it closes it.
    if (_wait_mask == 0 && _child_pid != -1) {
        ut_close_process(_child_pid);
        _child_pid = -1;
        _is_executing = false;
    }
}

void UTCommand::finishReads() {
    // Takes what the pipes still hold without waiting.
    for (int which : {static_cast<int>(kStdoutBit), static_cast<int>(kStderrBit)}) {
        UTPipeEnd *end = which == kStdoutBit ? _stdout_handle : _stderr_handle;
        if (end == nullptr || !end->isOpen() || !(_wait_mask & static_cast<uint32_t>(which)))
            continue;
        // Asks for the available count before each read, so the loop stops as soon as the pipe is
        // empty.
        for (;;) {
            int32_t available = 0;
            if (ut_os_available(end->fd(), &available) != 0 || available <= 0)
                break;
            if (!readPipe(which))
                break;
        }
    }
}

// The result tells whether a run was in progress on entry, so the call in which the child finishes
// still returns true and the next one false.
bool UTCommand::poll(int32_t ms) {
    if (_is_executing && _child_pid != -1) {
        pollOnce(ms);
        return true;
    }
    finishReads();
    return false;
}

bool UTCommand::wait(int32_t ms) {
    if (!_is_executing)
        return false;
    if (ms < 0) {
        // Without a limit the loop goes on until pollOnce() ends the run; the steps of 1000 ms
        // only bound each single call.
        while (_is_executing)
            pollOnce(kPollStepMs);
        finishReads();
        return true;
    }
    uint32_t start = ut_tick_count();
    while (_is_executing && elapsed_since(start) < ms) {
        int32_t left = ms - elapsed_since(start);
        pollOnce(left < 0 ? 0 : (left > kPollStepMs ? kPollStepMs : left));
    }
    // One last look without waiting. It also gives wait(0) its single check, since the loop above
    // does not run then.
    if (_is_executing)
        pollOnce(0);
    if (_is_executing)
        return false;
    finishReads();
    return true;
}

// Only asks the process to end. The command counts as executing until a later poll() or wait()
// sees the exit, so exitCode() must not follow directly.
bool UTCommand::kill() {
    if (!_is_executing || _child_pid == -1)
        return false;
    ut_terminate_process(_child_pid);
    return true;
}

int32_t UTCommand::exitCode() {
    gen_assert(!_is_executing, "!_is_executing", __FILE__, __LINE__, 0);
    gen_assert(_child_pid == -1, "_child_pid == -1", __FILE__, __LINE__, 0);
    // An unknown status gives 0 after a warning, so 0 by itself does not prove that the program
    // succeeded.
    if (!_exit_known) {
        gen_warning("Unable to get exit status of program");
        return 0;
    }
    return _exit_code;
}

int32_t UTCommand::exitStatus() {
    gen_assert(!_is_executing, "!_is_executing", __FILE__, __LINE__, 0);
    gen_assert(_child_pid == -1, "_child_pid == -1", __FILE__, __LINE__, 0);
    if (!_exit_known) {
        gen_warning("Unable to get exit status of program");
        return 0;
    }
    return _exit_status;
}

// The pointer is into the collection buffer and belongs to it; stdoutText() returns a copy that
// outlives the command. n must not be NULL here.
const uint8_t *UTCommand::stdoutData(size_t *n) const {
    gen_assert(_collect_stdout, "_collect_stdout", __FILE__, __LINE__, 0);
    *n = _stdout_buffer->available();
    return _stdout_buffer->readPointer();
}

const uint8_t *UTCommand::stderrData(size_t *n) const {
    gen_assert(_collect_stderr, "_collect_stderr", __FILE__, __LINE__, 0);
    *n = _stderr_buffer->available();
    return _stderr_buffer->readPointer();
}

// Returns a new string with a terminator added, or NULL if there is no buffer or it never got
// data. The content may hold zero bytes, so *n is the reliable length. The buffer is not emptied.
char *UTCommand::collectedText(const UTPackBuffer *buffer, size_t *n) const {
    if (n != nullptr)
        *n = 0;
    if (buffer == nullptr || buffer->data() == nullptr)
        return nullptr;
    size_t k = buffer->available();
    auto *text = static_cast<char *>(gen_calloc_hook(1, static_cast<uint32_t>(k + 1)));
    if (k > 0)
        memcpy(text, buffer->readPointer(), k);
    if (n != nullptr)
        *n = k;
    return text;
}

char *UTCommand::stdoutText(size_t *n) const { return collectedText(_stdout_buffer, n); }
char *UTCommand::stderrText(size_t *n) const { return collectedText(_stderr_buffer, n); }

bool UTCommand::writeToChild(const void *data, size_t n) {
    if (_stdin == nullptr)
        return false;
    UTPackBuffer converted(data, n);
    converted.lfToCrlf(0);
    const uint8_t *bytes = converted.data();
    // The conversion can make the text longer than n, so the loop counts the converted bytes.
    size_t length = converted.writeOffset();
    _wait_mask |= kStdinBit;
    bool ok = true;
    size_t done = 0;
    while (done < length) {
        uint32_t wrote = 0;
        // The pipe end takes 32-bit lengths, so larger data goes out in pieces: 0x50000000 bytes
        // become one of 0x40000000 and one of 0x10000000.
        uint32_t chunk = length - done > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length - done);
        if (!_stdin->write(&wrote, bytes + done, chunk)) {
            ok = false;
            break;
        }
        done += wrote;
        // Polling between partial writes also drains the child's output. Otherwise a child blocked
        // on a full stdout pipe would stop reading its stdin, and neither side could go on.
        if (done < length && !poll(kPollStepMs)) {
            ok = false;
            break;
        }
    }
    _wait_mask &= ~kStdinBit;
    return ok;
}

bool UTCommand::writeString(const char *text) { return text != nullptr && writeToChild(text, strlen(text)); }

// Returns a line already buffered without polling. Otherwise a positive ms limits the whole call,
// 0 polls once, and a negative value waits until a line arrives or the run is over.
char *UTCommand::readLine(int32_t ms, bool fromStdout) {
    UTPackBuffer *buffer = fromStdout ? _stdout_buffer : _stderr_buffer;
    if (buffer == nullptr)
        return nullptr;
    if (char *line = buffer->readLine(false))
        return line;
    uint32_t start = ut_tick_count();
    for (;;) {
        int32_t t = ms;
        if (ms > 0) {
            // Each poll gets only what remains of the limit: with ms 500 and 200 ms gone, it is
            // 300.
            t = ms - elapsed_since(start);
            if (t < 0)
                t = 0;
        }
        bool running = poll(t);
        if (char *line = buffer->readLine(false))
            return line;
        if (!running || ms == 0 || (ms > 0 && elapsed_since(start) >= ms))
            break;
    }
    return buffer->readLine(false);
}

char *UTCommand::lineNow(int32_t ms, bool fromStdout) {
    UTPackBuffer *buffer = fromStdout ? _stdout_buffer : _stderr_buffer;
    if (buffer == nullptr)
        return nullptr;
    if (char *line = buffer->readLine(false))
        return line;
    poll(ms);
    // One poll may return after a single chunk, so a second one without waiting picks up more that
    // has already arrived. Unlike readLine(), there is no loop until a line is complete.
    poll(0);
    return buffer->readLine(true);
}

// ---- Launchers ----

char *ut_shell_command(const char *command) {
    if (command == nullptr)
        return nullptr;
    // The command becomes the one word after -c: each run without an
    // apostrophe in apostrophes, each apostrophe in double quotes, the pieces
    // joined without a blank. The command-line splitter and a POSIX shell
    // both read that back as the command exactly as it was written.
    UTCharBuffer quoted;
    quoted.append("/bin/sh -c ");
    // Without this the shell would get -c with no word after it.
    if (*command == '\0')
        quoted.append("''");
    // For it's the loop writes 'it', then "'", then 's', which joined are one word.
    for (const char *p = command; *p;) {
        if (*p == '\'') {
            quoted.append("\"'\"");
            p++;
            continue;
        }
        size_t n = strcspn(p, "'");
        quoted.appendChar('\'');
        quoted.append(p, n);
        quoted.appendChar('\'');
        p += n;
    }
    return quoted.detach(false);
}

char *ut_write_shell_script(const char *text, char **command) {
    if (command != nullptr)
        *command = nullptr;
    char *name = gen_tmpnam_near(nullptr, "cmd");
    if (name == nullptr)
        return nullptr;
    FILE *file = gen_fopen(name, "a");
    bool ok = file != nullptr;
    if (ok && text != nullptr)
        ok = fwrite(text, 1, strlen(text), file) == strlen(text);
    // Buffered bytes may reach the disk only at the close, so its result counts as part of the
    // write. The script must also be closed before it is run, as Linux refuses to execute a file
    // that is open for writing.
    if (file != nullptr && gen_fclose(file) != 0)
        ok = false;
    if (!ok) {
        gen_free_hook(name);
        return nullptr;
    }
    gen_chmod_exec(name);
    // Quoted by ut_shell_command(), so a name with blanks or apostrophes still works. The caller
    // frees both this string and the returned name.
    if (command != nullptr)
        *command = ut_shell_command(name);
    return name;
}

// A text of 31999 bytes still passes; 32000 is too long.
bool ut_command_too_long(const char *text) { return text != nullptr && strlen(text) >= kTooLong; }

bool ut_always_true(int /*value*/) { return true; }

bool ut_launch_ide(int pid, const char *path, const char *arguments) {
    char *program = nullptr;
    if (path == nullptr) {
        const char *dir = gen_getinstalldir(1);
        program = gen_strdupf("%s/zanto", dir ? dir : ".");
        path = program;
    }
    if (arguments == nullptr)
        arguments = "-sr_private -nosplash -P";
    // The line is split into words again by UTCommand, so a path with blanks has to come already
    // quoted. The process id goes last, right after the -P of the default arguments.
    char *line = gen_strdupf("%s %s %d", path, arguments, pid);
    UTCommand command(line);
    // The command object dies at the end of this function; without this its destructor would kill
    // the program just started.
    command.setKillOnDestroy(false);
    bool ok = command.start();
    gen_free_hook(line);
    gen_free_hook(program);
    if (ok && pid == gen_getpid()) {
        // Time for a debugger to attach before the caller goes on.
        gen_msleep(1000);
        // The counter is unsigned because the bound, 2415919103, does not fit a signed 32-bit
        // integer. The loop ends early only if ut_always_true() returns false.
        for (uint32_t i = 0; i < 0x8fffffffu; i++)
            if (!ut_always_true(static_cast<int>(i)))
                break;
    }
    return ok;
}

bool ut_launch_ide_self(const char *path, const char *arguments) { return ut_launch_ide(gen_getpid(), path, arguments); }

// Returns NULL in every case. The error is a constant text, which the caller must not free.
char *ut_default_browser_command(const char **error) {
    if (error != nullptr)
        *error = kBrowserError;
    return nullptr;
}

char *ut_browser_command_for(const char *url, const char **error) {
    char *command = ut_default_browser_command(error);
    if (command == nullptr)
        return nullptr;
    char *full = ut_insert_url(command, url);
    gen_free_hook(command);
    return full;
}

// Replaces the first %1 with the address: "app %1 -x" and "u" give "app u -x". Without a %1 the
// address is added after a blank. The result is a new string for the caller to free.
char *ut_insert_url(const char *command, const char *url) {
    if (command == nullptr)
        return nullptr;
    if (url == nullptr || *url == '\0')
        return gen_strdup(command);
    const char *hole = strstr(command, "%1");
    if (hole == nullptr)
        return gen_strdupf("%s %s", command, url);
    // The 2 skips the characters of "%1"; the precision limits the first part to what stands
    // before it.
    return gen_strdupf("%.*s%s%s", static_cast<int>(hole - command), command, url, hole + 2);
}

bool ut_open_url_in_browser(const char *url, const char **error, uint32_t /*flags*/) {
    char *line = ut_browser_command_for(url, error);
    if (line == nullptr)
        return false;
    UTCommand command(line);
    // The browser has to outlive this local command object.
    command.setKillOnDestroy(false);
    bool ok = command.start();
    gen_free_hook(line);
    return ok;
}

bool ut_open_with_shell(const char * /*path*/) { return false; }
