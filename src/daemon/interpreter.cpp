#include "daemon/interpreter.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "daemon/dataset.h"
#include "daemon/profiler.h"
#include "daemon/scope.h"
#include "daemon/signal_ref.h"
#include "daemon/zoq_match.h"
#include "daemon/callbrowser.h"
#include "daemon/summarizer.h"
#include "daemon/searcher.h"
#include "daemon/daemon_state.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/gensort.h"
#include "foundation/genstr.h"
#include "foundation/genvp.h"
#include "foundation/velor.h"
#include "runloop/cxx_files.h"
#include "runloop/daemon_output.h"
#include "runloop/xswitch.h"
#include "storage/read/zoq_page_cache.h"
#include "storage/read/zoq_read.h"

namespace {

constexpr Time kLargestTime = {INT64_MAX, UINT64_MAX};
constexpr uint32_t kScopeSignal = 1;
constexpr uint32_t kScopeVas = 2;
constexpr uint32_t kScopeSet = 3;
constexpr uint32_t kScopeNone = 4;
constexpr int32_t kDefaultStyle = 4;
constexpr unsigned kDefaultKind = 11;

// Whether the decimal number a word starts with (as scanf reads it: blanks,
// a sign, digits) fits T; scanf itself wraps or clips a larger one. An
// unsigned T takes a negative number as scanf does (modulo), if its
// magnitude fits.
template <typename T> bool number_fits(const char *word) {
    while (isspace(static_cast<unsigned char>(*word)))
        word++;
    bool negative = *word == '-';
    if (*word == '-' || *word == '+')
        word++;
    if (!isdigit(static_cast<unsigned char>(*word)))
        return true; // not a decimal number: left to the format
    errno = 0;
    unsigned long long magnitude = strtoull(word, nullptr, 10);
    if (errno == ERANGE)
        return false;
    unsigned long long largest = static_cast<unsigned long long>(std::numeric_limits<T>::max());
    if (std::is_signed_v<T> && negative)
        return magnitude <= largest + 1;
    return magnitude <= largest;
}

// The words of one command line.
struct Words {
    const char *cursor;
    char *token = nullptr;

    explicit Words(const char *line) : cursor(line) {}
    ~Words() { gen_free_hook(token); }
    Words(const Words &) = delete;
    Words &operator=(const Words &) = delete;

    bool next() { return daemon_next_token(&cursor, &token); }
    // Whether another word follows, without taking it.
    bool more() const {
        if (cursor == nullptr)
            return false;
        const char *p = cursor;
        while (*p == ' ' || *p == '\t')
            p++;
        return *p != '\0';
    }
    // The next word as a heap copy, or NULL at the end of the line.
    char *take() { return next() ? gen_strdup(token) : nullptr; }
    // The next word read with a scanf format into *target; a missing word,
    // one that does not scan or a number beyond T leaves *target as it was.
    template <typename T> void scan(const char *format, T *target) {
        if (!next())
            return;
        T value{};
        if (sscanf(token, format, &value) == 1 && number_fits<T>(token))
            *target = value;
    }
    void scan_u64(uint64_t *target) {
        unsigned long long value = *target;
        scan("%llu", &value);
        *target = value;
    }
    void scan_i64(int64_t *target) {
        long long value = *target;
        scan("%lld", &value);
        *target = value;
    }
    // Four words "%lld" "%llu" "%lld" "%llu": a low and a high raw time.
    void scan_time_pair(Time *low, Time *high) {
        scan_i64(&low->seconds);
        scan_u64(&low->fraction);
        scan_i64(&high->seconds);
        scan_u64(&high->fraction);
    }
};

bool word_is(const char *word, const char *keyword) { return gen_strcaseeq(word, keyword); }
bool word_starts(const char *word, const char *prefix) { return gen_strprefix(word, prefix); }

uint64_t clamp_tsc(uint64_t tsc) { return tsc > DAEMON_TSC_MAX ? DAEMON_TSC_MAX : tsc; }

struct LineState {
    bool remove = false;
    bool add = false;
    bool scope_pending = false;
    uint32_t scope_kind = kScopeNone;
    bool scope_allowed = true;
    bool scope_dropped = false; // the scope's dataset was destroyed on this line
};

void filter_command(const char *keyword, Words &w) {
    daemon_state_t &d = daemon_state;
    bool dual = word_is(keyword, "dual");
    bool backwards = word_is(keyword, "last") || word_is(keyword, "prev");
    signal_ref ref{};
    d.filter_start_ref = ref;

    w.scan("%d", &d.filter_count);
    int32_t backward_count = 0;
    if (dual)
        w.scan("%d", &backward_count);

    if (w.next()) {
        if (signal_ref_parse(d.loaded, &ref, w.token, nullptr)) {
            d.filter_position_tsc = ref.tsc;
        } else {
            ref = signal_ref{};
            unsigned long long tsc = d.filter_position_tsc;
            if (sscanf(w.token, "%llu", &tsc) == 1)
                d.filter_position_tsc = tsc;
            ref.tsc = d.filter_position_tsc;
        }
    } else {
        ref.tsc = d.filter_position_tsc;
    }

    bool uids = xswitch_values[XSW_SearchCommandUIDs] != 0;
    if (dual) {
        char *ref_text = signal_ref_text(&ref);
        d.dual = true;
        char *backward_uid = uids ? w.take() : nullptr;
        char *backward = gen_strdupf("prev %d %s false %s", backward_count, ref_text, backward_uid ? backward_uid : "");
        daemon_queue_prepend(backward);
        char *forward_uid = uids ? w.take() : nullptr;
        char *forward = gen_strdupf("next %d %s true %s", d.filter_count, ref_text, forward_uid ? forward_uid : "");
        daemon_queue_prepend(forward);
        gen_free_hook(backward_uid);
        gen_free_hook(forward_uid);
        gen_free_hook(ref_text);
        d.filter_count = 0;
        return;
    }

    if (w.next())
        d.filter_inclusive = word_is(w.token, "true");
    if (uids) {
        char *uid = w.take();
        if (d.export_path == nullptr)
            daemon_printf(true, "filter_ack %s\n", uid ? uid : "");
        gen_free_hook(uid);
    }
    d.filter_backwards = backwards;
    if (d.loaded == nullptr) {
        d.filter_count = 0;
        daemon_printf(true, "filter_done\n");
        fflush(stdout);
        if (backwards)
            d.dual = false;
        return;
    }
    d.filter_start_record = dataset_lookup_record(d.loaded, ref.id);
    d.filter_start_ref = ref;
}

void range_command(bool is_max, Words &w) {
    daemon_state_t &d = daemon_state;
    if (!w.next())
        return;
    long long seconds = 0;
    unsigned long long fraction = 0;
    if (sscanf(w.token, "%lld.%llu", &seconds, &fraction) != 2) {
        seconds = 0;
        fraction = 0;
    }
    if (d.loaded == nullptr)
        return;
    uint64_t tsc = dataset_time_to_tsc(d.loaded, Time{seconds, fraction});
    if (is_max)
        d.range_end_tsc = clamp_tsc(tsc);
    else
        d.range_start_tsc = tsc;
}

void pattern_command(Words &w) {
    if (!w.next())
        return;
    ZOQSearch_SetPattern(&searcher_state.request, w.token);
}

void style_command(Words &w) {
    daemon_state_t &d = daemon_state;
    signal_id key{};
    unsigned kind = 0;
    unsigned depth = 0;
    int32_t style = kDefaultStyle;
    w.scan_u64(&key.a);
    w.scan("%u", &kind);
    w.scan_u64(&key.b);
    w.scan("%u", &depth);
    w.scan("%d", &style);
    key.kind = kind;
    key.depth = depth;
    if (d.loaded != nullptr)
        dataset_set_style(d.loaded, key, style);
    if (d.style_table == nullptr)
        daemon_style_table_create();
    void *value = reinterpret_cast<void *>(static_cast<intptr_t>(style));
    if (void *found = hashtab_find_key(d.style_table, &key)) {
        hashtab_put(d.style_table, found, value);
    } else {
        hashtab_put(d.style_table, gen_memdup(&key, sizeof key), value);
    }
}

// Ends what walks the loaded dataset besides the searchers, before the
// dataset goes: a task summary ("tasksummarizer_end"), a call browse that
// has not given its terminal reply ("callbrowser_done"), the profiler.
void end_walks() {
    if (!summarizer_idle()) {
        daemon_printf(true, "tasksummarizer_end\n");
        summarizer_reset();
    }
    callbrowser_end();
    if (!profiler_idle())
        profiler_reset();
}

void load_command(bool is_load, Words &w, LineState &ls) {
    daemon_state_t &d = daemon_state;
    char *path = nullptr;
    if (is_load)
        path = w.take();
    else
        w.scan_u64(&d.revision);
    uint64_t revision = is_load ? 0 : d.revision;

    ZOQ_File *kept = nullptr;
    if (d.loaded != nullptr) {
        ls.scope_pending = true;
        ls.scope_kind = kScopeSet;
        ls.remove = true;
        ls.scope_dropped = true;
        // A summary or a call browse still walking the dataset ends here,
        // with its terminal reply, as a cancel would end it.
        end_walks();
        // The searchers go before the file whose pages they may hold.
        scope_take_down_set();
        d.filter_start_record = nullptr;
        ZOQSearch_FreeValueText();
        ZOQSearch_FreeNameIndex();
        if (is_load) {
            ZOQ_FreeFile(dataset_file(d.loaded));
        } else {
            path = gen_strdup(dataset_path(d.loaded));
            kept = dataset_file(d.loaded);
        }
        dataset_destroy(d.loaded);
        d.loaded = nullptr;
    }

    bool ready_check = w.next() && word_is(w.token, "checkforready");

    ZOQ_File *file = kept;
    if (is_load && path != nullptr) {
        bool skip = false;
        if (ready_check) {
            char *ready = gen_strdupf("%s.ready", path);
            skip = Cxx_Access(ready, 0) == -1;
            gen_free_hook(ready);
        }
        if (!skip)
            file = ZOQ_LoadFile(path);
    }

    dataset *created = file ? dataset_create(file, revision, path) : nullptr;
    if (created != nullptr) {
        d.loaded = created;
        daemon_style_table_clear();
    } else {
        // A file without a dataset is not kept either.
        if (file != nullptr)
            ZOQ_FreeFile(file);
        ls.scope_allowed = false;
    }
    gen_free_hook(path);
}

void summarize_command(Words &w) {
    uint64_t start = 0;
    uint64_t end = DAEMON_TSC_MAX;
    w.scan_u64(&start);
    w.scan_u64(&end);
    end = clamp_tsc(end);
    if (daemon_state.loaded != nullptr) {
        summarizer_start(start, end);
        return;
    }
    daemon_printf(true, "tasksummarizer_results\n");
    daemon_printf(true, "tasksummarizer_end\n");
}

void profile_command(Words &w) {
    char *path = w.take();
    uint64_t start = 0;
    uint64_t end = DAEMON_TSC_MAX;
    w.scan_u64(&start);
    w.scan_u64(&end);
    end = clamp_tsc(end);
    if (daemon_state.loaded != nullptr) {
        profiler_begin(path, start, end);
        return;
    }
    // Nothing to export: the export's failure reply, and no file is touched.
    gen_free_hook(path);
    daemon_printf(true, "profiler error\n");
}

void callstats_command(const char *keyword, Words &w) {
    daemon_state_t &d = daemon_state;
    // One browse at a time: a browse still active (its walk paused behind
    // stored results, or another "callstats" earlier on this line) ends with
    // its terminal reply, as a cancel ends it, before this one answers,
    // whether this one starts or fails.
    callbrowser_end();
    callstats_request request{};
    request.by_address = strstr(keyword, "_pc") != nullptr;
    bool named = strstr(keyword, "_name") != nullptr;

    w.scan_u64(&request.a);
    w.scan_u64(&request.b);
    if (!request.by_address) {
        w.scan("%u", &request.depth);
        w.scan_u64(&request.tsc);
    } else {
        w.scan_u64(&request.address);
    }
    char *name = named ? w.take() : nullptr;
    request.name = name;

    uint64_t saved_start = d.range_start_tsc;
    uint64_t saved_end = d.range_end_tsc;
    request.window_low = Time{0, 0};
    request.window_high = kLargestTime;
    if (w.more())
        w.scan_time_pair(&request.window_low, &request.window_high);
    request.selection_low = request.window_low;
    request.selection_high = request.window_high;
    d.filter_position_tsc = DAEMON_TSC_MAX;
    if (w.more())
        w.scan_time_pair(&request.selection_low, &request.selection_high);
    if (d.loaded != nullptr) {
        d.range_end_tsc = dataset_time_to_tsc(d.loaded, request.selection_high);
        d.range_start_tsc = dataset_time_to_tsc(d.loaded, request.selection_low);
    }
    if (xswitch_values[XSW_SearchCommandUIDs]) {
        char *uid = w.take();
        daemon_printf(true, "callbrowser_ack %s\n", uid ? uid : "");
        gen_free_hook(uid);
    }

    callstats_result result = d.loaded ? callstats_start(d.loaded, &request) : CALLSTATS_NO_CALLS;
    if (result == CALLSTATS_NO_FUNCTION) {
        searchers_reset(&top_scope);
        d.filter_started = false;
        daemon_printf(true, "callbrowser_aborted\n");
        fflush(stdout);
        d.filter_count = 0;
    } else if (result == CALLSTATS_NO_CALLS) {
        call_stats_reset();
        searchers_reset(&top_scope);
        d.filter_started = false;
        daemon_printf(true, "callbrowser_done%s%s%s\n", " 0 0 0 0 0 0 0 0", " 0 0 0 0 0 0 0 0",
                      " 0 0 0 0 0 0 0 0");
        fflush(stdout);
        d.filter_count = 0;
    }
    d.range_start_tsc = saved_start;
    d.range_end_tsc = saved_end;
    gen_free_hook(name);
}

void export_command(Words &w) {
    daemon_state_t &d = daemon_state;
    gen_free_hook(d.export_path);
    gen_free_hook(d.export_name);
    d.export_path = w.take();
    d.export_name = w.take();
    if (w.next())
        d.export_local = word_starts(w.token, "local");
}

void resize_command(Words &w) {
    if (!w.next())
        return;
    char *end = nullptr;
    unsigned long long bytes = strtoull(w.token, &end, 0);
    if (end == w.token || bytes > UINT32_MAX)
        return;
    VELOR_SetBufferSize(static_cast<uint32_t>(bytes));
}

void scope_step(const LineState &ls) {
    daemon_state_t &d = daemon_state;
    if (d.loaded == nullptr) {
        // The dataset this line destroyed may still hold a scope.
        if (ls.scope_dropped)
            scope_take_down_set();
        return;
    }
    if (!ls.scope_pending || !ls.scope_allowed)
        return;
    // The name indexes and the query masks read the file's tables: reads of
    // a command, marked as a walk's are (see daemon_command).
    ZOQ_PageCacheWalk walking(dataset_page_cache(d.loaded));
    scope_change change{ls.scope_kind, d.scope_signal_id, d.scope_vas_id, ls.remove, ls.add, d.kind_mask};
    scope_apply_change(d.loaded, &change);
    if (d.filter_pages_total < 1)
        d.filter_pages_total = 1;
    if (d.filter_pages_saved < 1)
        d.filter_pages_saved = 1;
}

} // namespace

bool daemon_next_token(const char **cursor, char **token) {
    gen_free_hook(*token);
    *token = nullptr;
    if (*cursor == nullptr)
        return false;
    char *next = nullptr;
    char *word = gen_next_token(*cursor, " \t", 2, &next, true);
    if (word == nullptr) {
        *cursor = nullptr;
        return false;
    }
    *token = word;
    *cursor = next;
    return true;
}

void daemon_command(const char *line) {
    daemon_state_t &d = daemon_state;
    VELOR_LogString("command", line);
    LineState ls;
    Words w(line);
    if (gen_strprefix(line, "remove ")) {
        w.next();
        ls.remove = true;
    } else if (gen_strprefix(line, "add ")) {
        w.next();
        ls.add = true;
    }

    while (w.next()) {
        // The keyword stays while its arguments are taken.
        char *keyword = w.token;
        w.token = nullptr;
        // What a command reads of the loaded file is marked as a walk's
        // reads are: a page beyond the end of the file spoils the lookup that
        // met it, and the command ends with its own reply. A load or a
        // revision (which replace the dataset and its cache) and an export
        // (whose writer reads the target itself) keep the error level.
        bool replaces = word_is(keyword, "revision") || word_is(keyword, "load") || word_starts(keyword, "export");
        ZOQ_PageCacheWalk walking(replaces ? nullptr : dataset_page_cache(d.loaded));
        if (word_is(keyword, "verbose")) {
            daemon_set_echo(!daemon_echo_enabled());
        } else if (word_is(keyword, "firehose")) {
            d.firehose = !d.firehose;
        } else if (word_is(keyword, "qexit")) {
            d.exit_requested = true;
        } else if (word_is(keyword, "regex")) {
            if (w.next())
                d.regex = word_is(w.token, "on");
        } else if (word_is(keyword, "exact_mode")) {
            if (w.next())
                d.exact = word_is(w.token, "on");
        } else if (word_is(keyword, "first") || word_is(keyword, "next") || word_is(keyword, "last") ||
                   word_is(keyword, "prev") || word_is(keyword, "dual")) {
            filter_command(keyword, w);
        } else if (word_is(keyword, "min") || word_is(keyword, "max")) {
            range_command(word_is(keyword, "max"), w);
        } else if (word_is(keyword, "var1") || word_is(keyword, "fee") || word_is(keyword, "status") ||
                   word_is(keyword, "core") || word_is(keyword, "string") || word_is(keyword, "event")) {
            pattern_command(w);
        } else if (word_is(keyword, "type")) {
            if (w.next()) {
                if (word_starts(w.token, "clear")) {
                    d.kind_mask = 0;
                } else {
                    unsigned kind = kDefaultKind;
                    if (sscanf(w.token, "%u", &kind) != 1)
                        kind = kDefaultKind;
                    ZOQSearch_SetKind(&d.kind_mask, static_cast<uint8_t>(kind & 0xFF));
                }
            }
            ls.scope_pending = true;
        } else if (word_is(keyword, "sigid")) {
            w.scan_u64(&d.scope_signal_id);
            w.scan_u64(&d.scope_vas_id);
            ls.scope_pending = true;
            ls.scope_kind = kScopeSignal;
        } else if (word_is(keyword, "vasid")) {
            w.scan_u64(&d.scope_vas_id);
            ls.scope_pending = true;
            ls.scope_kind = kScopeVas;
        } else if (word_is(keyword, "style")) {
            style_command(w);
        } else if (word_is(keyword, "searchall")) {
            ls.scope_pending = true;
            ls.scope_kind = kScopeSet;
        } else if (word_is(keyword, "revision") || word_is(keyword, "load")) {
            load_command(word_is(keyword, "load"), w, ls);
        } else if (word_is(keyword, "exit")) {
            d.exit_requested = true;
        } else if (word_is(keyword, "summarize")) {
            summarize_command(w);
        } else if (word_is(keyword, "profile")) {
            profile_command(w);
        } else if (word_starts(keyword, "callstats")) {
            callstats_command(keyword, w);
        } else if (word_starts(keyword, "export")) {
            export_command(w);
        } else if (word_starts(keyword, "nextcall")) {
            // The dispatcher has acted on the line already.
        } else if (word_starts(keyword, "dump_wez")) {
            if (w.next())
                VELOR_DumpThread(w.token);
        } else if (word_starts(keyword, "resize_velor_buffer")) {
            resize_command(w);
        } else {
            daemon_eprintf(true, "varnel_search received unrecognized command '%s'\n", line);
        }
        gen_free_hook(keyword);
    }
    scope_step(ls);
}
