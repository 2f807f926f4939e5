// Call browser.
//
// The walk is a depth-first descent over the thread's call-stack levels,
// newest first: a call at one level holds the calls of the next level that
// lie within it. Every level keeps one call-level iterator that only moves
// back in time. Calls of the browsed function that overlap the selection
// become results; while results are open, a sweep over the task's running
// intervals (the status intervals whose status has the CORE flag) moves back
// in time with the walk and gives every open result the running time inside
// it, and inside its callees (the calls one level below it) where one of them
// covers the interval. A result completes when the walk leaves its call, so
// results complete in descending start order, inner calls of a recursion
// before the outer ones.
#include "daemon/callbrowser.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "daemon/daemon_iter.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/signal_ref.h"
#include "foundation/genalloc.h"
#include "foundation/genout.h"
#include "foundation/velor.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_query.h"

namespace {

constexpr uint32_t LEAF_READS_PER_STEP = 100;
// Bounds a slice also where the walk moves within leaves already read.
constexpr uint32_t ENTRIES_PER_STEP = 20000;
constexpr uint32_t RESULTS_PAUSE = 1000;
constexpr uint32_t BATCH = 100;
constexpr int32_t BATCHES_PER_REQUEST = 11;
constexpr Time LARGEST_TIME = {INT64_MAX, UINT64_MAX};

struct res_call {
    ZOQ_Value entry;
    uint64_t cut_lo, cut_hi; // the call within the window
    bool clip;               // exact-time corrections apply
    Time clip_running, clip_callee;
    uint64_t running, callee; // ticks
    uint32_t level;
    uint8_t nested;
};

struct level_state {
    ZOQ_Signal *signal;
    uint32_t record_index; // its slot in the thread's records
    calliter *it;
    ZOQ_Value cur; // the next entry not yet taken
    bool have_cur;
    bool exhausted;
    ZOQ_Value call; // the call of this level the walk is inside
    bool active;
    bool result; // that call is the innermost open result of this level
    uint64_t taken;    // calliter_last_place of the entry taken last
    bool repositioned; // since then: the next entry may be that one again
};

struct browser_t {
    dataset_entry *entry; // NULL while no browse is active
    ZOQ_File *file;
    uint64_t sel_lo, sel_hi, win_lo, win_hi;
    Time raw_sel_lo, raw_sel_hi, raw_win_lo, raw_win_hi;
    uint32_t function;
    uint64_t name_ref;
    bool window_set;
    Time corr_low, corr_high;
    uint64_t total;
    std::vector<level_state> levels;
    uint32_t scan; // the level being walked
    // The running intervals.
    calliter *window_it;
    ZOQ_Value window_entry;
    bool window_have;
    // The window iterator ran out below window_none_from: no running
    // interval ends at or before it, and the walk, which only goes back in
    // time, needs no new search for one there.
    bool window_none;
    uint64_t window_none_from;
    uint64_t sweep; // the running time before it is accounted for
    std::vector<res_call> open; // outermost first
    bool has_pending;
    res_call pending; // completed, handled at the start of the next step
    std::deque<res_call> stored;
    int32_t credits;
    bool finished;
    uint64_t last_time;
    int32_t countdown;
    uint32_t leaf_reads;
    bool stalled; // a level handed back an entry the walk had passed
};

browser_t browser;

struct stats_group {
    uint64_t min, max, total;
};
struct call_stats_t {
    uint32_t count;
    stats_group duration, running, outside;
    uint64_t last_end, last_duration, last_running;
};
call_stats_t call_stats;
uint64_t last_percent = 0; // kept across browses

void reset_group(stats_group *g) {
    *g = {static_cast<uint64_t>(INT64_MAX), 0, 0};
}

Time tsc_time(uint64_t tsc) {
    Time t;
    ZOQ_TscToTime(&t, browser.file, tsc);
    return t;
}
Time ticks_time(uint64_t ticks) {
    Time t;
    ZOQ_TicksToTime(&t, browser.file, ticks);
    return t;
}
Time sub(Time a, Time b) {
    Time t;
    Time_Sub(&t, a, b);
    return t;
}
Time add(Time a, Time b) {
    Time t;
    Time_Add(&t, a, b);
    return t;
}
// A time of a clipped result, held at zero: the window corrections (exact
// times of less than a tick) take it below zero where nothing of it lies
// inside the window, as for a call that ends at or before the window's low
// in exact time.
Time at_least_zero(Time t) {
    return Time_Compare(t, Time{0, 0}) < 0 ? Time{0, 0} : t;
}

bool real_call(const ZOQ_Value *v) {
    return v->value != 0;
}

bool overlaps_selection(const ZOQ_Value *v) {
    return ZOQ_TscLTE(v->startTsc, browser.sel_hi) && ZOQ_TscLTE(browser.sel_lo, v->endTsc);
}

// ---- Running intervals ----

bool running_interval(const ZOQ_Value *v) {
    return v->value != 0 && v->startTsc != v->endTsc && v->status.flags[0] != 0;
}

// The next running interval at or before from, where the window iterator
// stands.
void next_window_entry(uint64_t from) {
    browser_t &b = browser;
    b.window_have = false;
    if (b.window_it == nullptr)
        return;
    for (;;) {
        uint8_t loaded = 0;
        ZOQ_Value *v = calliter_next(b.window_it, &loaded, ~0ull, &b.window_entry);
        if (loaded)
            b.leaf_reads++;
        if (v == nullptr) {
            b.window_none = true;
            b.window_none_from = from;
            return;
        }
        if (running_interval(v)) {
            b.window_have = true;
            return;
        }
    }
}

// Brings the running intervals to t, where the first result opens.
void window_to(uint64_t t) {
    browser_t &b = browser;
    b.sweep = t;
    if (b.window_it == nullptr)
        return;
    if (b.window_have && ZOQ_TscLTE(t, b.window_entry.endTsc) && ZOQ_TscLTE(b.window_entry.startTsc, t))
        return;
    // Without this a task that never runs (no status with the CORE flag)
    // would have its whole status signal searched again for every result.
    if (!b.window_have && b.window_none && ZOQ_TscLTE(t, b.window_none_from))
        return;
    if (!calliter_reseek(b.window_it, t)) {
        VELOR_LogString("callbrowser", "restart");
        calliter_position(b.window_it, t);
    }
    next_window_entry(t);
}

// Adds [lo, hi] of a running interval to the open results.
void distribute(uint64_t lo, uint64_t hi) {
    browser_t &b = browser;
    for (res_call &r : b.open) {
        uint64_t s = ZOQ_TscMax(lo, r.cut_lo), e = ZOQ_TscMin(hi, r.cut_hi);
        if (ZOQ_TscLT(e, s) || (s == e && !r.clip))
            continue;
        r.running += e - s;
        bool low_edge = r.clip && s == b.win_lo, high_edge = r.clip && e == b.win_hi;
        if (low_edge)
            r.clip_running = add(r.clip_running, b.corr_low);
        if (high_edge)
            r.clip_running = add(r.clip_running, b.corr_high);
        // The walk is inside a call one level below: a callee.
        if (r.level + 1 < b.levels.size() && b.levels[r.level + 1].active) {
            const ZOQ_Value &c = b.levels[r.level + 1].call;
            uint64_t cs = ZOQ_TscMax(s, c.startTsc), ce = ZOQ_TscMin(e, c.endTsc);
            if (ZOQ_TscLT(ce, cs))
                continue;
            r.callee += ce - cs;
            if (low_edge && cs == s)
                r.clip_callee = add(r.clip_callee, b.corr_low);
            if (high_edge && ce == e)
                r.clip_callee = add(r.clip_callee, b.corr_high);
        }
    }
}

// Moves the sweep back to t: every running interval between t and the
// sweep goes to the open results as the walk stands now.
void advance(uint64_t t) {
    browser_t &b = browser;
    if (b.open.empty() || !ZOQ_TscLT(t, b.sweep)) {
        if (b.open.empty())
            b.sweep = t;
        return;
    }
    while (b.window_have) {
        const ZOQ_Value &w = b.window_entry;
        if (ZOQ_TscLT(w.endTsc, t))
            break;
        uint64_t lo = ZOQ_TscMax(w.startTsc, t), hi = ZOQ_TscMin(w.endTsc, b.sweep);
        if (ZOQ_TscLTE(lo, hi))
            distribute(lo, hi);
        if (ZOQ_TscLT(w.startTsc, t))
            break; // it goes on before t
        next_window_entry(w.startTsc);
    }
    b.sweep = t;
}

// ---- Levels ----

// The level's next entry; false when the level has none left.
bool fetch(level_state &l) {
    if (l.have_cur)
        return true;
    if (l.exhausted || l.it == nullptr)
        return false;
    uint8_t loaded = 0;
    ZOQ_Value *v = calliter_next(l.it, &loaded, ~0ull, &l.cur);
    if (loaded)
        browser.leaf_reads++;
    if (v == nullptr) {
        l.exhausted = true;
        return false;
    }
    // The walk only moves back through a level, so every entry lies beyond
    // the one before, but for the one a repositioning may give again. A tree
    // whose pages were copied over others can hand back entries already
    // passed, and the walk would go round for ever.
    uint64_t place = calliter_last_place(l.it);
    if (place != 0) {
        if (place < l.taken || (place == l.taken && !l.repositioned))
            browser.stalled = true;
        l.taken = place;
        l.repositioned = false;
    }
    l.have_cur = true;
    return true;
}

void consume(level_state &l) {
    l.have_cur = false;
}

void reposition(level_state &l, uint64_t t) {
    calliter_position(l.it, t);
    l.have_cur = false;
    l.exhausted = false;
    l.repositioned = true;
}

enum walk_state { WALK_ON, WALK_RESULT, WALK_OVER };

void open_result(uint32_t level, const ZOQ_Value &e) {
    browser_t &b = browser;
    res_call r{};
    r.entry = e;
    r.level = level;
    r.nested = b.open.empty() ? 0 : 1;
    r.cut_lo = e.startTsc;
    r.cut_hi = e.endTsc;
    r.clip_running = r.clip_callee = Time{0, 0};
    if (b.window_set) {
        r.cut_lo = ZOQ_TscMax(r.cut_lo, b.win_lo);
        r.cut_hi = ZOQ_TscMin(r.cut_hi, b.win_hi);
        if (ZOQ_TscLTE(e.startTsc, b.win_lo) || ZOQ_TscLTE(b.win_hi, e.endTsc))
            r.clip = Time_Compare(tsc_time(e.startTsc), b.raw_win_lo) < 0 ||
                     Time_Compare(tsc_time(e.endTsc), b.raw_win_hi) > 0;
    }
    if (b.open.empty())
        window_to(e.endTsc);
    b.open.push_back(r);
}

walk_state push_call(uint32_t s, bool as_result) {
    browser_t &b = browser;
    level_state &l = b.levels[s];
    advance(l.cur.endTsc);
    l.call = l.cur;
    l.active = true;
    l.result = as_result;
    consume(l);
    if (as_result)
        open_result(s, l.call);
    b.scan = s + 1;
    return WALK_ON;
}

walk_state close_call(uint32_t k) {
    browser_t &b = browser;
    level_state &l = b.levels[k];
    advance(l.call.startTsc);
    l.active = false;
    b.scan = k;
    if (!l.result)
        return WALK_ON;
    l.result = false;
    b.pending = b.open.back();
    b.open.pop_back();
    b.has_pending = true;
    return WALK_RESULT;
}

walk_state walk_once() {
    browser_t &b = browser;
    uint32_t s = b.scan;
    if (s >= b.levels.size())
        return close_call(s - 1);
    level_state &l = b.levels[s];
    const ZOQ_Value *parent = s > 0 ? &b.levels[s - 1].call : nullptr;
    if (!fetch(l))
        return s == 0 ? WALK_OVER : close_call(s - 1);
    const ZOQ_Value &e = l.cur;
    if (parent != nullptr && ZOQ_TscLT(e.startTsc, parent->startTsc))
        return close_call(s - 1); // a call of an older parent
    // Calls newer than the parent (below calls the walk passed over) or,
    // outside any result, than the selection: go back to where the walk is.
    uint64_t bound = parent != nullptr ? parent->endTsc : UINT64_MAX >> 1;
    if (b.open.empty() && ZOQ_TscLT(b.sel_hi, bound))
        bound = b.sel_hi;
    if (ZOQ_TscLT(bound, e.startTsc)) {
        reposition(l, bound);
        if (fetch(l) && ZOQ_TscLT(bound, l.cur.startTsc))
            consume(l); // nothing older holds the bound
        return WALK_ON;
    }
    if (!real_call(&e)) {
        consume(l);
        return WALK_ON;
    }
    bool target = callbrowser_is_target_call(&e) && overlaps_selection(&e);
    if (b.open.empty()) {
        if (ZOQ_TscLT(e.endTsc, b.sel_lo))
            return s == 0 ? WALK_OVER : close_call(s - 1); // all older calls miss the selection too
        if (!overlaps_selection(&e)) {
            consume(l);
            return WALK_ON;
        }
    }
    return push_call(s, target);
}

// ---- Results ----

void print_stats_group(const stats_group &g) {
    if (call_stats.count == 0) {
        daemon_printf(true, " 0 0 0 0 0 0 0 0");
        return;
    }
    Time max = ticks_time(g.max), avg = ticks_time(g.total / call_stats.count), min = ticks_time(g.min),
         total = ticks_time(g.total);
    daemon_printf(true, " %lld %llu %lld %llu %lld %llu %lld %llu", static_cast<long long>(max.seconds),
                  static_cast<unsigned long long>(max.fraction), static_cast<long long>(avg.seconds),
                  static_cast<unsigned long long>(avg.fraction), static_cast<long long>(min.seconds),
                  static_cast<unsigned long long>(min.fraction), static_cast<long long>(total.seconds),
                  static_cast<unsigned long long>(total.fraction));
}

void print_done() {
    daemon_printf(true, "callbrowser_done");
    print_stats_group(call_stats.duration);
    print_stats_group(call_stats.running);
    print_stats_group(call_stats.outside);
    daemon_printf(true, "\n");
    fflush(stdout);
}

void add_to_group(stats_group *g, uint64_t v) {
    if (v < g->min)
        g->min = v;
    if (v > g->max)
        g->max = v;
    g->total += v;
}

void print_result(const res_call &r) {
    browser_t &b = browser;
    const ZOQ_Value &e = r.entry;
    uint64_t ticks = r.cut_hi - r.cut_lo;
    if (!b.window_set)
        ticks = e.endTsc - e.startTsc;
    Time start = tsc_time(e.startTsc);
    Time duration = ticks_time(ticks);
    if (r.clip) {
        Time end = tsc_time(e.endTsc);
        Time hi = Time_Compare(end, b.raw_win_hi) < 0 ? end : b.raw_win_hi;
        Time lo = Time_Compare(start, b.raw_win_lo) > 0 ? start : b.raw_win_lo;
        duration = at_least_zero(sub(hi, lo));
    }
    Time running = ticks_time(r.running);
    if (r.clip)
        running = at_least_zero(add(running, r.clip_running));
    Time outside = sub(running, ticks_time(r.callee));
    if (r.clip)
        outside = at_least_zero(sub(outside, r.clip_callee));
    int32_t base = static_cast<int32_t>(dataset_entry_record_base(b.entry, static_cast<int32_t>(b.levels[r.level].record_index)));
    daemon_printf(true, "callbrowser_result %d %llu %lld %llu %lld %llu %lld %llu %lld %llu %d\n", base,
                  static_cast<unsigned long long>(e.endTsc), static_cast<long long>(start.seconds),
                  static_cast<unsigned long long>(start.fraction), static_cast<long long>(duration.seconds),
                  static_cast<unsigned long long>(duration.fraction), static_cast<long long>(running.seconds),
                  static_cast<unsigned long long>(running.fraction), static_cast<long long>(outside.seconds),
                  static_cast<unsigned long long>(outside.fraction), r.nested);

    call_stats_t &cs = call_stats;
    bool first = cs.count == 0;
    cs.count++;
    uint64_t outside_ticks = r.running > r.callee ? r.running - r.callee : 0;
    add_to_group(&cs.duration, ticks);
    add_to_group(&cs.running, r.running);
    add_to_group(&cs.outside, outside_ticks);
    if (first)
        cs.last_end = static_cast<uint64_t>(INT64_MAX);
    // An enclosing call (a recursion) replaces the call printed before it.
    if (e.endTsc > cs.last_end) {
        cs.duration.total -= cs.last_duration;
        cs.running.total -= cs.last_running;
    }
    cs.last_end = e.endTsc;
    cs.last_duration = ticks;
    cs.last_running = r.running;
}

// Bad input from the file: the browse ends as a cancel ends it, with a
// message.
void end_on_damage(const char *what) {
    gen_warning("Call browse: %s in the trace file; the browse ends", what);
    callbrowser_end();
}

void print_percent() {
    browser_t &b = browser;
    uint64_t percent = iter_progress.callbrowser * 100 / b.total;
    if (percent == last_percent)
        return;
    last_percent = percent;
    uint64_t newest = 0;
    for (level_state &l : b.levels)
        if (l.have_cur) {
            uint64_t t = ZOQ_TscMin(l.cur.endTsc, b.sel_hi);
            if (t > newest)
                newest = t;
        }
    daemon_printf(false, "callbrowser_percent %llu %llu\n", static_cast<unsigned long long>(percent),
                  static_cast<unsigned long long>(newest));
    fflush(stdout);
}

} // namespace

// ---- Statistics ----

void call_stats_reset() {
    call_stats_t &cs = call_stats;
    cs.count = 0;
    reset_group(&cs.duration);
    reset_group(&cs.running);
    reset_group(&cs.outside);
    cs.last_end = static_cast<uint64_t>(INT64_MAX);
    cs.last_duration = cs.last_running = 0;
}

// ---- The browse ----

bool callbrowser_is_target_call(const ZOQ_Value *v) {
    uint16_t code = v->callstack.code;
    return v->value != 0 && (code == ZOQ_CSV_FUNCTION || code == ZOQ_CSV_UNLOGGED) &&
           v->callstack.functionIndex == browser.function;
}

bool callbrowser_match(ZOQ_Value *v, search_query * /*q*/, search_request * /*r*/, scope_node * /*holder*/,
                       ZOQ_Signal *signal, int32_t /*style*/) {
    return browser.entry != nullptr && signal != nullptr && signal->type == ZOQ_KindCallstack &&
           callbrowser_is_target_call(v);
}

void callbrowser_free() {
    browser_t &b = browser;
    for (level_state &l : b.levels)
        calliter_free(l.it);
    calliter_free(b.window_it);
    b = browser_t{};
}

void callbrowser_state_reset() {
    callbrowser_free();
    call_stats = call_stats_t{};
    last_percent = 0;
}

void callbrowser_end() {
    if (browser.entry == nullptr)
        return;
    daemon_printf(true, "callbrowser_done\n");
    callbrowser_free();
}

void callbrowser_begin(dataset_entry *entry, Time selection_low, Time selection_high, uint32_t function,
                       uint64_t /*name_signature*/, uint64_t name_ref, Time window_low, Time window_high) {
    callbrowser_free();
    browser_t &b = browser;
    b.entry = entry;
    b.file = entry->file;
    b.raw_sel_lo = selection_low;
    b.raw_sel_hi = selection_high;
    b.raw_win_lo = window_low;
    b.raw_win_hi = window_high;
    b.sel_lo = static_cast<uint64_t>(ZOQ_TimeToTsc(b.file, selection_low));
    b.sel_hi = static_cast<uint64_t>(ZOQ_TimeToTsc(b.file, selection_high));
    b.win_lo = static_cast<uint64_t>(ZOQ_TimeToTsc(b.file, window_low));
    b.win_hi = static_cast<uint64_t>(ZOQ_TimeToTsc(b.file, window_high));
    b.function = function;
    b.name_ref = name_ref;
    b.window_set = !(b.win_lo == 0 && b.win_hi == static_cast<uint64_t>(ZOQ_TimeToTsc(b.file, LARGEST_TIME)));
    b.corr_low = sub(tsc_time(b.win_lo), window_low);
    b.corr_high = sub(window_high, tsc_time(b.win_hi));

    const char *name = ZOQ_GetString(b.file, name_ref);
    char *quoted = strutil_quote(name != nullptr ? name : "");
    daemon_printf(true, "callbrowser_name %s\n", quoted);
    gen_free_hook(quoted);

    iter_progress.callbrowser = 0;
    // The running intervals come from the thread's task, when it has one
    // with a status signal; without, no call has running time.
    dataset_entry *task = entry->fee_task;
    if (task != nullptr && task->status != nullptr) {
        b.window_it = calliter_new(task->status, b.win_lo, b.win_hi);
        b.total += task->status->recordCount;
    }
    for (uint32_t i = 0; i < entry->record_count; i++) {
        ZOQ_Signal *signal = entry->records[i];
        if (signal == nullptr)
            continue;
        level_state l{};
        l.signal = signal;
        l.record_index = i;
        ZOQ_ValueLifetime lifetime;
        dataset_call_lifetime(entry, signal, &lifetime);
        l.it = calliter_new(signal, b.win_lo, b.win_hi, &lifetime);
        b.total += signal->recordCount;
        b.levels.push_back(l);
    }
    next_window_entry(b.win_hi);
    call_stats_reset();
    b.credits = 1;
    b.finished = false;
    daemon_printf(false, "callbrowser_percent 0\n");
    b.last_time = static_cast<uint64_t>(INT64_MAX);
    if (b.total < 2)
        b.total = 1;
    b.leaf_reads = 0;
}

bool callbrowser_step() {
    browser_t &b = browser;
    if (b.entry == nullptr)
        return true;
    ZOQ_PageCacheWalk walking(ZOQ_GetPageCache(b.file));
    print_percent();
    bool printed = false;
    if (b.has_pending) {
        b.has_pending = false;
        // Results complete newest start first; in a file whose call records
        // are out of order (a leaf copied over another) they do not.
        if (b.last_time < b.pending.entry.startTsc) {
            end_on_damage("call records out of order");
            return true;
        }
        b.last_time = b.pending.entry.startTsc;
        if (b.credits < 1 || !b.stored.empty()) {
            b.stored.push_back(b.pending);
        } else {
            print_result(b.pending);
            b.credits--;
            printed = true;
        }
    }
    b.leaf_reads = 0;
    bool over = b.levels.empty();
    for (uint32_t n = 0; !over && n < ENTRIES_PER_STEP && b.leaf_reads < LEAF_READS_PER_STEP; n++) {
        walk_state w = walk_once();
        if (b.stalled) {
            end_on_damage("a call-stack level that goes back on itself");
            return true;
        }
        if (w == WALK_RESULT)
            break;
        over = w == WALK_OVER;
    }
    if (over) {
        if (b.stored.empty()) {
            print_done();
            callbrowser_free();
        } else {
            b.finished = true;
        }
    }
    if (printed) {
        daemon_printf(false, "callbrowser_break\n");
        VELOR_LogString("callbrowser", "break");
    }
    return over;
}

bool callbrowser_deliver(uint8_t request) {
    browser_t &b = browser;
    if (request)
        b.countdown = BATCHES_PER_REQUEST;
    if (b.countdown < 1 || b.stored.empty()) {
        if (b.entry != nullptr && b.finished && b.stored.empty()) {
            print_done();
            callbrowser_free();
        } else if (request) {
            b.credits++;
        }
        browser.countdown = 0;
        return true;
    }
    VELOR_LogValue6("stored", static_cast<uint32_t>(b.stored.size()));
    size_t keep = b.stored.size() > BATCH ? b.stored.size() - BATCH : 0;
    if (keep == 0 || b.countdown == 1) {
        daemon_printf(false, "callbrowser_break\n");
        VELOR_LogString("callbrowser", "break");
        b.countdown = 1;
    }
    while (b.stored.size() > keep) {
        print_result(b.stored.front());
        b.stored.pop_front();
    }
    b.countdown--;
    return b.stored.empty();
}

bool callbrowser_break_pending() {
    return browser.countdown > 0;
}

bool callbrowser_should_pause(uint8_t check_full, uint8_t check_finished) {
    const browser_t &b = browser;
    return (check_full && b.stored.size() >= RESULTS_PAUSE) || b.entry == nullptr || (check_finished && b.finished);
}

bool callbrowser_wants_idle() {
    const browser_t &b = browser;
    if (b.entry == nullptr)
        return false;
    if (b.countdown > 0)
        return true;
    if (b.stored.size() >= RESULTS_PAUSE)
        return false;
    return !b.finished || b.stored.empty() || daemon_state.firehose;
}

// ---- The command ----

namespace {

// The function of the thread's executable at address, and by name.
bool find_function(dataset_entry *entry, bool by_address_found, uint64_t address, const char *name,
                   uint32_t *index, uint64_t *signature, uint64_t *name_ref) {
    ZOQ_Signal *vas = entry->vas != nullptr ? entry->vas->signal : nullptr;
    if (vas == nullptr)
        return false;
    ZOQ_File *file = vas->file;
    uint32_t count = ZOQ_GetVasExecutableInfo(vas);
    bool found = false;
    if (by_address_found) {
        for (uint32_t i = 0; i < count && !found; i++) {
            ZOQ_Value v;
            std::memset(&v, 0, sizeof v);
            ZOQ_GetFunctionValue(vas, i, &v);
            if (v.callstack.functionStart != address)
                continue;
            if (name != nullptr) {
                const char *text = ZOQ_GetString(file, v.callstack.nameId);
                if (text == nullptr || std::strcmp(text, name) != 0)
                    break;
            }
            *index = i;
            *signature = v.value;
            *name_ref = v.callstack.nameId;
            found = true;
        }
    }
    if (!found && name != nullptr) {
        uint32_t matches = 0;
        for (uint32_t i = 0; i < count; i++) {
            ZOQ_Value v;
            std::memset(&v, 0, sizeof v);
            ZOQ_GetFunctionValue(vas, i, &v);
            const char *text = ZOQ_GetString(file, v.callstack.nameId);
            if (text == nullptr || std::strcmp(text, name) != 0)
                continue;
            if (++matches > 1)
                return false;
            *index = i;
            *signature = v.value;
            *name_ref = v.callstack.nameId;
        }
        found = matches == 1;
    }
    return found;
}

// The function call in progress at tsc on a call-stack level of fee (a
// task's call-stack entry), as the views show it (dataset_call_lifetime):
// a call the lifetime rule drops is none, and one that opened before a
// begin is in progress from the begin on. (A record reference
// would name only the call whose record lies exactly at tsc.)
bool call_at(ZOQ_Signal *level, const dataset_entry *fee, uint64_t tsc, ZOQ_Value *out) {
    ZOQ_SignalIterator *it = ZOQ_SignalIterCreate(level, tsc, 0, 0);
    // At the level's start the iterator rests before its oldest record, on
    // a pair that forms no value: the call that starts there is the next.
    bool have = ZOQ_SignalIterGet(it, out) || (ZOQ_SignalIterPrevValue(it, out) && out->startTsc == tsc);
    ZOQ_ValueLifetime lifetime;
    dataset_call_lifetime(fee, level, &lifetime);
    bool found = have && out->value != 0 && out->callstack.code == ZOQ_CSV_FUNCTION &&
                 ZOQ_LifetimeKeep(&lifetime, out) && ZOQ_TscLTE(out->startTsc, tsc) && ZOQ_TscLTE(tsc, out->endTsc);
    ZOQ_SignalIterFree(it);
    return found;
}

} // namespace

callstats_result callstats_start(dataset *set, const callstats_request *request) {
    ZOQ_PageCacheWalk walking(dataset_page_cache(set));
    signal_id id{request->a, ZOQ_KindCallstack, request->b, request->by_address ? 0 : request->depth};
    dataset_entry *entry = dataset_find_entry(set, id);
    if (entry == nullptr || entry->entry_class != DATASET_FEE)
        return CALLSTATS_NO_CALLS;
    uint64_t lo = dataset_time_to_tsc(set, request->selection_low);
    uint64_t hi = dataset_time_to_tsc(set, request->selection_high);
    if (!(ZOQ_TscLT(lo, entry->end_tsc) && ZOQ_TscLT(entry->start_tsc, hi)))
        return CALLSTATS_NO_CALLS;
    uint64_t address = request->address;
    bool have_address = request->by_address;
    if (!request->by_address) {
        // The call in progress at the TSC names the function.
        ZOQ_Value call;
        ZOQ_Signal *level = dataset_lookup_record(set, id);
        if (level != nullptr && call_at(level, entry, request->tsc, &call)) {
            address = call.callstack.functionStart;
            have_address = true;
        } else if (request->name == nullptr) {
            return CALLSTATS_NO_FUNCTION;
        }
    }
    uint32_t index = 0;
    uint64_t signature = 0, name_ref = 1;
    if (!find_function(entry, have_address, address, request->name, &index, &signature, &name_ref))
        return CALLSTATS_NO_FUNCTION;
    callbrowser_begin(entry, request->selection_low, request->selection_high, index, signature, name_ref,
                      request->window_low, request->window_high);
    return CALLSTATS_STARTED;
}
