// A small interpreter of textual commands: a command word followed by named
// arguments ("-name" optionally followed by a value). gen_cmd_dispatch finds
// the command in a chain of tables and calls its handler with a context from
// which the handler reads its arguments and into which it writes a result
// text or an error text.
//
// The context owns its texts (result, error, separators, the arguments'
// copies); they come from the allocation hooks and go back through
// gen_cmd_clear. A context is zero-initialised or set up by gen_cmd_init
// before any other call.
#pragma once

#include <cstdint>

struct gen_cmd_arg {
    char *name;  // without the leading '-'
    char *value; // NULL when the argument carried none
};

struct gen_cmd_ctx {
    int32_t status;       // 1 = success
    char *result;         // result text, or NULL
    char *error;          // error text, or NULL
    char *seps;           // separator characters
    int32_t seps_length;
    int32_t count;        // arguments stored
    int32_t capacity;     // grown by 10
    gen_cmd_arg *args;
    void *user;
};

typedef int (*gen_cmd_handler)(gen_cmd_ctx *ctx, void *user);

struct gen_cmd_entry {
    const char *name;
    gen_cmd_handler handler;
};

// A name not found in entries (ended by a NULL name) is looked up in parent.
struct gen_cmd_table {
    const gen_cmd_table *parent;
    const gen_cmd_entry *entries;
};

// Called with the "Unknown command" text and the line instead of printing it.
typedef void (*gen_cmd_unknown_fn)(gen_cmd_ctx *ctx, const char *text, char **line);

// Clears ctx, sets status 1, keeps a copy of the n separators (n < 0: all of
// seps) with '"', ' ' and '\t' added when missing.
void gen_cmd_init(gen_cmd_ctx *ctx, const char *seps, int n, void *user);
// Status 1; frees result, error and arguments; without keep_seps also the
// separators, and forgets the user data.
void gen_cmd_reset(gen_cmd_ctx *ctx, bool keep_seps);
void gen_cmd_clear(gen_cmd_ctx *ctx);
gen_cmd_handler gen_cmd_lookup(const gen_cmd_table *table, const char *name);
void gen_cmd_add_arg(gen_cmd_ctx *ctx, const char *name, const char *value);
// Splits text into named arguments: 1, or 0 with status 0 and an error text.
int gen_cmd_parse_args(gen_cmd_ctx *ctx, const char *text);
int gen_cmd_parse(gen_cmd_ctx *ctx, const char *seps, int n, const char *text);
// "-error" and the quoted error (when there is one), a blank, then the result
// text (when there is one); new, or NULL when there is neither.
char *gen_cmd_message(const gen_cmd_ctx *ctx);
// Runs the command of *line: the handler's result (its context's status when
// it returned 1 and the status is not 1), 0 for an unknown command, no table
// or an empty line. *message receives gen_cmd_message (new, or NULL). ctx
// may be NULL; a context the caller gives keeps the arguments and texts.
int gen_cmd_dispatch(gen_cmd_ctx *ctx, const gen_cmd_table *table, const char *seps, int n,
                     gen_cmd_unknown_fn unknown, void *user, char **line, char **message);
bool gen_cmd_hasarg(const gen_cmd_ctx *ctx, const char *name, bool *has_value);
// The argument's value; fallback when it is missing or carries none.
const char *gen_cmd_getarg(const gen_cmd_ctx *ctx, const char *name, const char *fallback);
int gen_cmd_getarg_int(const gen_cmd_ctx *ctx, const char *name, int fallback);
uint64_t gen_cmd_getarg_u64(const gen_cmd_ctx *ctx, const char *name, uint64_t fallback);
