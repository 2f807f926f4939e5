// Task summarizer: cores first, then every task of every address space,
// each walked newest first over the range with one status-interval iterator.
//
// A core or task whose status signal the dataset left unset has nothing to
// walk: it gets no rows (and a core without one does not enter the
// averages), but the summary goes on.
#include "daemon/summarizer.h"

#include <cstring>
#include <string>
#include <vector>

#include "daemon/daemon_iter.h"
#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_pageview.h"

namespace {

constexpr uint32_t PAGES_PER_SLICE = 100;
constexpr uint16_t CORE_CODE_INTERRUPT = 2;
constexpr uint8_t TASK_BYTE_INTERRUPT = 1;

// One value of the task's status enumeration.
struct status_entry {
    std::string name;
    float red, green, blue;
    bool thick; // flag bit 1: the task runs in this status
    uint64_t ticks;
};

// The whole summary lives here so that a step can return in the middle of a signal and a later
// step can go on: the cursors name the core, address space and task, the iterator holds the place
// in the signal, and the sums hold what was counted so far. A non-null iterator means that a walk
// is under way.
struct summarizer_t {
    uint8_t active;
    uint64_t start, end;
    dataset *set;
    uint32_t core_cursor;
    uint32_t vas_cursor, task_cursor;
    // The task being summed.
    bool table_loaded;
    // Indexed by the status index of an interval, so the order must stay that of the status
    // enumeration.
    std::vector<status_entry> statuses;
    uint64_t running, blocked, debug_halted, ready;
    uint64_t task_switches;
    // Belongs to the interval taken just before, which is the later one in time because the walk
    // goes from newest to oldest.
    bool previous_running;
    bool seen;
    statusiter *iterator;
    uint64_t pages_done, pages_total;
    // The core being summed, and the sums across the cores.
    uint64_t core_running, core_interrupt, core_switches, core_interrupts;
    // After a full walk this is the start of the oldest interval, which tells whether that
    // interval began before the range.
    uint64_t last_start;
    double sum_running_pct, sum_interrupt_pct;
    uint64_t total_switches, total_interrupts;
    uint32_t cores_summed;
};

summarizer_t summarizer;
// Kept across summaries.
int32_t last_percentage = 1;

// Dropping table_loaded with the sums makes the next task load its own status table, since each
// task names its own status enumeration.
void clear_task_sums() {
    summarizer_t &s = summarizer;
    s.table_loaded = false;
    s.statuses.clear();
    s.running = s.blocked = s.debug_halted = s.ready = 0;
    s.task_switches = 0;
    s.previous_running = false;
    s.seen = false;
}

void clear_core_sums() {
    summarizer_t &s = summarizer;
    s.core_running = s.core_interrupt = s.core_switches = s.core_interrupts = 0;
    s.last_start = 0;
}

void clear_cross_core_sums() {
    summarizer_t &s = summarizer;
    s.sum_running_pct = s.sum_interrupt_pct = 0.0;
    s.total_switches = s.total_interrupts = 0;
    s.cores_summed = 0;
}

// The span the percentages are taken of: the range within the dataset's
// bounds, 1 for a span below 2 ticks.
uint64_t span() {
    const summarizer_t &s = summarizer;
    // With a dataset of 1000 to 5000 and a range of 0 to 3000, hi is 3000 and lo is 1000, so
    // percentages are taken of 2000 ticks. The result is never 0, which pct() relies on because it
    // divides by it.
    uint64_t hi = s.end < s.set->end_tsc ? s.end : s.set->end_tsc;
    uint64_t lo = s.start > s.set->start_tsc ? s.start : s.set->start_tsc;
    uint64_t d = hi - lo;
    return d < 2 ? 1 : d;
}

double pct(uint64_t ticks, uint64_t d) {
    return 100.0 * static_cast<double>(ticks) / static_cast<double>(d);
}
// The percentage of what d leaves beyond used; false when nothing is left.
bool remainder_pct(uint64_t d, uint64_t used, double *out) {
    // With d at 200, a used sum of 150 gives 25 percent and one of 250 gives -25. The two cases
    // are split because the operands are unsigned and the smaller must be taken from the larger.
    if (d == used)
        return false;
    *out = used < d ? pct(d - used, d) : -pct(used - d, d);
    return true;
}

// The ticks of an interval cut to the range; false when it does not count.
bool cut_ticks(const ZOQ_Value *v, uint64_t *ticks) {
    const summarizer_t &s = summarizer;
    uint64_t lo = ZOQ_TscMax(v->startTsc, s.start);
    uint64_t hi = ZOQ_TscMin(v->endTsc, s.end);
    // For a range of 100 to 300, an interval of 50 to 150 gives 50 ticks, and one of 20 to 80
    // gives -20 and is refused. One of 80 to 100 only touches the edge and is refused as well,
    // while an interval that starts and ends on the same tick inside the range counts with 0
    // ticks, so an interrupt of no length is still counted.
    int64_t length = static_cast<int64_t>(hi - lo);
    if (length < 0 || (length == 0 && v->startTsc != v->endTsc))
        return false;
    *ticks = static_cast<uint64_t>(length);
    return true;
}

// Counts a leaf read; true when the step must yield now.
bool count_page(uint8_t leaf_loaded) {
    summarizer_t &s = summarizer;
    if (!leaf_loaded)
        return false;
    s.pages_done++;
    // Yielding is tied to pages read and not to intervals taken, so a step can take many intervals
    // from leaves that are already loaded.
    if (s.pages_done % PAGES_PER_SLICE != 0)
        return false;
    if (s.pages_total != 0) {
        // Integer division keeps the reply short: of 20000 pages, 200 and 300 done both give 1,
        // and the second prints nothing. The zero test above guards this division.
        int32_t percentage = static_cast<int32_t>(s.pages_done * 100 / s.pages_total);
        if (percentage != last_percentage) {
            daemon_printf(true, "tasksummarizer_pct %d\n", percentage);
            last_percentage = percentage;
        }
    }
    return true;
}

void print_row(const char *name, const char *colours, bool thick, double value, bool detail) {
    daemon_printf(true, "tasksummarizer_data \"%s\" %s \"%s\" %7.4lf %s\n", name, colours,
                  strutil_bool_text(thick), value, detail ? "true" : "false");
}

void print_count_row(const char *name, uint64_t count) {
    daemon_printf(true, "tasksummarizer_data \"%s\" 0.000000 0.000000 0.000000 \"true\" %llu true\n", name,
                  static_cast<unsigned long long>(count));
}

// The seven rows of a core or of the cores' averages.
void print_core_rows(uint64_t switches, uint64_t interrupts, double running, double interrupt) {
    print_count_row("Context Switches", switches);
    print_count_row("Interrupts", interrupts);
    // The two rows marked false fold interrupt time into running; the three marked true split it
    // out. With 60 running and 5 interrupt the rows read 65 and 35, then 60, 5 and 35.
    print_row("Running", "0.0 0.0 0.0", true, running + interrupt, false);
    print_row("Idle", "0.0 0.0 0.0", false, 100.0 - running - interrupt, false);
    print_row("Running", "0.0 0.0 0.0", true, running, true);
    print_row("Interrupt", "0.0 0.0 0.0", true, interrupt, true);
    print_row("Idle", "0.0 0.0 0.0", false, 100.0 - running - interrupt, true);
}

// Walks the current iterator; false when the step must yield.
template <typename Take> bool walk(Take take) {
    // Shared by cores and tasks. The interval is taken before the page is counted, because the
    // iterator has already moved past it and a yield would otherwise lose it.
    summarizer_t &s = summarizer;
    for (;;) {
        uint8_t leaf_loaded = 0;
        ZOQ_Value *v = statusiter_next(s.iterator, &leaf_loaded, ~0ull);
        if (v != nullptr)
            take(v);
        if (count_page(leaf_loaded))
            return false;
        if (v == nullptr)
            return true;
    }
}

dataset_entry *current_core;

// Whether an interval of a core's status signal is time the core spent:
// not without a status, nor, for a status signal, in a status that does not
// count as running (flag bit 0 clear, the writer's "Not Running"), unless
// its code is the interrupt's.
bool core_busy(const ZOQ_Value *v, uint16_t code) {
    if (v->value == 0)
        return false;
    if (current_core->core_status->type != ZOQ_KindStatus || code == CORE_CODE_INTERRUPT)
        return true;
    return v->status.flags[0] != 0;
}

// The u16 code of a core interval: a Core value's code, a status value's index.
uint16_t core_code(const ZOQ_Value *v) {
    return current_core->core_status->type == ZOQ_KindStatus ? static_cast<uint16_t>(v->status.statusIndex)
                                                             : v->core.code;
}

void take_core_interval(const ZOQ_Value *v) {
    summarizer_t &s = summarizer;
    uint16_t code = core_code(v);
    if (core_busy(v, code)) {
        uint64_t ticks;
        if (cut_ticks(v, &ticks)) {
            if (code == CORE_CODE_INTERRUPT) {
                s.core_interrupt += ticks;
                s.core_interrupts++;
            } else {
                s.core_running += ticks;
            }
        }
    }
    // Counted for every interval, also for one that is idle or was cut away, because each interval
    // stands for one change on the core.
    s.core_switches++;
    s.last_start = v->startTsc;
}

// Sums one core; false when the step yielded inside it.
bool summarize_core(dataset_entry *core) {
    summarizer_t &s = summarizer;
    ZOQ_Signal *signal = core->core_status;
    if (signal == nullptr)
        return true;
    current_core = core;
    // The iterator is made only when none is held. After a yield the old one is still there, and
    // the walk goes on from its place with the sums intact.
    if (s.iterator == nullptr)
        s.iterator = statusiter_new(signal, s.start, s.end);
    if (!walk(take_core_interval))
        return false;
    // The oldest interval may have begun before the range, in which case its switch happened
    // outside. Three intervals starting at 90, 120 and 150 in a range from 100 give two switches.
    if (s.core_switches != 0 && ZOQ_TscLT(s.last_start, s.start))
        s.core_switches--;
    statusiter_free(s.iterator);
    s.iterator = nullptr;
    uint64_t d = span();
    double running = pct(s.core_running, d), interrupt = pct(s.core_interrupt, d);
    daemon_printf(true, "tasksummarizer_start_signal %llu %u 0 0\n", static_cast<unsigned long long>(core->id_a),
                  1u);
    print_core_rows(s.core_switches, s.core_interrupts, running, interrupt);
    s.sum_running_pct += running;
    s.sum_interrupt_pct += interrupt;
    s.total_switches += s.core_switches;
    s.total_interrupts += s.core_interrupts;
    s.cores_summed++;
    // Must follow the additions to the cross-core sums above, and must happen before the next
    // core, which adds to the same fields.
    clear_core_sums();
    return true;
}

void print_core_averages() {
    summarizer_t &s = summarizer;
    // With a single core the averages would repeat its rows, so none are printed. Percentages are
    // divided by the cores summed, while switches and interrupts are passed on as totals.
    if (s.cores_summed >= 2) {
        double running = s.sum_running_pct / s.cores_summed, interrupt = s.sum_interrupt_pct / s.cores_summed;
        daemon_printf(true, "tasksummarizer_start_signal 0 %u 0 0\n", 2u);
        print_core_rows(s.total_switches, s.total_interrupts, running, interrupt);
    }
    clear_cross_core_sums();
}

void load_status_table(dataset_entry *task) {
    summarizer_t &s = summarizer;
    s.table_loaded = true;
    ZOQ_File *file = s.set->file;
    ZOQ_Value type;
    std::memset(&type, 0, sizeof type);
    ZOQ_GetEnumTypeValue(file, task->status_enum, &type);
    // Entries are pushed in index order, which lets take_task_interval() use the status index
    // directly. The name is copied into the entry, so it does not depend on how long the reader
    // keeps its text.
    for (uint64_t i = 0; i < type.enumType.count; i++) {
        ZOQ_Value v;
        std::memset(&v, 0, sizeof v);
        ZOQ_GetStatusValue(file, task->status_enum, static_cast<int32_t>(i), &v);
        const char *name = ZOQ_GetString(file, v.status.nameId);
        s.statuses.push_back({name != nullptr ? name : "", v.status.red, v.status.green, v.status.blue,
                              v.status.flags[1] != 0, 0});
    }
}

dataset_entry *current_task;

void take_task_interval(const ZOQ_Value *v) {
    summarizer_t &s = summarizer;
    // An interval without a status adds no ticks, so its time shows up in the "No Status" rows. It
    // leaves previous_running alone: running, gap, running is no switch.
    if (v->value == 0) {
        s.seen = true;
        return;
    }
    uint32_t index = v->status.statusIndex;
    // An index beyond the table gives no entry. Such an interval counts as not running and has an
    // empty name.
    status_entry *status = index < s.statuses.size() ? &s.statuses[index] : nullptr;
    bool running = status != nullptr && status->thick;
    uint64_t ticks;
    if (cut_ticks(v, &ticks)) {
        if (status != nullptr)
            status->ticks += ticks;
        if (running) {
            s.running += ticks;
        } else {
            const char *name = status != nullptr ? status->name.c_str() : "";
            // The order of the tests decides. For a task with the interrupt byte all time not
            // running is ready, whatever the status name. An "Incipient" status goes into none of
            // the four sums, so the summary rows show it under "No Status" while its own detail
            // row still lists it.
            if (current_task->task_byte == TASK_BYTE_INTERRUPT || gen_strcaseprefix(name, "Ready"))
                s.ready += ticks;
            else if (gen_strcasestr(name, "Debug") != nullptr || gen_strcasestr(name, "Halt") != nullptr)
                s.debug_halted += ticks;
            else if (gen_strcasestr(name, "Incipient") == nullptr)
                s.blocked += ticks;
        }
    }
    // Only a change between running and not running counts, so going from one blocked status to
    // another is no switch. The seen flag keeps the first interval from being compared with
    // nothing.
    if (s.seen && running != s.previous_running)
        s.task_switches++;
    s.seen = true;
    s.previous_running = running;
}

void print_task_rows(dataset_entry *task) {
    summarizer_t &s = summarizer;
    uint64_t d = span();
    daemon_printf(true, "tasksummarizer_start_signal %llu %u %llu 0\n", static_cast<unsigned long long>(task->id_a),
                  2u, static_cast<unsigned long long>(task->vas->id));
    print_count_row("Context Switches", s.task_switches);
    print_row("Running", "1.000000 0.000000 1.000000", true, pct(s.running, d), false);
    print_row("Blocked", "0.0 0.0 0.0", false, pct(s.blocked, d), false);
    print_row("Debug Halted", "0.0 0.0 0.0", false, pct(s.debug_halted, d), false);
    print_row("Ready", "0.549020 0.819608 0.521569", false, pct(s.ready, d), false);
    double rest;
    // The summary rows and the detail rows each get their own "No Status" row, because the two
    // sums can differ: ticks of an "Incipient" status are in the second only.
    if (remainder_pct(d, s.running + s.blocked + s.debug_halted + s.ready, &rest))
        print_row("No Status", "0.0 0.0 0.0", false, rest, false);
    uint64_t all = 0;
    for (const status_entry &status : s.statuses) {
        if (status.ticks == 0)
            continue;
        all += status.ticks;
        daemon_printf(true, "tasksummarizer_data \"%s\" %f %f %f \"%s\" %7.4lf true\n", status.name.c_str(),
                      static_cast<double>(status.red), static_cast<double>(status.green),
                      static_cast<double>(status.blue), strutil_bool_text(status.thick), pct(status.ticks, d));
    }
    if (remainder_pct(d, all, &rest))
        print_row("No Status", "0.0 0.0 0.0", false, rest, true);
}

bool task_is_summed(const dataset_entry *task) {
    return !task->skip && std::strcmp(task->name, "Tormavin") != 0 && task->status != nullptr;
}

// Sums one task; false when the step yielded inside it.
bool summarize_task(dataset_entry *task) {
    summarizer_t &s = summarizer;
    current_task = task;
    // Loaded once per task; a step that resumes the task must keep the table, as it holds the
    // ticks summed so far.
    if (!s.table_loaded)
        load_status_table(task);
    if (s.iterator == nullptr)
        s.iterator = statusiter_new(task->status, s.start, s.end);
    if (!walk(take_task_interval))
        return false;
    statusiter_free(s.iterator);
    s.iterator = nullptr;
    print_task_rows(task);
    clear_task_sums();
    return true;
}

uint64_t leaves_of(ZOQ_Signal *signal) {
    const summarizer_t &s = summarizer;
    return signal != nullptr ? ZOQ_CountLeavesBetween(signal, s.start, s.end) : 0;
}

} // namespace

void summarizer_reset() {
    summarizer_t &s = summarizer;
    // The iterator is freed here as well as after each walk, since a cancel or a new start can
    // arrive in the middle of one.
    statusiter_free(s.iterator);
    s.iterator = nullptr;
    s.active = 0;
    s.set = nullptr;
    s.core_cursor = s.vas_cursor = s.task_cursor = 0;
    clear_task_sums();
    clear_core_sums();
    clear_cross_core_sums();
    s.pages_done = s.pages_total = 0;
    current_task = nullptr;
    current_core = nullptr;
}

void summarizer_start(uint64_t start, uint64_t end) {
    // The reset comes first because it clears the set, the totals and the iterator that a summary
    // still running would hold. A dataset must be loaded, as the set is followed without a test.
    summarizer_reset();
    summarizer_t &s = summarizer;
    s.active = 1;
    s.set = daemon_state.loaded;
    ZOQ_PageCacheWalk walking(dataset_page_cache(s.set));
    daemon_printf(true, "tasksummarizer_results\n");
    // The range must be stored before the leaves are counted, since leaves_of() reads it from the
    // state.
    s.start = start;
    s.end = end;
    for (uint32_t c = 0; c < s.set->core_count; c++)
        s.pages_total += leaves_of(s.set->cores[c]->core_status);
    for (uint32_t v = 0; v < s.set->vas_count; v++) {
        const dataset_list &tasks = s.set->vases[v]->tasks;
        for (uint32_t t = 0; t < tasks.count; t++)
            s.pages_total += leaves_of(tasks.items[t]->status);
    }
}

bool summarizer_idle() {
    return summarizer.active == 0;
}

void summarizer_step() {
    summarizer_t &s = summarizer;
    if (!s.active)
        return;
    dataset *set = s.set;
    ZOQ_PageCacheWalk walking(dataset_page_cache(set));
    while (s.core_cursor < set->core_count) {
        // Returning without moving the cursor makes the next step come back to the same core and
        // resume its walk.
        if (!summarize_core(set->cores[s.core_cursor]))
            return;
        s.core_cursor++;
        if (s.core_cursor == set->core_count)
            print_core_averages();
    }
    while (s.vas_cursor < set->vas_count) {
        const dataset_list &tasks = set->vases[s.vas_cursor]->tasks;
        while (s.task_cursor < tasks.count) {
            dataset_entry *task = tasks.items[s.task_cursor];
            if (task_is_summed(task) && !summarize_task(task))
                return;
            s.task_cursor++;
        }
        // Task numbers start again in each address space, so the cursor goes back to 0 before the
        // next one.
        s.task_cursor = 0;
        s.vas_cursor++;
    }
    daemon_printf(true, "tasksummarizer_end\n");
    // Clears active, so summarizer_idle() turns true and a further step does nothing.
    summarizer_reset();
}
