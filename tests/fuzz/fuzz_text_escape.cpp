// Texts through the quoting writers and the number text: JSON quoting gives
// ASCII without control bytes between quotes; the daemon's and the event loop's quoting read
// back to the text; a double's text reads back to the same text.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eventloop/ut_quote.h"
#include "foundation/genalloc.h"
#include "fuzz_entries.h"
#include "runloop/strutil.h"
#include "storage/common/zoq_json.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

} // namespace

int fuzz_text_escape(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    char *json = json_quote_string(text.c_str());
    size_t n = std::strlen(json);
    check(n >= 2 && json[0] == '"' && json[n - 1] == '"');
    for (size_t i = 0; i < n; i++) // control bytes and bytes above 127 are escaped
        check(static_cast<unsigned char>(json[i]) >= 32 && static_cast<unsigned char>(json[i]) <= 127);
    gen_free_hook(json);

    char *quoted = strutil_quote(text.c_str());
    char *back = strutil_unquote(quoted);
    check(back != nullptr && text == back);
    gen_free_hook(back);
    gen_free_hook(quoted);

    char *ut = ut_quote(text.c_str());
    const char *end = nullptr;
    char *ut_back = ut_unquote(ut, &end);
    check(ut_back != nullptr && text == ut_back);
    gen_free_hook(ut_back);
    gen_free_hook(ut);

    const char *after = nullptr;
    double value = json_parse_double(text.c_str(), &after);
    char first[64], second[64];
    json_format_double(first, sizeof first, value);
    json_format_double(second, sizeof second, json_parse_double(first, nullptr));
    check(std::strcmp(first, second) == 0);
    if (size >= 8) {
        double raw;
        std::memcpy(&raw, data, sizeof raw);
        json_format_double(first, sizeof first, raw);
        json_format_double(second, sizeof second, json_parse_double(first, nullptr));
        check(std::strcmp(first, second) == 0);
    }
    return 0;
}
