/*
 * Turns command lines, argument files and paths into the forms the rest of the program works with,
 * and yields pseudo-random numbers. A command line is cut into words whose vector goes to
 * gen_system_argv, which starts the program and waits. An argument list that is too long is
 * written to a temporary file headed by a removal option, and the expanding side reads such a file
 * back into the vector and deletes it on seeing that option. One process-wide record holds both
 * the last file identity and the generator's state.
 */
#include "foundation/gensys.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"

namespace {

struct SysState {
    gen_file_id identity = {0, 0, 0};
    int32_t rand_lo = 0;
    int32_t rand_hi = 0;
    bool seeded = false;
};
SysState sys;

constexpr const char kRemoveOption[] = "-remove_atatfile";

// The words of a command line: blanks separate them outside double quotes,
// the quotes themselves are removed and \" stands for a literal quote.
std::vector<std::string> split_command(const char *cmdline) {
    // An unclosed quote runs to the end of the line, and a bare pair of quotes yields an empty
    // word. For example, a "b c"d gives the two words a and b cd.
    std::vector<std::string> words;
    const char *p = cmdline;
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p) break;
        std::string word;
        bool quoted = false;
        while (*p && (quoted || (*p != ' ' && *p != '\t'))) {
            // Tested before the plain quote so that an escaped quote neither opens nor closes a
            // quoted part. Other backslashes are copied as they are.
            if (p[0] == '\\' && p[1] == '"') {
                word += '"';
                p += 2;
            } else if (*p == '"') {
                quoted = !quoted;
                p++;
            } else {
                word += *p++;
            }
        }
        words.push_back(word);
    }
    return words;
}

} // namespace

// ---- Running programs ----

int gen_system_ex(const char *cmdline, const char *options) {
    if (!cmdline) return -1;
    std::vector<std::string> words = split_command(cmdline);
    if (words.empty()) return -1;
    std::vector<char *> argv;
    // The vector points into the strings of words, so words must stay unchanged until the program
    // has ended.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return gen_system_argv(argv.data(), options);
}

int gen_system(const char *cmdline) {
    return gen_system_ex(cmdline, "");
}

// ---- Environment ----

const char *gen_getenv(const char *name, const char *fallback) {
    // The result may point into the environment itself, so copy it if it must outlive a later
    // gen_setenv of the same name.
    if (!name) return fallback;
    const char *value = getenv(name);
    return value && *value ? value : fallback;
}

const char *gen_getenv_nonempty(const char *name) {
    if (!name || !*name) return nullptr;
    return gen_getenv(name, nullptr);
}

// ---- Operating-system tests: this is no Windows version ----

bool gen_os_is_win98() {
    return false;
}
bool gen_os_is_xp_or_later() {
    return false;
}
bool gen_os_is_vista_or_later() {
    return false;
}
bool gen_os_is_win8_or_later() {
    return false;
}

// ---- File identity ----

const gen_file_id *gen_file_identity(const char *path) {
    char *full = gen_fullpath(path);
    if (!full) return nullptr;
    uint32_t h47 = 0, h53 = 0, h97 = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(full);
    for (size_t i = 0; p[i]; i++) {
        // Only the first 15 bytes enter h47, while the other two hashes cover the whole path. All
        // three wrap modulo 2^32. For "/a" (bytes 47 and 97) h53 is 47 * 53 + 97 = 2588.
        if (i < 15) h47 = h47 * 47 + p[i];
        h53 = h53 * 53 + p[i];
        h97 = h97 * 97 + p[i];
    }
    gen_free_hook(full);
    sys.identity = {h47, h53, h97};
    // Every call returns this same address, so comparing two paths needs gen_file_identity_copy of
    // the first result before the second call.
    return &sys.identity;
}

const gen_file_id *gen_get_file_identity(const char *path) {
    return gen_file_identity(path);
}

gen_file_id *gen_file_identity_copy(const gen_file_id *id) {
    if (!id) return nullptr;
    return static_cast<gen_file_id *>(gen_memdup(id, sizeof *id));
}

// A NULL on either side is unequal, even to another NULL.
bool gen_file_identity_eq(const gen_file_id *a, const gen_file_id *b) {
    return a && b && a->h47 == b->h47 && a->h53 == b->h53 && a->h97 == b->h97;
}

// ---- Argument files ----

char **gen_expand_atatfile(const char *file, char **argv, int *index, int *argc) {
    char *data = nullptr;
    if (!file || !argv || !index || !argc || gen_read_file_alloc(file, &data, nullptr) != 0) return nullptr;
    std::vector<char *> file_args;
    bool remove_seen = false;
    char *p = data;
    while (*p) {
        char *end = p + strcspn(p, "\r\n");
        char *start = p;
        // Each line is one argument: leading white space goes, inner and trailing blanks stay, and
        // blank lines add nothing.
        while (start < end && gen_isspace(*start))
            start++;
        if (start < end) {
            std::string arg(start, static_cast<size_t>(end - start));
            if (arg == kRemoveOption)
                remove_seen = true;
            else
                file_args.push_back(gen_strdup(arg.c_str()));
        }
        p = end;
        while (*p == '\r' || *p == '\n')
            p++;
    }
    gen_free_hook(data);

    std::vector<char *> out;
    auto keep = [&](char *arg) {
        if (arg && strcmp(arg, kRemoveOption) == 0)
            remove_seen = true;
        else
            out.push_back(arg);
    };
    for (int i = 0; i < *index && i < *argc; i++)
        keep(argv[i]);
    // Counted after keep has dropped any removal option, so the new index fits the new vector
    // rather than the old one.
    size_t before = out.size();
    for (char *arg : file_args)
        out.push_back(arg);
    // Position of the last inserted argument, so that the caller's i++ lands on the first one
    // after them. With prog @@f x and a file holding a and b, before is 1 and last is 2, and the
    // scan resumes at x. An empty file gives 0, and x is then at 1.
    int last = static_cast<int>(before + file_args.size()) - 1;
    for (int i = *index + 1; i < *argc; i++)
        keep(argv[i]);

    // The extra zeroed slot is the terminating NULL.
    char **vector =
        static_cast<char **>(gen_calloc_hook(static_cast<uint32_t>(out.size() + 1), sizeof(char *)));
    for (size_t i = 0; i < out.size(); i++)
        vector[i] = out[i];
    *index = last;
    *argc = static_cast<int>(out.size());
    if (remove_seen) gen_remove(file);
    return vector;
}

// Scanning starts at 1, so the program name is never expanded, and arguments that came from a file
// are not expanded again. An unreadable file leaves its @@ word in place. The result is argv
// itself when nothing was expanded, so compare the two before freeing it.
char **gen_expand_atatfiles(char **argv, int argc, int *new_argc) {
    char **current = argv;
    int n = argc;
    for (int i = 1; i < n; i++) {
        if (!current[i] || strncmp(current[i], "@@", 2) != 0) continue;
        char **next = gen_expand_atatfile(current[i] + 2, current, &i, &n);
        if (!next) continue;
        // Frees only an intermediate array, never the caller's; the strings live on in the next
        // vector.
        if (current != argv) gen_free_hook(current);
        current = next;
    }
    if (new_argc) *new_argc = n;
    return current;
}

char *gen_write_atatfile(char **args, int limit) {
    if (!args) return nullptr;
    long total = 0;
    // Each argument counts one byte more than its length, so "ab" and "c" make 5, and a limit of 5
    // already causes a file to be written.
    for (char **a = args; *a; a++)
        total += static_cast<long>(strlen(*a)) + 1;
    if (total < limit) return nullptr;
    char *name = gen_tmpnam(nullptr, nullptr, "tmp");
    if (!name) gen_fatal(1, "Can't even make a name for @@file\n");
    FILE *f = gen_fopen_noinherit(name, "wt");
    if (!f) gen_fatal(1, "Can't open %s for writing\n", name);
    // Makes gen_expand_atatfile delete the file once it has been read.
    gen_fprintf(f, "%s\n", kRemoveOption);
    for (char **a = args; *a; a++)
        gen_fprintf(f, "%s\n", *a);
    fclose(f);
    args[0] = gen_strcat2("@@", name);
    args[1] = nullptr;
    gen_free_hook(name);
    return args[0];
}

// ---- Pseudo-random numbers ----

void gen_srand(uint32_t seed) {
    sys.rand_lo = static_cast<int32_t>(seed & 0xFFFF);
    // The seed's top bit is dropped, which keeps the high half at 32767 or less and its product
    // with 15016 within 32 bits.
    sys.rand_hi = static_cast<int32_t>((seed >> 16) & 0x7FFF);
    sys.seeded = true;
}

void gen_srand_time() {
    gen_srand(static_cast<uint32_t>(gen_os_time_now()));
}

// x' = (15016 x + 1000999) mod (30960 * 65536 + 57465), kept as two 16-bit
// halves so that no step overflows 32 bits.
int gen_rand() {
    if (!sys.seeded) gen_srand_time();
    int32_t lo = sys.rand_lo * 15016 + 1000999;
    int32_t hi = sys.rand_hi * 15016;
    hi += lo >> 16;
    lo &= 0xFFFF;
    // Takes off q times the modulus, 30960 from the high half and 57465 from the low one; the loop
    // then settles borrows and carries. From seed 1 the low half becomes 1016015, which splits
    // into 15 and 32975, q is 0 and the result is 1016015.
    int32_t q = hi / 30960;
    hi -= q * 30960;
    lo -= q * 57465;
    for (;;) {
        bool changed = false;
        if (lo < 0) {
            int32_t k = ((-lo) >> 16) + 1;
            lo += k * 65536;
            hi -= k;
            changed = true;
        } else if (lo >= 65536) {
            hi += lo >> 16;
            lo &= 0xFFFF;
            changed = true;
        }
        if (hi < 0) {
            hi += 30960;
            lo += 57465;
            changed = true;
        } else if (hi > 30960) {
            // A high half of exactly 30960 must be let through: with a low half of 100,
            // subtracting would lead to 0 and -57365, then 30959 and 65636, then 30960 and 100
            // again, without end.
            hi -= 30960;
            lo -= 57465;
            changed = true;
        }
        if (!changed) break;
    }
    sys.rand_lo = lo;
    sys.rand_hi = hi;
    return hi * 65536 + lo;
}

int gen_identity_int(int v) {
    return v;
}
