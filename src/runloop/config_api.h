// The configuration text of the viewer's display settings: lines of "key"
// or "key = value", blocks opened by "{" and closed by "}", "#" comments,
// and double-quoted tokens with backslash escapes.
//
// Reading is event-driven: config_read_open asks the recorded file layer for
// the file's lines as events of a run-loop object, the host hands each line
// (and NULL at the end) to config_read_line, and at the end the stream's
// callback takes the parsed entries with config_next; the stream is closed
// and freed right after the callback. Writing goes through the recorded
// output files. Every open stream is an asynchronous operation of the
// tracker. The module owns its streams, their entries and the texts of the
// entries (config_next hands out borrowed pointers). Main thread only.
#pragma once

#include <cstdint>

struct llist_node;
struct config_stream;

// Called with the stream at the end of its file.
typedef void (*config_finish_fn)(config_stream *stream);

constexpr int32_t CONFIG_BLOCK_OPEN = 1;
constexpr int32_t CONFIG_BLOCK_CLOSE = 2;
constexpr int32_t CONFIG_ITEM = 3;

// Lines longer than this are outside input gone wrong: they are reported
// and skipped.
constexpr int32_t CONFIG_MAX_LINE = 65536;

struct config_atom {
    char *key;   // may be NULL
    char *value; // may be NULL
    int32_t type;
};

struct config_stream {
    config_finish_fn callback;
    uint64_t op_id;
    uint64_t object_id;
    char *path;
    char *pending_key;
    char *pending_value;
    llist_node *entries; // of config_atom *
    llist_node *entries_tail;
    llist_node *cursor;
    uint8_t writing;
    uint8_t line_open;
    int32_t error; // the first errno of a failed write, 0 for none
    int32_t depth; // writer: block depth
    int32_t line_number;  // reader: lines seen, for messages
    int32_t read_depth;   // reader: blocks open
};

config_stream *config_read_open(const char *path, config_finish_fn callback);
// Feeds one line (NULL: end of file) to the reading stream of the object;
// false when no stream reads that object.
bool config_read_line(uint64_t objectId, const char *line);
// The entry at the cursor, and the cursor moves on; false when none is left.
bool config_next(config_stream *stream, config_atom *atom);
// Takes entries up to and including the close of the current block.
void config_skip_block(config_stream *stream);

config_stream *config_write_open(const char *path);
// key, or key " = " value, on a new line at the current depth.
bool config_write(config_stream *stream, const char *key, const char *value);
bool config_open_block(config_stream *stream);
bool config_close_block(config_stream *stream);
// Finishes and frees the stream; returns its recorded error (0 for none).
int32_t config_close(config_stream *stream);
uint64_t config_op_id(const config_stream *stream);

// Internal steps, open for tests.
void config_add_atom(config_stream *stream, int32_t type);
// The token at *pos (blanks skipped), a new string, or NULL for none; *pos
// moves past it. An unquoted token is cut at its trailing blanks in the
// line itself. *unterminated tells a quoted token that reached the end.
char *config_parse_token(char **pos, bool *unterminated);
bool config_write_token(config_stream *stream, const char *token, int32_t indent, bool newLine);
void config_set_error(config_stream *stream);
// The streams open now.
int32_t config_open_count();
