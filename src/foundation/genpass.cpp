#include "foundation/genpass.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"

gen_pass_clock_fn gen_pass_clock_hook = gen_pass_clock;

namespace {

struct PassState {
    gen_pass *named[max_max_passes] = {}; // sorted by name
    int count = 0;
    gen_pass *free_nameless = nullptr; // reused through their outer link
    gen_pass *stack = nullptr;
    uint64_t memory = 0;
};
PassState state;

#define PASS_ASSERT(cond) gen_assert((cond) ? 1 : 0, #cond, __FILE__, __LINE__, 0)
#define PASS_ASSERT_TEXT(cond, text) gen_assert((cond) ? 1 : 0, text, __FILE__, __LINE__, 0)

int compare_names(const gen_pass *a, const gen_pass *b) { return gen_strcmp(a->name, b->name); }

void sort_by_name() {
    std::sort(state.named, state.named + state.count,
              [](const gen_pass *a, const gen_pass *b) { return compare_names(a, b) < 0; });
}

gen_pass *find_named(const char *name) {
    int lo = 0, hi = state.count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        int c = gen_strcmp(state.named[mid]->name, name);
        if (c == 0) return state.named[mid];
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

gen_pass *new_record() { return static_cast<gen_pass *>(gen_calloc_hook(1, sizeof(gen_pass))); }

gen_pass *take_nameless() {
    gen_pass *p = state.free_nameless;
    if (p) {
        state.free_nameless = p->outer;
        memset(p, 0, sizeof *p);
        return p;
    }
    return new_record();
}

int name_width() {
    int w = 0;
    for (int i = 0; i < state.count; ++i) w = std::max(w, gen_strlen(state.named[i]->name));
    return w;
}

// Sorts the named passes by an own value, largest first, and gives its sum.
// Nothing may be running while the tables are made.
template <typename Own>
long long sort_by_own(Own own) {
    gen_pass *pass_stack = state.stack;
    PASS_ASSERT(pass_stack == NULL);
    std::stable_sort(state.named, state.named + state.count,
                     [&](const gen_pass *a, const gen_pass *b) { return own(a) > own(b); });
    long long sum = 0;
    for (int i = 0; i < state.count; ++i) sum += own(state.named[i]);
    return sum;
}

// Own value in percent of the sum of all own values; 0 when nothing was recorded.
long long percent(long long part, long long sum) { return sum == 0 ? 0 : part * 100 / sum; }

} // namespace

int64_t gen_pass_clock() {
    return static_cast<int64_t>(static_cast<double>(clock()) * 1000.0 / CLOCKS_PER_SEC);
}

gen_pass *gen_pass_start(const char *name) {
    gen_pass *pass = name ? find_named(name) : nullptr;
    if (name && !pass) {
        int i = state.count;
        PASS_ASSERT(i < max_max_passes);
        pass = new_record();
        pass->name = gen_strdup(name);
        state.named[state.count++] = pass;
        sort_by_name();
    }
    // A pass entered again while it runs, like a NULL name, gets a nameless
    // record: its time and memory are not counted at all.
    if (!pass || pass->active) pass = take_nameless();
    gen_pass *previous = state.stack;
    pass->active = true;
    pass->entries++;
    pass->start_ms = gen_pass_clock_hook();
    pass->start_memory = state.memory;
    pass->excluded_ms = 0;
    pass->excluded_memory = 0;
    pass->outer = previous;
    state.stack = pass;
    return previous;
}

void gen_pass_end(const char *pass) {
    gen_pass *top = state.stack;
    PASS_ASSERT(top != NULL);
    PASS_ASSERT((pass == NULL) == (top->name == NULL));
    if (pass) PASS_ASSERT(!strcmp(top->name, pass));
    int64_t t = gen_pass_clock_hook() - top->start_ms;
    uint64_t m = state.memory - top->start_memory;
    gen_pass *outer = top->outer;
    if (top->name) {
        top->total_ms += t;
        top->own_ms += t;
        top->total_memory += m;
        top->own_memory += m;
        // The enclosing pass's own values lose what this entry added to this
        // pass's totals: the time and memory of the nameless passes inside it
        // are out of both already.
        if (outer) {
            outer->own_ms -= t - top->excluded_ms;
            outer->own_memory -= m - top->excluded_memory;
        }
        top->active = false;
        state.stack = outer;
    } else {
        // Not counted at all: every enclosing pass, nameless ones too, loses
        // what of it is still in its values, that is the elapsed time and
        // memory less what the nameless passes inside this one took out
        // already. So each millisecond and byte is taken out once at every
        // level, however deep nameless passes nest.
        int64_t left_ms = t - top->excluded_ms;
        uint64_t left_memory = m - top->excluded_memory;
        for (gen_pass *p = outer; p; p = p->outer) {
            p->total_ms -= left_ms;
            p->own_ms -= left_ms;
            p->total_memory -= left_memory;
            p->own_memory -= left_memory;
            p->excluded_ms += left_ms;
            p->excluded_memory += left_memory;
        }
        state.stack = outer;
        gen_pass *nameless = top;
        PASS_ASSERT(nameless->name == NULL);
        nameless->active = false;
        nameless->outer = state.free_nameless;
        state.free_nameless = nameless;
    }
}

void *gen_pass_malloc(uint32_t count, uint32_t size) {
    if (count != 0) state.memory += static_cast<uint64_t>(count) * size;
    return gen_calloc(count, size);
}

void gen_print_pass_times(FILE *stream) {
    long long sum = sort_by_own([](const gen_pass *p) { return static_cast<long long>(p->own_ms); });
    int w = name_width();
    gen_fprintf(stream, "%-.*s  Time____  Pct_  Time_w/_subpasses  Entries\n", w + 9,
                "Pass_timing_results__________________________________");
    for (int i = 0; i < state.count; ++i) {
        const gen_pass *p = state.named[i];
        gen_fprintf(stream, "Time in %s:%*s  %3d.%03ds  %3d%%           %3d.%03ds  %7d\n", p->name,
                    w - gen_strlen(p->name), "", static_cast<int>(p->own_ms / 1000),
                    static_cast<int>(p->own_ms % 1000), static_cast<int>(percent(p->own_ms, sum)),
                    static_cast<int>(p->total_ms / 1000), static_cast<int>(p->total_ms % 1000), p->entries);
    }
    gen_fprintf(stream, "%-*s %3d.%03ds\n", w + 10, "Total surveyed time:", static_cast<int>(sum / 1000),
                static_cast<int>(sum % 1000));
    sort_by_name();
}

void gen_print_pass_memory(FILE *stream) {
    long long sum = sort_by_own([](const gen_pass *p) { return static_cast<long long>(p->own_memory); });
    int w = name_width();
    gen_fprintf(stream, "\n");
    gen_fprintf(stream, "%-.*s  Mem______  Pct_  Mem_w/_subpasses  Entries\n", w + 11,
                "Pass_memory_results__________________________________");
    for (int i = 0; i < state.count; ++i) {
        const gen_pass *p = state.named[i];
        long long own = static_cast<long long>(p->own_memory);
        gen_fprintf(stream, "Memory in %s:%*s  %9lld  %3lld%%         %9lld  %7d\n", p->name,
                    w - gen_strlen(p->name), "", own, percent(own, sum),
                    static_cast<long long>(p->total_memory), p->entries);
    }
    gen_fprintf(stream, "%-*s %3lld\n", w + 12, "Total surveyed memory allocation:", sum);
    sort_by_name();
}

const gen_pass *gen_pass_find(const char *name) { return name ? find_named(name) : nullptr; }

void gen_pass_reset() {
    gen_pass *pass_stack = state.stack;
    PASS_ASSERT(pass_stack == NULL);
    for (int i = 0; i < state.count; ++i) {
        gen_free_hook(const_cast<char *>(state.named[i]->name));
        gen_free_hook(state.named[i]);
    }
    while (state.free_nameless) {
        gen_pass *next = state.free_nameless->outer;
        gen_free_hook(state.free_nameless);
        state.free_nameless = next;
    }
    state = PassState{};
}
