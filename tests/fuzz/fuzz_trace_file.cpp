// A trace file from bytes: written to a private temporary file, loaded by the
// daemon, searched for values, statuses and texts over every kind, summarized
// and polled again.
#include <string>

#include "fuzz_daemon_env.h"
#include "fuzz_entries.h"

int fuzz_trace_file(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_env::temp_path(".zoq");
    fuzz_env::write_file(path, data, size);
    static const char *const kLines[] = {"type 0",
                                         "searchall",
                                         "var1 7",
                                         "next 20 0 true u1",
                                         "prev 20 9223372036854775807 false u2",
                                         "type clear",
                                         "type 2",
                                         "searchall",
                                         "status run",
                                         "next 20 0 true u3",
                                         "type clear",
                                         "type 1",
                                         "type 3",
                                         "type 4",
                                         "type 6",
                                         "type 7",
                                         "type 8",
                                         "type 9",
                                         "type 10",
                                         "searchall",
                                         "string e",
                                         "next 20 0 true u4",
                                         "regex 1",
                                         "string .*",
                                         "prev 20 9223372036854775807 false u5",
                                         "summarize 0 9223372036854775807",
                                         "revision 0",
                                         "next 5 0 true u6"};
    fuzz_env::start();
    fuzz_env::line(("load " + path).c_str());
    for (const char *text : kLines)
        fuzz_env::line(text);
    fuzz_env::stop();
    return 0;
}
