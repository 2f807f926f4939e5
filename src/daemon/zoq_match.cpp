// Matching of names, texts and values of search results, the mask builders
// and the function-name index.
#include "daemon/zoq_match.h"

#include <pcre2posix.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "daemon/daemon_state.h"
#include "daemon/dataset.h"
#include "daemon/searcher.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/gensort.h"
#include "foundation/genstr.h"
#include "runloop/daemon_output.h"
#include "runloop/strutil.h"
#include "runloop/xswitch.h"
#include "storage/common/zoq_json.h"
#include "storage/format/zoq_records.h"
#include "storage/read/zoq_meta.h"
#include "storage/read/zoq_read.h"
#include "storage/read/zoq_value.h"

namespace {

constexpr int32_t VALUE_TEXT_SIZE = 1077;
constexpr int32_t GENERIC_TEXT_SIZE = 65536;
// Handle texts reach 65535 bytes; composed texts add a core number or an
// address-space name.
constexpr int32_t COMPOSED_TEXT_SIZE = 2 * 65536 + 64;
// Once a pattern matches more functions than this, the list of ids is given up and matching falls
// back to the mask and the names.
constexpr int32_t MAX_FUNCTION_IDS = 11;

// The indexes are owned by the record and are a permutation of the function numbers, sorted by
// name without regard to case. A count of 0 means that no index has been built.
struct name_index_record {
    int32_t count;
    dataset_vas *vas;
    uint64_t *indexes;
};

// Module state: the name-index table and the static text buffers that each
// match overwrites.
struct match_state_t {
    name_index_record *index_table;
    uint32_t index_count;
    const dataset *index_set; // the dataset the table was made for
    char value_text[VALUE_TEXT_SIZE];
    char generic_text[GENERIC_TEXT_SIZE];
    // Shared by format_text(), on_core_text() and thread_text(). A text returned by one of them is
    // gone after the next call of any of them, so it must be used or copied first.
    char composed[COMPOSED_TEXT_SIZE];
    char format[VALUE_TEXT_SIZE];
    std::string scratch; // the part of a pattern before its at sign
};
match_state_t M;

[[noreturn]] void fatal_zero(const char *file, int line) {
    search_assert_fail(true, "0", file, line);
    abort(); // not reached: a fatal assertion ends the process
}
#define MATCH_FATAL() fatal_zero(__FILE__, __LINE__)

// Reads the request in the searcher's state. Functions that are handed a request or an exact flag
// use that instead.
bool global_exact() {
    return searcher_state.request.exact != 0;
}

// Folds ASCII letters only and does not depend on the locale; bytes of other characters are
// compared as they are.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Does not stop at a terminator that both texts share, so the caller must make sure that n bytes
// can be read from each.
bool same_caseless(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Past a template argument list that starts at t ('<'), nested lists included;
// the end of the text when it is not closed.
const char *skip_template(const char *t) {
    // For "<A<int>>::f" the depth goes 1, 2, 1, 0 and the result points at "::f".
    int depth = 0;
    for (; *t; t++) {
        if (*t == '<')
            depth++;
        else if (*t == '>' && --depth == 0)
            return t + 1;
    }
    return t;
}

// The wildcard walk; skip_templates leaves out template argument lists of
// the text where characters are compared one by one.
bool wildcard_match(const char *text, const char *pattern, bool skip_templates) {
    if (text == nullptr) return false;
    if (pattern == nullptr) pattern = "";
    const char *t = text, *p = pattern;
    // Set once a '*' has been read, and it stays set over several in a row, so "a**b" means the
    // same as "a*b".
    bool gap = false;
    while (*p) {
        if (*p == '*') {
            gap = true;
            p++;
            continue;
        }
        if (gap) {
            // The run up to the next '*' is matched as one piece. The last run must sit at the end
            // of the text: for "TaskMain" and "t*main" the rest is "askMain", whose last four
            // characters fit. The length test keeps the pointer from going before t.
            size_t n = std::strcspn(p, "*");
            if (p[n] == '\0') {
                size_t tl = std::strlen(t);
                if (tl < n || !same_caseless(t + tl - n, p, n)) return false;
                t += tl;
            } else {
                // The leftmost place is enough for a run in the middle, as it leaves the most text
                // for the runs after it. No backtracking is needed.
                const char *found = ZOQSearch_FindCaseless(t, p, static_cast<int32_t>(n));
                if (found == nullptr) return false;
                t = found + n;
            }
            p += n;
            gap = false;
            continue;
        }
        // A loop, because one argument list can follow another directly. Runs after a '*' are not
        // treated this way and see the text with its lists.
        if (skip_templates)
            while (*t == '<')
                t = skip_template(t);
        if (*t == '\0' || lower(*t) != lower(*p)) return false;
        t++;
        p++;
    }
    if (gap) return true;
    // Lets a list at the end of the name pass, so that "vec<int>" matches the pattern "vec".
    if (skip_templates)
        while (*t == '<')
            t = skip_template(t);
    return *t == '\0';
}

// In exact mode the pattern goes to gen_streq() as it stands, so '*' is not a wildcard there.
bool name_match(const char *text, const char *pattern, bool exact) {
    if (exact) return gen_streq(text, pattern);
    return wildcard_match(text, pattern, false);
}

// A function name, with the fallbacks for scoped and template names.
bool function_name_match(const char *name, const char *pattern, bool exact, bool fallbacks) {
    // The full name is tried first, then the name without its scope, then the name with template
    // lists left out. Names without a ':' have no scope to remove and stop after the first try.
    if (name_match(name, pattern, exact)) return true;
    if (!fallbacks || name == nullptr || std::strchr(name, ':') == nullptr) return false;
    const char *bare = ZOQSearch_UnqualifiedName(name);
    if (bare != nullptr && name_match(bare, pattern, exact)) return true;
    return ZOQSearch_NameMatchNoTemplates(name, pattern);
}

const char *handle_text(ZOQ_File *file, ZOQ_StringId id) {
    // An odd id is treated as having no text, and callers rely on NULL for it.
    if (file == nullptr || (id & 1) != 0) return nullptr;
    return ZOQ_GetString(file, id);
}

// Moves past all digits even when there are too many, so that the caller goes on behind the
// number. No digits at all is fine, as width and precision are optional.
bool digits_ok(const char *s, int *j) {
    int n = 0;
    while (s[*j] >= '0' && s[*j] <= '9') {
        (*j)++;
        n++;
    }
    return n <= 3;
}

// A format text from the trace file made safe for one 64-bit argument: the
// first integer conversion (d i o u x X with flags, a width and a precision of
// at most three digits) is kept with the 64-bit length; every other
// conversion, %n and '*' among them, becomes literal text.
void sanitize_format(const char *in, char *out, size_t size) {
    size_t o = 0;
    bool used = false;
    // The longest output of one round is a kept conversion: '%', 5 flags, 3 width digits, a point,
    // 3 precision digits, "ll" and the letter, 16 characters. Requiring o + 16 to be below size
    // leaves room for these and the terminator.
    constexpr size_t conversion_room = 16;
    for (size_t i = 0; in[i] && o + conversion_room < size;) {
        if (in[i] != '%') {
            out[o++] = in[i++];
            continue;
        }
        if (in[i + 1] == '%') {
            out[o++] = '%';
            out[o++] = '%';
            i += 2;
            continue;
        }
        int j = static_cast<int>(i) + 1;
        int flags_start = j;
        // The test for the terminator is needed because strchr() also finds the '\0' of its own
        // list. The same holds for the other character sets below.
        while (in[j] && std::strchr("-+ #0", in[j]) && j - flags_start < 5)
            j++;
        int flags_end = j;
        bool ok = digits_ok(in, &j);
        if (in[j] == '.') {
            j++;
            ok = digits_ok(in, &j) && ok;
        }
        int precision_end = j;
        // The length given in the text is skipped and replaced by "ll", since the argument is
        // always 64 bits wide. "I64" and "I32" are passed as a whole so that their digits are not
        // taken for the conversion letter.
        while (in[j] && std::strchr("hlLqjztI", in[j])) {
            if (in[j] == 'I' &&
                (std::strncmp(in + j + 1, "64", 2) == 0 || std::strncmp(in + j + 1, "32", 2) == 0))
                j += 2;
            j++;
        }
        char conv = in[j];
        // "%5.2lu of %s" becomes "%5.2llu of %%s": the first conversion takes the one argument,
        // and the second has none left and is printed as text.
        if (ok && !used && conv && std::strchr("diouxX", conv)) {
            out[o++] = '%';
            for (int k = flags_start; k < flags_end; k++)
                out[o++] = in[k];
            for (int k = flags_end; k < precision_end; k++)
                out[o++] = in[k];
            out[o++] = 'l';
            out[o++] = 'l';
            out[o++] = conv;
            used = true;
            i = static_cast<size_t>(j) + 1;
        } else {
            out[o++] = '%';
            out[o++] = '%';
            // Only the '%' is passed; the characters after it are then copied as ordinary text by
            // the next rounds.
            i++;
        }
    }
    out[o] = '\0';
}

// text used as a printf format of one 64-bit argument, into the composed buffer.
const char *format_text(const char *text, uint64_t argument) {
    if (text == nullptr) return nullptr;
    // The text goes through M.format on its way, so gen_snprintf() never sees the trace file's own
    // format. A text without an integer conversion is printed unchanged and the argument is not
    // used.
    sanitize_format(text, M.format, sizeof M.format);
    gen_snprintf(M.composed, COMPOSED_TEXT_SIZE, M.format, static_cast<long long>(argument));
    return M.composed;
}

// The text of one handle of an enum pair, formatted for a wildcard enum.
const char *pair_text(ZOQ_File *file, const ZOQ_EnumRef *pair, bool second) {
    // For a wildcard enum the result lies in the composed buffer, so the first and second text of
    // a pair cannot be held at the same time.
    const char *t = handle_text(file, second ? pair->second : pair->first);
    if (t != nullptr && pair->wildcard) return format_text(t, pair->index);
    return t;
}

// The enum pair of a code and value number, or false when the file has no
// such enum or value.
bool enum_ref(ZOQ_File *file, uint16_t code, uint64_t number, ZOQ_EnumRef *out) {
    // The top bit marks an enum code and the lower 15 bits are the enum's index: 0x8003 is enum 3.
    uint32_t index = code & 0x7FFF;
    if (file == nullptr || index >= ZOQ_GetEnumCount(file)) return false;
    ZOQ_Enum *e = ZOQ_GetEnum(file, index);
    uint64_t values = e->record.values.numEntries;
    // A wildcard enum takes any number, because the number is formatted into its text, but it
    // still needs at least one value. Other enums take only numbers below their value count.
    if (values == 0 || (!e->record.wildcard && number >= values)) return false;
    ZOQ_GetEnumEntryRef(file, out, static_cast<uint16_t>(code | 0x8000), static_cast<int32_t>(number));
    return true;
}

// The pair of a Callstack enum value: the one the value carries, else the
// one its argument names.
bool callstack_ref(const ZOQ_Signal *signal, const ZOQ_Value *v, ZOQ_EnumRef *out) {
    // The carried pair is used only when its code equals the value's own code; otherwise it does
    // not describe this value and the pair is looked up.
    if (v->callstack.ref.code == v->callstack.code) {
        *out = v->callstack.ref;
        return true;
    }
    return enum_ref(signal->file, v->callstack.code, v->callstack.argument, out);
}

bool is_enum_string(const ZOQ_Signal *signal) {
    return (signal->valueType & 0x8000) != 0;
}

// Strips the bit that marks an enum type, so the result can be used in a switch over the plain
// value types.
uint16_t variable_type(const ZOQ_Signal *signal) {
    return static_cast<uint16_t>(signal->valueType & 0x7FFF);
}

uint32_t loaded_core_count() {
    return daemon_state.loaded ? daemon_state.loaded->core_count : 0;
}

const char *vas_name(uint64_t id) {
    // Without a loaded dataset, or with an id it does not hold, the result is NULL and callers
    // must expect that.
    dataset_vas *vas = daemon_state.loaded ? dataset_find_vas(daemon_state.loaded, id) : nullptr;
    return vas ? vas->name : nullptr;
}

// Gives "Running on Core 3" for "Running" and 3. The name must not lie in the composed buffer
// itself, as that is the buffer being written.
const char *on_core_text(const char *name, uint32_t core) {
    gen_snprintf(M.composed, COMPOSED_TEXT_SIZE, "%s on Core %u", name, core);
    return M.composed;
}

// The signature word of a value. An enum-valued String Variable's record
// holds a value number where other strings hold a string id; its signature
// is that of the number (as the writer stores it), not of a string id.
uint64_t value_word(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (signal->type == ZOQ_KindStringVariable && (signal->valueType & 0x8000))
        return ZOQ_SignatureOfInt(v->variable.text);
    return v->value;
}

// A quick rejection by bits: a value that shares no bit with the mask cannot match, while a shared
// bit may be chance, so the callers still compare the text. Without a query nothing is rejected.
// The member pointer picks the mask for the kind of signal.
bool masked(const ZOQ_Signal *signal, const ZOQ_Value *v, const search_query *q,
            uint64_t search_query::*mask) {
    return q == nullptr || (value_word(signal, v) & (q->*mask)) != 0;
}

bool callstack_is_function(uint16_t code) {
    return code == ZOQ_CS_ENTER || code == ZOQ_CS_LEAVE || code == ZOQ_CS_INSIDE;
}

// A missing or empty list only means that nothing is known by id; the caller then compares names.
bool in_function_list(const search_query *q, uint32_t index) {
    for (const llist_node *n = q ? q->functions : nullptr; n; n = n->next)
        if (*static_cast<const uint64_t *>(n->data) == index) return true;
    return false;
}

// "task@address space" of the task holding a thread's status signal; NULL
// when no task holds it.
const char *thread_text(ZOQ_Signal *status) {
    dataset_entry *task = status ? find_task_by_record(status, daemon_state.loaded) : nullptr;
    if (task == nullptr) return nullptr;
    // Missing names are written as empty text, so the '@' is present in every result and a regular
    // expression can count on it.
    const char *vas = task->vas && task->vas->name ? task->vas->name : "";
    gen_snprintf(M.composed, COMPOSED_TEXT_SIZE, "%s@%s", task->name ? task->name : "", vas);
    return M.composed;
}

// Takes the first of three handles that has a text. The wildcard match of events does not use this
// and looks at the text handle alone.
const char *event_text(ZOQ_File *file, const ZOQ_Value *v) {
    const char *t = handle_text(file, v->event.text);
    if (t == nullptr) t = handle_text(file, v->event.first);
    if (t == nullptr) t = handle_text(file, v->event.third);
    return t;
}

const char *string_variable_text(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (!is_enum_string(signal)) return handle_text(signal->file, v->variable.text);
    ZOQ_EnumRef ref;
    // The record holds a value number in this case, which must be turned into a pair before there
    // is a string to read.
    if (!enum_ref(signal->file, signal->valueType, v->variable.text, &ref)) return nullptr;
    return pair_text(signal->file, &ref, true);
}

const char *generic_text(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (signal->genericType == nullptr) return nullptr;
    M.generic_text[0] = '\0';
    const char *t = ZOQ_FormatGenericValue(M.generic_text, GENERIC_TEXT_SIZE, signal, signal->genericType,
                                           v->generic.data);
    // An empty result is turned into NULL, so that a value without text never matches, not even a
    // pattern that accepts an empty text.
    return t && *t ? t : nullptr;
}

// The text of a Core value that is neither a thread nor a plain text: the
// first handle of its enum pair, formatted when the pair is.
const char *core_enum_text(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (!(v->core.code & 0x8000)) return nullptr;
    return pair_text(signal->file, &v->core.ref, false);
}

const char *callstack_text(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    if (v->callstack.code & 0x8000) {
        ZOQ_EnumRef ref;
        return callstack_ref(signal, v, &ref) ? handle_text(signal->file, ref.first) : nullptr;
    }
    return handle_text(signal->file, v->callstack.nameId);
}

const char *status_text(const ZOQ_Signal *signal, const ZOQ_Value *v) {
    const char *name = handle_text(signal->file, v->status.nameId);
    // The core is named only for a status with flag 0 set and only when the dataset has at least
    // two cores; with one core the suffix would tell nothing.
    if (name != nullptr && v->status.flags[0] && loaded_core_count() >= 2)
        return on_core_text(name, v->status.secondValue);
    return name;
}

bool regex_ok(const search_request *r, const char *text) {
    if (text == nullptr || r->compiled == nullptr) return false;
    // regexec() returns 0 for a match and finds the expression anywhere in the text, unlike the
    // wildcard walk, which must cover the whole text.
    return regexec(static_cast<const regex_t *>(r->compiled), text, 0, nullptr, 0) == 0;
}

// Cuts the text to size - 1 characters and ends it with a terminator; size must be at least 1.
void copy_text(char *dest, int32_t size, const char *src) {
    int32_t n = 0;
    for (; src[n] && n < size - 1; n++)
        dest[n] = src[n];
    dest[n] = '\0';
}

// The value text of a sample into value_text; NULL for types without one.
const char *sample_text(uint16_t type, uint64_t value, int32_t mode, bool keep_half_spaces) {
    // The text is made on the stack and copied, so M.value_text keeps its earlier content when the
    // type has no text.
    char s[YAXIS_TEXT_SIZE];
    if (!YAxis_ValueToText(type, value, mode, s)) return nullptr;
    copy_text(M.value_text, VALUE_TEXT_SIZE, s);
    if (!keep_half_spaces) strutil_remove_char(M.value_text, YAXIS_HALF_SPACE);
    return M.value_text;
}

// Whether the display text of a sample can match a pattern that its plain
// text did not match. In decimal form an integer's display text is its plain
// text with thousands separators put between digit groups (the half-space
// marks are taken out again), and a truth value's is the same word. A
// pattern without the separator cannot tell them apart: '*' is its only
// wildcard, and every run of other characters that lies inside the display
// text lies, unbroken and in the same order, inside the plain text. Other
// types and the hexadecimal form ("0x" in front) are always tried.
bool display_text_can_match(uint16_t type, uint64_t value, int32_t style, const char *pattern) {
    if (pattern == nullptr) return true;
    switch (type) {
    case ZOQ_VT_BOOL:
        return false;
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64: {
        if (style == 3) return true;
        uint64_t magnitude = value;
        // Negating in unsigned arithmetic is also defined for the lowest 64-bit number, where a
        // signed negation would overflow. -1500 gives 1500 and goes on to the separator test.
        if ((type == ZOQ_VT_INT32 || type == ZOQ_VT_INT64) && static_cast<int64_t>(value) < 0)
            magnitude = 0 - value;
        if (magnitude < 1000) return false; // one digit group: nothing is put in
        char thousands = 0;
        YAxis_GetSeparators(nullptr, &thousands, nullptr);
        // A separator of 0 means that none is set. It has to be tested first, since strchr() would
        // find a 0 at the end of every pattern.
        return thousands != 0 && std::strchr(pattern, thousands) != nullptr;
    }
    default:
        return true;
    }
}

bool integer_type(uint16_t type) {
    return type == ZOQ_VT_UINT32 || type == ZOQ_VT_UINT64 || type == ZOQ_VT_INT32 || type == ZOQ_VT_INT64;
}

// Includes the floating type, because this decides whether a pattern may begin with a minus sign.
bool signed_type(uint16_t type) {
    return type == ZOQ_VT_INT32 || type == ZOQ_VT_INT64 || type == ZOQ_VT_DOUBLE;
}

// Compares addresses and follows nothing, so it also works for records whose address space is
// gone.
name_index_record *index_record(const dataset_vas *vas) {
    for (uint32_t i = 0; i < M.index_count; i++)
        if (M.index_table[i].vas == vas) return &M.index_table[i];
    return nullptr;
}

const char *function_name(ZOQ_Signal *vas, uint64_t index, uint64_t *signature, uint32_t *id) {
    // The signature and id are wanted by the mask builder only; sorting and the binary search pass
    // NULL for both and use the name.
    ZOQ_Value v{};
    ZOQ_GetFunctionValue(vas, index, &v);
    if (signature) *signature = v.value;
    if (id) *id = v.callstack.functionIndex;
    return handle_text(vas ? vas->file : nullptr, v.callstack.nameId);
}

void free_function_list(llist_node **list) {
    // The list nodes do not free what they hold, so the ids are freed first. The pointer is then
    // set to NULL, which ZOQSearch_FunctionMasks() reads as the sign of an overflow.
    for (llist_node *n = *list; n; n = n->next)
        gen_free_hook(n->data);
    llist_free(*list);
    *list = nullptr;
}

} // namespace

// ---- Names ----

bool ZOQSearch_NameMatch(const char *text, const char *pattern) {
    return name_match(text, pattern, global_exact());
}

bool ZOQSearch_NameMatchNoTemplates(const char *name, const char *pattern) {
    // A missing or empty name is refused before the walk, so even "*" does not match it here.
    if (name == nullptr || *name == '\0') return false;
    return wildcard_match(name, pattern, true);
}

const char *ZOQSearch_FindCaseless(const char *text, const char *segment, int32_t n) {
    if (text == nullptr || segment == nullptr) return nullptr;
    size_t m = 0;
    // The segment is usually a part of a longer pattern, so n bounds it, but it may also end
    // earlier. An empty segment is found at the start of the text.
    while (static_cast<int32_t>(m) < n && segment[m])
        m++;
    size_t tl = std::strlen(text);
    // The bound keeps every comparison inside the text. When the segment is longer than the text
    // the loop does not run.
    for (size_t i = 0; i + m <= tl; i++)
        if (same_caseless(text + i, segment, m)) return text + i;
    return nullptr;
}

// Works backwards from the argument list and returns a pointer into the given text, arguments
// included. "void ns::Foo<int>::bar<T>(int)" gives "bar<T>(int)". The result is NULL when there is
// no argument list or nothing stands in front of the name.
const char *ZOQSearch_UnqualifiedName(const char *signature) {
    if (signature == nullptr) return nullptr;
    // Starting at the last ')' passes over anything behind the argument list, such as "const".
    const char *close = std::strrchr(signature, ')');
    if (close == nullptr) return nullptr;
    const char *k = close;
    int depth = 0;
    for (;; k--) {
        // Brackets are counted because arguments can hold brackets of their own, as in "f(void
        // (*)(int))", where the walk must reach the first '('.
        if (*k == ')')
            depth++;
        else if (*k == '(' && --depth == 0)
            break;
        if (k == signature) return nullptr;
    }
    if (k == signature) return nullptr;
    k--; // before the '('
    // The name's own template list is stepped over, since a ':' or a space inside it would be
    // taken for the end of the scope.
    if (*k == '>') {
        depth = 0;
        for (;; k--) {
            if (*k == '>')
                depth++;
            else if (*k == '<' && --depth == 0)
                break;
            if (k == signature) return nullptr;
        }
        if (k == signature) return nullptr;
        k--;
    }
    for (;; k--) {
        // Reaching the start without a ':' or a space means that the name has neither scope nor
        // return type in front. The full text has been tried already, so there is nothing new to
        // return.
        if (*k == ':' || *k == ' ') break;
        if (k == signature) return nullptr;
    }
    if (*k == ':') return k + 1;
    // In "X::operator bool()" the walk stops at the space before "bool", so the word before it is
    // checked and "operator bool()" is returned. The distance test keeps the read inside the text.
    if (k - signature >= 8 && gen_strncasecmp(k - 8, "operator", 8) == 0) return k - 8;
    return k + 1;
}

// ---- Values ----

int ZOQSearch_CompareValues(uint64_t a, uint64_t b, uint16_t type) {
    switch (type) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
    case ZOQ_VT_BOOL:
        return a < b ? -1 : (a > b ? 1 : 0);
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64: {
        // The 64 bits hold the number in two's complement, so all bits set is -1 and must sort
        // below 0. A 32-bit number is compared at full width and has to be sign-extended.
        int64_t x = static_cast<int64_t>(a), y = static_cast<int64_t>(b);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case ZOQ_VT_DOUBLE: {
        double x, y;
        // The sample word holds the bits of the double; copying them reads the number without
        // converting the integer.
        std::memcpy(&x, &a, sizeof x);
        std::memcpy(&y, &b, sizeof y);
        // A NaN equals only a NaN (and sorts after every number), so that a
        // plain value never matches NaN samples.
        if (std::isnan(x) || std::isnan(y))
            return std::isnan(x) && std::isnan(y) ? 0 : (std::isnan(x) ? 1 : -1);
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    case ZOQ_VT_UNKNOWN:
    // These types have no order here and always compare equal, so a result of 0 says nothing about
    // them.
    case ZOQ_VT_STRING:
        return 0;
    default:
        MATCH_FATAL();
    }
}

// Two texts are tried, the plain one first because it is cheap. With a comma as separator, 1234567
// misses "1,234*" as "1234567" and then matches in its display form "1,234,567". Exact mode comes
// from the global request.
bool ZOQSearch_MatchValue(uint64_t value, uint16_t type, const char *pattern, int32_t style) {
    char text[64];
    switch (type) {
    // Decimal texts are written without a format to read per sample.
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
        if (style == 3)
            gen_snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        else
            *gen_put_decimal(text, value) = '\0'; // "%llu"
        break;
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64:
        // Style 3 prints the whole 64-bit word, so a negative number appears as 16 digits: -1 is
        // "ffffffffffffffff".
        if (style == 3)
            gen_snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
        else
            *gen_put_signed_decimal(text, static_cast<long long>(value)) = '\0'; // "%lld"
        break;
    case ZOQ_VT_DOUBLE: {
        double d;
        std::memcpy(&d, &value, sizeof d);
        json_format_double(text, sizeof text, d);
        break;
    }
    case ZOQ_VT_BOOL:
        copy_text(text, sizeof text, value ? "true" : "false");
        break;
    case ZOQ_VT_UNKNOWN:
    case ZOQ_VT_STRING:
        return false;
    default:
        MATCH_FATAL();
    }
    if (ZOQSearch_NameMatch(text, pattern)) return true;
    // Making the display text for each sample is the costly part, so it is skipped when it could
    // not change the answer.
    if (!display_text_can_match(type, value, style, pattern)) return false;
    const char *display = sample_text(type, value, style, false);
    return display != nullptr && ZOQSearch_NameMatch(display, pattern);
}

// Reports three things: the number read, whether the pattern is a valid value (ok), and whether it
// stands for one value (plain). The returned number means nothing while ok is 0, and plain can be
// set although ok is not, so callers must look at both.
uint64_t ZOQSearch_ParseValue(const char *pattern, const ZOQ_Signal *signal, uint8_t *ok, uint8_t *plain) {
    *ok = 0;
    *plain = 0;
    if (pattern == nullptr || *pattern == '\0' || signal == nullptr) return 0;
    const bool exact = global_exact();
    const uint16_t type = variable_type(signal);
    char point = '.', thousands = ',', fraction = YAXIS_HALF_SPACE;
    YAxis_GetSeparators(&point, &thousands, &fraction);

    // 1. Without fraction groups; thousands separators only between groups of three.
    std::string text;
    for (const char *c = pattern; *c; c++)
        if (*c != fraction) text += *c;
    {
        int group = 0;
        bool grouped = false, after_star = false;
        for (char c : text) {
            if (c == point) break;
            if (c >= '0' && c <= '9') {
                group++;
            } else if (c == thousands) {
                // The first group may have one to three digits and each later one must have three:
                // "1,234,567" passes and "1234,567" does not. After a '*' the first group may be
                // empty, as in "*,234".
                bool fits = grouped ? group == 3 : (group <= 3 && (group >= 1 || after_star));
                if (!fits) return 0;
                grouped = true;
                group = 0;
                after_star = false;
            } else if (c == '*' && !exact) {
                // The digits that a '*' stands for are unknown, so counting starts afresh behind
                // it; "1,2*" is accepted for that reason.
                group = 0;
                grouped = false;
                after_star = true;
            }
        }
        // Checks the group that no separator closes: "12,34" ends with two digits and is refused.
        // Separators behind the decimal point are refused next.
        if (grouped && group != 3) return 0;
        size_t at_point = text.find(point);
        if (at_point != std::string::npos && text.find(thousands, at_point) != std::string::npos) return 0;
    }

    // 2. Plain: no '*' but one at the very end, and none in exact mode.
    const char *star = std::strchr(pattern, '*');
    *plain = star == nullptr || (!exact && star[1] == '\0');

    // 3. Read by the value type (the display point read as the plain one).
    std::string number;
    // With ',' as the point and '.' as the separator, "1.234,5" becomes "1234.5", which is the
    // form that the strto functions read.
    for (char c : text)
        if (c != thousands) number += c == point ? '.' : c;
    const char *s = number.c_str();
    uint64_t value = 0;
    bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    char *end = nullptr;
    switch (type) {
    case ZOQ_VT_UINT32:
    case ZOQ_VT_UINT64:
        errno = 0;
        // The prefix is skipped by hand, and the number behind it is read in base 16. Reading
        // stops at a '*' or any other foreign character, so "12*" gives 12.
        value = hex ? std::strtoull(s + 2, &end, 16) : std::strtoull(s, &end, 10);
        if (end == (hex ? s + 2 : s)) value = 0;
        break;
    case ZOQ_VT_INT32:
    case ZOQ_VT_INT64:
        if (hex) {
            value = std::strtoull(s + 2, &end, 16);
            if (end == s + 2) value = 0;
        } else {
            value = static_cast<uint64_t>(std::strtoll(s, &end, 10));
            // "-*" has no digits, yet it asks for negative numbers. It reads as -1, which is all
            // bits set, where 0 would lose the sign.
            if (end == s) value = (!exact && number == "-*") ? UINT64_MAX : 0;
        }
        break;
    case ZOQ_VT_DOUBLE: {
        double d = std::strtod(s, &end);
        if (end == s) d = (!exact && number == "-*") ? -1.0 : 0.0;
        std::memcpy(&value, &d, sizeof value);
        break;
    }
    case ZOQ_VT_BOOL:
        // The words are matched as patterns, so "t*" gives 1 and "f*" gives 0. "*" fits both and
        // gives 1, as "true" is tried first.
        if (ZOQSearch_NameMatch("true", pattern))
            value = 1;
        else if (ZOQSearch_NameMatch("false", pattern))
            value = 0;
        else {
            value = std::strtoull(s, &end, 10);
            if (end == s) value = 0;
        }
        break;
    default:
        return 0;
    }

    // 4. The pattern text itself.
    bool valid = true, seen_point = false, seen_exp = false, hex_digits = false;
    // The original pattern is checked here, not the cleaned number, because the strto functions
    // stop quietly at the first character they cannot read.
    for (size_t i = 0; pattern[i] && valid; i++) {
        char c = pattern[i];
        if (c >= '0' && c <= '9') continue;
        if (c == point) {
            valid = !seen_point;
            seen_point = true;
        } else if (hex_digits && std::strchr("abcdefABCDEF", c)) {
            // This branch stands before the exponent's, so that the 'e' in "0x1e" counts as a
            // hexadecimal digit.
            continue;
        } else if (c == 'e' || c == 'E') {
            valid = i > 0 && !seen_exp;
            seen_exp = true;
        } else if (c == '+' || c == '-') {
            // A sign is allowed behind an exponent letter, or as a leading minus for a signed
            // type. A leading plus is refused.
            bool after_exp = i > 0 && (pattern[i - 1] == 'e' || pattern[i - 1] == 'E');
            valid = after_exp || (c == '-' && i == 0 && signed_type(type));
        } else if (c == 'x' || c == 'X') {
            // The 'x' must be the second character, behind a '0' or, outside exact mode, a '*',
            // and only integer types take it. From there on the letters a to f are digits.
            valid = i == 1 && (pattern[0] == '0' || (pattern[0] == '*' && !exact)) && integer_type(type);
            hex_digits = valid;
        } else if (c == thousands || c == fraction) {
            continue;
        } else if (c == '*') {
            valid = !exact;
        } else {
            valid = false;
        }
    }
    if (valid && seen_point && !seen_exp && type != ZOQ_VT_DOUBLE) valid = false;
    if (type == ZOQ_VT_BOOL) {
        if (seen_point || seen_exp) valid = false;
        // The words the reading above takes are valid patterns too.
        if (ZOQSearch_NameMatch("true", pattern) || ZOQSearch_NameMatch("false", pattern)) valid = true;
    }
    *ok = valid;
    return value;
}

// ---- Texts of handles ----

bool ZOQSearch_MatchOnCore(ZOQ_File *file, const ZOQ_Value *v, const char *pattern, bool exact) {
    const char *name = handle_text(file, v->status.nameId);
    if (name == nullptr) return false;
    return name_match(on_core_text(name, v->status.secondValue), pattern, exact);
}

bool ZOQSearch_MatchStringPair(ZOQ_File *file, const ZOQ_EnumRef *pair, const char *pattern, bool exact) {
    // The second text is matched before the first is fetched. With a wildcard enum both are
    // written to the same buffer, so fetching both at once would compare one text twice.
    const char *second = pair_text(file, pair, true);
    if (second != nullptr && name_match(second, pattern, exact)) return true;
    const char *first = pair_text(file, pair, false);
    return first != nullptr && name_match(first, pattern, exact);
}

dataset_entry *ZOQSearch_FindStatusThread(const ZOQ_Signal *signal, dataset *set) {
    return find_task_by_record(const_cast<ZOQ_Signal *>(signal), set);
}

// ---- Match callbacks ----

bool ZOQSearch_MatchWildcard(ZOQ_Value *v, search_query *q, search_request *r, scope_node *,
                             ZOQ_Signal *signal, int32_t style) {
    const char *p = r->pattern ? r->pattern : "";
    const bool exact = r->exact != 0;
    ZOQ_File *file = signal->file;
    switch (signal->type) {
    case ZOQ_KindVariable: {
        uint16_t type = variable_type(signal);
        // Answers before any text is made, and so also accepts samples whose type has no text.
        if (std::strcmp(p, "*") == 0) return true;
        // Compares numbers and not texts, so a pattern of "1.50" finds a sample of 1.5. Only a
        // plain value may be used like this.
        if (q && q->value_plain && ZOQSearch_CompareValues(q->value, v->value, type) == 0) return true;
        return ZOQSearch_MatchValue(v->value, type, p, style);
    }
    case ZOQ_KindCore: {
        if (!masked(signal, v, q, &search_query::core_mask)) return false;
        uint16_t code = v->core.code;
        if (code == 1 || code == 2) {
            const ZOQ_Signal *status = v->core.status;
            if (status == nullptr) return false;
            const char *vas = vas_name(status->vasId);
            // "worker@kern*" asks for a task "worker" in an address space that matches "kern*".
            // The part before the sign is copied because the matcher needs a terminated text.
            const char *at = std::strchr(p, '@');
            if (at != nullptr) {
                M.scratch.assign(p, static_cast<size_t>(at - p));
                return name_match(status->name, M.scratch.c_str(), exact) && name_match(vas, at + 1, exact);
            }
            // Without an '@' the task name decides, but a task named "Initial" can also be found
            // by the name of its address space.
            return name_match(status->name, p, exact) ||
                   (status->name && gen_strcasecmp(status->name, "Initial") == 0 &&
                    name_match(vas, p, exact));
        }
        if (code == 3) return name_match(handle_text(file, v->core.text), p, exact);
        if (code & 0x8000) return ZOQSearch_MatchStringPair(file, &v->core.ref, p, exact);
        return false;
    }
    case ZOQ_KindStatus:
        if (!masked(signal, v, q, &search_query::status_mask)) return false;
        if (name_match(handle_text(file, v->status.nameId), p, exact)) return true;
        return v->status.flags[0] && loaded_core_count() >= 2 && ZOQSearch_MatchOnCore(file, v, p, exact);
    case ZOQ_KindEvent:
        return masked(signal, v, q, &search_query::event_mask) &&
               name_match(handle_text(file, v->event.text), p, exact);
    case ZOQ_KindCallstack: {
        if (!masked(signal, v, q, &search_query::function_mask)) return false;
        uint16_t code = v->callstack.code;
        if (code & 0x8000) {
            ZOQ_EnumRef ref;
            return callstack_ref(signal, v, &ref) && ZOQSearch_MatchStringPair(file, &ref, p, exact);
        }
        if (code == ZOQ_CS_STRING_ENTER || code == ZOQ_CS_STRING_LEAVE)
            return name_match(handle_text(file, v->callstack.nameId), p, exact);
        if (!callstack_is_function(code) || (v->callstack.nameId & 1)) return false;
        // The listed functions are already known to match, so a hit here saves reading and
        // comparing the name.
        if (in_function_list(q, v->callstack.functionIndex)) return true;
        return function_name_match(handle_text(file, v->callstack.nameId), p, exact, !exact);
    }
    case ZOQ_KindStringVariable:
        if (!masked(signal, v, q, &search_query::text_mask)) return false;
        if (is_enum_string(signal)) {
            ZOQ_EnumRef ref;
            if (!enum_ref(file, signal->valueType, v->variable.text, &ref)) return false;
            // A wildcard enum may match by either of its texts. For other enums the line below
            // compares the second text only.
            if (ref.wildcard) return ZOQSearch_MatchStringPair(file, &ref, p, exact);
        }
        return name_match(string_variable_text(signal, v), p, exact);
    case ZOQ_KindStack:
        return v->value != 0 && name_match(handle_text(file, v->stack.text), p, exact);
    case ZOQ_KindGeneric:
        return v->value != 0 && name_match(generic_text(signal, v), p, exact);
    case ZOQ_KindTransfer:
        return false; // transfers carry no text
    default:
        MATCH_FATAL();
    }
}

bool ZOQSearch_MatchRegex(ZOQ_Value *v, search_query *, search_request *r, scope_node *, ZOQ_Signal *signal,
                          int32_t) {
    // A word of 0 means that there is no value, except for a Variable, where 0 is an ordinary
    // sample.
    if (value_word(signal, v) == 0 && signal->type != ZOQ_KindVariable) return false;
    ZOQ_File *file = signal->file;
    switch (signal->type) {
    case ZOQ_KindVariable: {
        const char *text = sample_text(variable_type(signal), v->value, 0, false);
        if (text == nullptr) return false;
        if (regex_ok(r, text)) return true;
        char thousands = ',';
        YAxis_GetSeparators(nullptr, &thousands, nullptr);
        // The first try sees the digit groups, as in "1,234", and the second sees "1234", so an
        // expression anchored at both ends can match either form. The removal changes the buffer
        // that text points to, so the first try has to come before it.
        strutil_remove_char(M.value_text, thousands);
        return regex_ok(r, M.value_text);
    }
    case ZOQ_KindCore: {
        uint16_t code = v->core.code;
        if (code == 1 || code == 2) return regex_ok(r, thread_text(v->core.status));
        if (code == 3) return regex_ok(r, handle_text(file, v->core.text));
        return regex_ok(r, core_enum_text(signal, v));
    }
    case ZOQ_KindStatus:
        return regex_ok(r, status_text(signal, v));
    case ZOQ_KindEvent:
        return regex_ok(r, event_text(file, v));
    case ZOQ_KindCallstack:
        return regex_ok(r, callstack_text(signal, v));
    case ZOQ_KindStack:
        return regex_ok(r, handle_text(file, v->stack.text));
    case ZOQ_KindStringVariable:
        return regex_ok(r, string_variable_text(signal, v));
    case ZOQ_KindGeneric:
        return regex_ok(r, generic_text(signal, v));
    case ZOQ_KindTransfer:
        return false;
    default:
        MATCH_FATAL();
    }
}

// ---- Mask builders ----

uint64_t ZOQSearch_MatchFunctionName(const char *pattern, dataset_vas *vas, llist_node **functions,
                                     int32_t start, int32_t step, uint8_t stop_at_mismatch,
                                     const uint64_t *index) {
    if (vas == nullptr || vas->signal == nullptr) return 0;
    int64_t count = ZOQ_GetVasExecutableInfo(vas->signal);
    const name_index_record *rec = index ? index_record(vas) : nullptr;
    // Keeps i inside the index array, which has only as many entries as there were functions when
    // it was built.
    if (rec != nullptr && rec->indexes == index && rec->count < count)
        count = rec->count; // functions added since the index was built are not in it
    const bool exact = global_exact();
    const bool fallbacks = xswitch_values[XSW_CPPSearch] != 0;
    bool collecting = functions != nullptr;
    int held = collecting ? llist_length(*functions) : 0;
    uint64_t result = 0;
    // The step may be -1, so both ends are tested. The position i counts places in the index when
    // one is given, and function numbers otherwise.
    for (int64_t i = start; i >= 0 && i < count; i += step) {
        uint64_t function = index ? index[i] : static_cast<uint64_t>(i);
        uint64_t signature = 0;
        uint32_t id = 0;
        const char *name = function_name(vas->signal, function, &signature, &id);
        if (!function_name_match(name, pattern, exact, fallbacks)) {
            // In a walk over the sorted index the matching names lie side by side, so the first
            // miss ends that direction.
            if (stop_at_mismatch) break;
            continue;
        }
        // The union of the signatures becomes the mask that masked() tests values against, so a
        // function left out here would never be found.
        result |= signature;
        if (!collecting) continue;
        // held starts at the length of the list passed in, so two walks over the same list share
        // one limit. The twelfth match frees the whole list, because a partial one would look
        // complete; the mask goes on growing.
        if (held < MAX_FUNCTION_IDS) {
            auto *item = static_cast<uint64_t *>(gen_calloc_hook(1, sizeof(uint64_t)));
            *item = id;
            *functions = llist_prepend(*functions, item);
            held++;
        } else {
            free_function_list(functions);
            collecting = false;
        }
    }
    return result;
}

uint64_t ZOQSearch_FunctionMasks(const char *pattern, dataset_vas *vas, llist_node **functions) {
    if (vas == nullptr || vas->signal == nullptr || pattern == nullptr) return 0;
    const bool cpp = xswitch_values[XSW_CPPSearch] != 0;
    const char *star = std::strchr(pattern, '*');
    const size_t length = std::strlen(pattern);
    // True for "read*" but not for "*" alone, which has no prefix to search for, nor for "re*d",
    // whose first star is not the last character.
    const bool trailing = star != nullptr && star == pattern + length - 1 && star != pattern;
    const uint64_t *index = cpp ? nullptr : ZOQSearch_NameIndexOf(vas);
    const int64_t count = ZOQ_GetVasExecutableInfo(vas->signal);
    // A binary search needs the sorted index of every function: without one
    // (not built, or built before functions were added) all are walked.
    const bool sorted = index != nullptr && index_record(vas)->count == count;
    // C++ search also matches parts inside a name, which the sort order cannot locate, so it walks
    // all functions. The same goes for patterns with a star elsewhere.
    if (cpp || !(star == nullptr || trailing) || !sorted)
        return ZOQSearch_MatchFunctionName(pattern, vas, functions, 0, 1, 0, nullptr);

    int64_t lo = 0, hi = count - 1, hit = -1;
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        const char *name =
            function_name(vas->signal, index ? index[mid] : static_cast<uint64_t>(mid), nullptr, nullptr);
        if (name == nullptr) name = "";
        // For "read*" the first four characters are compared, so every name with that prefix
        // counts as equal and the search stops at any one of them.
        int c = trailing ? gen_strncasecmp(pattern, name, static_cast<int>(length - 1))
                         : gen_strcasecmp(pattern, name);
        if (c == 0) {
            hit = mid;
            break;
        }
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    if (hit < 0) return 0;
    // The hit can lie anywhere among the equal names, so one walk goes down from it and a second
    // goes up from the next place. The second starts at hit + 1 so that the hit is not listed
    // twice.
    uint64_t down =
        ZOQSearch_MatchFunctionName(pattern, vas, functions, static_cast<int32_t>(hit), -1, 1, index);
    llist_node **up_list = functions;
    // A match was found, yet the list is empty, so it was given up. Handing it to the upward walk
    // would fill it again with only some of the matches.
    if (functions != nullptr && down != 0 && *functions == nullptr)
        up_list = nullptr; // the downward walk overflowed the list
    return down |
           ZOQSearch_MatchFunctionName(pattern, vas, up_list, static_cast<int32_t>(hit + 1), 1, 1, index);
}

uint64_t ZOQSearch_EnumValueMasks(const char *pattern, ZOQ_File *file, llist_node **) {
    if (file == nullptr) return 0;
    const bool exact = global_exact();
    uint64_t result = 0;
    const uint32_t enums = ZOQ_GetEnumCount(file);
    for (uint32_t i = 0; i < enums; i++) {
        ZOQ_Enum *e = ZOQ_GetEnum(file, i);
        // Status enumerations are left to ZOQSearch_StatusValueMasks(), which knows about core
        // names and uses a different signature.
        if (e->record.statusEnum) continue;
        const uint64_t values = e->record.values.numEntries;
        if (e->record.wildcard) {
            // Records carry the signature of their own value number, which
            // the formatted texts depend on: any of them may match.
            if (values != 0) result = ~0ull;
            continue;
        }
        for (uint64_t j = 0; j < values; j++) {
            ZOQ_EnumRef ref;
            ZOQ_GetEnumEntryRef(file, &ref, static_cast<uint16_t>(i | 0x8000), static_cast<int32_t>(j));
            // The signature is that of the value number, the same one that value_word() gives for
            // an enum-valued string record.
            if (ZOQSearch_MatchStringPair(file, &ref, pattern, exact)) result |= ZOQ_SignatureOfInt(j);
        }
    }
    return result;
}

uint64_t ZOQSearch_StatusValueMasks(const char *pattern, ZOQ_File *file, llist_node **, uint16_t enum_key,
                                    dataset *set) {
    if (file == nullptr) return 0;
    // The key may come with or without the enum bit, as only the lower 15 bits are used. An index
    // out of range or an enum that is not a status enum gives an empty mask.
    const uint32_t e_index = enum_key & 0x7FFF;
    if (e_index >= ZOQ_GetEnumCount(file)) return 0;
    ZOQ_Enum *e = ZOQ_GetEnum(file, e_index);
    if (!e->record.statusEnum) return 0;
    const bool exact = global_exact();
    const uint32_t cores = set ? set->core_count : 0;
    uint64_t result = 0;
    const uint64_t values = e->record.values.numEntries;
    for (uint64_t j = 0; j < values; j++) {
        ZOQ_Value v{};
        ZOQ_GetStatusValue(file, static_cast<uint16_t>(e_index | 0x8000), static_cast<int32_t>(j), &v);
        const char *name = handle_text(file, v.status.nameId);
        if (name == nullptr) continue;
        bool match = name_match(name, pattern, exact);
        if (!match && v.status.flags[0] && cores > 1) {
            // The name is copied: the core texts reuse the composed buffer.
            std::string copy = name;
            // Stops at the first core that fits. With four cores and "*core 3", the plain name
            // "Running" misses and cores 0 to 2 miss before "Running on Core 3" matches.
            for (uint32_t c = 0; c < cores && !match; c++)
                match = name_match(on_core_text(copy.c_str(), c), pattern, exact);
        }
        // The bit records of this status carry (see ZOQ_SignatureOfStatus).
        if (match) result |= ZOQ_SignatureOfStatus(static_cast<uint8_t>(j), false, 0);
    }
    return result;
}

uint64_t ZOQSearch_EnumMasks(const char *, ZOQ_File *file, llist_node **) {
    if (file != nullptr) ZOQ_GetStringBytes(file, nullptr, nullptr);
    // With all bits set, masked() lets every nonzero value through, and the decision is left to
    // the text comparison.
    return ~0ull;
}

// ---- Function-name index ----

int ZOQSearch_NameIndexCompare(void *context, const void *a, const void *b) {
    // The sorted elements are function numbers, so the address space's signal comes in as the
    // context to look the names up.
    auto *vas = static_cast<ZOQ_Signal *>(context);
    // Two texts at once: the reader keeps the two latest ephemeral texts.
    const char *x = function_name(vas, *static_cast<const uint64_t *>(a), nullptr, nullptr);
    const char *y = function_name(vas, *static_cast<const uint64_t *>(b), nullptr, nullptr);
    return gen_strcasecmp(x, y);
}

// The size is ignored because the only array sorted with this holds 64-bit numbers.
void ZOQSearch_NameIndexSwap(void *a, void *b, size_t) {
    uint64_t *x = static_cast<uint64_t *>(a), *y = static_cast<uint64_t *>(b);
    uint64_t t = *x;
    *x = *y;
    *y = t;
}

// Builds the index of one address space and can be called again at no cost: a record with a count
// is kept as it is. Functions added later do not cause a rebuild; the search notices the different
// count and walks all of them.
void ZOQSearch_BuildNameIndex(dataset *set, uint32_t vas_index) {
    if (set == nullptr || vas_index >= set->vas_count) return;
    // A table made for another dataset is dropped; its address-space
    // pointers are only compared, never followed.
    if (M.index_table != nullptr && (M.index_set != set || M.index_count != set->vas_count))
        ZOQSearch_FreeNameIndex();
    if (M.index_table == nullptr) {
        M.index_table =
            static_cast<name_index_record *>(gen_calloc_hook(set->vas_count, sizeof(name_index_record)));
        M.index_count = set->vas_count;
        M.index_set = set;
    }
    name_index_record &rec = M.index_table[vas_index];
    dataset_vas *vas = set->vases[vas_index];
    // A new table is zeroed, so this also fills in a record used for the first time. A different
    // address space at the same place makes the old order useless.
    if (rec.vas != vas) {
        gen_free_hook(rec.indexes);
        rec = name_index_record{0, vas, nullptr};
    }
    if (rec.count >= 1 || vas == nullptr || vas->signal == nullptr) return;
    uint32_t count = ZOQ_GetVasExecutableInfo(vas->signal);
    if (count == 0) return;
    gen_free_hook(rec.indexes);
    rec.indexes = static_cast<uint64_t *>(gen_calloc_hook(count, sizeof(uint64_t)));
    // Sorting starts from the numbers in their natural order; only these numbers move, never the
    // functions.
    for (uint32_t i = 0; i < count; i++)
        rec.indexes[i] = i;
    gen_qsort(vas->signal, rec.indexes, count, sizeof(uint64_t), ZOQSearch_NameIndexCompare,
              ZOQSearch_NameIndexSwap);
    // Set after the sort, because a count of at least 1 is what marks the index as ready for use.
    rec.count = static_cast<int32_t>(count);
}

// NULL covers both an address space without a record and one whose index is not built; callers
// then walk the functions in order.
const uint64_t *ZOQSearch_NameIndexOf(const dataset_vas *vas) {
    name_index_record *rec = index_record(vas);
    return rec && rec->count >= 1 ? rec->indexes : nullptr;
}

void ZOQSearch_FreeNameIndex() {
    for (uint32_t i = 0; i < M.index_count; i++)
        gen_free_hook(M.index_table[i].indexes);
    gen_free_hook(M.index_table);
    // The table pointer and count are cleared together, since index_record() trusts the count and
    // the next build tests the pointer.
    M.index_table = nullptr;
    M.index_count = 0;
    M.index_set = nullptr;
}

void ZOQSearch_FreeValueText() {
    M.value_text[0] = '\0';
    M.generic_text[0] = '\0';
    M.composed[0] = '\0';
    // Swapping with an empty string releases the memory; clear() may keep it. The static buffers
    // can only be emptied.
    std::string().swap(M.scratch);
}

// ---- The pattern ----

void ZOQSearch_SetPattern(search_request *r, const char *text) {
    // The old pattern is freed before the new text is copied, so text must not point to the
    // request's own pattern.
    ZOQSearch_FreePattern(r);
    r->pattern = gen_strdup(text ? text : "");
    auto *re = static_cast<regex_t *>(gen_calloc_hook(1, sizeof(regex_t)));
    // No flags are given, so the expression is case sensitive, unlike the wildcard walk. If it
    // does not compile, compiled stays NULL and regular expression matches fail, while the pattern
    // text still serves the wildcard search.
    r->compile_status = regcomp(re, r->pattern, 0);
    if (r->compile_status == 0)
        r->compiled = re;
    else
        gen_free_hook(re);
}

// Expects the fields to be either NULL or owned by the request. regfree() releases what the
// compiled expression holds and the structure itself is freed after it.
void ZOQSearch_FreePattern(search_request *r) {
    if (r->compiled) {
        regfree(static_cast<regex_t *>(r->compiled));
        gen_free_hook(r->compiled);
        r->compiled = nullptr;
    }
    // Any value but 0 stands for "not compiled", so a request without a pattern does not look like
    // one with a good expression.
    r->compile_status = 1;
    gen_free_hook(r->pattern);
    r->pattern = nullptr;
}

// ---- Texts of a matched entry ----

const char *ZOQSearch_TypeWord(const ZOQ_Signal *signal) {
    switch (signal->type) {
    case ZOQ_KindVariable:
    case ZOQ_KindGeneric:
        return "\"Value\"";
    case ZOQ_KindCore:
        return "\"Core\"";
    case ZOQ_KindStatus:
        return "\"Status\"";
    case ZOQ_KindEvent:
        return "\"Event\"";
    case ZOQ_KindCallstack:
        return "\"Call\"";
    case ZOQ_KindStringVariable:
        return "\"String\"";
    case ZOQ_KindStack:
        return "\"Enter\"";
    default:
        MATCH_FATAL();
    }
}

// The result may be NULL, and it may lie in one of the module's buffers, so it has to be written
// out or copied before the next match. The style and the half-space choice matter for Variables
// only.
const char *ZOQSearch_ValueText(ZOQ_Value *v, const ZOQ_Signal *signal, int32_t style,
                                bool keep_half_spaces) {
    ZOQ_File *file = signal->file;
    switch (signal->type) {
    case ZOQ_KindVariable:
        return sample_text(variable_type(signal), v->value, style, keep_half_spaces);
    case ZOQ_KindCore: {
        uint16_t code = v->core.code;
        if (code == 1 || code == 2) return thread_text(v->core.status);
        if (code == 3) return handle_text(file, v->core.text);
        return core_enum_text(signal, v);
    }
    case ZOQ_KindStatus:
        return status_text(signal, v);
    case ZOQ_KindEvent:
        return event_text(file, v);
    case ZOQ_KindCallstack:
        return callstack_text(signal, v);
    case ZOQ_KindStringVariable:
        return string_variable_text(signal, v);
    case ZOQ_KindStack:
        return handle_text(file, v->stack.text);
    case ZOQ_KindGeneric:
        return generic_text(signal, v);
    default:
        MATCH_FATAL();
    }
}
