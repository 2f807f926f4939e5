// A second process for the lock-file tests.
//
//   genlock_probe try <name> <timeout> <stale_age>
//       prints "trying", tries to take the lock, prints "taken <ms>" or
//       "failed <ms>" with the milliseconds since just before "trying", then
//       exits normally (releasing it)
//   genlock_probe hold <name> <ms>
//       takes the lock (waiting for it), prints "locked", keeps it for ms
//       milliseconds and exits normally without releasing it itself
//   genlock_probe killed <name>
//       takes the lock, prints "locked" and ends by SIGKILL, so that nothing
//       releases it
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "foundation/geninit.h"
#include "foundation/genlock.h"

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    if (argc < 3) return 2;
    const char *mode = argv[1];
    const char *name = argv[2];
    gen_lock_t *lock = nullptr;
    if (strcmp(mode, "try") == 0 && argc == 5) {
        auto start = std::chrono::steady_clock::now();
        printf("trying\n");
        fflush(stdout);
        bool taken = gen_lockfile_simple(name, &lock, atoi(argv[3]), atoi(argv[4]));
        long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        printf("%s %lld\n", taken ? "taken" : "failed", ms);
        return 0;
    }
    if (strcmp(mode, "hold") == 0 && argc == 4) {
        if (!gen_lockfile_simple(name, &lock, -1, -1)) return 1;
        printf("locked\n");
        fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(atoi(argv[3])));
        return 0;
    }
    if (strcmp(mode, "killed") == 0) {
        if (!gen_lockfile_simple(name, &lock, -1, -1)) return 1;
        printf("locked\n");
        fflush(stdout);
        kill(getpid(), SIGKILL);
    }
    return 2;
}
