/*
 * Reads and writes configuration text made of keys, optional values and nested blocks. A reading
 * stream is fed through config_read_line, which turns each line into atoms; at the end of the file
 * the callback can walk them with config_next, and then the stream is closed. A writing stream
 * sends its tokens out at once and remembers its first error, which config_close returns. Both
 * kinds sit in one shared list until config_close frees them.
 */
#include "runloop/config_api.h"

#include <cerrno>
#include <cstring>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genout.h"
#include "foundation/genstr.h"
#include "runloop/asynctracker.h"
#include "runloop/cxx_files.h"
#include "runloop/cxx_runloop.h"
#include "runloop/daemon_output.h"
#include "runloop/llist.h"
#include "runloop/strutil.h"
#include "runloop/xswitch.h"

namespace {

constexpr int kNoSpace = 28; // ENOSPC: a file left half written is removed

struct config_state {
    llist_node *streams = nullptr;
};

config_state config;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char *skip_blanks(char *p) {
    while (is_blank(*p))
        p++;
    return p;
}

void free_atom(void *data, void * /*arg*/) {
    auto *atom = static_cast<config_atom *>(data);
    gen_free_hook(atom->key);
    gen_free_hook(atom->value);
    gen_free_hook(atom);
}

void clear_pending(config_stream *s) {
    gen_free_hook(s->pending_key);
    gen_free_hook(s->pending_value);
    s->pending_key = nullptr;
    s->pending_value = nullptr;
}

config_stream *new_stream(const char *path) {
    auto *s = static_cast<config_stream *>(gen_calloc_hook(1, sizeof(config_stream)));
    s->path = gen_strdup(path != nullptr ? path : "");
    config.streams = llist_append(config.streams, s);
    return s;
}

// Where a quoted literal at p (p[0] is the quote) ends: after its closing
// quote, or at the end of the line when it has none.
bool literal_is_closed(const char *p) {
    // In "a\" the second quote is escaped and the literal stays open. A backslash at the very end
    // is not treated as an escape, or the loop would step past the terminator.
    for (p++; *p != 0; p++) {
        if (*p == '\\' && p[1] != 0)
            p++;
        else if (*p == '"')
            return true;
    }
    return false;
}

bool needs_quotes(const char *token) {
    size_t n = std::strlen(token);
    // The parser trims blanks around a bare token and reads nothing after "=" as no value, so
    // these cases must be quoted; blanks inside, as in a b, need no quotes.
    if (n == 0 || is_blank(token[0]) || is_blank(token[n - 1]))
        return true;
    return std::strpbrk(token, "{}#=\\\n\"") != nullptr;
}

bool output(config_stream *s, const char *text) {
    if (!Cxx_Output(s->object_id, text)) {
        config_set_error(s);
        return false;
    }
    return true;
}

void warn_line(const config_stream *s, const char *what) {
    gen_warning("%s: line %d: %s\n", s->path, static_cast<int>(s->line_number), what);
}

void add_block_close(config_stream *s) {
    if (s->read_depth == 0) {
        warn_line(s, "\"}\" closes no block");
        return;
    }
    s->read_depth--;
    config_add_atom(s, CONFIG_BLOCK_CLOSE);
}

void add_block_open(config_stream *s) {
    s->read_depth++;
    config_add_atom(s, CONFIG_BLOCK_OPEN);
}

void parse_line(config_stream *s, char *line) {
    char *p = skip_blanks(line);
    while (*p != 0 && *p != '#' && *p != '\r' && *p != '\n') {
        if (*p == '{') {
            add_block_open(s);
            p = skip_blanks(p + 1);
            continue;
        }
        if (*p == '}') {
            // The item before the brace has to be added first: x = 1 } gives an item x with value
            // 1, then the close.
            config_add_atom(s, CONFIG_ITEM);
            add_block_close(s);
            p = skip_blanks(p + 1);
            continue;
        }
        // A key stays pending past the end of its line, since a "{" on the next line may still
        // belong to it. The next key settles that it was a plain item: "server" and then "{" give
        // one CONFIG_BLOCK_OPEN with the key server, while "server" and then "port = 1" give an
        // item.
        config_add_atom(s, CONFIG_ITEM);
        bool unterminated = false;
        s->pending_key = config_parse_token(&p, &unterminated);
        if (!unterminated && *p == '=') {
            p = skip_blanks(p + 1);
            s->pending_value = config_parse_token(&p, &unterminated);
        }
        if (unterminated) {
            warn_line(s, "quoted text without its closing quote");
            return;
        }
        if (*p == '{' || *p == '}')
            continue; // opens or closes with the pending key and value
        if (*p != 0 && *p != '#' && *p != '\r' && *p != '\n') {
            // A backslash or a second "=" outside quotes: the rest is not
            // understood and ignored, the key and value stay.
            warn_line(s, "unexpected text ignored");
        }
        return;
    }
}

} // namespace

config_stream *config_read_open(const char *path, config_finish_fn callback) {
    uint64_t op = asynctracker_begin_fmt(0, "readcfg %s", path != nullptr ? path : "");
    // The stream gets its object_id only after this call returns; a line that came in during the
    // call would find no stream.
    uint64_t object = Cxx_ReadFileEvents(path);
    config_stream *s = new_stream(path);
    s->callback = callback;
    s->op_id = op;
    s->object_id = object;
    return s;
}

bool config_read_line(uint64_t objectId, const char *line) {
    config_stream *s = nullptr;
    for (llist_node *n = config.streams; n != nullptr; n = n->next) {
        auto *candidate = static_cast<config_stream *>(n->data);
        if (!candidate->writing && candidate->object_id == objectId) {
            s = candidate;
            break;
        }
    }
    if (s == nullptr)
        return false;
    // NULL marks the end of the file. The last item may still be pending and must be added before
    // the callback reads the atoms. The callback must neither close the stream nor keep it,
    // because config_close frees it right after.
    if (line == nullptr) {
        config_add_atom(s, CONFIG_ITEM);
        if (s->read_depth > 0)
            gen_warning("%s: the file ends inside a block\n", s->path);
        if (s->callback != nullptr)
            s->callback(s);
        config_close(s);
        return true;
    }
    s->line_number++;
    size_t length = std::strlen(line);
    if (length > static_cast<size_t>(CONFIG_MAX_LINE)) {
        warn_line(s, "line too long, ignored");
        return true;
    }
    // The token parser cuts trailing blanks in the line itself.
    char *copy = gen_strdup(line);
    parse_line(s, copy);
    gen_free_hook(copy);
    return true;
}

// The copy shares its key and value with the stream's own atom: the caller must not free them, and
// they last only until config_close.
bool config_next(config_stream *stream, config_atom *atom) {
    if (stream == nullptr || atom == nullptr) {
        search_assert_fail(true, "cfg && atom", __FILE__, __LINE__);
        return false;
    }
    if (stream->cursor == nullptr)
        return false;
    *atom = *static_cast<config_atom *>(stream->cursor->data);
    stream->cursor = stream->cursor->next;
    return true;
}

void config_skip_block(config_stream *stream) {
    if (stream == nullptr) {
        search_assert_fail(true, "cfg != ((void *)0)", __FILE__, __LINE__);
        return;
    }
    // The caller has already taken the block's opening atom, hence 1. Item, open, close, close
    // then runs 1, 2, 1, 0 and leaves the cursor behind the matching close; a block with no close
    // is skipped to the end of the atoms.
    int32_t depth = 1;
    config_atom atom;
    while (depth > 0 && config_next(stream, &atom)) {
        if (atom.type == CONFIG_BLOCK_OPEN)
            depth++;
        else if (atom.type == CONFIG_BLOCK_CLOSE)
            depth--;
    }
}

config_stream *config_write_open(const char *path) {
    uint64_t op = asynctracker_begin_fmt(0, "writecfg %s", path != nullptr ? path : "");
    config_stream *s = new_stream(path);
    s->op_id = op;
    s->writing = 1;
    errno = 0;
    s->object_id = Cxx_OpenOutputFile(path);
    // A failed open still gives a stream; the error shows in the result of config_close.
    if (s->object_id == 0)
        config_set_error(s);
    return s;
}

bool config_write(config_stream *stream, const char *key, const char *value) {
    if (key == nullptr) {
        search_assert_fail(true, "key != ((void *)0)", __FILE__, __LINE__);
        return false;
    }
    bool ok = config_write_token(stream, key, stream->depth, true);
    if (value != nullptr) {
        // output stands left of ok, so the later parts are still tried after a failure.
        ok = output(stream, " = ") && ok;
        ok = config_write_token(stream, value, 0, false) && ok;
    }
    return ok;
}

bool config_open_block(config_stream *stream) {
    bool ok = output(stream, " {\n");
    stream->line_open = 0;
    stream->depth++;
    return ok;
}

bool config_close_block(config_stream *stream) {
    // Lowered before indenting, so the brace lines up with the key that opened the block: from
    // depth 2 it gets one step of two spaces.
    if (stream->depth > 0)
        stream->depth--;
    bool ok = true;
    if (stream->line_open)
        ok = output(stream, "\n");
    for (int32_t i = 0; i < stream->depth; i++)
        ok = output(stream, "  ") && ok;
    ok = output(stream, "}\n") && ok;
    stream->line_open = 0;
    return ok;
}

int32_t config_close(config_stream *stream) {
    if (stream == nullptr)
        return 0;
    if (stream->writing && stream->line_open) {
        output(stream, "\n");
        stream->line_open = 0;
    }
    if (xswitch_values[XSW_ConfigTokenCloseFix])
        daemon_hook_noop("close_token %llu", stream->op_id, nullptr);
    else
        asynctracker_finish(stream->op_id);
    if (stream->writing && stream->error == 0 && !Cxx_Flush(stream->object_id))
        config_set_error(stream);
    if (stream->object_id != 0)
        Cxx_Close(stream->object_id);
    llist_foreach(stream->entries, free_atom, nullptr);
    llist_free(stream->entries);
    stream->entries = stream->entries_tail = stream->cursor = nullptr;
    clear_pending(stream);
    // Uses path, so it must come before path is freed.
    if (stream->error == kNoSpace)
        gen_remove(stream->path);
    int32_t error = stream->error;
    gen_free_hook(stream->path);
    config.streams = llist_remove(config.streams, stream);
    gen_free_hook(stream);
    return error;
}

uint64_t config_op_id(const config_stream *stream) { return stream->op_id; }

void config_add_atom(config_stream *stream, int32_t type) {
    // With no key pending there is no item to add, which lets callers flush without checking.
    // Block atoms are added even without a key.
    if (type == CONFIG_ITEM && stream->pending_key == nullptr) {
        clear_pending(stream);
        return;
    }
    auto *atom = static_cast<config_atom *>(gen_calloc_hook(1, sizeof(config_atom)));
    atom->key = stream->pending_key;
    atom->value = stream->pending_value;
    atom->type = type;
    // The atom owns both texts now; a pointer left here would be freed twice.
    stream->pending_key = nullptr;
    stream->pending_value = nullptr;
    bool first = stream->entries == nullptr;
    llist_append_tail(&stream->entries, &stream->entries_tail, atom);
    if (first)
        stream->cursor = stream->entries;
}

char *config_parse_token(char **pos, bool *unterminated) {
    char *p = skip_blanks(*pos);
    *pos = p;
    if (unterminated != nullptr)
        *unterminated = false;
    if (*p == 0 || *p == '#' || *p == '{' || *p == '\r' || *p == '\n')
        return nullptr;
    if (*p == '"') {
        if (!literal_is_closed(p) && unterminated != nullptr)
            *unterminated = true;
        char *word = nullptr;
        strutil_scan_word(pos, &word);
        *pos = skip_blanks(*pos);
        return word;
    }
    char *end = p;
    while (*end != 0 && std::strchr("{}#=\\\n", *end) == nullptr)
        end++;
    char *cut = end;
    while (cut > p && (is_blank(cut[-1]) || cut[-1] == '\r'))
        cut--;
    // For "a b  = c", end stops at "=" and cut moves back to just after b. With no blank before
    // the delimiter, cut equals end and the zero overwrites the delimiter itself, so it is kept
    // here.
    char saved = *end;
    *cut = 0;
    char *token = gen_strdup(p);
    *end = saved; // cut only the blanks, keep the delimiter for the caller
    *pos = end;
    return token;
}

bool config_write_token(config_stream *stream, const char *token, int32_t indent, bool newLine) {
    bool ok = true;
    if (newLine) {
        if (stream->line_open)
            ok = output(stream, "\n");
        // The newline is held back until the next line, a closing brace or config_close, so that a
        // value or " {" can still follow the key.
        stream->line_open = 1;
    }
    for (int32_t i = 0; i < indent; i++)
        ok = output(stream, "  ") && ok;
    if (needs_quotes(token)) {
        char *quoted = strutil_quote(token);
        ok = output(stream, quoted) && ok;
        gen_free_hook(quoted);
    } else {
        ok = output(stream, token) && ok;
    }
    return ok;
}

void config_set_error(config_stream *stream) {
    int32_t error = Cxx_Errno();
    // The first error wins. A failure without a code becomes EIO, because 0 in this field means
    // success.
    if (stream->error == 0)
        stream->error = error != 0 ? error : EIO;
}

int32_t config_open_count() { return llist_length(config.streams); }
