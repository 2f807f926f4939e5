// Child processes: our ends of a child's pipes (UTPipeEnd), starting a child
// with pipes and extra environment, editing argument vectors, running a
// command to completion while collecting its output, and UTCommand, the
// child-process object with its polling and line reading; plus a few
// launchers.
//
// A UTCommand owns its arguments, its collect buffers and its pipe ends;
// UTCommandListener (ut_command_listener.h) may serve the pipes on the event
// loop, after which the command only waits for the process. The child's
// standard error is collected (or merged into its standard output) only on
// request. Argument vectors are NULL-terminated arrays of strings from the
// allocation hooks (ut_free_argv frees one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "eventloop/text/ut_pack.h"
#include "eventloop/text/ut_string.h"
#include "eventloop/text/ut_stringlist.h"

// Our end of one pipe to a child. On this platform the handle and the
// descriptor are one number.
class UTPipeEnd {
public:
    explicit UTPipeEnd(int fd);
    // Closes the descriptor unless borrowed.
    ~UTPipeEnd();
    UTPipeEnd(const UTPipeEnd &) = delete;
    UTPipeEnd &operator=(const UTPipeEnd &) = delete;

    // At most size - 1 bytes, waiting until some arrive, NUL-terminated;
    // false when the end is closed (then or before).
    bool read(uint32_t *n, void *buffer, uint32_t size);
    // One write of at most length bytes (none while the pipe is full); false
    // when the end is closed or the write fails, which closes it.
    bool write(uint32_t *n, const void *data, uint32_t length);
    // Whether a read would not wait; a failure to ask counts as data.
    bool hasData();
    bool isOpen() const { return _open != 0; }
    void markClosed() { _open = 0; }
    void setBorrowed(bool borrowed) { _borrowed = borrowed ? 1 : 0; }
    int handle() const { return _fd; }
    int fd() const { return _fd; }

private:
    int _fd;
    uint8_t _borrowed;
    uint8_t _open;
};

// A pipe for a child: *writeEnd and *readEnd (both close-on-exec); both -1
// when it cannot be made.
void ut_create_child_pipe(int *writeEnd, int *readEnd);

// Starts argv (from its second entry with skipFirst) in directory with
// pipes for the requested streams: *in, *out and *err get new UTPipeEnds on
// our ends (with merge the child's standard error is its standard output and
// no *err is made). Environment names and values, when there are any, come
// before the inherited environment. False with nothing left open on failure.
bool ut_spawn_with_pipes(char *const *argv, int32_t argc, const char *directory, int *process, UTPipeEnd **in,
                         UTPipeEnd **out, UTPipeEnd **err, bool merge, bool skipFirst, const UTStringList *names,
                         const UTStringList *values);
bool ut_spawn_pipes_argv(char *const *argv, int32_t argc, const char *directory, int *process, UTPipeEnd **in,
                         UTPipeEnd **out, UTPipeEnd **err, bool merge, bool skipFirst, bool unused1, bool unused2,
                         const UTStringList *names, const UTStringList *values);
bool ut_spawn_command_line(const char *line, const char *directory, int *process, UTPipeEnd **in, UTPipeEnd **out,
                           UTPipeEnd **err, bool merge);

// ---- Argument vectors ----

// Words separated by blanks and tabs outside quotes; ' or " opens a run up to
// the same character, the quotes dropped; with decodeEscapes every other
// character goes through gen_unescape_char; with dashFirst the first word
// gets a leading '-'. NULL text gives an empty vector.
char **ut_split_command_line(const char *text, int32_t *argc, bool dashFirst, bool decodeEscapes);
void ut_command_line_to_list(const char *text, UTStringList *list);
char **ut_copy_argv(char *const *argv, int32_t n); // n -1: up to the NULL entry
void ut_free_argv(char **argv);
// Inserts a copy of text at index (0 to n); the new vector (the old one is
// gone), or the old one unchanged for an index out of range.
char **ut_argv_insert(char **argv, int32_t *n, int32_t index, const char *text);
void ut_argv_insert_all(char ***argv, int32_t *n, int32_t index, char *const *list);
void ut_argv_remove(char ***argv, int32_t *n, int32_t index);
bool ut_argv_remove_word(char ***argv, int32_t *n, const char *word);
// Removes the first entry equal to word that is not the last entry, and the
// entry after it; a copy of the latter, or NULL.
char *ut_argv_take_option(char ***argv, int32_t *n, const char *word);
// *text becomes "-" followed by it.
void ut_dash_prefix(char **text);

// ---- Running to completion ----

// Runs the command line (split into words, no shell) and waits; *status is
// its exit code; *out and *err (when asked for) are NUL-terminated copies.
bool ut_run_and_collect(const char *line, char **out, char **err, size_t *outLength, size_t *errLength,
                        int32_t *status);
// The standard error text followed by the standard output text, each only
// when wanted and not empty; *stderrSeen whether standard error had text.
bool ut_run_and_collect_text(UTString *result, const char *line, bool wantStdout, bool wantStderr,
                             bool *stderrSeen, int32_t *status);
// Runs the shell command with the chosen streams going to file, a pipe for
// its standard input when stdinEnd is given, in directory; false without a
// file or a command.
bool ut_run_with_output_to(const char *line, int *process, UTPipeEnd **stdinEnd, bool stdoutToFile,
                           bool stderrToFile, FILE *file, bool unused, bool unbuffered, const char *directory);
// The same with the file opened for appending at path (standard output
// without one) and closed afterwards.
bool ut_run_with_output_to_path(const char *line, int *process, UTPipeEnd **stdinEnd, bool stdoutToFile,
                                bool stderrToFile, const char *path, bool unused, bool unbuffered,
                                const char *directory);

// ---- The child-process object ----

class UTCommand {
public:
    explicit UTCommand(const char *commandLine);
    UTCommand(char *const *argv, int32_t argc); // argc -1: up to the NULL entry
    virtual ~UTCommand();
    UTCommand(const UTCommand &) = delete;
    UTCommand &operator=(const UTCommand &) = delete;

    void setKillOnDestroy(bool on) { _kill_on_destroy = on; }
    void setWaitOnDestroy(bool on) { _wait_on_destroy = on; }
    void setSkipFirstArgument(bool on) { _skip_first = on; }
    void setOpenStdin(bool on) { _open_stdin = on; }
    void setCollectStdout(bool on);
    void setCollectStderr(bool on);
    void setMergeStderr(bool on);
    void setLibraryPath(bool on) { _set_library_path = on; }
    void setWorkingDirectory(const char *directory);
    void addEnvironment(const char *name, const char *value);

    void setCommandLine(const char *commandLine);
    void setArguments(char *const *argv, int32_t argc);
    void appendArgument(const char *text);
    void insertArgument(const char *text, int32_t index);
    void replaceArgument(const char *text, int32_t index);
    char *const *arguments(int32_t *n) const;
    const char *program() const;

    UTPipeEnd *stdinPipe() const { return _stdin; }
    UTPipeEnd *stdoutPipe() const { return _stdout_handle; }
    UTPipeEnd *stderrPipe() const { return _stderr_handle; }
    int processHandle() const { return _child_pid; }
    bool isExecuting() const { return _is_executing; }
    uint32_t waitMask() const { return _wait_mask; }

    bool start();
    // One wait of at most ms for output, the end of the process or room
    // on its standard input.
    void pollOnce(int32_t ms);
    // True while the child runs (after one pollOnce).
    bool poll(int32_t ms);
    // Negative ms: until the child ended. True when it ended.
    bool wait(int32_t ms);
    bool kill();
    int32_t exitCode();
    int32_t exitStatus();

    const uint8_t *stdoutData(size_t *n) const;
    const uint8_t *stderrData(size_t *n) const;
    char *stdoutText(size_t *n) const;
    char *stderrText(size_t *n) const;

    // Writes to the child's standard input, every LF as CR LF.
    bool writeToChild(const void *data, size_t n);
    bool writeString(const char *text);
    // The next complete line of the collected output, polling at most ms
    // for it (0 once, -1 without limit); a new string or NULL.
    char *readLine(int32_t ms, bool fromStdout);
    char *readStdoutLine(int32_t ms) { return readLine(ms, true); }
    char *readStderrLine(int32_t ms) { return readLine(ms, false); }
    // A complete line, else two polls and a line allowing a partial one.
    char *stdoutLineNow(int32_t ms) { return lineNow(ms, true); }
    char *stderrLineNow(int32_t ms) { return lineNow(ms, false); }
    // The pipes are served elsewhere from now on: polls wait for the
    // process only.
    void detachPipes() { _wait_mask &= ~7u; }

private:
    void finishReads();
    bool readPipe(int which); // false when the pipe ended or failed
    char *lineNow(int32_t ms, bool fromStdout);
    char *collectedText(const UTPackBuffer *buffer, size_t *n) const;

    char **_argv;
    int32_t _argc;
    bool _unused_a;
    bool _unused_b;
    bool _merge_stderr;
    char *_directory;
    bool _kill_on_destroy;
    bool _wait_on_destroy;
    bool _skip_first;
    bool _open_stdin;
    bool _collect_stdout;
    bool _collect_stderr;
    bool _set_library_path;
    int _child_pid;
    bool _is_executing;
    UTPackBuffer *_stdout_buffer;
    UTPackBuffer *_stderr_buffer;
    UTPipeEnd *_stdin;
    UTPipeEnd *_stdout_handle;
    UTPipeEnd *_stderr_handle;
    UTStringList _env_names;
    UTStringList _env_values;
    uint32_t _wait_mask;
    bool _exit_known;
    int32_t _exit_code;
    int32_t _exit_status;
    uint32_t _poll_count;
    uint8_t *_read_buffer;
};

// ---- Launchers ----

// The command line "/bin/sh -c " and the command quoted as one word, which
// splits into {"/bin/sh", "-c", command}: the shell runs the command as it
// was written, quotes and all.
char *ut_shell_command(const char *command);
// Writes text into a new temporary script file (executable) and gives its
// name and, in *command, the shell command that runs it; NULL when the file
// cannot be written.
char *ut_write_shell_script(const char *text, char **command);
bool ut_command_too_long(const char *text);
// Starts the IDE for pid; path defaults to the installation's "zanto",
// arguments to "-sr_private -nosplash -P".
bool ut_launch_ide(int pid, const char *path, const char *arguments);
bool ut_launch_ide_self(const char *path, const char *arguments);
// There is no registry of the default browser here: NULL with the error text.
char *ut_default_browser_command(const char **error);
char *ut_browser_command_for(const char *url, const char **error);
// The command with its first "%1" replaced by url, or url appended after a
// blank; unchanged for an empty or NULL url.
char *ut_insert_url(const char *command, const char *url);
bool ut_open_url_in_browser(const char *url, const char **error, uint32_t flags);
// There is no desktop shell to ask here: false.
bool ut_open_with_shell(const char *path);
bool ut_always_true(int value);
