#include "daemon/zoq_match.h"

#include <pcre2posix.h>

#include "foundation/genalloc.h"
#include "foundation/genstr.h"

void ZOQSearch_BuildNameIndex(dataset *, uint32_t) {}
void ZOQSearch_FreeNameIndex() {}
void ZOQSearch_FreeValueText() {}

void ZOQSearch_SetPattern(search_request *r, const char *text) {
    ZOQSearch_FreePattern(r);
    r->pattern = gen_strdup(text ? text : "");
    auto *re = static_cast<regex_t *>(gen_calloc_hook(1, sizeof(regex_t)));
    r->compile_status = regcomp(re, r->pattern, 0);
    if (r->compile_status == 0)
        r->compiled = re;
    else
        gen_free_hook(re);
}

void ZOQSearch_FreePattern(search_request *r) {
    if (r->compiled) {
        regfree(static_cast<regex_t *>(r->compiled));
        gen_free_hook(r->compiled);
        r->compiled = nullptr;
    }
    r->compile_status = 1;
    gen_free_hook(r->pattern);
    r->pattern = nullptr;
}

// Stand-ins until matching lands.
bool ZOQSearch_NameMatch(const char *, const char *) { return false; }
bool ZOQSearch_NameMatchNoTemplates(const char *, const char *) { return false; }
const char *ZOQSearch_FindCaseless(const char *, const char *, int32_t) { return nullptr; }
const char *ZOQSearch_UnqualifiedName(const char *) { return nullptr; }
bool ZOQSearch_MatchWildcard(ZOQ_Value *, search_query *, search_request *, scope_node *, ZOQ_Signal *, int32_t) {
    return false;
}
bool ZOQSearch_MatchRegex(ZOQ_Value *, search_query *, search_request *, scope_node *, ZOQ_Signal *, int32_t) {
    return false;
}
bool ZOQSearch_MatchValue(uint64_t, uint16_t, const char *, int32_t) { return false; }
int ZOQSearch_CompareValues(uint64_t, uint64_t, uint16_t) { return 0; }
uint64_t ZOQSearch_ParseValue(const char *, const ZOQ_Signal *, uint8_t *ok, uint8_t *plain) {
    *ok = 0;
    *plain = 0;
    return 0;
}
bool ZOQSearch_MatchOnCore(ZOQ_File *, const ZOQ_Value *, const char *) { return false; }
bool ZOQSearch_MatchStringPair(ZOQ_File *, const ZOQ_EnumRef *, const char *) { return false; }
dataset_entry *ZOQSearch_FindStatusThread(const ZOQ_Signal *, dataset *) { return nullptr; }
uint64_t ZOQSearch_FunctionMasks(const char *, dataset_vas *, llist_node **) { return 0; }
uint64_t ZOQSearch_MatchFunctionName(const char *, dataset_vas *, llist_node **, int32_t, int32_t, uint8_t,
                                     const uint64_t *) {
    return 0;
}
uint64_t ZOQSearch_EnumValueMasks(const char *, ZOQ_File *, llist_node **) { return 0; }
uint64_t ZOQSearch_StatusValueMasks(const char *, ZOQ_File *, llist_node **, uint16_t, dataset *) { return 0; }
uint64_t ZOQSearch_EnumMasks(const char *, ZOQ_File *, llist_node **) { return ~0ull; }
const char *ZOQSearch_TypeWord(const ZOQ_Signal *) { return "\"Value\""; }
const char *ZOQSearch_ValueText(ZOQ_Value *, const ZOQ_Signal *, int32_t, bool) { return nullptr; }
