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
