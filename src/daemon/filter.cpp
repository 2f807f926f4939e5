#include "daemon/filter.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/callbrowser.h"
#include "daemon/daemon_main.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/dispatcher.h"
#include "daemon/filter_export.h"
#include "daemon/scope.h"
#include "daemon/signal_ref.h"
#include "daemon/zoq_match.h"
#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "runloop/xswitch.h"
#include "storage/read/zoq_pageview.h"
#include "storage/read/zoq_read.h"

filter_state_t filter_state;

namespace {

constexpr uint64_t kTscMax = 0x7FFFFFFFFFFFFFFFull;

void reset_result(bool backwards) {
    // Copied from the two reset results (a filter resets its result after
    // every match; the copy is a few vector moves where clearing the
    // struct is a string instruction).
    static const filter_result kBackward{};
    static const filter_result kForward = [] {
        filter_result r{};
        r.value.startTsc = kTscMax;
        r.value.endTsc = kTscMax;
        r.value.startTime = Time{INT64_MAX, UINT64_MAX};
        r.value.endTime = Time{INT64_MAX, UINT64_MAX};
        return r;
    }();
    std::memcpy(&filter_state.result, backwards ? &kBackward : &kForward, sizeof filter_state.result);
}

uint64_t percent_now() {
    daemon_state_t &d = daemon_state;
    if (xswitch_values[XSW_SearchPCTByPages]) {
        uint64_t total = d.filter_pages_total ? d.filter_pages_total : 1;
        return searcher_state.pages_searched * 100 / total;
    }
    uint64_t total = scope_state.scope_total_entries ? scope_state.scope_total_entries : 1;
    return searcher_state.entries_searched * 100 / total;
}

// Sends the percent when it changed; flush is left to the caller when the
// line goes out together with a terminal reply.
void report_percent(bool flush) {
    uint64_t p = percent_now();
    if (p == filter_state.last_percent)
        return;
    filter_state.last_percent = p;
    daemon_printf(false, "filter_percent %llu\n", static_cast<unsigned long long>(p));
    if (flush)
        fflush(stdout);
}

// Every end of a filter: count 0, not started; a backward filter ends a dual.
void end_filter() {
    daemon_state_t &d = daemon_state;
    d.filter_started = false;
    d.filter_count = 0;
    if (d.filter_backwards)
        d.dual = false;
}

void end_at_start(const char *reply) {
    // A target opened for this filter is finished (an empty CSV file, a
    // trace file published with the declared, empty signal).
    reply = filter_export_finish(reply);
    searchers_reset(&top_scope);
    daemon_printf(true, "%s", reply);
    fflush(stdout);
    end_filter();
}

// Copies the interpreter's settings into the request the engine reads.
void fill_request() {
    daemon_state_t &d = daemon_state;
    search_request &r = searcher_state.request;
    r.backwards = d.filter_backwards;
    r.inclusive = d.filter_inclusive;
    r.position = d.filter_start_ref;
    r.kind_mask = d.kind_mask;
    r.regex = d.regex;
    r.exact = d.exact;
}

bool start() {
    daemon_state_t &d = daemon_state;
    searcher_state_t &st = searcher_state;
    search_request &r = st.request;
    fill_request();
    bool backwards = d.filter_backwards;
    bool backward_dual = backwards && d.dual;

    if (!filter_export_open(backwards)) {
        d.filter_started = false;
        fflush(stdout);
        end_filter();
        return false;
    }

    st.entries_searched = 0;
    filter_state.last_percent = 0;
    d.filter_started = true;
    st.result_searcher = nullptr;
    if (!backward_dual) {
        d.filter_pages_total = 0;
        st.pages_searched = 0;
    } else {
        st.pages_searched = d.filter_pages_saved;
    }
    d.filter_pages_saved = st.pages_searched;

    reset_result(backwards);
    filter_state.may_match = 0;
    // The browsing mode accepts the calls of the browsed function.
    st.callback = d.filter_count < 1 ? callbrowser_match : nullptr;

    if (d.filter_count > 0) {
        bool no_scope = top_scope.scope_type != SCOPE_SET || top_scope.scope.set == nullptr;
        if (no_scope || scope_evaluate(&top_scope, &filter_state.may_match, nullptr) != 2 ||
            (r.regex && r.compile_status != 0)) {
            end_at_start("filter_key_not_found\n");
            return false;
        }
    } else if (top_scope.scope_type == SCOPE_SET && top_scope.scope.set != nullptr) {
        // The browsing mode keeps no query from an earlier filter (every end
        // frees them), so it evaluates the scope as well.
        scope_evaluate(&top_scope, &filter_state.may_match, nullptr);
    }

    ZOQ_Value *position = nullptr, position_raw{};
    ZOQ_Signal *position_signal = nullptr;
    if (d.filter_count > 0 && d.filter_start_record != nullptr && d.loaded != nullptr)
        position = dataset_find_record_at(d.loaded, &d.filter_start_ref, &position_signal, &position_raw);
    // A value that no search reports is no position: the reference then
    // gives what its TSC alone gives.
    if (position != nullptr && !ZOQSearch_ReportsValue(position_signal, position, &position_raw))
        position = nullptr;
    uint64_t min_tsc = d.range_start_tsc, max_tsc = d.range_end_tsc;
    st.position_ordinal = -1;
    if (position == nullptr) {
        r.index_known = 0;
        r.position.index = 0;
        r.range_low = min_tsc;
        if (!backwards && d.filter_position_tsc > r.range_low)
            r.range_low = d.filter_position_tsc;
        r.range_high = max_tsc;
        if (backwards && d.filter_position_tsc < r.range_high)
            r.range_high = d.filter_position_tsc;
    } else if (!backwards) {
        r.range_low = position->startTsc > min_tsc ? position->startTsc : min_tsc;
        r.range_high = max_tsc;
        r.index_known = position->index == r.position.index;
    } else {
        r.range_low = min_tsc;
        r.range_high = position->startTsc < max_tsc ? position->startTsc : max_tsc;
        r.index_known = position->index == r.position.index;
    }

    filter_export_header(r.range_low, r.range_high);

    uint64_t remaining = searchq_count();
    uint64_t i = 0;
    while (remaining > 0) {
        remaining--;
        scope_node *s = searchq_at(i);
        s->walk.leaf_read = 0;
        s->match.startTsc = backwards ? r.range_high : r.range_low;
        auto *signal = static_cast<ZOQ_Signal *>(s->scope.entity);
        if (position != nullptr && signal == d.filter_start_record)
            st.position_ordinal = s->ordinal;
        if (!searcher_active(s)) {
            searchq_move_to_back(i);
            continue;
        }
        if (!backwards) {
            s->walk.pages_limit[0] = ZOQ_CountLeavesBetween(signal, r.range_low, r.range_high);
            s->walk.pages_done[0] = 0;
            d.filter_pages_total += s->walk.pages_limit[0];
            if (d.dual) {
                d.filter_pages_saved += s->walk.pages_limit[0];
                s->walk.pages_limit[1] = ZOQ_CountLeavesBetween(signal, min_tsc, r.range_low);
                s->walk.pages_done[1] = 0;
                d.filter_pages_total += s->walk.pages_limit[1];
            }
        } else if (!d.dual) {
            s->walk.pages_limit[1] = ZOQ_CountLeavesBetween(signal, r.range_low, r.range_high);
            s->walk.pages_done[1] = 0;
            d.filter_pages_total += s->walk.pages_limit[1];
        }
        searchq_reposition(i);
        i++;
    }
    st.current = nullptr;
    if (d.filter_pages_total < 2)
        d.filter_pages_total = 1;
    return true;
}

std::string g_joined_name;

// The text a match names its entry by: the name, with "@" and the address
// space's name when the dataset has several (valid until the next call).
const char *entry_name_text(const dataset_entry *entry) {
    const char *name = entry && entry->name ? entry->name : "";
    if (!(entry && entry->vas && entry->vas->name && entry->set && entry->set->vas_count > 1))
        return name;
    g_joined_name.assign(name);
    g_joined_name.push_back('@');
    g_joined_name.append(entry->vas->name);
    return g_joined_name.c_str();
}

} // namespace

char *filter_quoted_name(const dataset_entry *entry) { return strutil_quote(entry_name_text(entry)); }

namespace {

// The line of one match is built without a format string to interpret (the
// daemon reports up to hundreds of thousands of them in a row): the text
// daemon_printf would make of the same fields. Its buffer keeps its room from
// line to line; the fields are written straight into it, texts quoted there.
std::vector<char> g_match_line;

template <size_t N> char *put(char *p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + N - 1;
}

char *put(char *p, const char *s, size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

char *put(char *p, unsigned long long v) { return gen_put_decimal(p, v); }

char *put(char *p, long long v) { return gen_put_signed_decimal(p, v); }

// What a slot's parts were made from, and the filter that made them.
struct line_key {
    uint64_t filter = 0;
    const dataset_entry *entry = nullptr;
    const ZOQ_Signal *signal = nullptr;
    const char *name = nullptr;
    const dataset_vas *vas = nullptr;
    const char *vas_name = nullptr;
    uint32_t vas_count = 0;
    uint64_t id = 0;
    uint64_t vas_id = 0;
    uint8_t type = 0;
    bool operator==(const line_key &) const = default;
};

// The parts of a match line that depend only on its entry and signal: the
// ids before the level, and the quoted name with the type word. A filter
// reports its matches from a few searchers, so each one's parts are written
// once a filter and copied after that. The slot is the searcher's ordinal's
// (one scope gives its searchers ordinals in a row, so they take slots of
// their own); a slot keeps what its parts were made from and is written again
// when any of it differs. A slot written by an earlier filter counts as empty,
// so none outlives the entries of the filter that wrote it.
struct line_parts {
    line_key key;
    std::string head;   // "filter_match (id,type,vas,"
    std::string middle; // ") \"name\" \"Word\" "
};

constexpr size_t kLineSlots = 256;
line_parts g_line_parts[kLineSlots];
uint64_t g_line_filter = 0; // the filter the slots are valid for

void clear_line_parts() { g_line_filter++; }

const line_parts &parts_of(const scope_node *s, const dataset_entry *entry, const ZOQ_Signal *signal) {
    const dataset_vas *vas = entry ? entry->vas : nullptr;
    const line_key key{g_line_filter,
                       entry,
                       signal,
                       entry ? entry->name : nullptr,
                       vas,
                       vas ? vas->name : nullptr,
                       entry && entry->set ? entry->set->vas_count : 0,
                       entry ? entry->id.a : 0,
                       vas ? vas->id : 0,
                       signal->type};
    line_parts &slot = g_line_parts[static_cast<uint32_t>(s->ordinal) % kLineSlots];
    if (entry != nullptr && slot.key == key)
        return slot;
    slot.key = key;

    char numbers[3 * 21 + 3];
    char *p = numbers;
    p = gen_put_decimal(p, key.id);
    *p++ = ',';
    p = gen_put_decimal(p, key.type);
    *p++ = ',';
    p = gen_put_decimal(p, key.vas_id);
    *p++ = ',';
    slot.head.assign("filter_match (");
    slot.head.append(numbers, static_cast<size_t>(p - numbers));

    const char *text = entry_name_text(entry);
    const char *word = ZOQSearch_TypeWord(signal);
    if (word == nullptr)
        word = "(null)";
    slot.middle.resize(2 * std::strlen(text) + 5); // ") ", the quoted text and its NUL
    char *q = slot.middle.data();
    *q++ = ')';
    *q++ = ' ';
    q = strutil_quote_into(q, text);
    slot.middle.resize(static_cast<size_t>(q - slot.middle.data()));
    slot.middle.push_back(' ');
    slot.middle.append(word);
    slot.middle.push_back(' ');
    return slot;
}

void report_match(scope_node *s) {
    daemon_state_t &d = daemon_state;
    filter_result &res = filter_state.result;
    ZOQ_Value &v = res.value;
    auto *signal = static_cast<ZOQ_Signal *>(s->scope.entity);
    ZOQ_File *file = signal->file;
    ZOQ_TscToTime(&v.startTime, file, v.startTsc);
    ZOQ_TscToTime(&v.endTime, file, v.endTsc);

    if (filter_export_active()) {
        filter_export_write(&res, signal);
        d.filter_count++;
        return;
    }
    if (d.loaded && d.loaded->incomplete && ZOQ_TscLTE(v.startTsc, signal->validFromTsc)) {
        d.filter_count++;
        return;
    }
    const dataset_entry *entry = res.entry;
    uint32_t level = 0;
    if (entry && !xswitch_values[XSW_Val3SearchOnly] &&
        (entry->entry_class == DATASET_FEE || entry->entry_class == DATASET_STACK ||
         entry->entry_class == DATASET_GENERIC))
        level = dataset_entry_record_base(entry, res.level);
    uint64_t record_tsc = ZOQSearch_RecordTsc(signal, &v);
    int32_t style = 0;
    if (signal->type == ZOQ_KindVariable && entry)
        style = entry->style;
    const char *value_text = ZOQSearch_ValueText(&v, signal, style, true);
    if (value_text == nullptr)
        value_text = "";
    const line_parts &parts = parts_of(s, entry, signal);
    // The fixed words, the 7 numbers after the entry's parts, at most 20
    // characters each, and the value's text quoted at its longest.
    size_t room = parts.head.size() + parts.middle.size() + 7 * 21 + 2 * std::strlen(value_text) + 16;
    if (g_match_line.size() < room)
        g_match_line.resize(room);

    // "filter_match (%llu,%u,%llu,%u,%llu,%llu) %s %s %s %lld %llu %lld %llu %s\n"
    char *p = g_match_line.data();
    p = put(p, parts.head.data(), parts.head.size());
    p = put(p, static_cast<unsigned long long>(level));
    *p++ = ',';
    p = put(p, static_cast<unsigned long long>(record_tsc));
    *p++ = ',';
    p = put(p, static_cast<unsigned long long>(v.index));
    p = put(p, parts.middle.data(), parts.middle.size());
    p = strutil_quote_into(p, value_text);
    *p++ = ' ';
    p = put(p, static_cast<long long>(v.startTime.seconds));
    *p++ = ' ';
    p = put(p, static_cast<unsigned long long>(v.startTime.fraction));
    *p++ = ' ';
    p = put(p, static_cast<long long>(v.endTime.seconds));
    *p++ = ' ';
    p = put(p, static_cast<unsigned long long>(v.endTime.fraction));
    p = v.startTsc == signal->validFromTsc ? put(p, " true\n") : put(p, " false\n");
    *p = '\0';
    daemon_print_line(g_match_line.data(), static_cast<size_t>(p - g_match_line.data()));
}

} // namespace

void filter_state_reset() { filter_state = filter_state_t{}; }

void filter_step(bool starting) {
    daemon_state_t &d = daemon_state;
    searcher_state_t &st = searcher_state;
    ZOQ_PageCacheWalk walking(dataset_page_cache(d.loaded));
    if (starting) {
        clear_line_parts();
        if (!start())
            return;
    }

    report_percent(true);

    uint8_t ready = 0;
    for (int32_t i = 0; i < FILTER_STEPS_PER_SLICE && !ready; i++)
        ready = searcher_step(&filter_state.result);

    // The browsing mode holds its call until a cancel; after the end of input
    // none can come, and the queued "exit" would wait behind it for ever.
    if (d.filter_count < 0 && d.input_closed)
        st.finished = 1;
    if (!ready || d.filter_count < 1) {
        Cxx_RequestIdle();
        if (st.finished) {
            st.finished = 0;
            if (xswitch_values[XSW_SearchPCTByPages])
                report_percent(false);
            daemon_printf(true, "%s", filter_export_finish("filter_done\n"));
            fflush(stdout);
            st.result_searcher = nullptr;
            searchers_reset(&top_scope);
            end_filter();
        }
        return;
    }

    scope_node *s = st.result_searcher;
    report_match(s);

    gen_fflush_pending(stdout);
    reset_result(d.filter_backwards);
    if (s)
        s->has_match = 0;
    st.result_searcher = nullptr;
    d.filter_count--;
    if (d.filter_count == 0) {
        if (xswitch_values[XSW_SearchPCTByPages])
            report_percent(false);
        searchers_reset(&top_scope);
        d.filter_started = false;
        daemon_printf(true, "filter_limit\n");
        fflush(stdout);
        if (d.filter_backwards)
            d.dual = false;
    } else {
        Cxx_RequestIdle();
    }
    daemon_count_down_cancels(CANCEL_NAME, CANCEL_LISTVIEWER_NAME);
}
