// zoqrelayout IN OUT SEED [drop]: writes the content of the trace file IN to
// OUT (and OUT.ready) laid out as the seed chooses (zoq_relayout.h), and
// prints the choices on one line; "drop" leaves records out, a deliberate
// fault for the tests of the checks. Exit 0 when written, 2 for a usage error, 1 when
// IN does not load or cannot be laid out.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/geninit.h"
#include "zoq_relayout.h"

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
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
