/*
 * Turns script lines into fixed-layout entries and passes them to the trace-file writer, along
 * with directives that control the output. zoqgen_run cuts the script into lines and words; a line
 * that is no directive goes to zoqgen_parse_entry, which finds the type in the table, clears the
 * entry and writes values at byte offsets. parse_value gets an id from the writer for quoted text
 * and leaves numbers and symbols to parse_integer. String ids need an open file, so the runner
 * opens the output before it parses an entry. Helpers report errors by returning false, and the
 * runner prefixes the script name and line number.
 */
#include "zoqgen_script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "storage/common/zoq_endian.h"
#include "storage/write/zoq_write.h"
#include "storage/write/zoq_write_strings.h"

namespace {

enum class Width : uint8_t { U8 = 1, U16 = 2, U32 = 4, U64 = 8 };

// One settable field. The offset counts bytes from the start of the entry, and an integer field is
// written low byte first over width bytes by store().
struct Field {
    const char *name;
    uint32_t offset;
    uint32_t width; // bytes; 0 marks a 32-bit float
};

// One entry type and its named fields. With an empty field list, a line can still set time, meta
// and bytes through the @OFFSET:WIDTH form.
struct TypeInfo {
    const char *name;
    uint32_t type;
    std::vector<Field> fields;
};

// Names may overlap: task covers bytes 48 to 55 and number covers 48 to 51. When a line gives
// both, the later one overwrites the shared bytes.
const std::vector<Field> kVarFields = {{"id", 16, 8},   {"group_type", 24, 1}, {"group", 32, 8},
                                       {"pc", 40, 8},   {"task", 48, 8},       {"value", 56, 8},
                                       {"number", 48, 4}};
// Shared by FNC, CSS and CSE, so a change here alters the accepted fields of all three. The layout
// has gaps, such as bytes 26 and 27 between kind and depth, which stay zero unless a line sets
// them with @26:2.
const std::vector<Field> kFncFields = {{"task", 16, 8},      {"kind", 24, 2},    {"depth", 28, 4},
                                       {"value", 32, 8},     {"signature", 40, 8}, {"address", 48, 8},
                                       {"api_function", 56, 8}};

// Offsets and widths here must match the writer's ZOQ_Entry layout, because values are stored
// through raw byte offsets and the compiler cannot check them. Named fields start at byte 16 or
// later.
const std::vector<TypeInfo> &types() {
    // Built once, on the first call, and not changed afterwards, so zoqgen_parse_entry can keep
    // pointers to its rows and fields.
    static const std::vector<TypeInfo> table = {
        {"TGT", ZOQ_TGT, {{"frequency", 16, 8}, {"abs_seconds", 24, 8}, {"abs_fraction", 32, 8}, {"word_b", 40, 4},
                          {"abs_tsc", 48, 8}, {"tsc_origin", 56, 8}, {"word_a", 64, 4}, {"interp_bits", 72, 1}}},
        {"ADL", ZOQ_ADL, {{"id", 16, 8}, {"word_a", 24, 8}, {"name", 32, 8}, {"exe", 40, 8}, {"word_b", 48, 8},
                          {"byte73", 56, 1}}},
        {"CDL", ZOQ_CDL, {{"id", 16, 8}, {"name", 24, 8}, {"trans", 32, 1}}},
        {"VDL", ZOQ_VDL, {{"id", 16, 8}, {"group", 24, 8}, {"group_type", 32, 1}, {"name", 40, 8},
                          {"value_type", 48, 2}, {"second", 56, 8}, {"trans", 64, 1}}},
        {"TDL", ZOQ_TDL, {{"id", 16, 8}, {"vas", 24, 8}, {"name", 32, 8}, {"status_enum", 40, 2}, {"word64", 48, 8},
                          {"byte72", 56, 1}, {"declared", 57, 1}, {"hidden", 58, 1}, {"rename", 59, 1},
                          {"trans", 60, 1}, {"word80", 64, 8}}},
        {"FDL", ZOQ_FDL, {{"name", 16, 8}, {"vas", 24, 8}, {"exe", 32, 8}, {"low", 40, 8}, {"high", 48, 8}}},
        {"SDL", ZOQ_SDL, {{"id", 16, 8}, {"group", 24, 8}, {"group_type", 32, 1}, {"name", 40, 8}, {"flag", 48, 1},
                          {"levels", 52, 4}, {"word", 56, 8}}},
        {"GDL", ZOQ_GDL, {{"name", 16, 8}, {"id", 24, 8}, {"group", 32, 8}, {"group_type", 40, 1}, {"type", 48, 8}}},
        {"ETD", ZOQ_ETD, {{"key", 16, 2}, {"name", 24, 8}, {"status", 32, 1}, {"wildcard", 33, 1}}},
        {"EVD", ZOQ_EVD, {{"key", 16, 2}, {"number", 20, 4}, {"a", 24, 8}, {"b", 32, 8}}},
        {"ESD", ZOQ_ESD, {{"key", 16, 2}, {"number", 20, 4}, {"name", 24, 8}, {"red", 32, 1}, {"green", 33, 1},
                          {"blue", 34, 1}, {"flag0", 35, 1}, {"flag1", 36, 1}, {"flag2", 37, 1}, {"flag3", 38, 1},
                          {"flag4", 39, 1}, {"flag5", 40, 1}}},
        {"HCF", ZOQ_HCF, {}},
        {"IBE", ZOQ_IBE, {{"lifetime", 16, 4}, {"target", 20, 4}, {"id", 24, 8}, {"group_type", 32, 1},
                          {"group", 40, 8}}},
        {"PRP", ZOQ_PRP, {{"kind", 16, 1}, {"id", 24, 8}, {"group_type", 32, 1}, {"group", 40, 8}, {"key", 48, 4},
                          {"value", 56, 8}}},
        {"CMP", ZOQ_CMP, {{"percent", 16, 0}}},
        {"GTF", ZOQ_GTF, {{"type", 16, 8}, {"name", 24, 8}, {"field_type", 32, 4}, {"format", 36, 4}, {"size", 40, 1},
                          {"status_enum", 48, 8}, {"last", 56, 1}, {"summary", 57, 1}, {"sum_link", 58, 2},
                          {"raw_link", 60, 2}}},
        {"NUL", ZOQ_NUL, {}},
        {"VAR", ZOQ_VAR, kVarFields},
        {"STR", ZOQ_STR, kVarFields},
        {"STK", ZOQ_STK, {{"id", 16, 8}, {"group_type", 24, 1}, {"group", 32, 8}, {"text", 40, 8}, {"pop", 48, 1},
                          {"word", 52, 4}}},
        {"FNC", ZOQ_FNC, kFncFields},
        {"CSS", ZOQ_CSS, kFncFields},
        {"CSE", ZOQ_CSE, kFncFields},
        {"EVT", ZOQ_EVT, {{"task", 16, 8}, {"word_a", 24, 8}, {"text", 32, 8}, {"word_b", 40, 8}}},
        {"STS", ZOQ_STS, {{"task", 16, 8}, {"status", 24, 4}, {"value", 32, 8}}},
        {"XFR", ZOQ_XFR, {{"task", 16, 8}, {"word_a", 24, 8}, {"word_b", 32, 8}, {"hwt", 40, 8}}},
        {"COR", ZOQ_COR, {{"hwt", 16, 8}, {"state", 24, 2}, {"value", 32, 8}, {"core", 40, 4}}},
        {"GEN", ZOQ_GEN, {{"id", 16, 8}, {"group", 24, 8}, {"group_type", 32, 1}, {"complete", 65, 1}, {"depth", 68, 4}}},
        {"PUB", ZOQ_PUB, {}},
    };
    return table;
}

// Maps a script word to the number that is stored for it. The lookup does not know which field is
// being set, so a symbol is accepted by integer fields of every type.
struct Symbol {
    const char *name;
    uint64_t value;
};

// Names that integer fields accept in place of numbers (ASCII case ignored).
const Symbol kSymbols[] = {
    {"hwt", ZOQ_GroupHwt}, {"swt", ZOQ_GroupSwt}, {"vas", ZOQ_GroupVas},
    {"to", ZOQ_TransTo}, {"from", ZOQ_TransFrom}, {"both", ZOQ_TransBoth},
    {"unknown", 0}, {"uint32", 1}, {"uint64", 2}, {"int32", 3}, {"int64", 4}, {"double", 5}, {"string", 6}, {"bool", 7},
    {"BEGIN_AT_SPECIFIED", ZOQ_BEGIN_AT_SPECIFIED}, {"CREATE_AT_SPECIFIED", ZOQ_CREATE_AT_SPECIFIED},
    {"END_AT_SPECIFIED", ZOQ_END_AT_SPECIFIED}, {"DESTROY_AT_SPECIFIED", ZOQ_DESTROY_AT_SPECIFIED},
    {"END_AT_INPUT_END", ZOQ_END_AT_INPUT_END}, {"END_AT_ZOQ_END", ZOQ_END_AT_ZOQ_END},
    {"SWT_TYPE", 0}, {"VAR_IS_STATEFUL", 1}, {"VAS_IS_KERNEL", 2}, {"TRANS_TYPE", 3}, {"STATUS_TYPE", 4},
    {"LOG_ENABLED", 5}, {"TSC_LOG_START", 6}, {"FILE_UNIQUIFIER", 7}, {"SIGNAL_IS_HIDDEN", 8},
    {"FAKE_CALLSTACK", 9}, {"BAD_STACK_DUMP", 10}, {"SKIP_CALLSTACK_MATCHING", 11}, {"UNDEBUGGABLE_TASK", 12},
    {"Variable", 0}, {"Core", 1}, {"Status", 2}, {"Event", 3}, {"Callstack", 4}, {"StringVariable", 5},
    {"AddressSpace", 6}, {"Executable", 7}, {"Stack", 8}, {"Generic", 9}, {"Transfer", 10},
    {"ENTER", 0}, {"LEAVE", 1}, {"INSIDE", 2}, {"STRING_ENTER", 3}, {"STRING_LEAVE", 4}, {"ENTRY", 5},
    {"UNLOGGED_EXIT", 6}, {"UNLOGGED_FUNC", 7}, {"API_ENTER", 8}, {"WARNING", 9},
    {"NULL_FIELD", 0}, {"INT", 1}, {"UINT", 2}, {"FLOAT", 3}, {"STRING_FIELD", 4}, {"STATUS", 5}, {"TEXTADDR", 6},
    {"REF", 7}, {"SIGNATURE", 8}, {"DURATION", 9}, {"MIN", 10}, {"MAX", 11},
    {"ADL", ZOQ_ADL}, {"CDL", ZOQ_CDL}, {"VDL", ZOQ_VDL}, {"TDL", ZOQ_TDL}, {"FNC", ZOQ_FNC}, {"EVT", ZOQ_EVT},
    {"STS", ZOQ_STS},
};

// Compares without regard to ASCII case. The lengths must match first, so a prefix such as "AD"
// does not match "ADL" and the loop cannot run past the end of b.
bool same_name(const std::string &a, const char *b) {
    if (a.size() != std::strlen(b)) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Tries symbols, then the double: form, then a plain integer. The whole text must be consumed, and
// *out is left untouched on failure.
bool parse_integer(const std::string &text, uint64_t *out) {
    if (text.empty()) return false;
    // The first matching row wins, so a new name that differs from an earlier one only in case
    // would not be reached.
    for (const Symbol &s : kSymbols) {
        if (same_name(text, s.name)) {
            *out = s.value;
            return true;
        }
    }
    // Stores the bit pattern of a double rather than a converted integer: double:1.5 gives
    // 0x3FF8000000000000. The bare word "double" was already taken as a symbol above, since the
    // lengths differ.
    if (text.compare(0, 7, "double:") == 0) {
        char *end = nullptr;
        double d = std::strtod(text.c_str() + 7, &end);
        // The first test refuses "double:" with no number after it, the second refuses trailing
        // characters as in "double:1.5x".
        if (end == text.c_str() + 7 || *end != 0) return false;
        std::memcpy(out, &d, sizeof d);
        return true;
    }
    const char *p = text.c_str();
    bool negative = *p == '-';
    if (negative) p++;
    // A lone "-" must be caught here, because strtoull would return 0 for the empty rest without
    // setting errno.
    if (*p == 0) return false;
    char *end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // otherwise make a good number fail.
    errno = 0;
    // Base 0 lets the prefix choose the radix: 0x10 is 16, 010 is 8 and 10 is ten. A minus sign is
    // applied afterwards in two's complement, so -1 becomes 64 one bits and fills a field of any
    // width with 0xFF bytes.
    uint64_t v = std::strtoull(p, &end, 0);
    if (errno != 0 || *end != 0) return false;
    *out = negative ? 0 - v : v;
    return true;
}

// A quoted text with \\ \" \n \t \r and \xHH escapes.
bool parse_quoted(const std::string &text, size_t *pos, std::string *out) {
    // Works on a copy of the position; *pos moves past the closing quote only on success, so a
    // caller sees it unchanged after a failure. *out may hold a partial text by then.
    size_t i = *pos;
    if (i >= text.size() || text[i] != '"') return false;
    i++;
    out->clear();
    while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        if (c != '\\') {
            out->push_back(c);
            continue;
        }
        if (i >= text.size()) return false;
        char e = text[i++];
        switch (e) {
        case 'n': out->push_back('\n'); break;
        case 't': out->push_back('\t'); break;
        case 'r': out->push_back('\r'); break;
        case '\\': out->push_back('\\'); break;
        case '"': out->push_back('"'); break;
        case 'x': {
            // Both hex digits must be present, so \x41 gives "A" while a text that ends after \x4
            // is refused.
            if (i + 2 > text.size()) return false;
            std::string hex = text.substr(i, 2);
            char *end = nullptr;
            long v = std::strtol(hex.c_str(), &end, 16);
            if (*end != 0) return false;
            out->push_back(static_cast<char>(v));
            i += 2;
            break;
        }
        default: return false;
        }
    }
    // The loop also ends when the text runs out, which means that the closing quote is missing.
    if (i >= text.size()) return false;
    *pos = i + 1;
    return true;
}

// Splits a line into words; a quoted part keeps its blanks.
bool split_words(const std::string &line, std::vector<std::string> *words, std::string *error) {
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) i++;
        // A # starts a comment only where a word would begin; inside a word, as in a#b, it is an
        // ordinary character.
        if (i >= line.size() || line[i] == '#') break;
        std::string word;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) {
            if (line[i] == '"') {
                size_t start = i;
                std::string ignored;
                // Decodes the quoted part just to find its end, so that escaped quotes and blanks
                // do not split the word. The decoded text is dropped, and the word keeps its
                // quotes and escapes for parse_value to decode later.
                if (!parse_quoted(line, &i, &ignored)) {
                    *error = "unterminated or bad quoted text";
                    return false;
                }
                word += line.substr(start, i - start);
            } else {
                word.push_back(line[i++]);
            }
        }
        words->push_back(word);
    }
    return true;
}

// Writes the low width bytes of v, lowest first, whatever the host's byte order: 0x01020304 in
// four bytes becomes 04 03 02 01. Higher bytes are dropped, so 300 in a one-byte field leaves 44.
// The offset and width are not checked here; that is up to the caller.
void store(ZOQ_Entry *e, uint32_t offset, uint32_t width, uint64_t v) {
    auto *base = reinterpret_cast<uint8_t *>(e);
    for (uint32_t k = 0; k < width; k++) base[offset + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A value for a field of width bytes: a number, a symbol, null, a const
// text "..." or an ephemeral text eph:"...". A text in fewer than 8 bytes is
// stored compactly: the id's low byte, then its offset.
bool parse_value(const std::string &text, uint32_t width, uint64_t *out, std::string *error) {
    bool ephemeral = text.compare(0, 4, "eph:") == 0;
    std::string rest = ephemeral ? text.substr(4) : text;
    if (same_name(rest, "null")) {
        *out = ZOQ_NullStringId;
        return true;
    }
    if (!rest.empty() && rest[0] == '"') {
        std::string value;
        size_t pos = 0;
        // The closing quote must end the value, so "a"b is refused.
        if (!parse_quoted(rest, &pos, &value) || pos != rest.size()) {
            *error = "bad quoted text: " + text;
            return false;
        }
        uint64_t id = ZOQWrite_StringId(value.c_str(), !ephemeral, nullptr);
        *out = width >= 8 ? id : ((id & 0xFF) | (id >> 8) << 8);
        return true;
    }
    // The eph: prefix goes with quoted text or null; eph:5 is an error.
    if (ephemeral || !parse_integer(rest, out)) {
        *error = "bad value: " + text;
        return false;
    }
    return true;
}

} // namespace

bool zoqgen_parse_entry(const std::string &line, ZOQ_Entry *entry, std::string *error) {
    std::vector<std::string> words;
    if (!split_words(line, &words, error)) return false;
    if (words.empty()) {
        *error = "empty entry";
        return false;
    }
    const TypeInfo *info = nullptr;
    // Type names ignore case, while the field names further down must match exactly.
    for (const TypeInfo &t : types())
        if (same_name(words[0], t.name)) info = &t;
    if (info == nullptr) {
        *error = "unknown entry type: " + words[0];
        return false;
    }
    *entry = ZOQ_Entry{};
    entry->type = info->type;
    // Types numbered up to ZOQ_GTF count as metadata by default, so the numeric order of the types
    // matters here. A meta= word later on the line overrides this.
    entry->isMetadata = info->type <= ZOQ_GTF ? 1 : 0;
    for (size_t w = 1; w < words.size(); w++) {
        const std::string &word = words[w];
        // Splits at the first =, so a quoted value may contain more of them, as in name="a=b".
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) {
            *error = "expected name=value: " + word;
            return false;
        }
        std::string name = word.substr(0, eq), text = word.substr(eq + 1);
        uint64_t v = 0;
        // time and meta are set through the struct's own members and are accepted for every type,
        // which is why they are handled before the field table is searched. They take numbers and
        // symbols, not quoted text.
        if (name == "time" || name == "meta") {
            if (!parse_integer(text, &v)) {
                *error = "bad value: " + text;
                return false;
            }
            if (name == "time") entry->time = v;
            else entry->isMetadata = v ? 1 : 0;
            continue;
        }
        // @OFFSET:WIDTH sets bytes of the record directly; raw@OFFSET:WIDTH
        // sets bytes of a GEN entry's raw field data.
        size_t at = name.find('@');
        // The prefix must be empty or exactly raw. Another name with an @ falls through to the
        // table lookup and is refused as an unknown field.
        if (at != std::string::npos && (at == 0 || name.compare(0, at, "raw") == 0)) {
            // Raw data begins at byte 33, just after the GEN group_type, and stops before complete
            // at byte 65. So raw@0:4 writes bytes 33 to 36, and raw@24:8 is the last eight-byte
            // slot that fits.
            uint32_t base = at == 0 ? 0 : 33;
            size_t colon = name.find(':', at);
            uint64_t offset = 0, width = 0;
            // Offset and width are read by parse_integer, so @0x10:4 works too. The plain form
            // starts at byte 16, so @8:8 is refused, as it would touch the bytes before the named
            // fields.
            if (colon == std::string::npos || !parse_integer(name.substr(at + 1, colon - at - 1), &offset) ||
                !parse_integer(name.substr(colon + 1), &width) || width == 0 || width > 8 ||
                base + offset + width > (at == 0 ? ZOQ_EntrySize : 65u) || base + offset < (at == 0 ? 16u : 33u)) {
                *error = "bad byte field: " + name;
                return false;
            }
            if (!parse_value(text, static_cast<uint32_t>(width), &v, error)) return false;
            store(entry, base + static_cast<uint32_t>(offset), static_cast<uint32_t>(width), v);
            continue;
        }
        const Field *field = nullptr;
        for (const Field &f : info->fields)
            if (name == f.name) field = &f;
        if (field == nullptr) {
            *error = "unknown field " + name + " of " + info->name;
            return false;
        }
        // Width 0 selects a float, whose four bytes are copied in the host's own order. Empty text
        // is tested separately because strtof stops at once on it and leaves *end at the
        // terminator, as a good number does.
        if (field->width == 0) {
            char *end = nullptr;
            float f = std::strtof(text.c_str(), &end);
            if (text.empty() || *end != 0) {
                *error = "bad number: " + text;
                return false;
            }
            std::memcpy(reinterpret_cast<uint8_t *>(entry) + field->offset, &f, sizeof f);
            continue;
        }
        if (!parse_value(text, field->width, &v, error)) return false;
        store(entry, field->offset, field->width, v);
    }
    return true;
}

ZoqgenResult zoqgen_run(const std::string &script, const std::string &name, const std::string &output,
                        std::string *error) {
    // created stays true once the output has been started, while open tells whether the writer has
    // it now. Created but not open means closed, and only a reopen directive leads out of that
    // state.
    bool created = false, open = false;
    size_t lineNo = 0, pos = 0;
    // The caller may pass *error itself as what; the new message is built in full before it is
    // assigned, so the old text is still intact when read.
    auto fail = [&](const std::string &what) {
        *error = name + ":" + std::to_string(lineNo) + ": " + what;
        return ZoqgenResult::Failed;
    };
    // Creates the output on first need, so options can still be given before it. After a close it
    // returns false instead of creating the file again, which would start the output over.
    auto ensure_open = [&]() {
        if (open) return true;
        if (created) return false;
        if (ZOQWrite_CreateFile(output.c_str()) != 1) return false;
        created = open = true;
        return true;
    };
    // The <= gives an empty script one pass, and a script that ends in a newline one last empty
    // line, which is skipped below. Setting pos to end + 1 then goes past the size and ends the
    // loop.
    while (pos <= script.size()) {
        size_t end = script.find('\n', pos);
        if (end == std::string::npos) end = script.size();
        std::string line = script.substr(pos, end - pos);
        pos = end + 1;
        lineNo++;
        // Accepts scripts with CRLF line ends.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> words;
        if (!split_words(line, &words, error)) return fail(*error);
        if (words.empty()) continue;
        const std::string &word = words[0];
        if (word == "option") {
            // created is also set by publish, close and reopen, so those directives end the option
            // section as well. Switches have no such limit.
            if (created) return fail("options must come before the first entry");
            if (words.size() != 3) return fail("usage: option NAME VALUE");
            std::string arg = words[1] == "safe_tsc" ? "-Gsafe_tsc" : "--" + words[1];
            if (ZOQWrite_ParseOption(arg.c_str(), words[2].c_str()) == 0)
                return fail("option refused: " + words[1] + " " + words[2]);
        } else if (word == "switch") {
            if (words.size() != 3 || (words[2] != "on" && words[2] != "off")) return fail("usage: switch NAME on|off");
            // Builds a writer argument from the name: "switch foo on" becomes -Xfoo, and off gives
            // -Zfoo.
            std::string arg = (words[2] == "on" ? "-X" : "-Z") + words[1];
            if (ZOQWrite_ParseOption(arg.c_str(), nullptr) != 1) return fail("unknown or fixed switch: " + words[1]);
        } else if (word == "publish") {
            if (!ensure_open()) return fail("cannot open " + output);
            ZOQ_Entry e{};
            e.type = ZOQ_PUB;
            e.isMetadata = 1;
            ZOQWrite_AddEntries(&e, 1);
        } else if (word == "stop") {
            // Opens the output first, so even a script with no entries leaves a started file
            // behind. Returning here skips the closing call at the end.
            if (!ensure_open()) return fail("cannot open " + output);
            return ZoqgenResult::Stopped;
        } else if (word == "close") {
            // A close before the first entry creates the file and closes it at once; a second
            // close in a row fails, because ensure_open refuses a closed file.
            if (!ensure_open()) return fail("cannot open " + output);
            ZOQWrite_CloseFile();
            open = false;
        } else if (word == "reopen") {
            // Reopening needs a closed file on disk, so an open one is closed first, and one not
            // yet created is created and closed. If that creation fails, the error shows up as a
            // failed reopen.
            if (open) ZOQWrite_CloseFile();
            if (!created && ZOQWrite_CreateFile(output.c_str()) == 1) ZOQWrite_CloseFile();
            created = true;
            open = false;
            if (ZOQWrite_ReopenFile(output.c_str()) != 1) return fail("cannot reopen " + output);
            open = true;
        } else {
            // Must come before the parse, since quoted text on the line is turned into ids by the
            // writer, which needs an open file.
            if (!ensure_open()) return fail(created ? "the file is closed" : "cannot open " + output);
            ZOQ_Entry e;
            std::string what;
            // The entry is split again from the raw line. A bad line ends the run before its entry
            // is added, but entries from earlier lines have already gone to the writer.
            if (!zoqgen_parse_entry(line, &e, &what)) return fail(what);
            ZOQWrite_AddEntries(&e, 1);
        }
    }
    // A script without entries or directives that open the file still yields an output, created
    // here and closed on the next line. After a final close directive neither step applies.
    if (!created && !ensure_open()) return fail("cannot open " + output);
    if (open) ZOQWrite_CloseFile();
    return ZoqgenResult::Closed;
}
