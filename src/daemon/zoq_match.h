// Matching of search results: wildcard names (ASCII case-insensitive, '*'
// gaps), exact mode, regular expressions, the fallbacks for scoped and
// template function names, the parsing of a pattern as a value, the match
// callbacks of each signal kind, the signature-mask builders and the sorted
// function-name index.
//
// The index table is owned here (ZOQSearch_FreeNameIndex frees it); value
// texts live in static buffers that each match overwrites.
#pragma once

#include <cstdint>

#include "daemon/zoq_search.h"

struct dataset;
struct dataset_vas;
struct dataset_entry;
struct ZOQ_File;
struct ZOQ_Signal;
struct ZOQ_Value;

bool ZOQSearch_NameMatch(const char *text, const char *pattern);
bool ZOQSearch_NameMatchNoTemplates(const char *name, const char *pattern);
const char *ZOQSearch_FindCaseless(const char *text, const char *segment, int32_t n);
const char *ZOQSearch_UnqualifiedName(const char *signature);

// The match callbacks (see search_match_fn).
bool ZOQSearch_MatchWildcard(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder,
                             ZOQ_Signal *signal, int32_t style);
bool ZOQSearch_MatchRegex(ZOQ_Value *v, search_query *q, search_request *r, scope_node *holder,
                          ZOQ_Signal *signal, int32_t style);

bool ZOQSearch_MatchValue(uint64_t value, uint16_t type, const char *pattern, int32_t style);
int ZOQSearch_CompareValues(uint64_t a, uint64_t b, uint16_t type);
uint64_t ZOQSearch_ParseValue(const char *pattern, const ZOQ_Signal *signal, uint8_t *ok, uint8_t *plain);
bool ZOQSearch_MatchOnCore(ZOQ_File *file, const ZOQ_Value *v, const char *pattern);
// handles: the pair's two string ids; formatted/argument: the pair's format mark and argument.
bool ZOQSearch_MatchStringPair(ZOQ_File *file, const ZOQ_EnumRef *pair, const char *pattern);
dataset_entry *ZOQSearch_FindStatusThread(const ZOQ_Signal *signal, dataset *set);

uint64_t ZOQSearch_FunctionMasks(const char *pattern, dataset_vas *vas, llist_node **functions);
uint64_t ZOQSearch_MatchFunctionName(const char *pattern, dataset_vas *vas, llist_node **functions, int32_t start,
                                     int32_t step, uint8_t stop_at_mismatch, const uint64_t *index);
uint64_t ZOQSearch_EnumValueMasks(const char *pattern, ZOQ_File *file, llist_node **functions);
uint64_t ZOQSearch_StatusValueMasks(const char *pattern, ZOQ_File *file, llist_node **functions, uint16_t enum_key,
                                    dataset *set);
uint64_t ZOQSearch_EnumMasks(const char *pattern, ZOQ_File *file, llist_node **functions);

void ZOQSearch_BuildNameIndex(dataset *set, uint32_t vas_index);
void ZOQSearch_FreeNameIndex();
void ZOQSearch_FreeValueText();

// The pattern command: stores text as the request's pattern and compiles it
// with flags 0 (compile_status gets the result); the old expression is freed.
void ZOQSearch_SetPattern(search_request *r, const char *text);
// Frees the pattern and the compiled expression (compile_status 1).
void ZOQSearch_FreePattern(search_request *r);

// The texts of a matched entry as the filter reports them (static buffers
// overwritten by the next call): the type word (quoted) and the value text
// (unquoted; NULL when there is none). style is the display style of a
// Variable (0 for other kinds). keep_half_spaces keeps the 0xFF bytes.
const char *ZOQSearch_TypeWord(const ZOQ_Signal *signal);
const char *ZOQSearch_ValueText(ZOQ_Value *v, const ZOQ_Signal *signal, int32_t style, bool keep_half_spaces);
