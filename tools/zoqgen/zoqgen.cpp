// zoqgen SCRIPT OUTPUT: writes the trace file OUTPUT (and its ".ready"
// marker) from the entries and directives of SCRIPT ("-" reads standard
// input) with the real trace-file writer. README.md describes the script.
#include <cstdio>
#include <string>

#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "storage/write/zoq_write.h"
#include "zoqgen_script.h"

namespace {
bool read_all(const char *path, std::string *out) {
    FILE *f = std::string(path) == "-" ? stdin : std::fopen(path, "rb");
    if (f == nullptr) return false;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->append(buffer, n);
    bool ok = !std::ferror(f);
    if (f != stdin) std::fclose(f);
    return ok;
}
} // namespace

int main(int argc, char **argv) {
    gen_init(argv[0], 0, 0);
    if (argc != 3) {
        gen_fprintf(stderr, "usage: zoqgen SCRIPT OUTPUT\n");
        return 2;
    }
    std::string script;
    if (!read_all(argv[1], &script)) {
        gen_fprintf(stderr, "zoqgen: cannot read %s\n", argv[1]);
        return 2;
    }
    ZOQWrite_Init(nullptr, nullptr);
    std::string error;
    ZoqgenResult result = zoqgen_run(script, argv[1], argv[2], &error);
    // Frees what the writer holds without finishing the file, so that "stop"
    // leaves it as a writer that died would.
    ZOQWrite_FreeState();
    if (result == ZoqgenResult::Failed) {
        gen_fprintf(stderr, "zoqgen: %s\n", error.c_str());
        return 2;
    }
    return 0;
}
