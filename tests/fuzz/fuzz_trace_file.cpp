// A trace file from bytes: written to a private temporary file, loaded by the
// daemon, searched for values, statuses and texts over every kind, browsed
// for calls, profiled, summarized and polled again. A search or a browse
// that makes no end within a bound of Idles aborts the target.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/callbrowser.h"
#include "daemon/daemon_state.h"
#include "fuzz_daemon_env.h"
#include "fuzz_entries.h"

namespace {

// Idles a browse or a profile of any input the target is given may take;
// a browse still active after them makes no progress, which is a fault (a
// libFuzzer run reports the time it takes as a timeout before).
constexpr int kWalkIdles = 1000000;

// Idles a filter of any input may take. It needs one per match and one per
// 101 steps of its searchers (a step walks a signal to its next match, park
// or level end): 20 matches took at most 21 over the corpus test's inputs. A
// filter still running after this many goes round without an end, and a
// spin reaches the bound within seconds.
constexpr int kFilterIdles = 100000;

// One command line; when it leaves a filter running after kFilterIdles Idles,
// the target aborts.
void line_with_bounded_filter(const char *text) {
    fuzz_env::line(text, kFilterIdles);
    if (daemon_state.filter_started || daemon_state.filter_count != 0) {
        fprintf(stderr, "a filter made no end: %s\n", text);
        abort();
    }
}

} // namespace

int fuzz_trace_file(const uint8_t *data, size_t size) {
    static const std::string path = fuzz_env::temp_path(".zoq");
    static const std::string profile_path = fuzz_env::temp_path(".pjl");
    static const std::string profile = "profile " + profile_path + " 0 9223372036854775807";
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
                                         "prev 20 9223372036854775807 false u5"};
    // Browses of the first threads' functions by address and of the calls at
    // a few TSCs, over all time and over a window (5 to 20 us), their results
    // handed out as they come.
    static const char *const kBrowses[] = {
        "callstats_pc 2 1 4096 0 0 9223372036854775807 18446744073709551615 "
        "0 0 9223372036854775807 18446744073709551615 u6",
        "callstats_pc 3 1 4352 0 0 9223372036854775807 18446744073709551615 "
        "0 0 9223372036854775807 18446744073709551615 u7",
        "callstats 2 1 0 5200 0 0 9223372036854775807 18446744073709551615 "
        "0 0 9223372036854775807 18446744073709551615 u8",
        "callstats 2 1 1 1030 0 0 9223372036854775807 18446744073709551615 "
        "0 0 9223372036854775807 18446744073709551615 u9",
        "callstats 3 1 0 1040 0 0 9223372036854775807 18446744073709551615 u10",
        "callstats_pc 2 1 4096 0 92233720368548 0 368934881474191 "
        "0 0 9223372036854775807 18446744073709551615 u11"};
    fuzz_env::start();
    fuzz_env::line(("load " + path).c_str());
    for (const char *text : kLines)
        line_with_bounded_filter(text);
    fuzz_env::line("firehose");
    for (const char *text : kBrowses) {
        fuzz_env::line(text, kWalkIdles);
        if (!callbrowser_should_pause(0, 0)) {
            fprintf(stderr, "a call browse made no end: %s\n", text);
            abort();
        }
    }
    fuzz_env::line("firehose");
    fuzz_env::line(profile.c_str(), kWalkIdles);
    fuzz_env::line("summarize 0 9223372036854775807");
    fuzz_env::line("revision 0");
    line_with_bounded_filter("next 5 0 true u12");
    fuzz_env::stop();
    std::remove(profile_path.c_str());
    std::remove(path.c_str());
    return 0;
}
