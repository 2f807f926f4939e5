#include "foundation/genpath.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "foundation/genstr.h"

namespace {

struct PathState {
    // Paths built with '\\' are of no use on this platform, so '/' is the
    // starting value; '\\' can still be selected.
    char separator = '/';
};
PathState path_state;

constexpr bool is_sep(char c) {
    return c == '/' || c == '\\';
}
constexpr bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
constexpr bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr char fold(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr bool has_drive(const char *p) {
    return is_letter(p[0]) && p[1] == ':';
}

char *copy_n(const char *s, size_t n) {
    char *r = static_cast<char *>(gen_alloc_size(n + 1));
    if (r && n) memcpy(r, s, n);
    return r;
}

bool fold_equal(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

const char *last_sep(const char *path) {
    const char *found = nullptr;
    for (const char *p = path; *p; p++)
        if (is_sep(*p)) found = p;
    return found;
}

// Length of the base name up to its last '.', or its whole length.
size_t stem_length(const char *base) {
    const char *dot = strrchr(base, '.');
    return dot ? static_cast<size_t>(dot - base) : strlen(base);
}

const char *skip_dot(const char *ext) {
    return (ext && *ext == '.') ? ext + 1 : ext;
}

// Rewrites the working part of a path (after any prefix and root): drops
// empty and "." components and cancels a component with a following "..".
// Each removal restarts the walk at the first component.
void rewrite_components(char *work, bool absolute) {
    std::string text(work);
    bool trailing = !text.empty() && text.back() == '/';
    std::string_view body(text);
    if (trailing) body.remove_suffix(1);

    std::vector<std::string_view> comps;
    for (size_t start = 0;;) {
        size_t slash = body.find('/', start);
        if (slash == std::string_view::npos) {
            comps.push_back(body.substr(start));
            break;
        }
        comps.push_back(body.substr(start, slash - start));
        start = slash + 1;
    }

    for (size_t i = 0; i < comps.size();) {
        std::string_view c = comps[i];
        bool next_up = i + 1 < comps.size() && comps[i + 1] == "..";
        if (c.empty() || (c == "." && i > 0)) {
            comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (c == "." && next_up) {
            comps.erase(comps.begin());
        } else if (c != ".." && next_up) {
            comps.erase(comps.begin() + static_cast<std::ptrdiff_t>(i),
                        comps.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        } else {
            i++;
            continue;
        }
        i = 0;
    }

    // Nothing lies above the root.
    if (absolute)
        while (!comps.empty() && comps.front() == "..")
            comps.erase(comps.begin());

    // The result is never longer than the working part, so it fits in place.
    char *w = work;
    for (size_t i = 0; i < comps.size(); i++) {
        if (i) *w++ = '/';
        memcpy(w, comps[i].data(), comps[i].size());
        w += comps[i].size();
    }
    // A relative path that cancels out completely stays empty rather than
    // becoming the root.
    if (trailing && !comps.empty()) *w++ = '/';
    *w = '\0';
}

// The relative path without resolving; see gen_relpath.
char *relpath_of(const char *dir, const char *target, int max_up) {
    const char *d = dir, *t = target;
    if (!gen_path_strip_common(&d, &t)) return nullptr;
    if (!*d) return gen_strdup(*t ? t : ".");
    int depth = gen_path_depth(d);
    if (max_up == 0 || depth > max_up || gen_isabspath(d)) return nullptr;
    char *up = nullptr;
    for (int i = 0; i < depth; i++)
        up = gen_path_join_free(up, "..");
    return gen_path_join_free(up, t);
}

} // namespace

int gen_set_path_separator(int c) {
    if (c == '/' || c == '\\') path_state.separator = static_cast<char>(c);
    return c;
}

char gen_get_path_separator() {
    return path_state.separator;
}

bool gen_isabspath(const char *path) {
    if (!path || !*path) return false;
    if (is_sep(path[0]) || path[1] == ':') return true;
    return path[0] == '~' && (path[1] == '\0' || is_sep(path[1]));
}

// ---- Joining ----

char *gen_path_join(const char *dir, const char *name) {
    if (name && gen_isabspath(name) && name[0] != '~') return gen_strdup(name);
    if (!dir || !*dir) return gen_strdup(name);
    if (!name) name = "";
    char sep[2] = {path_state.separator, '\0'};
    bool add_sep = *name && !is_sep(dir[strlen(dir) - 1]);
    char *r = gen_strcat3(dir, add_sep ? sep : "", name);
    gen_path_clean(r);
    if (r && !*r) return gen_strdup_replace(r, ".");
    return r;
}

char *gen_path_join_free(char *dir, const char *name) {
    char *r = gen_path_join(dir, name);
    gen_free_hook(dir);
    return r;
}

char *gen_path_join_abs(const char *dir, const char *name) {
    if (!name || !*name) return gen_strdup(dir);
    if (!dir || !*dir || gen_isabspath(name)) return gen_strdup(name);
    return gen_path_join(dir, name);
}

char *gen_path_join_abs_free(char *dir, const char *name) {
    char *r = gen_path_join_abs(dir, name);
    gen_free_hook(dir);
    return r;
}

char *gen_path_join3_abs(const char *a, const char *b, const char *c) {
    return gen_path_join_abs_free(gen_path_join_abs(a, b), c);
}

char *gen_path_join3(const char *a, const char *b, const char *c) {
    return gen_path_join_free(gen_path_join_abs(a, b), c);
}

char *gen_path_join4(const char *a, const char *b, const char *c, const char *d) {
    return gen_path_join_free(gen_path_join3_abs(a, b, c), d);
}

// ---- Normalising ----

void gen_path_normalize(char *path, bool native) {
    if (!path) return;
    size_t prefix = 0;
    if (native) {
        for (char *p = path; *p; p++)
            if (*p == '\\') *p = '/';
        if (path[0] == '/' && path[1] == '/') {
            // "//host" stays as it is.
            prefix = 2;
            while (path[prefix] && path[prefix] != '/')
                prefix++;
        } else if (has_drive(path)) {
            if (path[0] >= 'a') path[0] = static_cast<char>(path[0] - 32);
            prefix = 2;
        }
    }
    size_t start = prefix;
    bool absolute = path[start] == '/';
    if (absolute) start++;
    char *work = path + start;

    // Only a path with a pair of characters from {'/', '.'} (after a leading
    // "./") can change; all others are kept as they are.
    const char *t = work;
    if (t[0] == '.' && t[1] == '/') t++;
    bool rewrite = false;
    for (; t[0] && t[1]; t++) {
        if ((t[0] == '/' || t[0] == '.') && (t[1] == '/' || t[1] == '.')) {
            rewrite = true;
            break;
        }
    }
    if (rewrite) rewrite_components(work, absolute);

    if (native && path_state.separator != '/')
        for (char *p = path; *p; p++)
            if (*p == '/') *p = path_state.separator;
}

void gen_path_clean(char *path) {
    gen_path_normalize(path, true);
}
void gen_path_clean_portable(char *path) {
    gen_path_normalize(path, false);
}

// ---- Splitting ----

char *gen_dirname(const char *path) {
    if (!path) return nullptr;
    const char *cut = nullptr;
    for (const char *p = path; *p; p++)
        if (is_sep(*p) || *p == ':') cut = p;
    if (!cut) return nullptr;
    bool keep = cut == path || *cut == ':' || cut[-1] == ':';
    return copy_n(path, static_cast<size_t>(cut - path) + (keep ? 1 : 0));
}

const char *gen_basename(const char *path) {
    if (!path) return nullptr;
    if (const char *s = last_sep(path)) return s + 1;
    if (has_drive(path)) return path + 2;
    return path;
}

const char *gen_lastname(const char *path) {
    if (!path) return nullptr;
    const char *r = path;
    for (const char *p = path; *p; p++)
        if (is_sep(*p) || *p == ':') r = p + 1;
    return r;
}

bool gen_is_barename(const char *path) {
    return path && *path && gen_basename(path) == path;
}

bool gen_basename_is(const char *path, const char *name) {
    const char *base = gen_basename(path);
    return base && *base && name && strcmp(base, name) == 0;
}

char *gen_path_first(const char *path) {
    if (!path) return nullptr;
    while (is_sep(*path))
        path++;
    const char *end = path;
    while (*end && !is_sep(*end) && *end != ':')
        end++;
    if (*end == ':') end++;
    return copy_n(path, static_cast<size_t>(end - path));
}

const char *gen_path_first_end(const char *path) {
    if (!path) return nullptr;
    const char *last_leading = nullptr;
    const char *p = path;
    while (is_sep(*p))
        last_leading = p++;
    while (*p && !is_sep(*p) && *p != ':')
        p++;
    if (*p == ':') return p + 1;
    if (*p) return p;
    return last_leading;
}

int gen_path_depth(const char *path) {
    if (!path || !*path) return 0;
    int count = 0;
    for (const char *p = path; *p; p++)
        if (is_sep(*p)) count++;
    if (!is_sep(path[0])) count++;
    if (is_sep(path[strlen(path) - 1]) && count >= 2) count--;
    return count;
}

// ---- Extensions ----

const char *gen_get_ext(const char *path) {
    if (!path) return nullptr;
    const char *base = gen_basename(path);
    const char *dot = strrchr(base, '.');
    if (!dot) return nullptr;
    const char *ext = dot + 1;
    bool numeric = *ext != '\0';
    for (const char *p = ext; *p; p++)
        if (!is_digit(*p)) numeric = false;
    if (numeric && ext - path >= 5) {
        // A versioned shared library (libz.so.1, libz.so.1.2) is a "so" file:
        // step back over up to two numeric components.
        const char *d = dot; // the '.' before a numeric component
        for (int step = 0; step < 2; step++) {
            if (d - path >= 3 && d[-3] == '.' && d[-2] == 's' && (d[-1] == 'o' || d[-1] == 'a'))
                return d[-1] == 'o' ? "so" : "sa";
            const char *q = d;
            while (q > base && is_digit(q[-1]))
                q--;
            if (q == d || q == base || q[-1] != '.') break;
            d = q - 1;
        }
    }
    return ext;
}

bool gen_has_ext(const char *path, const char *ext) {
    const char *found = gen_get_ext(path);
    if (!found) return false;
    if (!ext) return true;
    return gen_strcaseeq(found, skip_dot(ext));
}

char *gen_replace_ext(const char *path, const char *ext) {
    if (!path) return gen_strdup(ext);
    const char *base = gen_basename(path);
    size_t keep = static_cast<size_t>(base - path) + stem_length(base);
    if (!ext) return copy_n(path, keep);
    ext = skip_dot(ext);
    size_t le = strlen(ext);
    char *r = static_cast<char *>(gen_alloc_size(keep + 1 + le + 1));
    if (!r) return nullptr;
    memcpy(r, path, keep);
    r[keep] = '.';
    memcpy(r + keep + 1, ext, le);
    return r;
}

char *gen_add_ext(const char *path, const char *ext) {
    if (!ext) return gen_strdup(path);
    if (!path) return gen_strdup(ext);
    return gen_strcat3(path, ".", skip_dot(ext));
}

char *gen_basename_replace_ext(const char *path, const char *ext) {
    return gen_replace_ext(gen_basename(path), ext);
}

int gen_stem_len(const char *name) {
    return name ? static_cast<int>(stem_length(name)) : 0;
}

bool gen_same_stem(const char *a, const char *b) {
    if (!a || !b) return a == b;
    const char *ba = gen_basename(a), *bb = gen_basename(b);
    size_t la = stem_length(ba), lb = stem_length(bb);
    return la == lb && memcmp(ba, bb, la) == 0;
}

char *gen_derive_path(const char *dir, const char *path, const char *suffix, const char *ext) {
    if (!path) return gen_path_join(dir, ext);
    const char *base = gen_basename(path);
    std::string out;
    if (dir && *dir) {
        out += dir;
        out += path_state.separator;
    }
    out.append(base, stem_length(base));
    if (suffix) out += suffix;
    if (ext) {
        out += '.';
        out += skip_dot(ext);
    }
    char *r = copy_n(out.data(), out.size());
    if (dir) gen_path_clean(r);
    return r;
}

// ---- Comparing and relating ----

bool gen_path_eq(const char *a, const char *b) {
    return gen_strcaseeq(a, b);
}

bool gen_path_has_prefix(const char *dir, const char *path) {
    if (!dir || !path) return false;
    size_t n = strlen(dir);
    if (strnlen(path, n) < n || !fold_equal(dir, path, n)) return false;
    return is_sep(path[n]) || (n > 0 && is_sep(dir[n - 1]));
}

bool gen_path_is_child(const char *dir, const char *path) {
    if (!dir || !path) return false;
    size_t n = strlen(dir);
    if (strnlen(path, n) < n || !fold_equal(dir, path, n)) return false;
    const char *p = path + n;
    // A dir given with its trailing separator ("/" above all) already holds
    // the separator before the child.
    bool separated = n > 0 && is_sep(dir[n - 1]);
    while (is_sep(*p)) {
        separated = true;
        p++;
    }
    if (!separated || !*p) return false;
    for (; *p; p++)
        if (is_sep(*p)) return false;
    return true;
}

bool gen_path_same_dir(const char *a, const char *b) {
    if (!a || !b) return false;
    const char *sa = last_sep(a), *sb = last_sep(b);
    size_t la = sa ? static_cast<size_t>(sa - a) + 1 : 0;
    size_t lb = sb ? static_cast<size_t>(sb - b) + 1 : 0;
    return la == lb && fold_equal(a, b, la);
}

bool gen_path_ends_with(const char *path, const char *tail, bool case_sensitive) {
    if (!path || !tail) return false;
    auto normalised = [](const char *s) {
        std::string r(s);
        gen_path_clean(r.data());
        r.resize(strlen(r.c_str()));
        if (r.empty() || !is_sep(r[0])) r.insert(r.begin(), gen_get_path_separator());
        return r;
    };
    std::string p = normalised(path), t = normalised(tail);
    std::string_view rest(t);
    for (;;) {
        if (rest.size() >= 2 && is_sep(rest[0]) && rest[1] == '.') {
            size_t dots = (rest.size() >= 3 && rest[2] == '.') ? 2 : 1;
            if (rest.size() == 1 + dots || is_sep(rest[1 + dots])) {
                rest.remove_prefix(1 + dots);
                continue;
            }
        }
        break;
    }
    if (rest.size() > p.size()) return false;
    const char *a = p.data() + p.size() - rest.size();
    for (size_t i = 0; i < rest.size(); i++) {
        char x = a[i], y = rest[i];
        if (!case_sensitive) {
            x = fold(x);
            y = fold(y);
        }
        if (x != y) return false;
    }
    return true;
}

bool gen_path_strip_common(const char **a, const char **b) {
    if (!a || !b || !gen_isabspath(*a) || !gen_isabspath(*b)) return false;
    const char *x = *a, *y = *b;
    auto same = [](char c, char d) {
        if (c == '\\') c = '/';
        if (d == '\\') d = '/';
        return fold(c) == fold(d);
    };
    size_t cut_x = 0, cut_y = 0;
    bool named = false; // the common part holds more than separators
    for (size_t i = 0;; i++) {
        char cx = x[i], cy = y[i];
        bool end_x = cx == '\0' || is_sep(cx), end_y = cy == '\0' || is_sep(cy);
        if (end_x && end_y) {
            if (named) {
                cut_x = i + (cx ? 1 : 0);
                cut_y = i + (cy ? 1 : 0);
            }
            if (!cx || !cy) break;
            continue;
        }
        if (!cx || !cy || !same(cx, cy)) break;
        named = true;
    }
    if (cut_x == 0) return false;
    *a = x + cut_x;
    *b = y + cut_y;
    return true;
}

bool gen_path_strip_common(char **a, char **b) {
    return gen_path_strip_common(const_cast<const char **>(a), const_cast<const char **>(b));
}

char *gen_relpath(const char *dir, const char *target, bool resolve, int max_up) {
    if (!dir || !target) return nullptr;
    char *r = relpath_of(dir, target, max_up);
    if (r || !resolve) return r;
    // Relative or differently spelt arguments may still relate as full paths.
    char *full_dir = gen_fullpath(dir);
    char *full_target = gen_fullpath(target);
    if (full_dir && full_target) r = relpath_of(full_dir, full_target, max_up);
    gen_free_hook(full_dir);
    gen_free_hook(full_target);
    return r;
}
