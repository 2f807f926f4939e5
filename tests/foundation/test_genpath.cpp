/*
 * Checks functions that join, normalise, split, compare and relativise path strings, mostly by
 * running tables of inputs against expected results. Results handed over as new text go through
 * take(), while pointers that only need looking at go through show(); in both cases std::nullopt
 * stands for NULL, which keeps it apart from an empty string. The output separator is one setting
 * for the whole process, so the base fixture saves and restores it around a test. The derived
 * fixture runs the same table under '/' and then under '\\', which shows where a function writes
 * the configured separator and where it leaves the text as it was.
 */
#include "foundation/genpath.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "take_text.h"

namespace {


// Building a std::string from NULL is undefined, so NULL becomes an empty optional before any text
// is copied. Nothing is freed here, which suits functions like gen_basename() whose result points
// into the argument.
Str show(const char *p) {
    return p ? Str(p) : std::nullopt;
}

// Quotes real text so that a failure message tells an empty path, printed as "", from a missing
// one, printed as NULL.
std::string name_of(const char *s) {
    return s ? std::string("\"") + s + "\"" : "NULL";
}

// Restores the process-wide output separator after each test.
class GenPath : public ::testing::Test {
  protected:
    // Has to read the setting before the test body changes it. under_both() ends with '\\' in
    // force, so without the restore in TearDown() a later test would start with the wrong
    // separator.
    void SetUp() override { saved_ = gen_get_path_separator(); }
    void TearDown() override { gen_set_path_separator(saved_); }
    char saved_ = '/';
};

// Runs every case under '/' and under '\\'; each case gives both results.
class GenPathBothSeparators : public GenPath {
  protected:
    // Sets the separator before calling check and passes true for the '/' round and false for the
    // '\\' round, so that the caller can pick the matching column of its table. It does not put
    // the old value back; TearDown() does that.
    template <class F> void under_both(F check) {
        for (char sep : {'/', '\\'}) {
            // The same table rows run in both rounds, so the trace is what tells which round a
            // failure belongs to.
            SCOPED_TRACE(std::string("separator ") + sep);
            gen_set_path_separator(sep);
            check(sep == '/');
        }
    }
};

TEST_F(GenPath, SeparatorSetting) {
    EXPECT_EQ(gen_get_path_separator(), '/'); // the starting value on this platform
    EXPECT_EQ(gen_set_path_separator('\\'), '\\');
    EXPECT_EQ(gen_get_path_separator(), '\\');
    // The setter returns its argument even when it refuses it: 'x' and 0 come back, yet the getter
    // still reports '\\'. The return value therefore does not tell whether the setting changed.
    EXPECT_EQ(gen_set_path_separator('x'), 'x');
    EXPECT_EQ(gen_get_path_separator(), '\\');
    EXPECT_EQ(gen_set_path_separator(0), 0);
    EXPECT_EQ(gen_get_path_separator(), '\\');
    EXPECT_EQ(gen_set_path_separator('/'), '/');
    EXPECT_EQ(gen_get_path_separator(), '/');
}

TEST_F(GenPath, AbsolutePaths) {
    // A path counts as absolute when it starts with either separator, with one character and a
    // colon, or with a tilde that stands alone or is followed by a separator. The character before
    // the colon need not be a letter, as "1:x" shows, and "D:x" qualifies without a separator
    // after the drive.
    const std::pair<const char *, bool> cases[] = {
        {nullptr, false}, {"", false},  {"/", true},    {"\\x", true},  {"D:x", true},
        {"D:\\x", true},  {"~", true},  {"~/x", true},  {"~\\x", true}, {"~x", false},
        {"x/~", false},   {"a", false}, {"./a", false}, {"1:x", true},
    };
    for (auto [path, abs] : cases)
        EXPECT_EQ(gen_isabspath(path), abs) << name_of(path);
}

// ---- Joining ----

TEST_F(GenPathBothSeparators, Join) {
    // The last two fields hold the result for the round with that separator; std::nullopt means
    // that NULL is expected.
    struct Case {
        const char *dir, *name;
        Str slash, backslash;
    };
    // A joined result is also normalised. For "/x" and "../.." the text "/x/../.." loses "x" to
    // the first "..", and the second one cannot climb above the root, so "/" remains. Where a
    // relative path cancels out entirely, as "a" with ".." does, the join gives "." although
    // gen_path_clean() alone gives an empty string. Drive letters come out in upper case.
    const Case cases[] = {
        {"D:\\a", "b", "D:/a/b", "D:\\a\\b"},
        {"D:/a/", "b", "D:/a/b", "D:\\a\\b"},
        {"d:/a", "b", "D:/a/b", "D:\\a\\b"},
        // An absolute name is taken as it is, separators and all.
        {"dir", "/abs//x", "/abs//x", "/abs//x"},
        {"dir", "D:\\x", "D:\\x", "D:\\x"},
        {"dir", "D:x", "D:x", "D:x"},
        // A tilde name is joined, also when it is a home path.
        {"dir", "~x", "dir/~x", "dir\\~x"},
        {"dir", "~/x", "dir/~/x", "dir\\~\\x"},
        {"a", "..", ".", "."},
        {"a/b", "../c", "a/c", "a\\c"},
        {"/", "..", "/", "\\"},
        {"/x", "../..", "/", "\\"},
        {"d:x", "y", "D:x/y", "D:x\\y"},
        {"//host/share", "x", "//host/share/x", "\\\\host\\share\\x"},
        {"a", "b/", "a/b/", "a\\b\\"},
        {"a\\", "b", "a/b", "a\\b"},
        // Without a directory the name stays untouched.
        {nullptr, "a\\b/./c", "a\\b/./c", "a\\b/./c"},
        {"", "x//y", "x//y", "x//y"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
        {"", nullptr, std::nullopt, std::nullopt},
        // Without a name the directory is normalised alone.
        {"dir", nullptr, "dir", "dir"},
        {"dir", "", "dir", "dir"},
        {"dir/", "", "dir/", "dir\\"},
        {"a/./b", "", "a/b", "a\\b"},
    };
    under_both([&](bool slash) {
        for (const Case &t : cases)
            EXPECT_EQ(take(gen_path_join(t.dir, t.name)), slash ? t.slash : t.backslash)
                << name_of(t.dir) << " + " << name_of(t.name);
    });
}

TEST_F(GenPathBothSeparators, JoinAbs) {
    // Same columns as in the Join table, but here the tilde rows differ: "~" and "~/x" replace the
    // directory instead of being appended to it. "~x" is still an ordinary name.
    struct Case {
        const char *dir, *name;
        Str slash, backslash;
    };
    // With a NULL name the directory comes back exactly as given, so "dir//" keeps both separators
    // and is not converted in the '\\' round. gen_path_join() normalises the directory in that
    // case.
    const Case cases[] = {
        {"dir", "~", "~", "~"},
        {"dir", "~/x", "~/x", "~/x"},
        {"dir", "/x", "/x", "/x"},
        {"dir", "~x", "dir/~x", "dir\\~x"},
        {"dir//", nullptr, "dir//", "dir//"},
        {"dir", "", "dir", "dir"},
        {nullptr, "x/./y", "x/./y", "x/./y"},
        {"", "x", "x", "x"},
        {"a", "b", "a/b", "a\\b"},
        {nullptr, nullptr, std::nullopt, std::nullopt},
    };
    under_both([&](bool slash) {
        for (const Case &t : cases)
            EXPECT_EQ(take(gen_path_join_abs(t.dir, t.name)), slash ? t.slash : t.backslash)
                << name_of(t.dir) << " + " << name_of(t.name);
    });
}

TEST_F(GenPathBothSeparators, JoinSeveral) {
    under_both([&](bool slash) {
        // Lets the expected text be written once with '/'. It suits only results that are
        // converted throughout; a result returned untouched would have to be compared directly.
        auto s = [slash](const char *p) {
            std::string r(p);
            if (!slash)
                for (char &c : r)
                    if (c == '/') c = '\\';
            return Str(r);
        };
        // The absolute middle part discards "a". The join with "c" that follows normalises the
        // whole text, so the '\\' round expects "\\b\\c" even though "/b" was given with a slash.
        EXPECT_EQ(take(gen_path_join3("a", "/b", "c")), s("/b/c"));
        // A home path as the last part: taken as absolute only by the _abs forms.
        EXPECT_EQ(take(gen_path_join3_abs("a", "b", "~")), "~");
        EXPECT_EQ(take(gen_path_join3("a", "b", "~")), s("a/b/~"));
        // A tilde in the middle drops what stands before it even in the plain form. Only for the
        // last part do the plain and _abs forms differ.
        EXPECT_EQ(take(gen_path_join3("a", "~", "c")), s("~/c"));
        // A NULL part in the middle is skipped and leaves no doubled separator.
        EXPECT_EQ(take(gen_path_join3_abs("a", nullptr, "c")), s("a/c"));
        EXPECT_EQ(take(gen_path_join4("a", "b", "c", "d")), s("a/b/c/d"));
        // "/c" replaces "a/b", and ".." then cancels "c", which leaves the root.
        EXPECT_EQ(take(gen_path_join4("a", "b", "/c", "..")), s("/"));
        EXPECT_EQ(take(gen_path_join4("a", "b", "~", "d")), s("~/d"));
        EXPECT_EQ(take(gen_path_join4(nullptr, nullptr, nullptr, nullptr)), std::nullopt);
    });
}

TEST_F(GenPath, JoinFreeFormsFreeTheDirectory) {
    // The directory may also be the name: the result is built first.
    char *dir = gen_strdup("a");
    // The first argument is freed by the call, so dir must be allocated text and must not be used
    // afterwards; that is why a new copy is made for the next check. The same block serves as the
    // name here and must be neither read after the free nor freed twice.
    EXPECT_EQ(take(gen_path_join_free(dir, dir)), "a/a");
    dir = gen_strdup("a");
    EXPECT_EQ(take(gen_path_join_abs_free(dir, dir)), "a/a");
    // A NULL directory is accepted, so callers need no check of their own before handing one over.
    EXPECT_EQ(take(gen_path_join_free(nullptr, "x")), "x");
}

// ---- Normalising ----

TEST_F(GenPathBothSeparators, Clean) {
    // The input is a literal that is copied before the call, because the function edits its
    // argument.
    struct Case {
        const char *in;
        const char *slash, *backslash;
    };
    // A ".." removes the component before it. In "a/../.." the first one cancels "a" and the
    // second has nothing left to cancel, so a relative path keeps it and gives "..". At a root it
    // is dropped instead, as in "/../x". A host such as "//host" acts as part of the root and
    // survives "..", while "D:../x" is relative within its drive and keeps the "..". A leading
    // "./" stays unless a ".." follows it.
    const Case cases[] = {
        {"a/b/..", "a", "a"},
        {"a//b/", "a/b/", "a\\b\\"},
        {"/../x", "/x", "\\x"},
        {"./x/./y", "./x/y", ".\\x\\y"},
        {"d:/x", "D:/x", "D:\\x"},
        {"d:x", "D:x", "D:x"},
        // Untouched apart from the separators: no '/' or '.' pair.
        {"a/b", "a/b", "a\\b"},
        {"a\\b", "a/b", "a\\b"},
        {"./x", "./x", ".\\x"},
        {"dir/", "dir/", "dir\\"},
        {".", ".", "."},
        {"./", "./", ".\\"},
        {"", "", ""},
        {"/", "/", "\\"},
        {"a..b/c", "a..b/c", "a..b\\c"},
        {"x/.hidden", "x/.hidden", "x\\.hidden"},
        // Cancelling.
        {"/..", "/", "\\"},
        {"/../..", "/", "\\"},
        {"..", "..", ".."},
        {"../x", "../x", "..\\x"},
        {"a/../..", "..", ".."},
        {"../a/..", "..", ".."},
        {"./../x", "../x", "..\\x"},
        {"x/./../y", "y", "y"},
        {"a/b/c/../../d", "a/d", "a\\d"},
        {"a/./", "a/", "a\\"},
        {"./.", ".", "."},
        {".//x", "./x", ".\\x"},
        {"a/..", "", ""},
        // A relative path that cancels out keeps no separator: it must not become the root.
        {"a/../", "", ""},
        {"a/b/../", "a/", "a\\"},
        {"a///", "a/", "a\\"},
        // Prefixes.
        {"//host/a/../b", "//host/b", "\\\\host\\b"},
        {"\\\\host\\..\\x", "//host/x", "\\\\host\\x"},
        {"//host", "//host", "\\\\host"},
        {"D:/../x", "D:/x", "D:\\x"},
        {"D:../x", "D:../x", "D:..\\x"},
        {"c:\\A\\..\\B", "C:/B", "C:\\B"},
        {"C:\\", "C:/", "C:\\"},
    };
    under_both([&](bool slash) {
        for (const Case &t : cases) {
            // The call writes into the buffer, so it needs a writable copy of the literal.
            std::string buf(t.in);
            gen_path_clean(buf.data());
            // Compares up to the terminator through c_str(), because the std::string still has its
            // old size after the text inside it became shorter.
            EXPECT_STREQ(buf.c_str(), slash ? t.slash : t.backslash) << name_of(t.in);
        }
    });
    gen_path_clean(nullptr); // left alone
}

TEST_F(GenPathBothSeparators, CleanPortable) {
    // The portable form writes '/' only and gives '\\', drives and hosts no meaning.
    const std::pair<const char *, const char *> cases[] = {
        {"a\\b", "a\\b"}, {"a\\.\\b", "a\\.\\b"}, {"a/./b", "a/b"}, {"a//b/", "a/b/"}, {"d:/x/../y", "d:/y"},
        {"d:/x", "d:/x"}, {"//host/../x", "/x"},  {"/../x", "/x"},  {"a/b/..", "a"},
    };
    // The flag is ignored on purpose: one expected text must hold for both settings. "//host/../x"
    // becomes "/x" because the doubled slash is folded and "host" cancels like any other
    // component, where gen_path_clean() would keep the host. The drive letter stays in lower case
    // too.
    under_both([&](bool) {
        for (auto [in, want] : cases) {
            std::string buf(in);
            gen_path_clean_portable(buf.data());
            EXPECT_STREQ(buf.c_str(), want) << in;
        }
    });
    gen_path_clean_portable(nullptr);
}

// ---- Splitting ----

TEST_F(GenPath, Dirname) {
    // A separator that forms the root is kept, so "/a" gives "/" and "D:\\a" gives "D:\\", while
    // elsewhere the one before the last name is cut off. A trailing separator counts as an empty
    // last name, so "a/" gives "a". Without a directory part the result is NULL, not ".". A colon
    // is used as the cut only when no separator follows it: "D:a" gives "D:", but "x:y/z" gives
    // "x:y".
    const std::pair<const char *, Str> cases[] = {
        {"a", std::nullopt}, {nullptr, std::nullopt}, {"/a", "/"}, {"D:a", "D:"}, {"D:\\a", "D:\\"},
        {"a/b", "a"},        {"a\\b\\c", "a\\b"},     {"/", "/"},  {"a/", "a"},   {"a/b/", "a/b"},
        {"x:y/z", "x:y"},    {"", std::nullopt},
    };
    for (auto &[path, want] : cases)
        EXPECT_EQ(take(gen_dirname(path)), want) << name_of(path);
}

TEST_F(GenPath, BaseAndLastName) {
    // base and last differ only where a colon is not a drive mark; bare says whether the path is a
    // non-empty base name and nothing else.
    struct Case {
        const char *path;
        Str base, last;
        bool bare;
    };
    // The base name starts after the last separator or after a leading drive letter. The last name
    // starts after a later colon as well, so "x/a:b" gives "a:b" and "b". A digit is no drive
    // letter here, so "1:x" is its own base name and counts as bare, although gen_isabspath()
    // takes the same text as absolute.
    const Case cases[] = {
        {"D:x", "x", "x", false},
        {"a/b\\c", "c", "c", false},
        {"abc", "abc", "abc", true},
        {"dir/", "", "", false},
        {"a:b", "b", "b", false},
        {"1:x", "1:x", "x", true},
        {"x/a:b", "a:b", "b", false},
        {"", "", "", false},
        {nullptr, std::nullopt, std::nullopt, false},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(show(gen_basename(t.path)), t.base) << name_of(t.path);
        EXPECT_EQ(show(gen_lastname(t.path)), t.last) << name_of(t.path);
        EXPECT_EQ(gen_is_barename(t.path), t.bare) << name_of(t.path);
    }
    char mutable_path[] = "dir/file";
    char *base = gen_basename(mutable_path);
    // "dir/" takes four characters, so the result points at "file" inside the caller's buffer. It
    // must not be freed and lives only as long as that buffer.
    EXPECT_EQ(base, mutable_path + 4);

    EXPECT_TRUE(gen_basename_is("a/b", "b"));
    EXPECT_TRUE(gen_basename_is("b", "b"));
    EXPECT_FALSE(gen_basename_is("a/B", "b"));
    // An empty name does not match, even though the base name of "a/" is empty as well.
    EXPECT_FALSE(gen_basename_is("a/", ""));
    EXPECT_FALSE(gen_basename_is(nullptr, "b"));
    EXPECT_FALSE(gen_basename_is("a/b", nullptr));
}

TEST_F(GenPath, FirstComponent) {
    struct Case {
        const char *path;
        Str first;
        int end; // offset of gen_path_first_end, -1 for NULL
    };
    // The end is the first separator after the leading ones, or the position just behind a drive
    // colon. If no separator follows the component, the last leading one is reported instead: "/a"
    // gives 0 and "//a" gives 1, both before the component that gen_path_first() returns. The end
    // therefore cannot be used blindly as the end of that component. With neither a separator nor
    // a drive it is NULL.
    const Case cases[] = {
        {"D:\\x", "D:", 2}, {"//a/b", "a", 3}, {"abc", "abc", -1}, {"a/b", "a", 1},    {"/a/b", "a", 2},
        {"/a", "a", 0},     {"//a", "a", 1},   {"", "", -1},       {"a:b:c", "a:", 2}, {"D:", "D:", 2},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(take(gen_path_first(t.path)), t.first) << name_of(t.path);
        const char *end = gen_path_first_end(t.path);
        // NULL needs its own branch, since adding -1 to the path would form a pointer outside the
        // string.
        if (t.end < 0)
            EXPECT_EQ(end, nullptr) << name_of(t.path);
        else
            EXPECT_EQ(end, t.path + t.end) << name_of(t.path);
    }
    EXPECT_EQ(take(gen_path_first(nullptr)), std::nullopt);
    EXPECT_EQ(gen_path_first_end(static_cast<const char *>(nullptr)), nullptr);
}

TEST_F(GenPath, Depth) {
    // The figures equal one plus the separators that are neither the first nor the last character.
    // "/a/b/" has one such separator and gives 2. Nothing is normalised first, so "a//b" has two
    // and gives 3, and a drive counts as a component of its own.
    const std::pair<const char *, int> cases[] = {
        {nullptr, 0}, {"", 0},   {"a", 1},  {"/a", 1},      {"a/b", 2},      {"/a/b/", 2},
        {"/", 1},     {"a/", 1}, {"//", 1}, {"a\\b\\c", 3}, {"D:\\a\\b", 3}, {"a//b", 3},
    };
    for (auto [path, depth] : cases)
        EXPECT_EQ(gen_path_depth(path), depth) << name_of(path);
}

// ---- Extensions ----

TEST_F(GenPath, GetExt) {
    // The last dot of the base name decides, except for shared library names with one or two
    // version numbers: "libz.so.1.2" gives "so", but with three numbers "x.so.1.2.3" falls back to
    // "3". The match is case-sensitive, so "lib.SO.1" gives "1". For a versioned name the result
    // cannot point into the path, where the text would read "so.1.2". A final dot gives an empty
    // extension, and no dot gives NULL.
    const std::pair<const char *, Str> cases[] = {
        {"libz.so.1.2", "so"},
        {"libz.so.1", "so"},
        {"libx.sa.3", "sa"},
        {"/usr/lib/libm.so.6", "so"},
        {"a.tar.gz", "gz"},
        {"a", std::nullopt},
        {"dir.d/file", std::nullopt},
        {"x.so.1.2.3", "3"},
        {"lib.SO.1", "1"},
        {"libz.so", "so"},
        {"ver.1.2", "2"},
        // Too close to the start of the path for a versioned name.
        {"a.1", "1"},
        {".so.1", "1"},
        {"/x/.so.1", "so"},
        {".bashrc", "bashrc"},
        {"a.", ""},
        {"a.so.", ""},
        {nullptr, std::nullopt},
        {"D:x.c", "c"},
    };
    for (auto &[path, want] : cases)
        EXPECT_EQ(show(gen_get_ext(path)), want) << name_of(path);
    const char *path = "dir/a.tar.gz";
    // For an ordinary name the result does point into the path: "dir/" takes four characters and
    // "a.tar." six, which makes offset 10.
    EXPECT_EQ(gen_get_ext(path), path + 10);
}

TEST_F(GenPath, HasExt) {
    // The comparison ignores case and accepts the extension with or without its dot. A NULL
    // extension asks whether there is one at all.
    EXPECT_TRUE(gen_has_ext("a.C", "c"));
    EXPECT_TRUE(gen_has_ext("a.c", ".C"));
    EXPECT_FALSE(gen_has_ext("a.cc", "c"));
    EXPECT_FALSE(gen_has_ext("a", nullptr));
    EXPECT_TRUE(gen_has_ext("a.x", nullptr));
    EXPECT_TRUE(gen_has_ext("libz.so.1.2", "so"));
    EXPECT_TRUE(gen_has_ext("libz.so.1.2", ".SO"));
    // Follows gen_get_ext(), which sees "so" in this name, so the version number does not count as
    // the extension.
    EXPECT_FALSE(gen_has_ext("libz.so.1.2", "2"));
    EXPECT_FALSE(gen_has_ext(nullptr, "c"));
    EXPECT_FALSE(gen_has_ext("dir.c/file", "c"));
}

TEST_F(GenPath, ReplaceAndAddExt) {
    // The rows call three different functions, so each result is computed while the table is
    // built, and the first field names the function for the failure message.
    struct Case {
        const char *what, *path, *ext;
        Str got;
        Str want;
    };
    // NULL removes the extension together with its dot, while an empty one leaves the dot: "a.c"
    // gives "a" and "a.". Replacement goes by the last dot only, so "libz.so.1" becomes
    // "libz.so.a" although gen_get_ext() reports "so" for it. Without a path the extension is
    // returned as given, with no dot added: "o" stays "o".
    const Case cases[] = {
        {"replace", "a.c", ".o", take(gen_replace_ext("a.c", ".o")), "a.o"},
        {"replace", "a.c", "o", take(gen_replace_ext("a.c", "o")), "a.o"},
        {"replace", "a.c", nullptr, take(gen_replace_ext("a.c", nullptr)), "a"},
        {"replace", "a", "o", take(gen_replace_ext("a", "o")), "a.o"},
        {"replace", "a.c", "", take(gen_replace_ext("a.c", "")), "a."},
        {"replace", nullptr, ".o", take(gen_replace_ext(nullptr, ".o")), ".o"},
        {"replace", nullptr, nullptr, take(gen_replace_ext(nullptr, nullptr)), std::nullopt},
        {"replace", "dir.d/file", "o", take(gen_replace_ext("dir.d/file", "o")), "dir.d/file.o"},
        {"replace", "x/a.b.c", "z", take(gen_replace_ext("x/a.b.c", "z")), "x/a.b.z"},
        {"replace", "libz.so.1", "a", take(gen_replace_ext("libz.so.1", "a")), "libz.so.a"},
        {"add", "a", "o", take(gen_add_ext("a", "o")), "a.o"},
        {"add", "a.c", ".o", take(gen_add_ext("a.c", ".o")), "a.c.o"},
        {"add", "a", nullptr, take(gen_add_ext("a", nullptr)), "a"},
        {"add", nullptr, "o", take(gen_add_ext(nullptr, "o")), "o"},
        {"add", nullptr, nullptr, take(gen_add_ext(nullptr, nullptr)), std::nullopt},
        {"base", "x/y/a.c", "o", take(gen_basename_replace_ext("x/y/a.c", "o")), "a.o"},
        {"base", "x\\a", nullptr, take(gen_basename_replace_ext("x\\a", nullptr)), "a"},
        {"base", nullptr, "o", take(gen_basename_replace_ext(nullptr, "o")), "o"},
    };
    for (const Case &t : cases)
        EXPECT_EQ(t.got, t.want) << t.what << " " << name_of(t.path) << " " << name_of(t.ext);
}

TEST_F(GenPath, Stems) {
    // The stem runs up to the last dot, so "a.b.c" gives the length of "a.b". A name that starts
    // with its only dot has an empty stem.
    EXPECT_EQ(gen_stem_len("a.b.c"), 3);
    EXPECT_EQ(gen_stem_len("abc"), 3);
    EXPECT_EQ(gen_stem_len(".x"), 0);
    EXPECT_EQ(gen_stem_len(nullptr), 0);
    // Directory and extension are left out of the comparison, but the rest must agree in case and
    // in length: "ab" and "a" differ although one begins with the other.
    EXPECT_TRUE(gen_same_stem("x/a.c", "y\\a.h"));
    EXPECT_TRUE(gen_same_stem("a", "a.c"));
    EXPECT_FALSE(gen_same_stem("a.c", "A.c"));
    EXPECT_FALSE(gen_same_stem("ab.c", "a.c"));
    EXPECT_FALSE(gen_same_stem("a.c", nullptr));
    // A '.' in the directory is not an extension.
    EXPECT_TRUE(gen_same_stem("d.x/a", "a"));
}

TEST_F(GenPathBothSeparators, DerivePath) {
    struct Case {
        const char *dir, *path, *suffix, *ext;
        Str slash, backslash;
    };
    // The base name loses its extension, then suffix and extension are appended and the directory
    // goes in front: "src/a.c" with "_t" and ".o" becomes "a_t.o" under "out". Only the last
    // extension is replaced, so "a.x.y" keeps "a.x". Without a path the suffix is ignored and the
    // extension argument serves as the file name.
    const Case cases[] = {
        {"out", "src/a.c", "_t", ".o", "out/a_t.o", "out\\a_t.o"},
        {"out/", "a", nullptr, nullptr, "out/a", "out\\a"},
        {"o/./p", "a.x.y", nullptr, "z", "o/p/a.x.z", "o\\p\\a.x.z"},
        // Without a directory nothing is normalised.
        {nullptr, "src/a.c", nullptr, "h", "a.h", "a.h"},
        {nullptr, "a", "-1", nullptr, "a-1", "a-1"},
        {"", "a.c", nullptr, "o", "a.o", "a.o"},
        // Without a path: the directory joined with the extension.
        {"out", nullptr, "_t", "x.h", "out/x.h", "out\\x.h"},
        {nullptr, nullptr, nullptr, "x.h", "x.h", "x.h"},
    };
    under_both([&](bool slash) {
        for (const Case &t : cases)
            EXPECT_EQ(take(gen_derive_path(t.dir, t.path, t.suffix, t.ext)), slash ? t.slash : t.backslash)
                << name_of(t.dir) << " " << name_of(t.path);
    });
}

// ---- Comparing and relating ----

TEST_F(GenPath, Relations) {
    EXPECT_TRUE(gen_path_eq("A/b", "a/B"));
    // Case is ignored but the kind of separator is not, so paths with mixed separators need
    // normalising before they are compared.
    EXPECT_FALSE(gen_path_eq("a/b", "a\\b"));
    EXPECT_TRUE(gen_path_eq(nullptr, nullptr));
    EXPECT_FALSE(gen_path_eq("a", nullptr));

    struct Case {
        const char *dir, *path;
        bool prefix, child;
    };
    // The directory has to end at a separator in the path, so "/a" does not cover "/ab". A path
    // equal to the directory is no match either; "/a/" is a prefix match but no child, because
    // nothing follows the separator. A child has exactly one further component, with doubled
    // separators skipped. Separators inside the directory must match literally, while the one
    // after it may be of either kind.
    const Case cases[] = {
        {"/a", "/a/b", true, true},    {"/A", "/a/b", true, true},    {"/a", "/ab", false, false},
        {"/a/", "/a/b", true, true},   {"/a", "/a", false, false},    {"/a", "/a/", true, false},
        {"/a", "/a//b", true, true},   {"/a", "/a/b/c", true, false}, {"/a", "/a\\b", true, true},
        {"\\a", "/a/b", false, false}, {"/", "/x", true, true},       {"", "/x", true, true},
        {"", "x", false, false},       {nullptr, "/x", false, false}, {"/x", nullptr, false, false},
    };
    for (const Case &t : cases) {
        EXPECT_EQ(gen_path_has_prefix(t.dir, t.path), t.prefix) << name_of(t.dir) << " " << name_of(t.path);
        EXPECT_EQ(gen_path_is_child(t.dir, t.path), t.child) << name_of(t.dir) << " " << name_of(t.path);
    }

    EXPECT_TRUE(gen_path_same_dir("a/x", "a/y"));
    EXPECT_TRUE(gen_path_same_dir("A/x", "a/y.c"));
    // Two names without a directory part count as being in the same directory, but a NULL argument
    // does not match such a name.
    EXPECT_TRUE(gen_path_same_dir("x", "y"));
    EXPECT_FALSE(gen_path_same_dir("a/x", "b/x"));
    EXPECT_FALSE(gen_path_same_dir("a/x", "a/b/x"));
    EXPECT_FALSE(gen_path_same_dir("x", "a/x"));
    EXPECT_FALSE(gen_path_same_dir(nullptr, "x"));
}

TEST_F(GenPathBothSeparators, EndsWith) {
    struct Case {
        const char *path, *tail;
        bool case_sensitive, want;
    };
    // Whole components are compared from the end, so "b/c" does not match "xb/c". Leading "./" and
    // "../" parts of the tail are passed over, "." inside it is ignored, and both separators are
    // equal. A leading separator does not tie the tail to the root: "/b/c" matches "/a/b/c". A
    // tail longer than the path fails.
    const Case cases[] = {
        {"/a/b/c", "b/c", true, true},   {"/a/xb/c", "b/c", true, false},
        {"/a/b/c", "./b/c", true, true}, {"/a/b/c", "../../c", true, true},
        {"/a/b/c", "/b/c", true, true},  {"/a/B/c", "b/c", true, false},
        {"/a/B/c", "b/c", false, true},  {"b/c", "b/c", true, true},
        {"a\\b\\c", "b/c", true, true},  {"/a/b/c", "a\\b\\.\\c", true, true},
        {"/a/b", "a/b/c", true, false},  {"/a/b/c", "c/", true, false},
        {nullptr, "c", true, false},     {"c", nullptr, true, false},
    };
    // The flag is unused because the separator setting must not affect the answer.
    under_both([&](bool) {
        for (const Case &t : cases)
            EXPECT_EQ(gen_path_ends_with(t.path, t.tail, t.case_sensitive), t.want)
                << name_of(t.path) << " " << name_of(t.tail);
    });
}

TEST_F(GenPath, StripCommon) {
    struct Case {
        const char *a, *b;
        bool stripped;
        const char *rest_a, *rest_b;
    };
    // The common part is cut back to a whole component: "/a/bc" and "/a/b/c" share the text
    // "/a/b", but the remainders are "bc" and "b/c". Case and the kind of separator are ignored.
    const Case cases[] = {
        {"D:\\a\\b", "D:\\a\\c\\d", true, "b", "c\\d"},
        {"/a/b", "/a/b/c", true, "", "c"},
        {"/a/b/", "/a/b/c", true, "", "c"},
        {"/a/b", "/a/b", true, "", ""},
        {"/A/b", "\\a\\c", true, "b", "c"},
        {"/a/bc", "/a/b/c", true, "bc", "b/c"},
        {"/a//b", "/a//c", true, "b", "c"},
        // The root alone is nothing in common.
        {"/x", "/y", false, nullptr, nullptr},
        {"C:/x", "D:/x", false, nullptr, nullptr},
        {"a/b", "a/c", false, nullptr, nullptr},
        {"/a", "b", false, nullptr, nullptr},
    };
    for (const Case &t : cases) {
        // The function moves the pointers it is given, so copies are passed and the table keeps
        // the starting positions for the comparison below.
        const char *a = t.a, *b = t.b;
        EXPECT_EQ(gen_path_strip_common(&a, &b), t.stripped) << t.a << " " << t.b;
        if (t.stripped) {
            EXPECT_STREQ(a, t.rest_a) << t.a;
            EXPECT_STREQ(b, t.rest_b) << t.b;
        } else {
            // Compares addresses, not text: when nothing is stripped, the caller's pointers must
            // not have moved.
            EXPECT_EQ(a, t.a);
            EXPECT_EQ(b, t.b);
        }
    }
    // The mutable form moves the same pointers.
    char x[] = "/p/q", y[] = "/p/r";
    char *px = x, *py = y;
    EXPECT_TRUE(gen_path_strip_common(&px, &py));
    // "/p/" takes three characters, so both pointers land on the last component.
    EXPECT_EQ(px, x + 3);
    EXPECT_EQ(py, y + 3);
}

TEST_F(GenPathBothSeparators, Relpath) {
    struct Case {
        const char *dir, *target;
        int max_up;
        Str slash, backslash;
    };
    // The limit counts the ".." steps. From "/a/b/c" to "/a/d" the common part is "/a", and "b/c"
    // is left of the directory, so two steps are needed; a limit of 1 gives NULL, not a longer or
    // absolute path.
    const Case cases[] = {
        {"D:\\a\\b", "D:\\a\\c\\d", 1, "../c/d", "..\\c\\d"},
        {"D:\\a\\b", "D:\\a\\c\\d", 5, "../c/d", "..\\c\\d"},
        {"D:\\a\\b", "D:\\a\\c\\d", 0, std::nullopt, std::nullopt},
        {"/a/b/c", "/a/d", 1, std::nullopt, std::nullopt},
        {"/a/b/c", "/a/d", 2, "../../d", "..\\..\\d"},
        {"/a/b/c/", "/a/d", 2, "../../d", "..\\..\\d"},
        {"/a/b", "/a", 1, "..", ".."},
        // Nothing left of dir: the rest of target as it is, with max_up 0 too.
        {"/a", "/a/b/c", 0, "b/c", "b/c"},
        {"/a/b", "/a/b", 0, ".", "."},
        {"/x", "/y", 3, std::nullopt, std::nullopt},
        {"a/b", "a/c", 3, std::nullopt, std::nullopt},
        {nullptr, "/a", 3, std::nullopt, std::nullopt},
        {"/a", nullptr, 3, std::nullopt, std::nullopt},
    };
    under_both([&](bool slash) {
        for (const Case &t : cases)
            EXPECT_EQ(take(gen_relpath(t.dir, t.target, false, t.max_up)), slash ? t.slash : t.backslash)
                << name_of(t.dir) << " -> " << name_of(t.target) << " up " << t.max_up;
    });
}

TEST_F(GenPathBothSeparators, RelpathResolvesRelativeArguments) {
    under_both([&](bool slash) {
        // Relative paths share no absolute part until both are made full.
        EXPECT_EQ(take(gen_relpath("a/b", "a/c/d", false, 1)), std::nullopt);
        // Whatever directory the two are resolved against, they share everything up to "a". That
        // leaves "b" on one side and "c/d" on the other, hence one step up.
        EXPECT_EQ(take(gen_relpath("a/b", "a/c/d", true, 1)), slash ? "../c/d" : "..\\c\\d");
        // Resolving does not lift the limit: the one step up that is needed is still refused.
        EXPECT_EQ(take(gen_relpath("a/b", "a/c/d", true, 0)), std::nullopt);
        EXPECT_EQ(take(gen_relpath("a", "a/x", true, 0)), "x");
        // A first answer without resolving stands.
        EXPECT_EQ(take(gen_relpath("/p/q", "/p/r", true, 1)), slash ? "../r" : "..\\r");
    });
}

} // namespace
