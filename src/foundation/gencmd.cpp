/*
 * Parses a textual command into a context of named arguments and runs the handler that a chain of
 * tables gives for its first word. Dispatch clears and initialises the context, takes the command
 * word, parses the rest into arguments and calls the handler, which reads them back through the
 * getarg functions. Errors and results collect as texts in the context, and its status can
 * override a handler's success. The context owns these texts, so it has to be cleared before it is
 * initialised again.
 */
#include "foundation/gencmd.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/gennum.h"
#include "foundation/gensort.h"
#include "foundation/genstr.h"

namespace {

constexpr int32_t kArgGrowth = 10;

const gen_cmd_arg *find_arg(const gen_cmd_ctx *ctx, const char *name) {
    if (!ctx) return nullptr;
    // The search runs in the order of storing, so the first of several arguments with the same
    // name wins.
    for (int32_t i = 0; i < ctx->count; ++i)
        if (gen_streq(ctx->args[i].name, name)) return &ctx->args[i];
    return nullptr;
}

// A token that gen_strtoull reads to its end is a number, even with a '-'.
bool is_complete_number(const char *token) {
    char *end = nullptr;
    gen_strtoull(token, &end, 0);
    // This lets a negative number follow a name as its value: in "-count -5" the second token is a
    // value, not a new name.
    return end && end != token && *end == '\0';
}

void add_error(gen_cmd_ctx *ctx, const char *token) {
    char *text = gen_strdupf("Expect an argument name but got %s.\n", token);
    ctx->error = gen_strcat2_free(ctx->error, text);
    gen_free_hook(text);
    // Status 0 makes gen_cmd_dispatch return 0 even when the handler itself reports 1.
    ctx->status = 0;
}

} // namespace

void gen_cmd_init(gen_cmd_ctx *ctx, const char *seps, int n, void *user) {
    if (!ctx) return;
    // This drops held pointers without freeing them, so a used context goes through gen_cmd_clear
    // first, as gen_cmd_parse and gen_cmd_dispatch do.
    memset(ctx, 0, sizeof *ctx);
    ctx->status = 1;
    ctx->user = user;
    size_t length = !seps ? 0 : n < 0 ? strlen(seps) : static_cast<size_t>(n);
    // Leaves room for the three separators that may be added and for a terminating zero, which the
    // zero-filled allocation supplies.
    ctx->seps = static_cast<char *>(gen_alloc_size(length + 4));
    if (length) memcpy(ctx->seps, seps, length);
    // The growing length bounds the search, so a separator already present is not added twice: ";"
    // becomes four characters, while the three defaults alone stay three.
    for (char c : {'"', ' ', '\t'})
        if (!memchr(ctx->seps, c, length)) ctx->seps[length++] = c;
    ctx->seps_length = static_cast<int32_t>(length);
}

void gen_cmd_reset(gen_cmd_ctx *ctx, bool keep_seps) {
    if (!ctx) return;
    ctx->status = 1;
    gen_free_and_null(reinterpret_cast<void **>(&ctx->result));
    gen_free_and_null(reinterpret_cast<void **>(&ctx->error));
    for (int32_t i = 0; i < ctx->count; ++i) {
        gen_free_hook(ctx->args[i].name);
        gen_free_hook(ctx->args[i].value);
    }
    gen_free_and_null(reinterpret_cast<void **>(&ctx->args));
    ctx->count = 0;
    ctx->capacity = 0;
    // Keeping the separators and user data lets the context take another gen_cmd_parse_args call
    // without being initialised again.
    if (!keep_seps) {
        gen_free_and_null(reinterpret_cast<void **>(&ctx->seps));
        ctx->seps_length = 0;
        ctx->user = nullptr;
    }
}

void gen_cmd_clear(gen_cmd_ctx *ctx) { gen_cmd_reset(ctx, false); }

gen_cmd_handler gen_cmd_lookup(const gen_cmd_table *table, const char *name) {
    if (!name) return nullptr;
    // A table's own entries are searched before its parent's, so a command can be redefined for
    // one table without touching the parent.
    for (; table; table = table->parent)
        for (const gen_cmd_entry *e = table->entries; e && e->name; ++e)
            if (gen_streq(e->name, name)) return e->handler;
    return nullptr;
}

void gen_cmd_add_arg(gen_cmd_ctx *ctx, const char *name, const char *value) {
    if (!ctx) return;
    if (ctx->count == ctx->capacity) {
        ctx->capacity += kArgGrowth;
        ctx->args = static_cast<gen_cmd_arg *>(
            gen_realloc_array(ctx->args, static_cast<size_t>(ctx->capacity), sizeof(gen_cmd_arg)));
    }
    ctx->args[ctx->count].name = gen_strdup(name ? name : "");
    ctx->args[ctx->count].value = gen_strdup(value);
    ctx->count++;
}

// A name waits in pending until the next token shows whether it has a value. For "-a 1 -b", a is
// stored with "1" when that token arrives, and b is stored without a value after the loop.
int gen_cmd_parse_args(gen_cmd_ctx *ctx, const char *text) {
    if (!ctx) return 0;
    char *pending = nullptr;
    bool has_pending = false;
    const char *p = text;
    int result = 1;
    while (p && *p) {
        char *next = nullptr;
        char *token = gen_next_token(p, ctx->seps, ctx->seps_length, &next, false);
        if (!token) break;
        p = next;
        if (token[0] == '-' && !is_complete_number(token)) {
            // Two names in a row: the earlier one had no value.
            if (has_pending) gen_cmd_add_arg(ctx, pending, nullptr);
            gen_free_hook(pending);
            pending = gen_strdup(token + 1);
            has_pending = true;
        } else if (has_pending) {
            char *value = token[0] == '"' ? gen_unquote_escaped(token) : nullptr;
            // When unquoting yields nothing, the raw token serves as the value, quotes included.
            gen_cmd_add_arg(ctx, pending, value ? value : token);
            gen_free_hook(value);
            gen_free_and_null(reinterpret_cast<void **>(&pending));
            has_pending = false;
        } else {
            // A value with no name before it ends the parse; arguments stored up to here stay in
            // the context.
            add_error(ctx, token);
            gen_free_hook(token);
            result = 0;
            break;
        }
        gen_free_hook(token);
    }
    if (has_pending && result) gen_cmd_add_arg(ctx, pending, nullptr);
    gen_free_hook(pending);
    return result;
}

int gen_cmd_parse(gen_cmd_ctx *ctx, const char *seps, int n, const char *text) {
    if (!ctx) return 0;
    gen_cmd_clear(ctx);
    gen_cmd_init(ctx, seps, n, nullptr);
    return gen_cmd_parse_args(ctx, text);
}

char *gen_cmd_message(const gen_cmd_ctx *ctx) {
    if (!ctx || (!ctx->error && !ctx->result)) return nullptr;
    if (!ctx->error) return gen_strdup(ctx->result);
    char *quoted = gen_quote_double(ctx->error);
    char *message = ctx->result ? gen_strcat4("-error ", quoted, " ", ctx->result) : gen_strcat2("-error ", quoted);
    gen_free_hook(quoted);
    return message;
}

int gen_cmd_dispatch(gen_cmd_ctx *ctx, const gen_cmd_table *table, const char *seps, int n,
                     gen_cmd_unknown_fn unknown, void *user, char **line, char **message) {
    if (message) *message = nullptr;
    if (!table || !line || !*line || !**line) return 0;
    // Zero-initialised because gen_cmd_clear frees its pointers before gen_cmd_init has set them.
    gen_cmd_ctx local{};
    gen_cmd_ctx *c = ctx ? ctx : &local;
    gen_cmd_clear(c);
    gen_cmd_init(c, seps, n, user);
    char *rest = nullptr;
    char *name = gen_next_token(*line, c->seps, c->seps_length, &rest, true);
    gen_cmd_handler handler = gen_cmd_lookup(table, name);
    int result = 0;
    if (handler) {
        // The outcome is not tested here: the handler runs even after a parse error, which reaches
        // the caller through the status and the error text.
        gen_cmd_parse_args(c, rest);
        result = handler(c, user);
        if (result == 1 && c->status != 1) result = c->status;
        if (message) *message = gen_cmd_message(c);
    } else {
        char *text = gen_strdupf("Unknown command \"%s\".\n", name ? name : "");
        if (unknown)
            unknown(c, text, line);
        else
            fputs(text, stderr);
        // The text goes to the caller if it asked for a message, otherwise it is freed here; the
        // unknown callback merely borrows it.
        if (message)
            *message = text;
        else
            gen_free_hook(text);
    }
    gen_free_hook(name);
    // The caller's own context is left filled so that its arguments and texts can be read after
    // the call.
    if (!ctx) gen_cmd_clear(&local);
    return result;
}

bool gen_cmd_hasarg(const gen_cmd_ctx *ctx, const char *name, bool *has_value) {
    const gen_cmd_arg *arg = find_arg(ctx, name);
    // Tells "-v" given alone from "-v 1"; a missing argument also reports false here, so the
    // return value is needed to separate the two.
    if (has_value) *has_value = arg && arg->value;
    return arg != nullptr;
}

const char *gen_cmd_getarg(const gen_cmd_ctx *ctx, const char *name, const char *fallback) {
    const gen_cmd_arg *arg = find_arg(ctx, name);
    return arg && arg->value ? arg->value : fallback;
}

int gen_cmd_getarg_int(const gen_cmd_ctx *ctx, const char *name, int fallback) {
    const char *value = gen_cmd_getarg(ctx, name, nullptr);
    // The fallback covers a missing argument or one without a value; a value that is present is
    // converted, whatever its text.
    if (!value) return fallback;
    return static_cast<int>(gen_strtoul_checked(value, nullptr, 0));
}

uint64_t gen_cmd_getarg_u64(const gen_cmd_ctx *ctx, const char *name, uint64_t fallback) {
    const char *value = gen_cmd_getarg(ctx, name, nullptr);
    if (!value) return fallback;
    return gen_strtoull(value, nullptr, 0);
}
