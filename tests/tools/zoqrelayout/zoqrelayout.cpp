// zoqrelayout IN OUT SEED [drop]: writes the content of the trace file IN to
// OUT (and OUT.ready) laid out as the seed chooses (zoq_relayout.h), and
// prints the choices on one line; "drop" leaves records out, a deliberate
// fault for the tests of the checks.
// zoqrelayout signals FILE: prints "NAME KIND RECORDS" of every signal the
// reader finds in FILE, under a bound on memory (a damaged file's counts
// could otherwise take all of it); exit 1 when the reader does not load it. Exit 0 when written, 2 for a usage error, 1 when
// IN does not load or cannot be laid out.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/geninit.h"
#include "storage/read/zoq_read.h"
#include "zoq_relayout.h"

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    if (argc == 3 && std::string(argv[1]) == "signals") {
#if !defined(__SANITIZE_ADDRESS__) // the sanitizer's shadow memory takes more address space than this
        const rlim_t bound = 1ull << 31;
        rlimit limit{bound, bound};
        setrlimit(RLIMIT_AS, &limit);
#endif
        ZOQ_File *file = ZOQ_LoadFile(argv[2]);
        if (file == nullptr) return 1;
        ZOQ_Signal *signals = nullptr;
        uint32_t n = ZOQ_GetSignals(file, &signals);
        for (uint32_t i = 0; i < n; i++)
            std::printf("%s %u %llu\n", signals[i].name != nullptr ? signals[i].name : "(null)", signals[i].type,
                        static_cast<unsigned long long>(signals[i].recordCount));
        ZOQ_FreeFile(file);
        return 0;
    }
    const bool drop = argc == 5 && std::string(argv[4]) == "drop";
    if (argc != 4 && !drop) {
        std::fprintf(stderr, "usage: zoqrelayout IN OUT SEED [drop]\n");
        return 2;
    }
    zoqrelayout::Choices chosen;
    std::string error;
    if (!zoqrelayout::relayout(argv[1], argv[2], std::strtoull(argv[3], nullptr, 0), &chosen, &error, drop)) {
        std::fprintf(stderr, "zoqrelayout: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", zoqrelayout::describe(chosen).c_str());
    return 0;
}
