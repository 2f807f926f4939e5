/*
 * Lays several directory trees, the nodes, over one another: a file missing from the top tree is
 * found in a lower one, and files to be written are placed in the top tree. gen_viewpathing reads
 * the nodes from the environment and switches the layer on. After that the file calls either pass
 * their path through gen_vp_resolve or probe the nodes themselves; while it is off they go
 * straight to the raw calls. Relative paths are taken against a directory kept in the shared
 * state, so directory changes must go through gen_chdir. The path map at the end is a separate
 * prefix table held in the same state.
 */
#include "foundation/genvp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "foundation/genpath.h"
#include "foundation/genplatform.h"
#include "foundation/genstr.h"

namespace {

// access() modes; the same values on every runtime.
constexpr int kExecOk = 1;
constexpr int kWriteOk = 2;
constexpr int kReadOk = 4;
constexpr int kMaxNodes = 128;
constexpr int kMaxComponents = 128;
constexpr size_t kBlock = 8192;

struct VpState {
    bool active = false;
    bool debug = false;
    int switches = 0;
    // 1 makes a write-only open copy the lower file up first; 0 lets it go to the top path without
    // a copy.
    int slow = 1;
    std::vector<std::string> nodes; // canonical, '/' separated, no trailing '/'
    std::string top;                // a copy of the top node
    // The top node as the environment spelled it, kept when that differs from the resolved form,
    // so that paths in either spelling are recognised.
    std::string alt_root;           // empty when none
    bool from_srpath = false;
    std::string cwd; // the viewpath current directory

    // The path map.
    char **map_canonical = nullptr;
    // Runs parallel to map_canonical; an entry is NULL when there is no second spelling to match.
    char **map_written = nullptr;
    int map_count = 0;
    // Set when an entry could not be made absolute; lookups then leave relative paths as they are.
    bool map_no_abs = false;
    // Not reset by free_map, so the choice outlives a new list.
    bool map_use_vp = false;
};
VpState vp;

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

char *dup_string(const std::string &s) {
    return gen_strndup(s.c_str(), static_cast<int>(s.size()));
}

// Canonical form of a '/' path. False (path unchanged) above the component limit.
bool canonicalize(std::string &path, bool drop_root_dotdot) {
    bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    // Components are counted in a pass of their own, "." and ".." included, so that a refusal
    // happens before anything is changed.
    int count = 0;
    size_t i = 0;
    // The <= admits one last round for the component that ends at the end of the string; i then
    // becomes size + 1 and the loop stops.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        if (j > i) count++;
        i = j + 1;
    }
    if (count > kMaxComponents) return false;
    i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string comp = path.substr(i, j - i);
        i = j + 1;
        if (comp.empty() || comp == ".") continue;
        if (comp == "..") {
            // ".." removes a preceding real name, so "a/b/../c" becomes "a/c". A leading ".." of a
            // relative path has nothing to remove and is kept, as are those after it: "../../x"
            // stays.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            // With the flag "/../x" becomes "/x"; without it the ".." is kept.
            if (absolute && drop_root_dotdot && parts.empty()) continue;
        }
        parts.push_back(comp);
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k) out += '/';
        out += parts[k];
    }
    // Only a relative path can end up empty here, for example "a/..", since an absolute one still
    // has its "/".
    if (out.empty()) out = ".";
    path = out;
    return true;
}

std::string slashes(const char *path) {
    std::string s(path);
    for (char &c : s)
        if (c == '\\') c = '/';
    return s;
}

// The path made absolute against the viewpath current directory, canonical.
std::string vp_abs(const char *path) {
    std::string s = slashes(path);
    // A current directory of "/" gives "//x" at this point; canonicalize folds the doubled slash.
    if (s.empty() || s[0] != '/') s = vp.cwd + "/" + s;
    canonicalize(s, true);
    return s;
}

// Compares n characters with ASCII letters in either case and both separators treated as equal. It
// does not stop at a NUL, so both texts must have at least n characters.
bool ascii_eq_n(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (is_sep(x) && is_sep(y)) continue;
        if (x != y) return false;
    }
    return true;
}

// The part of abs below dir ("." for dir itself), or false.
bool under(const std::string &dir, const std::string &abs, std::string *rest) {
    // The length test comes first because ascii_eq_n reads dir.size() characters of both.
    if (dir.empty() || abs.size() < dir.size() || !ascii_eq_n(dir.c_str(), abs.c_str(), dir.size()))
        return false;
    if (abs.size() == dir.size()) {
        *rest = ".";
        return true;
    }
    size_t k = dir.size();
    // The root already ends in its separator, so the boundary test below would look one character
    // too far.
    if (dir == "/") {
        *rest = abs.substr(1);
        return true;
    }
    // The match must end at a component boundary: "/src" covers "/src/a.c", with "a.c" as the
    // rest, but not "/srcold/a.c".
    if (abs[k] != '/') return false;
    while (k < abs.size() && abs[k] == '/')
        k++;
    *rest = k < abs.size() ? abs.substr(k) : ".";
    return true;
}

// The reverse of under(): puts a relative path back below node i, with "." for the node itself and
// no doubled slash when the node is the root.
std::string in_node(size_t i, const std::string &rel) {
    if (rel == ".") return vp.nodes[i];
    return vp.nodes[i] == "/" ? "/" + rel : vp.nodes[i] + "/" + rel;
}

bool raw_exists(const std::string &p) {
    gen_stat_t st;
    return gen_stat64_raw(p.c_str(), &st) == 0;
}

// A directory as this tree itself has it, not as the stack of nodes shows it.
bool raw_isdir(const char *p) {
    gen_stat_t st;
    // Masks out the permission bits and compares the file type with that of a directory.
    return p && gen_stat64_raw(p, &st) == 0 && (st.mode & 0170000) == 0040000;
}

// Creates the missing directories of path in the tree, each with the mode
// of its lower counterpart.
int make_dirs_like(const char *path) {
    if (raw_isdir(path)) return 0;
    char *parent = gen_dirname(path);
    // Works from the outermost missing directory inwards. The comparison with path ends the
    // recursion where gen_dirname cannot go further up.
    if (parent && strcmp(parent, path) != 0 && !raw_isdir(parent)) make_dirs_like(parent);
    gen_free_hook(parent);
    return gen_vp_mkdir_like(path);
}

// "^" and "^/rest" name the top node.
std::string expand_top(const char *path) {
    // The "^" must be a whole component: with the top node "/w", "^/a" becomes "/w/a", while "^a"
    // is returned unchanged.
    if (vp.active && !vp.nodes.empty() && path[0] == '^' && (path[1] == '\0' || path[1] == '/')) {
        return vp.top + (path[1] ? path + 1 : "");
    }
    return path;
}

// The node that holds path (its index) and the path relative to it.
int locate_node(const char *path, std::string *rel) {
    std::string abs = vp_abs(path);
    // A pure text comparison that does not ask whether the path exists. Nodes are tried from the
    // top, so when one node lies inside another the earlier in the list wins.
    for (size_t i = 0; i < vp.nodes.size(); i++)
        if (under(vp.nodes[i], abs, rel)) return static_cast<int>(i);
    // The alternate root is another spelling of the top node, hence index 0.
    if (!vp.alt_root.empty() && under(vp.alt_root, abs, rel)) return 0;
    return -1;
}

// The first node, from the top, in which rel exists; -1 when none.
int first_with(const std::string &rel, size_t from) {
    // Callers pass 0 to search the whole stack and 1 to ask only about the nodes below the top.
    for (size_t i = from; i < vp.nodes.size(); i++)
        if (raw_exists(in_node(i, rel))) return static_cast<int>(i);
    return -1;
}

void free_nodes() {
    // The mode, debug flag, switches and current directory are left alone; only what came from the
    // node list is dropped.
    vp.active = false;
    vp.nodes.clear();
    vp.top.clear();
    vp.alt_root.clear();
    vp.from_srpath = false;
}

void free_map() {
    for (int i = 0; i < vp.map_count; i++) {
        gen_free_hook(vp.map_canonical[i]);
        gen_free_hook(vp.map_written[i]);
    }
    gen_free_hook(vp.map_canonical);
    gen_free_hook(vp.map_written);
    vp.map_canonical = nullptr;
    vp.map_written = nullptr;
    vp.map_count = 0;
    vp.map_no_abs = false;
}

int copy_fd(int in, int out) {
    char *buffer = static_cast<char *>(gen_calloc_hook(1, kBlock));
    int result = 0;
    for (;;) {
        long n = gen_read(in, buffer, kBlock);
        // An interrupted call transferred nothing and is repeated.
        if (n < 0 && errno == EINTR) continue;
        // Any other failure (EINVAL included) would only repeat: give up.
        if (n < 0) {
            result = -1;
            break;
        }
        if (n == 0) break;
        long done = 0;
        // A write may take only part of the block, so the rest is offered again from where it
        // stopped.
        while (done < n) {
            long w = gen_write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            // A write of 0 bytes counts as a failure; otherwise this loop could go on without
            // progress.
            if (w <= 0) {
                result = -1;
                break;
            }
            done += w;
        }
        // The break above leaves only the inner loop.
        if (result) break;
    }
    gen_free_hook(buffer);
    return result;
}

// Chooses the purpose for gen_vp_resolve: 0 reads, 1 needs the old contents in the top node, 2
// needs only the top path. Append is tested before write-only because appending builds on the old
// contents.
int open_purpose(int flags) {
    if ((flags & GEN_O_ACCMODE) == GEN_O_RDWR || (flags & GEN_O_APPEND)) return 1;
    if ((flags & GEN_O_ACCMODE) == GEN_O_WRONLY) return vp.slow ? 1 : 2;
    return 0;
}

int fopen_purpose(const char *mode) {
    bool write_only = false, read_write = false;
    for (const char *m = mode; *m; m++) {
        // These letters do not decide the purpose. Others apart from 'w' count as read and write,
        // so "rb" gives 0, "a" and "w+" give 1, and "wb" gives 2 in fast mode or 1 in slow mode.
        if (strchr("nrtbc", *m)) continue;
        if (*m == 'w')
            write_only = true;
        else
            read_write = true;
    }
    if (read_write) return 1;
    if (write_only) return vp.slow ? 1 : 2;
    return 0;
}

int limit_32(int r, gen_stat_t *st) {
    // The order matters: st is looked at only after a success, so a NULL st refused by gen_stat64
    // is not dereferenced. Sizes up to 4294967295 pass.
    if (r == 0 && st->size > 0xFFFFFFFFu) {
        errno = ERANGE;
        return -1;
    }
    return r;
}

} // namespace

// ---- Switching ----

void gen_viewpathing(gen_viewpath_mode mode) {
    if (const char *xsw = getenv("KYT_VP_XSW")) vp.switches = atoi(xsw);
    if (getenv("KYT_VP_DEBUG")) vp.debug = true;
    // The environment can only reduce the requested mode: KYT_VP_OFF turns it to 0, and
    // KYT_VP_SLOW turns 2 into 1.
    if (mode != 0 && getenv("KYT_VP_OFF")) {
        if (vp.debug)
            gen_info("Disabling viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "KYT_VP_OFF");
        mode = 0;
    }
    if (mode == 2 && getenv("KYT_VP_SLOW")) {
        if (vp.debug)
            gen_info("Disabling FAST viewpathing mode \n\tbecause environment variable (%s) is set.",
                     "KYT_VP_SLOW");
        mode = 1;
    }
    if (mode == 1 || mode == 2) {
        if (vp.debug)
            gen_info(mode == 1 ? "Viewpathing support is ON (SLOW)." : "Viewpathing support is ON (FAST).");
        vp.slow = mode == 1 ? 1 : 0;
        // A repeated call may still switch between slow and fast, but the node list is read again
        // only after the mode has been set to 0.
        if (vp.active) return;
        int saved = errno;
        // Reading the list may disturb errno, which callers of a mere switch should not notice.
        int n = V_get_vpath();
        errno = saved;
        // With no usable node the layer stays inactive and the calls remain plain.
        if (n > 0) {
            char cwd[4097];
            vp.cwd = gen_os_getcwd(cwd, sizeof cwd) ? slashes(cwd) : "/";
            vp.active = true;
        }
        return;
    }
    // An unknown mode is reported and then handled like 0.
    if (mode != 0) gen_error("Illegal viewpath option passed to gen_viewpathing");
    if (vp.debug) gen_info("Viewpathing support is OFF.");
    free_nodes();
}

// Rebuilds the node list and returns its length. It begins by clearing the old list together with
// the active flag, and setting that flag again is left to gen_viewpathing.
int V_get_vpath() {
    free_nodes();
    // NVPATH takes precedence; NVSRPATH is read only when it is unset, and is remembered because
    // gen_vp_locate treats its nodes as pairs.
    const char *list = getenv("NVPATH");
    if (!list) {
        list = getenv("NVSRPATH");
        if (list) vp.from_srpath = true;
    }
    if (!list) return 0;
    std::vector<std::string> elements;
    const char *p = list;
    while (*p && static_cast<int>(elements.size()) < kMaxNodes) {
        const char *start = p;
        // A drive prefix belongs to its element.
        if (((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')) && p[1] == ':' && is_sep(p[2])) p += 2;
        // Both ':' and ';' separate elements, so "C:/a:/b;c" gives "C:/a", "/b" and "c". Empty
        // elements are skipped.
        while (*p && *p != ':' && *p != ';')
            p++;
        if (p > start) elements.emplace_back(start, static_cast<size_t>(p - start));
        if (*p) p++;
    }
    bool first = true;
    for (const std::string &element : elements) {
        char *full = gen_fullpath(element.c_str());
        // An element that cannot be used is warned about and left out, and the next ones move up
        // in the stack.
        if (!full || !gen_isabspath(full) || strlen(full) > 1023) {
            gen_warning("V_get_vpath:  Cannot resolve vpath node '%s', error near '%s'", element.c_str(),
                        element.c_str());
            gen_free_hook(full);
            continue;
        }
        std::string node = slashes(full);
        gen_free_hook(full);
        canonicalize(node, true);
        vp.nodes.push_back(node);
        if (vp.debug)
            gen_info("Adding viewpath node %d: %s", static_cast<int>(vp.nodes.size() - 1), node.c_str());
        // The first element that resolves becomes the top node, even if others before it were left
        // out.
        if (first) {
            first = false;
            vp.top = node;
            std::string written = slashes(element.c_str());
            // Only an absolute spelling is worth keeping, since relative paths are made absolute
            // before they are compared. Bit 0 of the switches turns this off.
            if (gen_isabspath(element.c_str()) && written != node) {
                if (vp.switches & 1) {
                    if (vp.debug) gen_info("Ignoring alternate root: %s", element.c_str());
                } else {
                    vp.alt_root = written;
                    // Trailing slashes would spoil the boundary test in under(); a lone "/" is
                    // kept.
                    while (vp.alt_root.size() > 1 && vp.alt_root.back() == '/')
                        vp.alt_root.pop_back();
                    if (vp.debug) gen_info("Using alternate root: %s", element.c_str());
                }
            }
        }
    }
    return static_cast<int>(vp.nodes.size());
}

void gen_vp_cleanup() {
    free_nodes();
    free_map();
}

bool gen_vp_active() {
    return vp.active && !vp.nodes.empty();
}
const char *gen_vp_env() {
    return getenv("NVPATH");
}

int gen_getviewpathnodes(char ***nodes) {
    gen_error("[gen_getviewpathnodes]: not implemented");
    if (nodes) *nodes = nullptr;
    return 0;
}

// ---- Resolution ----

char *gen_vp_relpath(const char *path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string abs = vp_abs(path);
    std::string rest;
    // Only the top node, in either spelling, counts here; a path inside a lower node gives NULL.
    // The caller frees the result.
    if (under(vp.top, abs, &rest) || (!vp.alt_root.empty() && under(vp.alt_root, abs, &rest)))
        return dup_string(rest);
    return nullptr;
}

// Maps a path to the one that should really be opened. With nodes /top and /base and a file only
// in /base/x.c, purpose 0 gives /base/x.c, purpose 1 copies the file and gives /top/x.c, and
// purpose 2 gives /top/x.c without copying. The caller frees the result.
char *gen_vp_resolve(const char *path, int purpose) {
    if (!path) return nullptr;
    if (!gen_vp_active()) return gen_strdup(path);
    std::string p = expand_top(path);
    std::string rel;
    // Paths outside the nodes pass through with only "^" expanded.
    if (locate_node(p.c_str(), &rel) < 0) return dup_string(p);
    std::string top = in_node(0, rel);
    if (purpose == 2) return dup_string(top);
    int found = first_with(rel, 0);
    // A file that exists nowhere gets its top path, so that creating it puts it into the top tree.
    if (found < 0) return dup_string(top);
    if (purpose == 0 || found == 0) return dup_string(in_node(static_cast<size_t>(found), rel));
    if (gen_vp_copy_up(top.c_str()) != 0) return dup_string(in_node(static_cast<size_t>(found), rel));
    return dup_string(top);
}

char *gen_vp_locate(const char *path) {
    if (!path) return nullptr;
    if (!gen_vp_active() || !vp.from_srpath) return gen_vp_resolve(path, 0);
    std::string abs = vp_abs(path);
    // NVSRPATH nodes come in pairs of a source tree and its target tree.
    for (size_t i = 0; i + 1 < vp.nodes.size(); i += 2) {
        // Takes the path relative to the target tree and looks for it in the source tree of the
        // pair: with the pair /src and /obj, /obj/a.c leads to /src/a.c. A last node without a
        // partner is not searched. Unlike gen_vp_resolve, a miss gives NULL.
        char *rel = gen_relpath(vp.nodes[i + 1].c_str(), abs.c_str(), false, 3);
        if (!rel) continue;
        char *candidate = gen_path_join(vp.nodes[i].c_str(), rel);
        gen_free_hook(rel);
        if (raw_exists(candidate)) {
            if (vp.debug) gen_info("Located file: %s", candidate);
            return candidate;
        }
        gen_free_hook(candidate);
    }
    return nullptr;
}

char *gen_vp_top_path(const char *path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string rel;
    int node = locate_node(path, &rel);
    if (node < 0) return nullptr;
    // A path given through the alternate root keeps that spelling.
    if (node == 0) return dup_string(vp_abs(path));
    return dup_string(in_node(0, rel));
}

char *gen_vp_next_lower(const char *path) {
    if (!path || !gen_vp_active()) return nullptr;
    std::string rel;
    int node = locate_node(path, &rel);
    // Looks exactly one node further down: a file that is missing there but present in the node
    // after it gives NULL.
    if (node < 0 || static_cast<size_t>(node) + 1 >= vp.nodes.size()) return nullptr;
    std::string lower = in_node(static_cast<size_t>(node) + 1, rel);
    return raw_exists(lower) ? dup_string(lower) : nullptr;
}

// Copies the uppermost existing version of a file into the top node. Returns 0 when the file is
// there afterwards, including when it was there already, and -1 otherwise.
int gen_vp_copy_up(const char *path) {
    if (!path || !gen_vp_active()) return -1;
    std::string rel;
    if (locate_node(path, &rel) < 0) return -1;
    int found = first_with(rel, 0);
    if (found < 0) {
        errno = ENOENT;
        return -1;
    }
    std::string source = in_node(static_cast<size_t>(found), rel);
    std::string top = in_node(0, rel);
    // Must come before the open below, which would truncate the very file it reads from.
    if (found == 0) return 0;
    char *top_dir = gen_dirname(top.c_str());
    // The file's directory may so far exist only in a lower node.
    if (top_dir) make_dirs_like(top_dir);
    gen_free_hook(top_dir);
    gen_stat_t st;
    int result = -1;
    int in = gen_open_raw(source.c_str(), GEN_O_RDONLY, 0);
    if (in >= 0 && gen_fstat64(in, &st) == 0) {
        // Write permission is added because the copy is made to be changed: a source mode of 0444
        // asks for 0666.
        int out = gen_open_raw(top.c_str(), GEN_O_WRONLY | GEN_O_CREAT | GEN_O_TRUNC,
                               static_cast<int>((st.mode | 0222) & 07777));
        if (out >= 0) {
            result = copy_fd(in, out);
            // Closing may change errno, which the message below and the caller still need from the
            // copy.
            int saved = errno;
            gen_os_close_fd(out);
            errno = saved;
        }
    }
    if (in >= 0) gen_os_close_fd(in);
    if (result == 0) {
        if (vp.debug) gen_info("Copied file to %s", top.c_str());
        return 0;
    }
    if (vp.debug) gen_error_errno("Unable to copy file to %s", top.c_str());
    int saved = errno;
    // A partial copy left in the top node would hide the complete file in the lower one.
    gen_unlink_raw(top.c_str());
    errno = saved;
    return -1;
}

// ---- Viewpath-aware calls ----

int gen_access(const char *path, int mode) {
    if (!path) return -1;
    // A test for execution is carried out as a test for reading.
    if (mode & kExecOk) mode = (mode & ~kExecOk) | kReadOk;
    if (!gen_vp_active()) return gen_access_raw(path, mode);
    std::string p = expand_top(path);
    int r = gen_access_raw(p.c_str(), mode);
    // Only "not there" leads on to the lower nodes; a refusal such as missing permission is the
    // final answer.
    if (r == 0 || (errno != ENOENT && errno != ENOTDIR)) return r;
    std::string rel;
    int node = locate_node(p.c_str(), &rel);
    if (node < 0) return r;
    if (mode & kWriteOk) {
        // Writing will copy the file up first: it only has to exist somewhere.
        if (first_with(rel, 0) >= 0) return 0;
        errno = ENOENT;
        return -1;
    }
    // The search starts below the node that holds the path; nodes above it are not consulted.
    for (size_t i = static_cast<size_t>(node) + 1; i < vp.nodes.size(); i++) {
        r = gen_access_raw(in_node(i, rel).c_str(), mode);
        if (r == 0) return 0;
        if (errno != ENOENT && errno != ENOTDIR) return r;
    }
    return r;
}

int gen_access_read(const char *path, int mode) {
    // Without the write bit 6 becomes 4, and 2 becomes 0, a mere test for existence.
    return gen_access(path, mode & ~kWriteOk);
}

int gen_open(const char *path, int flags, int mode) {
    if (!path) return -1;
    if (!gen_vp_active()) return gen_open_raw(path, flags, mode);
    // For purpose 1 this may already copy the file into the top node before the open.
    char *p = gen_vp_resolve(path, open_purpose(flags));
    int fd = gen_open_raw(p, flags, mode);
    // Keeps the errno of the open across the release of the path.
    int saved = errno;
    gen_free_hook(p);
    errno = saved;
    return fd;
}

namespace {

// The shared body of the two fopen variants; they differ only in the raw function handed in, which
// is also called directly while the layer is off.
FILE *fopen_resolved(const char *path, const char *mode, FILE *(*open_raw)(const char *, const char *)) {
    if (!path || !mode) return nullptr;
    if (!gen_vp_active()) return open_raw(path, mode);
    char *p = gen_vp_resolve(path, fopen_purpose(mode));
    FILE *f = open_raw(p, mode);
    int saved = errno;
    gen_free_hook(p);
    errno = saved;
    return f;
}

} // namespace

FILE *gen_fopen(const char *path, const char *mode) {
    return fopen_resolved(path, mode, gen_fopen_noinherit);
}

FILE *gen_fopen_nowait(const char *path, const char *mode) {
    return fopen_resolved(path, mode, gen_fopen_nowait_raw);
}

FILE *gen_freopen(const char *path, const char *mode, FILE *stream) {
    if (!path || !mode) return nullptr;
    char *p = gen_vp_active() ? gen_vp_resolve(path, fopen_purpose(mode)) : gen_strdup(path);
    FILE *f = gen_freopen_raw(p, mode, stream);
    int saved = errno;
    gen_free_hook(p);
    // Done before errno is restored, so the caller sees the errno of the reopen itself.
    if (f) gen_set_inherit(f, false);
    errno = saved;
    return f;
}

int gen_creat(const char *path, int mode) {
    if (!path) return -1;
    // Only read and write for the owner survive: 0666 becomes 0600.
    mode &= 0600;
    if (!gen_vp_active()) return gen_creat_raw(path, mode);
    char *p = gen_vp_resolve(path, 2);
    int fd = gen_creat_raw(p, mode);
    if (fd < 0) {
        // The parent may exist only in a lower node: make it in the top node.
        char *parent = gen_dirname(p);
        std::string rel;
        // The retry is made only when the parent is missing in the top node but present in a lower
        // one; a parent that exists nowhere stays an error.
        if (parent && !raw_isdir(parent) && locate_node(parent, &rel) >= 0 && first_with(rel, 1) >= 0) {
            if (make_dirs_like(parent) == 0) fd = gen_creat_raw(p, mode);
        }
        gen_free_hook(parent);
    }
    int saved = errno;
    gen_free_hook(p);
    errno = saved;
    return fd;
}

int gen_stat64(const char *path, gen_stat_t *st) {
    if (!path || !st) return -1;
    if (!gen_vp_active()) return gen_stat64_raw(path, st);
    std::string p = expand_top(path);
    int r = gen_stat64_raw(p.c_str(), st);
    if (r == 0) return 0;
    // If the lower nodes do not have the file either, the caller gets the error for the path it
    // asked about, not that of the last node tried.
    int saved = errno;
    std::string rel;
    int node = locate_node(p.c_str(), &rel);
    if (node >= 0) {
        for (size_t i = static_cast<size_t>(node) + 1; i < vp.nodes.size(); i++)
            if (gen_stat64_raw(in_node(i, rel).c_str(), st) == 0) return 0;
    }
    errno = saved;
    return -1;
}

int gen_stat(const char *path, gen_stat_t *st) {
    return limit_32(gen_stat64(path, st), st);
}

int gen_unlink(const char *path) {
    if (!path) return -1;
    if (!gen_vp_active()) return gen_unlink_raw(path);
    std::string p = expand_top(path);
    int r = gen_unlink_raw(p.c_str());
    if (r != 0) {
        std::string rel;
        // Lower nodes are not modified. A file that exists only there is reported as EPERM rather
        // than as missing, because it is still visible through the stack.
        if (!raw_exists(p) && locate_node(p.c_str(), &rel) >= 0 && first_with(rel, 1) >= 0) errno = EPERM;
    }
    return r;
}

int gen_chdir(const char *path) {
    gen_forget_cwd();
    if (!path) return -1;
    if (!gen_vp_active()) return gen_chdir_raw(path);
    std::string p = expand_top(path);
    int r = gen_chdir_raw(p.c_str());
    if (r != 0) {
        std::string rel;
        int lower = locate_node(p.c_str(), &rel) >= 0 ? first_with(rel, 1) : -1;
        // The raw change failed, so the directory has to come from a lower node. It is created in
        // the top node and entered there, which keeps the process inside the top tree.
        if (lower < 0) {
            errno = ENOENT;
            return -1;
        }
        if (!raw_isdir(in_node(static_cast<size_t>(lower), rel).c_str())) {
            errno = ENOTDIR;
            return -1;
        }
        std::string top = in_node(0, rel);
        if (make_dirs_like(top.c_str()) != 0 || gen_chdir_raw(top.c_str()) != 0) {
            errno = EPERM;
            return -1;
        }
        p = top;
    }
    // vp_abs still uses the old directory here, which is what a relative path refers to: from
    // /w/a, "../b" gives /w/b.
    vp.cwd = vp_abs(p.c_str());
    return 0;
}

int gen_fclose(FILE *stream) {
    // Once the program is exiting the stream is not touched and success is reported.
    if (gen_is_exiting()) return 0;
    if (!stream) {
        errno = EINVAL;
        return -1;
    }
    return fclose(stream);
}

int gen_vp_mkdir_like(const char *path) {
    if (!path) return -1;
    uint32_t mode = 0777;
    std::string rel;
    if (gen_vp_active() && locate_node(path, &rel) >= 0) {
        // The model is the uppermost version below the top node; without one the mode stays 0777.
        // The mask removes the file type bits from its mode.
        int lower = first_with(rel, 1);
        gen_stat_t st;
        if (lower >= 0 && gen_stat64_raw(in_node(static_cast<size_t>(lower), rel).c_str(), &st) == 0)
            mode = st.mode & 07777;
    }
    return gen_mkdir_raw(path, static_cast<int>(mode));
}

// ---- Canonical '/' paths ----

void V_compath(char *path) {
    // The text is rewritten in place, so "/a//b/./c" becomes "/a/b/c". An empty string grows to
    // ".", so the buffer needs at least two bytes.
    if (!path) return;
    std::string s(path);
    if (!canonicalize(s, false)) {
        gen_error("[V_compath]: too many directory components for \"%s\"", path);
        return;
    }
    // The canonical form is never longer than the original, but for the "." of "".
    memcpy(path, s.c_str(), s.size() + 1);
}

void V2_compath(char *path) {
    if (!path) return;
    // Requires an absolute path, because ".." at the front is dropped here as having nothing above
    // it, which would change the meaning of a relative one.
    if (path[0] != '/')
        gen_perror_exit(1, "INTERNAL ERROR: libvp: chdir: compath2: (1) [%s] not absolute path", path);
    std::string s(path);
    if (!canonicalize(s, true)) {
        gen_error("[V2_compath]: too many directory components for \"%s\"", path);
        return;
    }
    memcpy(path, s.c_str(), s.size() + 1);
}

// ---- The path map ----

namespace {

int pathmap_fill(const char *list, bool canonical, bool normalize) {
    // The new list replaces the old one; a NULL list just empties the map.
    free_map();
    if (!list) return 0;
    // One zeroed slot more than the limit keeps the arrays NULL-terminated even with 128 entries.
    vp.map_canonical = static_cast<char **>(gen_calloc_hook(kMaxNodes + 1, sizeof(char *)));
    vp.map_written = static_cast<char **>(gen_calloc_hook(kMaxNodes + 1, sizeof(char *)));
    const char *p = list;
    while (*p && vp.map_count < kMaxNodes) {
        const char *start = p;
        // ':' is not a separator here, so a drive prefix stays in its element.
        while (*p && *p != ';' && *p != ',')
            p++;
        std::string element(start, static_cast<size_t>(p - start));
        if (*p) p++;
        // Trailing separators are removed, but a single "/" is kept as the root.
        while (element.size() > 1 && is_sep(element.back()))
            element.pop_back();
        if (element.empty()) continue;
        char *stored = nullptr;
        char *written = nullptr;
        if (canonical) {
            stored = gen_fullpath(element.c_str());
            if (!stored || !gen_isabspath(stored)) {
                gen_free_hook(stored);
                stored = dup_string(element);
                vp.map_no_abs = true;
            } else {
                if (normalize) gen_path_clean(stored);
                // The second spelling is kept only if it is absolute and differs, so that a path
                // written either way finds the same index.
                if (gen_isabspath(element.c_str()) && element != stored) written = dup_string(element);
            }
        } else {
            stored = dup_string(element);
        }
        vp.map_canonical[vp.map_count] = stored;
        vp.map_written[vp.map_count] = written;
        vp.map_count++;
    }
    return vp.map_count;
}

bool is_drive_path(const char *entry) {
    bool letter = (entry[0] >= 'a' && entry[0] <= 'z') || (entry[0] >= 'A' && entry[0] <= 'Z');
    // A bare drive such as "C:" or a text containing ":\" marks a drive path, which map_match
    // compares without regard to case.
    if (letter && entry[1] == ':' && entry[2] == '\0') return true;
    return strstr(entry, ":\\") != nullptr;
}

// The remainder of path after entry, or NULL.
char *map_match(const char *entry, const char *path) {
    // An empty entry would be a prefix of every path.
    if (!entry || !*entry) return nullptr;
    size_t n = strlen(entry);
    bool same = is_drive_path(entry) ? gen_strncaseeq(entry, path, static_cast<int>(n))
                                     : strncmp(entry, path, n) == 0;
    if (!same) return nullptr;
    const char *rest = path + n;
    // The prefix must end at a component: "/src" does not match "/srcold". An entry that itself
    // ends in a separator, such as "/", has already met this.
    if (*rest && !is_sep(*rest) && !is_sep(entry[n - 1])) return nullptr;
    while (is_sep(*rest))
        rest++;
    return gen_strdup(*rest ? rest : ".");
}

} // namespace

int gen_pathmap_set(const char *list, bool normalize) {
    return pathmap_fill(list, true, normalize);
}
// Stores the elements as text, without resolving them and without second spellings.
int gen_pathmap_set_raw(const char *list) {
    return pathmap_fill(list, false, false);
}

char *gen_pathmap_lookup(const char *path, int *index) {
    if (index) *index = -1;
    if (!path) return nullptr;
    // In this mode the list is bypassed: the answer is the path relative to the top node, with
    // index 0.
    if (vp.map_use_vp && gen_vp_active()) {
        char *rel = gen_vp_relpath(path);
        if (rel && index) *index = 0;
        return rel;
    }
    char *p = nullptr;
    // Resolved entries are absolute, so a relative path has to be made absolute before it can
    // match.
    if (!vp.map_no_abs && !gen_isabspath(path))
        p = gen_path_join(gen_getcwd(), path);
    else
        p = gen_strdup(path);
    char *result = nullptr;
    // List order decides, not the longest match: with "/a,/a/b", the path /a/b/c gives index 0 and
    // "b/c".
    for (int i = 0; i < vp.map_count && !result; i++) {
        result = map_match(vp.map_canonical[i], p);
        if (!result) result = map_match(vp.map_written[i], p);
        if (result && index) *index = i;
    }
    gen_free_hook(p);
    return result;
}

int gen_pathmap_get(char ***canonical, char ***written) {
    // Hands out the map's own arrays, not copies; they are released by the next gen_pathmap_set,
    // gen_pathmap_set_raw or gen_vp_cleanup.
    if (canonical) *canonical = vp.map_canonical;
    if (written) *written = vp.map_written;
    return vp.map_count;
}

void gen_pathmap_use_viewpath() {
    // Takes effect only while viewpathing is active; otherwise lookups go on using the list.
    vp.map_use_vp = true;
}
