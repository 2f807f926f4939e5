// Processes on POSIX: posix_spawn with the chosen standard streams, and
// waitpid with a table of the statuses of reaped children.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "eventloop/process/ut_spawn.h"
#include "foundation/gensys.h"

extern char **environ;

namespace {

struct ProcessTable {
    std::mutex lock;
    std::map<int, int32_t> ended; // reaped children and their exit codes
};
ProcessTable &processes() {
    static ProcessTable *table = new ProcessTable; // outlives every exit handler
    return *table;
}

int32_t exit_code_of(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

bool ut_create_process(const char *program, char *const *argv, const char *directory, int *process, int in,
                       int out, int err, uint32_t flags, char *const *envp) {
    if (process != nullptr)
        *process = 0;
    if (argv == nullptr || argv[0] == nullptr)
        return false;
    if (program == nullptr)
        program = argv[0];
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (in >= 0 || out >= 0 || err >= 0) {
        const int fds[3] = {in, out, err};
        for (int target = 0; target < 3; target++) {
            if (fds[target] >= 0)
                posix_spawn_file_actions_adddup2(&actions, fds[target], target);
            else
                posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                 0);
        }
    }
    if (directory != nullptr && *directory != '\0')
        posix_spawn_file_actions_addchdir_np(&actions, directory);
    // The child starts with the default handling of every signal we may
    // ignore (a broken pipe, the file-size limit) and nothing blocked.
    sigset_t defaults, empty;
    gen_write_signals(&defaults);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &empty);
    short spawn_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // A detached child leads a process group of its own: our terminal's
    // signals pass it by, and a kill ends what it started too.
    if (flags & UT_DETACHED_PROCESS) {
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, spawn_flags);
    pid_t pid = 0;
    char *const *env = envp != nullptr ? envp : environ;
    int rc = strchr(program, '/') != nullptr ? posix_spawn(&pid, program, &actions, &attributes, argv, env)
                                             : posix_spawnp(&pid, program, &actions, &attributes, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    if (process != nullptr)
        *process = pid;
    return true;
}

int ut_process_poll(int process, int32_t *exitCode) {
    if (process <= 0)
        return -1;
    ProcessTable &table = processes();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.ended.find(process);
    if (it == table.ended.end()) {
        int status = 0;
        pid_t got;
        do
            got = waitpid(process, &status, WNOHANG);
        while (got < 0 && errno == EINTR);
        if (got == 0)
            return 0;
        if (got < 0)
            return -1;
        it = table.ended.emplace(process, exit_code_of(status)).first;
    }
    if (exitCode != nullptr)
        *exitCode = it->second;
    return 1;
}

void ut_close_process(int process) {
    ProcessTable &table = processes();
    std::lock_guard<std::mutex> guard(table.lock);
    table.ended.erase(process);
}

bool ut_terminate_process(int process) {
    if (process <= 0)
        return false;
    {
        // A reaped child's id may belong to another process by now.
        ProcessTable &table = processes();
        std::lock_guard<std::mutex> guard(table.lock);
        if (table.ended.count(process) != 0)
            return false;
    }
    // A child that leads its own group (a detached one) goes with the whole
    // group: the shell of a command line together with the command.
    if (getpgid(process) == process && kill(-process, SIGKILL) == 0)
        return true;
    return kill(process, SIGKILL) == 0;
}

int ut_get_process_id(int process) { return process > 0 ? process : 0; }

int ut_wait_any_process(int32_t *exitCode, bool waitAll, int32_t ms, const int *handles, int32_t count) {
    if (handles == nullptr || count <= 0)
        return -1;
    int64_t deadline = ms >= 0 ? monotonic_ms() + ms : -1;
    for (;;) {
        int32_t ended = 0;
        for (int32_t i = 0; i < count; i++) {
            int32_t code = -1;
            int state = ut_process_poll(handles[i], &code);
            if (state < 0)
                return -1;
            if (state == 1) {
                ended++;
                if (!waitAll) {
                    if (exitCode != nullptr)
                        *exitCode = code;
                    return handles[i];
                }
            }
        }
        if (waitAll && ended == count) {
            int32_t code = -1;
            ut_process_poll(handles[0], &code);
            if (exitCode != nullptr)
                *exitCode = code;
            return handles[0];
        }
        if (deadline >= 0 && monotonic_ms() >= deadline)
            return 0;
        usleep(2000);
    }
}

int32_t ut_run_to_file(const char *command, const char *file) {
    int out = 1;
    if (file != nullptr) {
        // Neither appended to nor cut: the output is written over the file
        // from its start.
        out = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (out < 0)
            return -1;
    }
    int process = 0;
    int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool started = ut_run_shell_command(command, &process, null_in, out, 2, 0);
    if (null_in >= 0)
        close(null_in);
    if (file != nullptr)
        close(out);
    if (!started)
        return -1;
    int32_t code = -1;
    int got = ut_wait_any_process(&code, false, -1, &process, 1);
    ut_close_process(process);
    return got == process ? code : -1;
}
