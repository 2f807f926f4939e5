// Starts the library the way a program does and prints what it found.
//
//   geninit_probe [--argv0 NAME]     restarts itself with argv[0] = NAME
//   geninit_probe                     prints name=, path=, dir=, progpath=
//   geninit_probe stamps              prints the version stamps
//   geninit_probe appdata             prints the application-data directory
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genver.h"

namespace {

const char *shown(const char *s) {
    return s ? s : "(null)";
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "--argv0") == 0) {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 99;
        self[n] = '\0';
        char *args[] = {argv[2], nullptr};
        execv(self, args);
        return 99;
    }
    const char *mode = getenv("PROBE_VP_MODE");
    gen_init(argv[0], 0, mode ? atoi(mode) : 0);
    if (argc >= 2 && strcmp(argv[1], "stamps") == 0) {
        gen_fprintf(stdout, "product=%s|\n", gen_getstamp(0));
        gen_fprintf(stdout, "version=%d|%s|%s\n", gen_getmajorversion(), gen_getversion_string(true),
                    gen_getversion_string(false));
        gen_fprintf(stdout, "customer=%s|\n", shown(gen_getcustomerstamp(3)));
        gen_fprintf(stdout, "dir=%s|\n", shown(gen_getdirstamp(3)));
        gen_fprintf(stdout, "vc=%s|\n", shown(gen_getvcstamp(3)));
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "appdata") == 0) {
        gen_fprintf(stdout, "appdata=%s\n", shown(gen_getappdatadir()));
        return 0;
    }
    gen_fprintf(stdout, "name=%s\npath=%s\ndir=%s\nprogpath=%s\n", shown(gen_getprogname()),
                shown(gen_getprogpath_raw()), shown(gen_getprogdir()), shown(gen_getprogpath()));
    return 0;
}
