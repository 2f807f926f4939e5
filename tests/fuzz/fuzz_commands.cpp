// Command lines from bytes, one per line, for the daemon with a small trace
// file loaded. Lines that end the process or write files (exits, exports,
// dumps, the profiler) or load other paths are left out, so that a run
// stays inside the daemon and the fixture.
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_daemon_env.h"
#include "fuzz_entries.h"

namespace {

std::string g_fixture;

bool left_out(const std::string &line) {
    size_t at = 0;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
        at++;
    std::string word;
    for (; at < line.size() && line[at] != ' ' && line[at] != '\t'; at++)
        word += static_cast<char>(tolower(static_cast<unsigned char>(line[at])));
    static const char *const kPrefixes[] = {
        "exit", "qexit", "export", "dump", "profile", "load", "resize_velor_buffer", "callstats"};
    for (const char *prefix : kPrefixes)
        if (word.compare(0, std::string(prefix).size(), prefix) == 0) return true;
    // The dispatcher acts on some words before the interpreter sees them.
    return line.compare(0, 4, "exit") == 0;
}

} // namespace

void fuzz_set_fixture(const char *path) {
    g_fixture = path;
}

int fuzz_commands(const uint8_t *data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size && lines.size() <= 64; i++) {
        char c = static_cast<char>(data[i]);
        if (c == '\n' || c == '\r')
            lines.emplace_back();
        else if (c != '\0' && lines.back().size() < 4096)
            lines.back() += c;
    }
    fuzz_env::start();
    fuzz_env::line(("load " + g_fixture).c_str());
    for (const std::string &line : lines)
        if (!left_out(line)) fuzz_env::line(line.c_str());
    fuzz_env::line("cancel");
    fuzz_env::stop();
    return 0;
}
