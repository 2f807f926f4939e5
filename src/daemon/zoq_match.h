// Matching of search results: wildcard names (ASCII case-insensitive, '*'
// gaps), exact mode, regular expressions, the fallbacks for scoped and
// template function names, the parsing of a pattern as a value, the match
// callbacks of each signal kind, the signature-mask builders and the sorted
// function-name index.
//
// The index table is owned here (ZOQSearch_FreeNameIndex frees it) and made
// for one dataset (building for another drops it); function-id lists belong
// to the query that passed them (items are u64s from the allocation hooks).
// Value texts live in static buffers that each match overwrites. Names and
// values read the loaded dataset (daemon_state.loaded) for core counts,
// address-space names and tasks. Kinds and value types without a rule are
// fatal assertions; Transfer values never match.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/zoq_search.h"

struct dataset;
struct dataset_vas;
struct dataset_entry;
struct ZOQ_File;
struct ZOQ_Signal;
struct ZOQ_Value;

// Wildcard match of a name ('*' any run, ASCII case ignored, a final segment
// anchored at the text's end); in exact mode (searcher_state.request.exact)
// byte-for-byte equality. A NULL text never matches in wildcard mode.
bool ZOQSearch_NameMatch(const char *text, const char *pattern);
// The wildcard match, template argument lists of the name left out where
// characters are compared one by one; an empty name never matches.
bool ZOQSearch_NameMatchNoTemplates(const char *name, const char *pattern);
// The first place in text holding the first n characters of segment (fewer
// when it is shorter), ASCII case ignored; NULL when none.
const char *ZOQSearch_FindCaseless(const char *text, const char *segment, int32_t n);
// The name of a function signature without its scope, parameter list kept
// ("get(int)" of "ns::Box<int>::get(int)"; "operator new(size_t)" keeps the
// word "operator"); NULL without a parameter list or with nothing before
// the name.
const char *ZOQSearch_UnqualifiedName(const char *signature);

// The match callbacks (see search_match_fn).
bool ZOQSearch_MatchWildcard(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder,
                             ZOQ_Signal *signal, int32_t style);
bool ZOQSearch_MatchRegex(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder,
                          ZOQ_Signal *signal, int32_t style);

// The sample's plain number text, then its display text (style 3
// hexadecimal), matched by name.
bool ZOQSearch_MatchValue(uint64_t value, uint16_t type, const char *pattern, int32_t style);
// -1, 0, 1 by the value type; a NaN equals only a NaN.
int ZOQSearch_CompareValues(uint64_t a, uint64_t b, uint16_t type);
// The pattern read as a value of the signal's value type, in the locale's
// display form. *ok: the text is a valid number of the type; *plain: it has
// no '*' but one at its end (none in exact mode). Returns what was read.
uint64_t ZOQSearch_ParseValue(const char *pattern, const ZOQ_Signal *signal, uint8_t *ok, uint8_t *plain);
// "<status name> on Core <n>" of a Status value, matched by name (exact: byte
// for byte).
bool ZOQSearch_MatchOnCore(ZOQ_File *file, const ZOQ_Value *v, const char *pattern, bool exact);
// The text of the pair's second handle, else of its first; a pair of a
// wildcard enum is formatted: each text is a printf format of the pair's
// argument (its value number).
bool ZOQSearch_MatchStringPair(ZOQ_File *file, const ZOQ_EnumRef *pair, const char *pattern, bool exact);
dataset_entry *ZOQSearch_FindStatusThread(const ZOQ_Signal *signal, dataset *set);

// Signature bits of the address space's functions whose names match; the ids
// of up to 11 of them are prepended to *functions (a twelfth match frees the
// list and leaves it empty). Without CPPSearch a name-prefix pattern is
// looked up in the name index.
uint64_t ZOQSearch_FunctionMasks(const char *pattern, dataset_vas *vas, llist_node **functions);
// Walks functions start, start + step, ... (through index when given),
// stopping at the first mismatch when asked; functions NULL collects no ids.
uint64_t ZOQSearch_MatchFunctionName(const char *pattern, dataset_vas *vas, llist_node **functions,
                                     int32_t start, int32_t step, uint8_t stop_at_mismatch,
                                     const uint64_t *index);
// Signature bits of the matching values of every enumeration but status
// ones; a wildcard enumeration gives every bit.
uint64_t ZOQSearch_EnumValueMasks(const char *pattern, ZOQ_File *file, llist_node **functions);
// Signature bits of the matching values of the status enumeration enum_key,
// per-core values also by "<name> on Core <n>" for each core of set.
uint64_t ZOQSearch_StatusValueMasks(const char *pattern, ZOQ_File *file, llist_node **functions,
                                    uint16_t enum_key, dataset *set);
// Every bit.
uint64_t ZOQSearch_EnumMasks(const char *pattern, ZOQ_File *file, llist_node **functions);

// Sorts the functions of the set's address space vas_index by name, once.
void ZOQSearch_BuildNameIndex(dataset *set, uint32_t vas_index);
// The sort of a name index: context is the address space's ZOQ_Signal, the
// elements u64 function indexes compared by name (ASCII case ignored).
int ZOQSearch_NameIndexCompare(void *context, const void *a, const void *b);
void ZOQSearch_NameIndexSwap(void *a, void *b, size_t size);
// The sorted function indexes of an address space, NULL when none is built.
const uint64_t *ZOQSearch_NameIndexOf(const dataset_vas *vas);
void ZOQSearch_FreeNameIndex();
// Clears the static value texts.
void ZOQSearch_FreeValueText();

// The pattern command: stores text as the request's pattern and compiles it
// with flags 0 (compile_status gets the result); the old expression is freed.
void ZOQSearch_SetPattern(search_request *r, const char *text);
// Frees the pattern and the compiled expression (compile_status 1).
void ZOQSearch_FreePattern(search_request *r);

// The texts of a matched entry as the filter reports them: the type word
// (quoted) and the value text (unquoted; NULL when there is none). The value
// text lives in a static buffer or the reader's string buffers, valid until
// the next call or string lookup. style is the display style of a Variable
// (0 for other kinds). keep_half_spaces keeps the 0xFF bytes. A Core value
// whose thread no task of the loaded dataset holds has no text.
const char *ZOQSearch_TypeWord(const ZOQ_Signal *signal);
const char *ZOQSearch_ValueText(ZOQ_Value *v, const ZOQ_Signal *signal, int32_t style, bool keep_half_spaces);
