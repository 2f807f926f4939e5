/*
 * Runs one child process over three pipes and reads its peak memory. Start forks and stores the
 * parent's pipe ends and the pid in the bench_daemon; send and wait work on those descriptors, and
 * stop drains, reaps and sets the pid back to -1. Output that a wait has read but not handed on
 * stays in pending, so the next wait goes on where the last one ended. Error output is drained
 * while waiting for replies, so a child that writes much of it does not block on a full pipe.
 */
#include "bench_daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <filesystem>

namespace {

constexpr size_t kErrorTail = 8192;

// The -1 left behind marks the pipe as closed for the loops and guards below, so a second call
// does nothing.
void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Keeps only the tail of the standard error text.
void drain_errors(bench_daemon *d) {
    // One blocking read per call, so callers come here after poll has reported the pipe or once
    // the child was reaped. End of file closes the descriptor, which ends the loop in
    // bench_daemon_stop.
    char buf[4096];
    ssize_t n = read(d->errors, buf, sizeof buf);
    if (n <= 0) {
        close_fd(&d->errors);
        return;
    }
    d->error_text.append(buf, static_cast<size_t>(n));
    // With 8000 bytes held and 4096 arriving, the oldest 3904 go and 8192 stay.
    if (d->error_text.size() > kErrorTail) d->error_text.erase(0, d->error_text.size() - kErrorTail);
}

// Waits up to ms for the child to end; its exit status, -2 when it has not
// ended. *peak_kib gets its peak resident memory once it ended.
int reap(int pid, int ms, uint64_t *peak_kib) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t r = wait4(pid, &status, WNOHANG, &usage);
        // Linux gives ru_maxrss in KiB, so it needs no scaling.
        if (r == pid) {
            *peak_kib = static_cast<uint64_t>(usage.ru_maxrss);
            // An exit status lies between 0 and 255, so -1 for a death by signal and -2 for still
            // running cannot be mistaken for one.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (r < 0) return -1;
        // Checked after wait4, so a child that has already ended is reaped even when ms is 0.
        if (std::chrono::steady_clock::now() >= deadline) return -2;
        usleep(5000);
    }
}

} // namespace

bool bench_daemon_start(bench_daemon *d, const std::string &binary, const std::vector<std::string> &args,
                        const std::vector<std::string> &env, const std::string &cwd) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the new program. If it held the write end
    // of its own input, it would never see that input end.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        return false;
    }
    // All strings are built before the fork, so the child allocates nothing before execve. The
    // pointers are taken once the vector is full, because growth would move the strings.
    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv, envp;
    for (std::string &a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (std::string &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // dup2 clears close-on-exec on the three copies.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Failures in the child show up only as exit status 125, 126 or 127 from
        // bench_daemon_stop; bench_daemon_start has answered true by then. A relative binary path
        // is resolved after this chdir, so against cwd.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        if (d->file_size_limit >= 0) {
            // An ignored signal stays ignored across execve, so the setting reaches the started
            // program.
            signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(d->file_size_limit), static_cast<rlim_t>(d->file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must drop the child's ends, or reading the replies would never come to an end of
    // file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return false;
    }
    // Holds for the whole calling process: a write to a child that has gone then fails with EPIPE,
    // and bench_daemon_send answers false.
    signal(SIGPIPE, SIG_IGN);
    d->pid = pid;
    d->to_daemon = in[1];
    d->from_daemon = out[0];
    d->errors = err[0];
    return true;
}

bool bench_daemon_send(bench_daemon *d, const std::string &text) {
    size_t done = 0;
    // A pipe may take only part of the text, so the rest is written from where the last write
    // stopped.
    while (done < text.size()) {
        ssize_t n = write(d->to_daemon, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int bench_daemon_wait(bench_daemon *d, int timeout_ms,
                      const std::function<bool(const std::string &)> &on_line) {
    // One deadline covers the whole call; lines that arrive do not extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Whole lines already read.
    for (;;) {
        // These lines are handed out before the deadline is looked at. Each is removed from
        // pending before on_line sees it, so it is not delivered twice.
        size_t end = d->pending.find('\n');
        if (end == std::string::npos) break;
        std::string line = d->pending.substr(0, end);
        d->pending.erase(0, end + 1);
        if (on_line(line)) return 1;
    }
    // The buffer is shared by all calls, so on_line must not call bench_daemon_wait itself.
    static char buf[1 << 16];
    while (d->from_daemon >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd fds[2] = {{d->from_daemon, POLLIN, 0}, {d->errors, POLLIN, 0}};
        // Once the error pipe is closed only the first entry is passed, and the second is not
        // looked at.
        int ready = poll(fds, d->errors >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return 0;
        if (d->errors >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain_errors(d);
        // After a poll timeout no bits are set, so this goes back to the deadline check, which
        // returns -1.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(d->from_daemon, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close_fd(&d->from_daemon);
            return 0;
        }
        // Split in lines without copying the whole buffer for every line.
        size_t start = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); i++) {
            // With "x" pending and "a\nb\nc" read, on_line gets "xa" and then "b", and "c" stays
            // pending.
            if (buf[i] != '\n') continue;
            d->pending.append(buf + start, i - start);
            bool done = on_line(d->pending);
            d->pending.clear();
            start = i + 1;
            // What follows may hold further whole lines; the next call hands those out first.
            if (done) {
                d->pending.assign(buf + start, static_cast<size_t>(n) - start);
                return 1;
            }
        }
        d->pending.append(buf + start, static_cast<size_t>(n) - start);
    }
    return 0;
}

int bench_daemon_stop(bench_daemon *d, int timeout_ms) {
    if (d->pid < 0) return -1;
    if (d->to_daemon >= 0) bench_daemon_send(d, "qexit\n");
    close_fd(&d->to_daemon);
    // Read what is left so that a full pipe does not hold the process.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // The callback declines every line, so the wait ends with 0 at the end of output or -1 at the
    // timeout.
    while (d->from_daemon >= 0 && std::chrono::steady_clock::now() < deadline) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (bench_daemon_wait(d, left < 1 ? 1 : left, [](const std::string &) { return false; }) != 0) break;
    }
    // Gives the process up to one second beyond timeout_ms to exit before it is killed.
    int status = reap(d->pid, 1000, &d->exit_peak_kib);
    if (status == -2) {
        kill(d->pid, SIGKILL);
        int ignored = 0;
        rusage usage{};
        // This wait blocks, which is fine after SIGKILL, and it keeps the child from staying
        // behind as a zombie.
        wait4(d->pid, &ignored, 0, &usage);
        d->exit_peak_kib = static_cast<uint64_t>(usage.ru_maxrss);
        status = -1;
    }
    while (d->errors >= 0)
        drain_errors(d);
    close_fd(&d->from_daemon);
    d->pid = -1;
    return status;
}

std::string bench_make_temp_dir() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X in place, so pattern holds the real name afterwards.
    std::string pattern = (base / "varnel_bench_XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return "";
    return pattern;
}

void bench_remove_tree(const std::string &dir) {
    std::error_code ec;
    // With the error code overload a failed removal is ignored instead of thrown.
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

uint64_t bench_file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

uint64_t bench_daemon_peak_kib(const bench_daemon *d) {
    // The pid is -1 before a start and after a stop; from then on the peak is in exit_peak_kib.
    if (d->pid <= 0) return 0;
    std::string path = "/proc/" + std::to_string(d->pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "VmHWM: %llu kB", &kib) == 1) break;
    fclose(f);
    return kib;
}

bool bench_daemon_reset_peak(const bench_daemon *d) {
    if (d->pid <= 0) return false;
    // Writing 5 to clear_refs sets the peak back to the current resident size.
    std::string path = "/proc/" + std::to_string(d->pid) + "/clear_refs";
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, "5", 1) == 1;
    close(fd);
    return ok;
}
