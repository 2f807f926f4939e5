/*
 * Turns the fixed-width stamp records into version numbers and texts, and answers questions about
 * a constant table of releases. The version getters call parse() first, which fills the shared
 * state once, so callers need no set order. The installation sequence number is read from a file
 * on first use and cached in the same state. The lookups by release name go through
 * gen_release_index and touch only the table.
 */
#include "foundation/genver.h"

#include <cstring>
#include <initializer_list>

#include "foundation/genalloc.h"
#include "foundation/gendirs.h"
#include "foundation/genformat.h"
#include "foundation/genfile.h"
#include "foundation/gennum.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"

namespace {

constexpr int kMarkerSize = 4;     // "@(#)"
constexpr int kVersionOffset = 26; // the version part of the product record
constexpr const char kProductPlaceholder[] = "2000    ";

// parsed says that the record was looked at, found that it held a usable major number. seqnum
// stays -1 until the first lookup. text is overwritten by the next call that formats a version, so
// an earlier returned pointer then shows the new text.
struct VersionState {
    bool parsed = false;
    bool found = false;
    int major = 0, minor = 0, patch = 0;
    int seqnum = -1;
    char text[160] = {};
};
VersionState ver;

// The releases of the product with their installation sequence numbers;
// row 0 is the fallback.
struct Release {
    const char *name;
    // Both ends belong to the range.
    int first;
    int last;
};
constexpr Release kReleases[] = {
    {"1.0", 1000, 1999},
};
constexpr int kFallbackRelease = 0;

bool all_blank(const char *p, const char *end) {
    for (; p < end; p++)
        if (*p != ' ') return false;
    return true;
}

// Field rules common to the customer, directory and version-control records.
const char *record_field(const char *record, const char *placeholder, int field) {
    const char *text = record + kMarkerSize;
    if (field == 1) return text;
    if (field == 3) {
        // The placeholder must be followed by blanks up to the end of the record; a text that
        // merely begins with it counts as filled in.
        size_t n = strlen(placeholder);
        if (strncmp(text, placeholder, n) == 0 && all_blank(text + n, record + gen_stamps::kRecordSize))
            return nullptr;
        return text;
    }
    return record;
}

void parse() {
    if (ver.parsed) return;
    // Set before the work, so a failed parse is remembered too and not repeated.
    ver.parsed = true;
    const char *p = gen_getstamp(2);
    // Skips leading words, so "Version 2.3.4" is read from the 2.
    while (*p && !(*p >= '0' && *p <= '9'))
        p++;
    char *end = nullptr;
    long major = *p ? static_cast<int32_t>(gen_strtoul_checked(p, &end, 0)) : 0;
    // No digits, a major of 0 and a value that turns negative as a 32-bit int all end here; minor
    // and patch keep their 0, which gives 7.0.0.
    if (major <= 0) {
        ver.major = 7;
        ver.found = false;
        return;
    }
    ver.found = true;
    ver.major = static_cast<int>(major);
    // Each number starts one past the dot that ended the previous one: "2.3.4" gives 2, 3 and 4,
    // while "2.3" leaves patch at 0.
    if (end && *end == '.') {
        ver.minor = static_cast<int32_t>(gen_strtoul_checked(end + 1, &end, 0));
        if (end && *end == '.') ver.patch = static_cast<int32_t>(gen_strtoul_checked(end + 1, &end, 0));
    }
    if (ver.minor < 0) ver.minor = 0;
    if (ver.patch < 0) ver.patch = 0;
}

} // namespace

const char *gen_getstamp(int field) {
    const char *record = gen_stamps::product;
    switch (field) {
    case 1:
        return record + kMarkerSize;
    case 2:
        return record + kVersionOffset;
    case 3:
        if (strncmp(record + kVersionOffset, kProductPlaceholder, strlen(kProductPlaceholder)) == 0 &&
            all_blank(record + 40, record + 127))
            return nullptr;
        return record + kVersionOffset;
    default:
        return record;
    }
}

const char *gen_getcustomerstamp(int field) {
    return record_field(gen_stamps::customer, "[Customer version stamp space]", field);
}
const char *gen_getdirstamp(int field) {
    return record_field(gen_stamps::directory, "[Directory]", field);
}
const char *gen_getvcstamp(int field) {
    return record_field(gen_stamps::vcinfo, "[VCInfo]", field);
}
const char *gen_getstamp_text() {
    return gen_getstamp(0);
}

int64_t gen_getbuildword(int i) {
    if (i < 0 || i > 9) return -1;
    // The words are stored last to first: word 0 lies at offset 36 and word 9 at offset 0. The
    // bytes 1, 2, 3, 4 give 0x01020304. The unsigned sum is widened to 64 bits, so a word with its
    // top bit set stays positive and cannot be mistaken for -1.
    const unsigned char *b = gen_stamps::build_words + 36 - 4 * i;
    return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
           (static_cast<uint32_t>(b[2]) << 8) | b[3];
}

bool gen_parse_version() {
    parse();
    return ver.found;
}

int gen_getversion(int *minor, int *patch) {
    parse();
    if (minor) *minor = ver.minor;
    if (patch) *patch = ver.patch;
    return ver.major;
}

int gen_getmajorversion() {
    return gen_getversion(nullptr, nullptr);
}

const char *gen_getversion_string(bool full) {
    parse();
    // NULL here means the placeholder is still in the record, and the text is then built from the
    // parsed numbers.
    const char *part = gen_getstamp(3);
    if (part && !gen_isblankstr(part)) {
        if (!full) return part;
        if (gen_strncaseeq(part, "Version ", 8)) {
            // Replaces the eight characters of "Version " by "V" and cuts off the record's blank
            // padding below: "Version 2.3.4   " becomes "V2.3.4".
            gen_snprintf(ver.text, sizeof ver.text, "V%.120s", part + 8);
            size_t n = strlen(ver.text);
            while (n > 0 && (ver.text[n - 1] == ' ' || ver.text[n - 1] == '\t'))
                ver.text[--n] = '\0';
            return ver.text;
        }
    }
    const char *prefix = full ? "V" : "Version ";
    // A patch of 0 is left out, so 2.3.0 reads "V2.3" or "Version 2.3".
    if (ver.patch != 0)
        gen_snprintf(ver.text, sizeof ver.text, "%s%d.%d.%d", prefix, ver.major, ver.minor, ver.patch);
    else
        gen_snprintf(ver.text, sizeof ver.text, "%s%d.%d", prefix, ver.major, ver.minor);
    return ver.text;
}

int gen_getseqnum() {
    if (ver.seqnum >= 0) return ver.seqnum;
    int seq = 0;
    const char *dir = gen_getsitedefaultconfigdir(2);
    // The first file that yields a line decides, even if its number is unusable; the second name
    // is tried only when the first yields none.
    for (const char *name : {".comp_sequence", ".sequence"}) {
        if (!dir) break;
        char *path = gen_path_join(dir, name);
        char *line = gen_read_first_line(path);
        gen_free_hook(path);
        if (!line) continue;
        seq = static_cast<int32_t>(gen_strtoul_checked(line, nullptr, 10));
        gen_free_hook(line);
        break;
    }
    // No directory, no file or a number below 1 gives the first number of the fallback release,
    // 1000. The cached value is therefore at least 1 and passes the test at the top next time.
    if (seq < 1) seq = kReleases[kFallbackRelease].first;
    ver.seqnum = seq;
    return seq;
}

const char *gen_release_by_seq(int seq) {
    // 0 and numbers outside the table's ranges get the fallback name; 1500 is found in the range
    // of "1.0".
    if (seq != 0)
        for (const Release &r : kReleases)
            if (seq >= r.first && seq <= r.last) return r.name;
    return kReleases[kFallbackRelease].name;
}

int gen_release_index(const char *name) {
    for (size_t i = 0; i < sizeof kReleases / sizeof kReleases[0]; i++)
        if (gen_streq(kReleases[i].name, name)) return static_cast<int>(i);
    return -1;
}

int gen_release_first_seq(const char *name) {
    int i = gen_release_index(name);
    return i < 0 ? -1 : kReleases[i].first;
}

char **gen_release_list(int *count) {
    constexpr size_t n = sizeof kReleases / sizeof kReleases[0];
    // The extra zeroed slot is the terminating NULL. The caller owns the array and its texts, such
    // as "1.0 (1000)".
    char **list = static_cast<char **>(gen_calloc_hook(n + 1, sizeof(char *)));
    for (size_t i = 0; i < n; i++)
        list[i] = gen_strdupf("%s (%d)", kReleases[i].name, kReleases[i].first);
    if (count) *count = static_cast<int>(n);
    return list;
}

void gen_release_print(FILE *stream) {
    for (const Release &r : kReleases)
        gen_fprintf(stream, "%s\n", r.name);
}

int gen_release_compare(int seq, const char *name) {
    int i = gen_release_index(name);
    // With "1.0", 999 gives -1, 1500 gives 0 and 2000 gives 1.
    if (i < 0 || seq < kReleases[i].first) return -1;
    return seq > kReleases[i].last ? 1 : 0;
}
