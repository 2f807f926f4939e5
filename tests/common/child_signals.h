// The signal state a started program gets from its caller. A CallerSignals
// blocks every signal in the calling thread and ignores the write signals
// (SIGPIPE, SIGXFSZ) while it lives, as a caller may; the probe is a program
// that writes its own "SigBlk" and "SigIgn" lines of /proc/self/status into a
// file (sed, through /usr/bin/env, which leaves both as it finds them; a
// shell may clear its mask itself), and read_child_signals reads them back.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace testutil {

class CallerSignals {
public:
    CallerSignals() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        for (int i = 0; i < 2; i++)
            sigaction(kWrite[i], &ignore, &old_[i]);
    }
    ~CallerSignals() {
        for (int i = 0; i < 2; i++)
            sigaction(kWrite[i], &old_[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    CallerSignals(const CallerSignals &) = delete;
    CallerSignals &operator=(const CallerSignals &) = delete;

    static constexpr int kWrite[2] = {SIGPIPE, SIGXFSZ};

private:
    sigset_t mask_;
    struct sigaction old_[2];
};

// The probe's arguments, from the program's own name on, for a probe that
// writes into out: {"/usr/bin/env", "sed", ...}. The vector of texts stays
// as long as the returned object; argv() gives the NULL-terminated form.
struct SignalProbe {
    explicit SignalProbe(const std::string &out)
        : words{"/usr/bin/env", "sed", "-n", "/^Sig\\(Blk\\|Ign\\):/w " + out, "/proc/self/status"} {
        for (std::string &w : words)
            pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    char **argv() { return pointers.data(); }
    std::vector<std::string> words;
    std::vector<char *> pointers;
};

// What the probe wrote: its blocked and ignored signals as masks (bit n - 1
// for signal n); read is false when the file does not hold both lines.
struct ChildSignals {
    bool read = false;
    uint64_t blocked = 0, ignored = 0;
    // Nothing blocked, and the write signals at an action other than ignore
    // (a started program has no handlers, so their default).
    bool clean() const {
        uint64_t write = 0;
        for (int signo : CallerSignals::kWrite)
            write |= 1ull << (signo - 1);
        return read && blocked == 0 && (ignored & write) == 0;
    }
};

inline ChildSignals read_child_signals(const std::string &path) {
    ChildSignals s;
    std::ifstream in(path);
    bool blocked = false, ignored = false;
    for (std::string line; std::getline(in, line);) {
        uint64_t *to = nullptr;
        if (line.rfind("SigBlk:", 0) == 0) {
            to = &s.blocked;
            blocked = true;
        } else if (line.rfind("SigIgn:", 0) == 0) {
            to = &s.ignored;
            ignored = true;
        }
        if (to != nullptr)
            *to = std::stoull(line.substr(7), nullptr, 16);
    }
    s.read = blocked && ignored;
    return s;
}

inline void PrintTo(const ChildSignals &s, std::ostream *os) {
    char text[80];
    snprintf(text, sizeof text, "{read %d, blocked %016llx, ignored %016llx}", s.read ? 1 : 0,
             static_cast<unsigned long long>(s.blocked), static_cast<unsigned long long>(s.ignored));
    *os << text;
}

} // namespace testutil
