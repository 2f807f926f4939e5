// Files, directories and temporary names.
#include "foundation/genfile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/gensys.h"
#include "foundation/genvp.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {





// Uses lstat, so a symbolic link reports its own type and not that of its target. The result keeps
// the file type bits: callers mask with 07777 for permissions or compare with S_IFREG or S_IFDIR
// added. A path that cannot be examined gives 0.
uint32_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
  public:
    // A value of nullopt asks for the variable to be unset. The old text is copied before the
    // change, because the pointer from getenv may not outlast a setenv or unsetenv of the same
    // name.
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>> &values) {
        for (const auto &[name, value] : values) {
            const char *old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // A variable that did not exist before is unset again, not set to an empty text. Changes a
    // test makes by hand inside the scope are undone too, as long as the name was in the map given
    // to the constructor.
    ~ScopedEnv() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    // Old value by name; nullopt records that the variable was not set.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Tests take permissions away; the directory gets them back before it goes.
class Files : public DirTest {
  protected:
    // The error_code form of permissions reports a failure without throwing, so DirTest::TearDown
    // is still reached. The add option puts bits back without taking others away.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::all, fs::perm_options::add, ec);
        DirTest::TearDown();
    }
};

// ---- Status and sizes ----

TEST_F(Files, LargeFilesKeepTheirSizeAndExistence) {
    // 5 GiB is 5368709120 bytes, more than 32 bits can hold, so a size that passes through a
    // 32-bit value anywhere on the way shows up as wrong.
    const int64_t big = int64_t(5) << 30;
    std::string path = at("big");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, big), 0); // sparse: no disk space taken
    close(fd);
    write_file(at("small"), "x");
    // Times are compared in whole seconds: "small" is made older, so that a
    // second that ticks over between the two writes does not make it newer.
    fs::last_write_time(at("small"), fs::last_write_time(path) - std::chrono::seconds(10));

    gen_stat_t st;
    // errno is cleared first so that ERANGE must come from this call. The two calls without 64 in
    // their name refuse a file of this size, while the 64 variants below accept it.
    errno = 0;
    EXPECT_EQ(gen_stat_raw(path.c_str(), &st), -1);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(gen_stat(path.c_str(), &st), -1);
    ASSERT_EQ(gen_stat64_raw(path.c_str(), &st), 0);
    EXPECT_EQ(st.size, static_cast<uint64_t>(big));
    // size32 holds the low 32 bits of the size: 5 GiB less 4 GiB leaves 1 GiB, 1073741824. It can
    // be trusted as a size for files under 4 GiB.
    EXPECT_EQ(st.size32, static_cast<uint32_t>(big));
    ASSERT_EQ(gen_stat64(path.c_str(), &st), 0);

    // The helpers below must not inherit the size limit of gen_stat: a large file that exists has
    // to be reported as existing, with its full size.
    EXPECT_TRUE(gen_exists(path.c_str()));
    EXPECT_EQ(gen_filesize(path.c_str()), big);
    EXPECT_EQ(gen_filesize64(path.c_str()), big);
    EXPECT_NE(gen_getmode(path.c_str(), nullptr), 0u);
    EXPECT_EQ(gen_exe_exists(path.c_str()), 1);
    EXPECT_EQ(gen_isdir(path.c_str()), 0);
    EXPECT_GE(gen_is_newer(path.c_str(), at("small").c_str()), 0);
    // "small" is ten seconds older than "big", so this direction has to be 0, which means not
    // newer; -1 would mean an error.
    EXPECT_EQ(gen_is_newer(at("small").c_str(), path.c_str()), 0);
    EXPECT_EQ(gen_is_newer_than(path.c_str(), 0), 1);
    EXPECT_EQ(gen_cmpfiles(path.c_str(), at("small").c_str()), 1);
}

TEST_F(Files, StatRecordAndSmallSizes) {
    write_file(at("f"), "hello");
    gen_stat_t st;
    ASSERT_EQ(gen_stat_raw(at("f").c_str(), &st), 0);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(st.size32, 5u);
    EXPECT_EQ(st.reserved1 | st.reserved2, 0u);
    EXPECT_EQ(st.reserved3, 0u);
    EXPECT_EQ(gen_filesize(at("f").c_str()), 5);
    EXPECT_EQ(gen_filesize(at("missing").c_str()), -1);
    EXPECT_EQ(gen_filesize64(at("missing").c_str()), -1);
    // A null path is reported as a failure with -1, like a file that is not there.
    EXPECT_EQ(gen_stat_raw(nullptr, &st), -1);
    int fd = open(at("f").c_str(), O_RDONLY);
    ASSERT_EQ(gen_fstat(fd, &st), 0);
    EXPECT_EQ(st.size, 5u);
    close(fd);
}

TEST_F(Files, ExistenceAndTypeTests) {
    write_file(at("file"), "");
    write_file(at("prog"), "");
    fs::create_directory(at("d"));
    // gen_exe_exists gives 1 for a plain file, 0 for a directory and -1 for nothing there. It asks
    // for no execute permission: the 0644 file in the test above counts as 1 as well. A trailing
    // slash on a directory changes nothing.
    struct Case {
        std::string path;
        int isdir;
        int exe;
        bool exists;
    } cases[] = {
        {at("d"), 1, 0, true},         {at("d") + "/", 1, 0, true}, {at("file"), 0, 1, true},
        {at("missing"), 0, -1, false}, {"/", 1, 0, true},           {at("prog"), 0, 1, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(gen_isdir(c.path.c_str()), c.isdir) << c.path;
        EXPECT_EQ(gen_exe_exists(c.path.c_str()), c.exe) << c.path;
        EXPECT_EQ(gen_exists(c.path.c_str()), c.exists) << c.path;
    }
    // No ".exe" is looked for.
    EXPECT_EQ(gen_exe_exists(at("file.exe").c_str()), -1);
    // A null or empty path gives -1 from gen_isdir, whereas a well-formed path with nothing there
    // gives 0, as the "missing" row shows.
    EXPECT_EQ(gen_isdir(nullptr), -1);
    EXPECT_EQ(gen_isdir(""), -1);
    EXPECT_EQ(gen_exe_exists(""), -1);
    EXPECT_EQ(gen_isdir_in(dir_.c_str(), "d"), 1);
    // Asking whether a file exists must leave errno alone even when the answer is no, so a caller
    // can make the check while it still holds an earlier error.
    errno = 1234;
    gen_exists(at("missing").c_str());
    EXPECT_EQ(errno, 1234);

    EXPECT_TRUE(gen_isemptydir(at("d").c_str()));
    // dir_ holds "file", "prog" and "d" by now. A plain file is not an empty directory either,
    // although it has no entries.
    EXPECT_FALSE(gen_isemptydir(dir_.c_str()));
    EXPECT_FALSE(gen_isemptydir(at("file").c_str()));
}

TEST_F(Files, SameFile) {
    // None of these paths is created here, so the names themselves decide. Case is ignored, "."
    // and ".." are resolved and a trailing slash is dropped: "/a/x/../b" becomes "/a/b". Two null
    // paths count as the same, one null path does not.
    struct Case {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {nullptr, nullptr, true},    {"x", nullptr, false},   {"/a/B", "/A/b", true},
        {"/a/./b", "/a/b", true},    {"/a/b/", "/a/b", true}, {"/a/b", "/a/c", false},
        {"/a/x/../b", "/a/b", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gen_samefile(c.a, c.b), c.same) << (c.a ? c.a : "NULL") << " " << (c.b ? c.b : "NULL");
    EXPECT_FALSE(gen_samefile_quick("/a/one", "/a/./two"));
    EXPECT_TRUE(gen_samefile_quick("/a/one", "/a/./ONE"));
}

TEST_F(Files, Links) {
    write_file(at("target"), "t");
    // The link stores the relative text "target". gen_readlink returns just those 6 characters,
    // while gen_readlink_full puts the link's directory in front, which gives a path that works
    // from any working directory.
    ASSERT_EQ(symlink("target", at("link").c_str()), 0);
    EXPECT_EQ(gen_islink(at("link").c_str()), 1);
    EXPECT_EQ(gen_islink(at("target").c_str()), 0);
    char buf[4096];
    EXPECT_EQ(gen_readlink(at("link").c_str(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "target");
    EXPECT_EQ(gen_readlink_full(at("link").c_str(), buf, sizeof buf), static_cast<int>(at("target").size()));
    EXPECT_EQ(std::string(buf), at("target"));
    // Reading a plain file as a link is an error, not an empty result.
    EXPECT_EQ(gen_readlink(at("target").c_str(), buf, sizeof buf), -1);
}

TEST(Streams, ArchiveKinds) {
    // Kinds 2 to 5 stand for complete headers. Kind 6 is a header whose newline has a carriage
    // return before it. Kind 0 is text that begins like a header but does not match one, and kind
    // 1 is anything else here, an empty or null stream included.
    struct Case {
        std::string bytes;
        int kind;
    } cases[] = {
        {"!<arch>\nrest", 2}, {"<aiaff>\n", 3},    {"!<elfa>\nxx", 4},
        {"!<arch64>\n", 5},   {"!<arch>\r\nx", 6}, {"!<arch64>\r\n", 6},
        {"!<arXXX", 0},       {"ELF!", 1},         {"", 1},
    };
    for (const Case &c : cases) {
        // fmemopen works on this copy. The added zero byte gives the empty case a stream of size
        // 1, since not every C library accepts a size of 0; reading that byte away leaves the
        // stream at its end.
        std::string copy = c.bytes + std::string(1, '\0');
        FILE *f = fmemopen(copy.data(), c.bytes.size() ? c.bytes.size() : 1, "rb");
        if (c.bytes.empty()) fgetc(f);
        // The position is 0 for the cases with text and 1 for the empty one. The check has to
        // restore it, so that the caller can go on reading from where it was.
        long pos = ftell(f);
        testing::internal::CaptureStderr();
        EXPECT_EQ(gen_archive_kind(f, "lib.a"), c.kind) << c.bytes;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ftell(f), pos);
        // Damage by carriage returns is the one result that also prints an error, so stderr must
        // stay empty for the other kinds.
        if (c.kind == 6)
            EXPECT_NE(
                err.find(
                    "error: archive file 'lib.a' has had carriage-returns (\\r)\n\tinserted before new-lines "
                    "(\\n) and is unusable.\n"),
                std::string::npos)
                << err;
        else
            EXPECT_EQ(err, "");
        fclose(f);
    }
    EXPECT_EQ(gen_archive_kind(nullptr, nullptr), 1);
}

TEST(Streams, ElfStream) {
    // The literal is split because a hex escape takes in as many hex digits as follow: in one
    // piece, the E of ELF would become part of the escape.
    char elf[] = "\x7f"
                 "ELFrest";
    FILE *f = fmemopen(elf, 7, "rb");
    EXPECT_TRUE(gen_is_elf_stream(f));
    // The check looks at the first bytes and goes back, so a reader can start at the beginning of
    // the header.
    EXPECT_EQ(ftell(f), 0);
    fclose(f);
    char other[] = "#!/bin/sh";
    f = fmemopen(other, 9, "rb");
    EXPECT_FALSE(gen_is_elf_stream(f));
    fclose(f);
}

// ---- Modes and times ----

TEST_F(Files, ModeChanges) {
    std::string f = at("m");
    write_file(f, "");
    // Set explicitly, because the mode a new file gets depends on the umask of whoever runs the
    // test.
    chmod(f.c_str(), 0644);
    EXPECT_EQ(gen_getmode(f.c_str(), nullptr) & 07777, 0644u);
    uint32_t stored = 0;
    gen_getmode(f.c_str(), &stored);
    EXPECT_EQ(stored & 07777, 0644u);
    // Reset so that the next value must come from the failing call: the return value is 0, but the
    // stored mode falls back to 0664. A caller that looks at the stored mode alone cannot tell
    // that the file is missing.
    stored = 0;
    EXPECT_EQ(gen_getmode(at("missing").c_str(), &stored), 0u);
    EXPECT_EQ(stored, 0664u);

    // The functions return the mode the file had before the change. An argument of 0 means start
    // from the file's current mode; another value is used as the starting mode instead. In the
    // last row 0600 loses its write bits and gives 0400, where the current 0664 would have given
    // 0444.
    struct Step {
        uint32_t (*fn)(const char *, uint32_t);
        uint32_t arg;
        uint32_t after;
    } steps[] = {
        {gen_make_readonly, 0, 0444},       {gen_make_writable, 0, 0664},
        {gen_make_owner_writable, 0, 0644}, {gen_make_group_writable, 0, 0664},
        {gen_make_readonly, 0600, 0400},
    };
    // Carries the result of one step into the next, so the rows depend on their order: the
    // owner-writable step starts from 0664 and takes the group's write bit away.
    uint32_t before = 0644;
    for (const Step &s : steps) {
        EXPECT_EQ(s.fn(f.c_str(), s.arg) & 07777, before);
        EXPECT_EQ(mode_of(f) & 07777, s.after);
        before = s.after;
    }
    // Adds execute for owner and group: 0400 | 0110 is 0510. The return value is again the old
    // mode.
    EXPECT_EQ(gen_chmod_exec(f.c_str()) & 07777, 0400u);
    EXPECT_EQ(mode_of(f) & 07777, 0510u);

    write_file(at("other"), "");
    chmod(at("other").c_str(), 0600);
    // The first path is the one changed and the second is the model, so "other" goes from 0600 to
    // 0510. Unlike the functions above, this returns the new mode, and 0 when the model is
    // missing.
    EXPECT_EQ(gen_copy_mode(at("other").c_str(), f.c_str()) & 07777, 0510u);
    EXPECT_EQ(mode_of(at("other")) & 07777, 0510u);
    EXPECT_EQ(gen_copy_mode(at("other").c_str(), at("missing").c_str()), 0u);
}

TEST_F(Files, Times) {
    write_file(at("a"), "");
    write_file(at("b"), "");
    // The access time comes before the modification time, as the two st_ checks below confirm.
    // Both lie far in the past, so they cannot be mistaken for the time the files were written.
    ASSERT_EQ(gen_utime(at("a").c_str(), 1000, 2000000, false), 0);
    errno = 77;
    // Times go from the first path to the second, the opposite direction to gen_copy_mode. A
    // successful copy leaves errno as it was.
    EXPECT_EQ(gen_copy_times(at("a").c_str(), at("b").c_str()), 0);
    EXPECT_EQ(errno, 77);
    struct stat st;
    stat(at("b").c_str(), &st);
    EXPECT_EQ(st.st_mtime, 2000000);
    EXPECT_EQ(st.st_atime, 1000);
    EXPECT_EQ(gen_copy_times(at("missing").c_str(), at("b").c_str()), -1);
    // The two missing cases differ: without the first file there is nothing to compare and the
    // result is -1, while an existing file counts as newer than one that is absent.
    EXPECT_EQ(gen_is_newer(at("missing").c_str(), at("b").c_str()), -1);
    EXPECT_EQ(gen_is_newer(at("b").c_str(), at("missing").c_str()), 1);
    // The comparison is strict: a file changed at 2000000 is not newer than 2000000, but it is
    // newer than 1999999.
    EXPECT_EQ(gen_is_newer_than(at("b").c_str(), 2000000), 0);
    EXPECT_EQ(gen_is_newer_than(at("b").c_str(), 1999999), 1);

    // Touching an existing file sets its times to now; a new one is created.
    EXPECT_EQ(gen_touch(at("b").c_str()), 0);
    stat(at("b").c_str(), &st);
    EXPECT_GT(st.st_mtime, 2000000);
    EXPECT_EQ(gen_touch(at("new").c_str()), 0);
    EXPECT_TRUE(fs::exists(at("new")));
    // A missing file is created, a missing directory on the way to it is not.
    EXPECT_EQ(gen_touch(at("nodir/x").c_str()), -1);
}

// ---- Directories and removal ----

TEST_F(Files, MakeDirectories) {
    write_file(at("file"), "");
    // A directory that already exists is a success, a plain file in its place is a failure. A null
    // or empty path has a result of its own, 1, so testing for nonzero and testing for negative do
    // not mean the same.
    EXPECT_EQ(gen_mkdir(dir_.c_str(), 0755), 0);
    EXPECT_EQ(gen_mkdir(at("file").c_str(), 0755), -1);
    EXPECT_EQ(gen_mkdir(nullptr, 0755), 1);
    EXPECT_EQ(gen_mkdir("", 0755), 1);
    // A trailing slash is accepted. The mode 0700 has no group or other bits, so a usual umask
    // leaves it unchanged and it can be compared exactly.
    EXPECT_EQ(gen_mkdir(at("new/").c_str(), 0700), 0);
    EXPECT_EQ(mode_of(at("new")) & 07777, 0700u);
    // gen_mkdir makes a single level and fails because "a" is missing; gen_mkdir_p then creates
    // the whole chain.
    EXPECT_EQ(gen_mkdir(at("a/b").c_str(), 0755), -1);
    EXPECT_EQ(gen_mkdir_p(at("a/b/c").c_str(), 0755), 0);
    EXPECT_TRUE(fs::is_directory(at("a/b/c")));
    // This variant answers with a bool and creates the last part of the path too. A null path
    // counts as success, with nothing to create; a plain file in the middle of the path is a
    // failure.
    EXPECT_TRUE(gen_mkdir_parents(at("p/q").c_str(), 0755));
    EXPECT_TRUE(fs::is_directory(at("p/q")));
    EXPECT_TRUE(gen_mkdir_parents(nullptr, 0755));
    EXPECT_FALSE(gen_mkdir_parents(at("file/x").c_str(), 0755));
}

TEST_F(Files, RemoveAndRename) {
    write_file(at("ro"), "x");
    // Removing a file needs write permission on its directory, not on the file itself, so the
    // read-only mode must not get in the way.
    chmod(at("ro").c_str(), 0444);
    EXPECT_EQ(gen_remove(at("ro").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("ro")));
    fs::create_directory(at("d"));
    // Directories are refused even when empty; gen_rmtree is the call that removes them.
    EXPECT_EQ(gen_remove(at("d").c_str()), -1);
    EXPECT_EQ(gen_remove(nullptr), -1);

    write_file(at("from"), "new");
    write_file(at("to"), "old");
    EXPECT_EQ(gen_rename(at("from").c_str(), at("to").c_str()), 0);
    EXPECT_EQ(read_all(at("to")), "new");
    EXPECT_FALSE(fs::exists(at("from")));
    // Directories are refused on both sides. The second case is stricter than the system's rename,
    // which would move an empty directory to a free name.
    EXPECT_EQ(gen_rename(at("to").c_str(), at("d").c_str()), -1);
    EXPECT_EQ(gen_rename(at("d").c_str(), at("x").c_str()), -1);
    // A rename that fails leaves the target as it was.
    EXPECT_EQ(gen_rename(at("missing").c_str(), at("to").c_str()), -1);
    EXPECT_EQ(read_all(at("to")), "new");
    // The same text travels from "to" over "t2" to "d/t3", so the one read at the end checks both
    // calls.
    EXPECT_EQ(gen_rename_transacted(at("to").c_str(), at("t2").c_str()), 0);
    EXPECT_EQ(gen_move(at("t2").c_str(), at("d/t3").c_str()), 0);
    EXPECT_EQ(read_all(at("d/t3")), "new");
}

TEST_F(Files, TreesAndFileSets) {
    fs::create_directories(at("tree/sub/deeper"));
    write_file(at("tree/a.txt"), "");
    write_file(at("tree/sub/b.txt"), "");
    write_file(at("tree/sub/deeper/c"), "");
    std::string outside = at("outside");
    fs::create_directory(outside);
    // This file lies outside the tree and can be reached through the link below. A removal that
    // followed links would delete it.
    write_file(outside + "/keep", "precious");
    ASSERT_EQ(symlink(outside.c_str(), at("tree/sub/link").c_str()), 0);

    // Empties the directory but leaves it in place, where gen_rmtree further down removes it as
    // well.
    EXPECT_EQ(gen_rmtree_keep(at("tree").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(at("tree")));
    EXPECT_TRUE(fs::is_empty(at("tree")));
    // The link went, what it pointed to did not.
    EXPECT_EQ(read_all(outside + "/keep"), "precious");
    EXPECT_EQ(gen_rmtree(at("tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("tree")));

    fs::create_directories(at("set/sub"));
    // The deletions that follow narrow this set step by step, and what one call leaves is the
    // input of the next. The extension is given without its dot.
    for (const char *name : {"a.log", "b.log", "c.txt", ".git", "keep"})
        write_file(at("set/") + name, "");
    EXPECT_EQ(gen_delete_files_ext(at("set").c_str(), "log"), 0);
    EXPECT_FALSE(fs::exists(at("set/a.log")));
    EXPECT_TRUE(fs::exists(at("set/c.txt")));
    // "keep" survives because it is named and ".git" survives without being named. One of the
    // exceptions may be null, and one that matches nothing is not an error.
    EXPECT_EQ(gen_delete_files_except(at("set").c_str(), "keep", nullptr, "zzz"), 0);
    EXPECT_FALSE(fs::exists(at("set/c.txt")));
    EXPECT_TRUE(fs::exists(at("set/keep")));
    EXPECT_TRUE(fs::exists(at("set/.git")));
    // Plain files go, the subdirectory "sub" stays: this call does not descend and does not remove
    // directories.
    EXPECT_EQ(gen_delete_files(at("set").c_str()), 0);
    EXPECT_FALSE(fs::exists(at("set/keep")));
    EXPECT_TRUE(fs::is_directory(at("set/sub")));
    EXPECT_EQ(gen_delete_files(at("missing").c_str()), -1);

    fs::create_directory(at("dest"));
    // The text of these files is their own name, so reading one after the move shows which file
    // arrived.
    for (const char *name : {"x.a", "y.a", "z.b"})
        write_file(at("set/") + name, name);
    EXPECT_EQ(gen_move_files(at("set").c_str(), at("dest").c_str(), "a"), 0);
    EXPECT_EQ(read_all(at("dest/x.a")), "x.a");
    EXPECT_TRUE(fs::exists(at("set/z.b")));
    // "*" stands for any extension, so the file that the first move left behind goes too.
    EXPECT_EQ(gen_move_files(at("set").c_str(), at("dest").c_str(), "*"), 0);
    EXPECT_TRUE(fs::exists(at("dest/z.b")));
}

TEST_F(Files, CopyAndCompare) {
    // A single repeated letter would hide a misplaced block. The pattern below has a period of 26,
    // so data shifted by 4096 bytes, for example, is off by 14 letters (4096 mod 26) and the
    // comparison fails.
    std::string data(20000, 'a');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>('a' + i % 26);
    write_file(at("src"), data);
    // A mode that a new file would not normally get, so finding 0640 on the copy shows that it was
    // carried over.
    chmod(at("src").c_str(), 0640);
    EXPECT_EQ(gen_copyfile(at("src").c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(read_all(at("dst")), data);
    EXPECT_EQ(mode_of(at("dst")) & 07777, 0640u);
    EXPECT_EQ(gen_copyfile_mode(at("src").c_str(), at("dst2").c_str()), 0);
    EXPECT_EQ(gen_cmpfiles(at("src").c_str(), at("dst2").c_str()), 0);
    // Cleared so that ENOENT must come from the failed copy: the reason has to reach the caller
    // through errno.
    errno = 0;
    EXPECT_EQ(gen_copyfile_force(at("missing").c_str(), at("dst3").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(gen_copyfile(at("src").c_str(), at("nodir/x").c_str()), -1);

    std::string changed = data;
    // One byte late in a file of the same length: neither the sizes nor the first part can reveal
    // the difference. The original byte is 'y' (15000 mod 26 is 24), so '!' does change it.
    changed[15000] = '!';
    write_file(at("changed"), changed);
    EXPECT_EQ(gen_cmpfiles(at("src").c_str(), at("changed").c_str()), 1);
    write_file(at("shorter"), data.substr(1));
    EXPECT_EQ(gen_cmpfiles(at("src").c_str(), at("shorter").c_str()), 1);
    testing::internal::CaptureStderr();
    // -1 keeps "could not compare" apart from 1, "different", and the path that failed is named on
    // stderr.
    EXPECT_EQ(gen_cmpfiles(at("src").c_str(), at("missing").c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: Could not open file: " + at("missing")),
              std::string::npos);
}

// ---- Checked stdio ----

TEST_F(Files, SafeOpenFailuresAreFatal) {
    fs::create_directory(at("d"));
    std::string d = at("d");
    // EXPECT_EXIT runs the call in a child process, so its exit leaves this test running. On Linux
    // plain fopen can open a directory for reading, so this error needs a check beyond fopen's
    // result. The description "config" comes before the quoted path.
    EXPECT_EXIT(gen_safe_fopen(d.c_str(), "config", "r"), testing::ExitedWithCode(1),
                "fatal: Unable to open config '" + d + "' for input: Is a directory\n$");
    std::string missing = at("nodir/out");
    // Without a description the path is printed bare, and the mode decides between "input" and
    // "output".
    EXPECT_EXIT(gen_safe_fopen(missing.c_str(), nullptr, "wb"), testing::ExitedWithCode(1),
                "fatal: Unable to open " + missing + " for output: No such file or directory\n$");
    write_file(at("f"), "abc");
    FILE *f = gen_safe_fopen(at("f").c_str(), "log", "a");
    ASSERT_NE(f, nullptr);
    // The stream already stands at the end of the 3 bytes before anything is written, so callers
    // can use ftell to see whether an appended file was empty.
    EXPECT_EQ(ftell(f), 3);
    EXPECT_EQ(gen_safe_fclose(at("f").c_str(), "log", f), 0);
}

// An open that never waits: a FIFO without a reader fails at once with
// ENXIO. With a reader the stream blocks as usual and is not inherited; on a
// file each mode does what fopen's does.
TEST_F(Files, OpensThatNeverWait) {
    const std::string fifo = at("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(gen_fopen_nowait(fifo.c_str(), "wt"), nullptr);
    EXPECT_EQ(errno, ENXIO);
    // The reading end is opened without blocking, because an ordinary open would wait for a writer
    // that this same thread has yet to create.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    FILE *f = gen_fopen_nowait(fifo.c_str(), "wt");
    ASSERT_NE(f, nullptr);
    // Not waiting applies to the open alone. If the flag stayed set, a write to a full pipe would
    // fail with EAGAIN instead of waiting for the reader.
    EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_GE(fputs("through", f), 0);
    // The text sits in the stream's buffer until fclose flushes it, so the read has to come after
    // this line.
    EXPECT_EQ(fclose(f), 0);
    char buf[16] = {};
    EXPECT_EQ(read(reader, buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "through");
    close(reader);

    struct Case {
        const char *mode;
        const char *text; // written through the stream
        const char *after; // the file's text afterwards; NULL: the open fails with EEXIST
    };
    // All cases start from "old". "w" empties the file, "a" adds at the end, "r+" overwrites from
    // the start so that N replaces the o, and "wx" refuses a file that exists.
    const Case cases[] = {{"w", "new", "new"}, {"a", "+", "old+"}, {"r+", "N", "Nld"}, {"wx", "", nullptr}};
    for (const Case &c : cases) {
        write_file(at("f"), "old");
        errno = 0;
        FILE *s = gen_fopen_nowait(at("f").c_str(), c.mode);
        if (c.after == nullptr) {
            EXPECT_EQ(s, nullptr) << c.mode;
            EXPECT_EQ(errno, EEXIST) << c.mode;
            continue;
        }
        ASSERT_NE(s, nullptr) << c.mode;
        EXPECT_GE(fputs(c.text, s), 0) << c.mode;
        EXPECT_EQ(fclose(s), 0) << c.mode;
        std::ifstream in(at("f"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), c.after)
            << c.mode;
    }
    EXPECT_EQ(gen_fopen_nowait(at("absent/f").c_str(), "w"), nullptr);
    // errno still held EEXIST from the last case above, so ENOENT is set by this call.
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Files, SafeReadWriteCloseMessages) {
    write_file(at("f"), "abcd");
    FILE *f = fopen(at("f").c_str(), "rb");
    testing::internal::CaptureStderr();
    // The null buffer is caught before anything is read: the next call still gets all 4 bytes of
    // the file.
    EXPECT_EQ(gen_safe_fread("f", nullptr, 1, 1, f), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "error: internal: null buffer passed to gen_safe_fread\n"),
              std::string::npos);
    char buf[8];
    EXPECT_EQ(gen_safe_fread("f", buf, 1, 4, f), 4);
    testing::internal::CaptureStderr();
    // The stream is at its end now. The message says "fatal", yet the call returns 0 and the
    // process goes on, unlike gen_safe_fopen and gen_safe_fseek.
    EXPECT_EQ(gen_safe_fread("f", buf, 1, 4, f), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fatal: Error reading from 'f'"),
              std::string::npos);
    fclose(f);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_safe_fclose("p", "report", nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: Attempt to close NULL file report 'p'\n"),
              std::string::npos);

    f = fopen(at("f").c_str(), "rb");
    // The memory for the record comes from the function and belongs to the caller, who releases it
    // with gen_free_hook.
    uint32_t *record = static_cast<uint32_t *>(gen_safe_fread_alloc("f", f, nullptr, 4));
    EXPECT_EQ(memcmp(record, "abcd", 4), 0);
    gen_free_hook(record);
    fclose(f);
}

TEST_F(Files, SafeSeekFailureIsFatal) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A pipe has no position, so a seek on it fails with ESPIPE, whose text is "Illegal seek".
    FILE *f = fdopen(fds[0], "rb");
    EXPECT_EXIT(gen_safe_fseek("pipe", f, 5, SEEK_SET), testing::ExitedWithCode(1),
                "fatal: seek failed to 5 in 'pipe': Illegal seek\n$");
    // The offset needs more than 32 bits, so a truncated one would be printed as 0x23456789. A
    // null name is replaced by the word "file", without quotes.
    EXPECT_EXIT(gen_safe_fseek64(nullptr, f, int64_t(0x123456789), SEEK_SET), testing::ExitedWithCode(1),
                "fatal: seek failed to 0x123456789 in file: Illegal seek\n$");
    // Closes fds[0] as well, since the stream took it over; the writing end has to be closed
    // separately.
    fclose(f);
    close(fds[1]);
}

// ---- Readers ----

TEST(Readers, FgetlineKeepsNewlinesAndEndsEmpty) {
    // The first line is long enough to need several reads with a small buffer, and the last has no
    // newline. A caller can therefore tell an unfinished last line from a complete one.
    std::string text = std::string(5000, 'x') + "\nshort\nlast";
    FILE *f = fmemopen(text.data(), text.size(), "rb");
    EXPECT_EQ(take(gen_fgetline(f)), std::string(5000, 'x') + "\n");
    EXPECT_EQ(take(gen_fgetline(f)), "short\n");
    EXPECT_EQ(take(gen_fgetline(f)), "last");
    // The end of the input is an empty string, not null. A blank line is not mistaken for it,
    // because its newline is kept; null is the answer for a null stream.
    EXPECT_EQ(take(gen_fgetline(f)), "");
    fclose(f);
    EXPECT_EQ(gen_fgetline(nullptr), nullptr);
}

TEST(Readers, LineEnds) {
    // "\r\n", a lone "\r" and "\n" each end one line. The two newlines after c therefore give an
    // empty line between "c" and "d", and "d" counts without any ending.
    std::string text = "a\r\nb\rc\n\nd";
    FILE *f = fmemopen(text.data(), text.size(), "rb");
    // Buffer and capacity are handed back in on the next call, and buf alone is freed at the end.
    // The lines are copied into strings because the buffer is used again.
    char *buf = nullptr;
    uint32_t cap = 0;
    std::vector<std::string> lines;
    while (char *line = gen_read_line(f, &buf, &cap))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));
    EXPECT_GE(cap, 248u);
    fclose(f);
    std::string long_line(1000, 'q');
    f = fmemopen(long_line.data(), long_line.size(), "rb");
    // The second stream works with the buffer left by the first, and a line of 1000 characters has
    // to come back whole.
    EXPECT_EQ(std::string(gen_read_line(f, &buf, &cap)), long_line);
    fclose(f);
    gen_free_hook(buf);
}

TEST(Readers, TextLinesAndWords) {
    // With both flags set, comments and surrounding blanks go, and lines left empty are skipped. "
    // first  # note" becomes "first", while the blank, the tab and the comment lines give nothing.
    std::string text = "  first  # note\n\n\t\n# only comment\n\tsecond\t\n";
    FILE *f = fmemopen(text.data(), text.size(), "rb");
    char *buf = nullptr;
    uint32_t cap = 0;
    std::vector<std::string> lines;
    while (char *line = gen_read_text_line(f, &buf, &cap, true, true))
        lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
    fclose(f);

    std::string words = "  one\ttwo\n\nthree ";
    f = fmemopen(words.data(), words.size(), "rb");
    std::vector<std::string> got;
    // Line ends separate words just as blanks do, so the empty line between "two" and "three"
    // yields no empty word.
    while (char *w = gen_read_word(f, &buf, &cap))
        got.push_back(w);
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three"}));
    fclose(f);
    gen_free_hook(buf);

    // Preset to a value that is not expected, so that both counts below must have been stored by
    // the calls.
    uint32_t n = 99;
    char **split = gen_split_words(" a  bb\tccc\n", &n);
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(split[1], "bb");
    // A null pointer follows the last word, so the array can be walked without the count.
    EXPECT_EQ(split[3], nullptr);
    gen_free_words(split, n);
    // Text without words gives a null array and a count of 0, not an array that holds just the end
    // marker.
    EXPECT_EQ(gen_split_words("", &n), nullptr);
    EXPECT_EQ(n, 0u);
}

TEST_F(Files, WholeFileReaders) {
    // A last line without a newline is counted: "a\nb" has 2 lines. A newline at the end does not
    // start another, so "a\n" has 1. A missing file cannot be told from an empty one.
    struct Case {
        const char *text;
        int lines;
    } cases[] = {{"a\nb", 2}, {"a\n", 1}, {"", 0}, {"\n\n", 2}};
    for (const Case &c : cases) {
        write_file(at("c"), c.text);
        EXPECT_EQ(gen_count_lines(at("c").c_str()), c.lines) << c.text;
    }
    EXPECT_EQ(gen_count_lines(at("missing").c_str()), 0);

    write_file(at("f"), "line one\r\nline two\n");
    // The line comes back without its "\r\n".
    EXPECT_EQ(take(gen_read_first_line(at("f").c_str())), "line one");
    EXPECT_EQ(take(gen_read_first_line(at("missing").c_str())), "(null)");
    write_file(at("empty"), "");
    EXPECT_EQ(take(gen_read_first_line(at("empty").c_str())), "(null)");
    fs::create_directory(at("sub"));
    write_file(at("sub/v"), "7\n");
    // The path is put together from directory, subdirectory and name. A null subdirectory looks in
    // the directory itself, and the last argument is returned when there is no such file.
    EXPECT_EQ(take(gen_read_first_line_of(dir_.c_str(), "sub", "v", "0")), "7");
    EXPECT_EQ(take(gen_read_first_line_of(dir_.c_str(), nullptr, "none", "0")), "0");

    EXPECT_EQ(take(gen_read_file(at("f").c_str())), "line one\r\nline two\n");
    char *data = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(gen_read_file_alloc(at("f").c_str(), &data, &length), 0);
    // 10 bytes for "line one\r\n" and 9 for "line two\n": line ends are counted as stored, with no
    // conversion.
    EXPECT_EQ(length, 19u);
    gen_free_hook(data);
    EXPECT_EQ(gen_read_file_alloc(at("missing").c_str(), &data, &length), -1);
    // data still held the pointer freed above, so the failing call has to clear it; otherwise a
    // caller that frees in its cleanup path would free it twice.
    EXPECT_EQ(data, nullptr);
    char small[5];
    // At most the given number of bytes is read and that number returned. The comparison uses
    // memcmp because no terminating zero is counted on.
    EXPECT_EQ(gen_read_file_into(at("f").c_str(), small, 4), 4);
    EXPECT_EQ(memcmp(small, "line", 4), 0);
    EXPECT_LT(gen_read_file_into(at("missing").c_str(), small, 4), 0);

    std::string empty = at("empty");
    // An empty file ends the process, with the same message as one that cannot be opened.
    // gen_read_file therefore suits files that must have content; gen_read_file_alloc returns -1
    // for a missing file instead.
    EXPECT_EXIT(gen_read_file(empty.c_str()), testing::ExitedWithCode(1),
                "fatal: Cannot open file '" + empty + "'\n$");

    uint32_t n = 0;
    char **words = gen_read_words(at("f").c_str(), &n);
    EXPECT_EQ(n, 4u);
    gen_free_words(words, n);

    EXPECT_EQ(gen_fprintf_file(at("log").c_str(), "%d-%s\n", 1, "a"), 0);
    // The second call adds to what the first wrote, so the file collects lines like a log.
    EXPECT_EQ(gen_fprintf_file(at("log").c_str(), "%d\n", 2), 0);
    EXPECT_EQ(read_all(at("log")), "1-a\n2\n");
    EXPECT_EQ(gen_fprintf_file(at("nodir/log").c_str(), "x"), -1);

    FILE *out = fopen(at("copy").c_str(), "wb");
    EXPECT_EQ(gen_copy_to_stream(at("log").c_str(), out), 0);
    // gen_copy_to_stream leaves the stream open. Closing it here writes out the buffered text
    // before the copy is read.
    fclose(out);
    EXPECT_EQ(read_all(at("copy")), "1-a\n2\n");
    EXPECT_EQ(gen_copy_to_stream(at("missing").c_str(), stdout), -1);
}

TEST(Readers, SymbolFileName) {
    const char *old = getenv("ZANTOSYM");
    // Copied before the variable changes, because old may then point to stale text. After that,
    // old merely tells whether the variable was set at all.
    std::string saved = old ? old : "";
    unsetenv("ZANTOSYM");
    // An extension is replaced, and a name without one gets it added. When the variable is set,
    // its text is used as the extension, dot included.
    EXPECT_EQ(take(gen_symfile_name("/d/prog.exe")), "/d/prog.sym");
    setenv("ZANTOSYM", ".dbg", 1);
    EXPECT_EQ(take(gen_symfile_name("/d/prog")), "/d/prog.dbg");
    if (old)
        setenv("ZANTOSYM", saved.c_str(), 1);
    else
        unsetenv("ZANTOSYM");
}

// ---- Memory mapping ----

TEST_F(Files, MapsAnUnalignedRange) {
    // Multiplying by 7 gives a sequence that repeats after 256 bytes. The byte at 5000 is 184 and
    // the byte at 4096 is 0, so a pointer to the start of the page instead of the requested offset
    // is noticed.
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    write_file(at("m"), data);
    gen_mmap_record *record = nullptr;
    // The system maps from page boundaries, so the view starts before offset 5000. With pages of
    // 4096 bytes it begins at 4096, and the returned pointer lies 904 bytes into it.
    const char *p = static_cast<const char *>(gen_mmap(at("m").c_str(), 100, 5000, true, &record));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(memcmp(p, data.data() + 5000, 100), 0);
    EXPECT_EQ(record->zero, 0u);
    EXPECT_GE(record->size, 100u);
    // The view ends exactly where the requested range ends: 904 + 100 = 1004 bytes with 4096-byte
    // pages. Unmapping needs the record, because p is not the start of the mapping.
    EXPECT_EQ(static_cast<const char *>(record->view) + record->size, p + 100);
    EXPECT_EQ(gen_munmap(record), 0);
    EXPECT_EQ(gen_munmap(nullptr), -1);

    // With the read-only flag off, changes reach the file. The offset of 1 shows that the byte
    // before the range stays as it was.
    char *w = static_cast<char *>(gen_mmap(at("m").c_str(), 4, 1, false, &record));
    ASSERT_NE(w, nullptr);
    memcpy(w, "WXYZ", 4);
    EXPECT_EQ(gen_munmap(record), 0);
    // data[0] is a zero byte, so the expected text is built with a length; a plain literal
    // starting with it would end at once.
    EXPECT_EQ(read_all(at("m")).substr(0, 5), std::string(1, data[0]) + "WXYZ");

    EXPECT_EQ(gen_mmap(at("missing").c_str(), 4, 0, true, &record), nullptr);
    // record still held the one unmapped above, so the failing call must set it to null.
    EXPECT_EQ(record, nullptr);
}

// ---- Directory iteration ----

TEST_F(Files, DirectoryIteration) {
    fs::create_directories(at("it/sub"));
    fs::create_directories(at("it/CVS"));
    fs::create_directories(at("it/.svn"));
    write_file(at("it/a.txt"), "");
    write_file(at("it/b.c"), "");
    // Collects names until null ends the iteration. They are sorted because the order in which a
    // directory is read is not defined.
    auto read_all_names = [](gen_dir_iter &it) {
        std::vector<std::string> names;
        while (const char *n = gen_dir_read(&it))
            names.push_back(n);
        std::sort(names.begin(), names.end());
        return names;
    };
    gen_dir_iter it;
    ASSERT_TRUE(gen_dir_open(&it, at("it").c_str()));
    // Without filters "." and ".." are left out, but other hidden names such as ".svn" are
    // returned.
    EXPECT_EQ(read_all_names(it), (std::vector<std::string>{".svn", "CVS", "a.txt", "b.c", "sub"}));
    gen_dir_close(&it);

    gen_dir_open(&it, at("it").c_str());
    gen_dir_filter(&it, false, true, true);
    // The extension applies to files alone: "b.c" goes while the directory "sub" stays.
    gen_dir_filter_files(&it, false, "txt");
    EXPECT_EQ(read_all_names(it), (std::vector<std::string>{"a.txt", "sub"}));
    gen_dir_close(&it);

    gen_dir_open(&it, at("it").c_str());
    // With the first flag on, directories are dropped, so CVS and .svn disappear here although the
    // last flag is off.
    gen_dir_filter(&it, true, true, false);
    EXPECT_EQ(read_all_names(it), (std::vector<std::string>{"a.txt", "b.c"}));
    gen_dir_close(&it);

    gen_dir_open(&it, at("it").c_str());
    gen_dir_filter(&it, false, false, false);
    // Here files are the ones dropped. With the three flags of gen_dir_filter off, even "." and
    // ".." appear, which the iteration without filters hides.
    gen_dir_filter_files(&it, true, nullptr);
    EXPECT_EQ(read_all_names(it), (std::vector<std::string>{".", "..", ".svn", "CVS", "sub"}));
    gen_dir_close(&it);

    gen_dir_open(&it, at("it").c_str());
    while (const char *n = gen_dir_read(&it)) {
        // The iterator describes the entry just returned: path joins the opened directory and the
        // name, and is_dir tells its type. Both must be read before the next gen_dir_read.
        EXPECT_EQ(std::string(it.path), at("it/") + n);
        EXPECT_EQ(it.is_dir != 0, fs::is_directory(it.path));
    }
    gen_dir_close(&it);

    // A plain file is refused, but a missing directory opens and turns out to be empty. Code that
    // must notice a missing directory cannot rely on the result of gen_dir_open. Closing is
    // allowed after a refused open.
    EXPECT_FALSE(gen_dir_open(&it, at("it/a.txt").c_str()));
    gen_dir_close(&it);
    EXPECT_TRUE(gen_dir_open(&it, at("missing").c_str()));
    EXPECT_EQ(gen_dir_read(&it), nullptr);
    gen_dir_close(&it);

    char **names = nullptr;
    EXPECT_EQ(gen_listdir(at("it").c_str(), &names), 5);
    int n = 0;
    // The array ends with a null pointer, and the caller frees the names one by one and then the
    // array.
    while (names[n])
        gen_free_hook(names[n++]);
    EXPECT_EQ(n, 5);
    gen_free_hook(names);
    // With null in place of the array the entries are just counted, and nothing has to be freed.
    EXPECT_EQ(gen_listdir(at("it").c_str(), nullptr), 5);
}

TEST_F(Files, FindInTree) {
    fs::create_directories(at("t/x/y"));
    write_file(at("t/x/y/wanted"), "");
    fs::create_directories(at("t/wanted_dir/wanted"));
    // The link leads back to the top, so the search must come to an end in a tree with a cycle.
    // The directory called "wanted" must not be taken for the file.
    ASSERT_EQ(symlink(at("t").c_str(), at("t/x/loop").c_str()), 0);
    EXPECT_EQ(take(gen_find_in_tree(at("t").c_str(), "wanted", 4, true)), at("t/x/y/wanted"));
    // With the last argument false, the file two levels down is not found.
    EXPECT_EQ(take(gen_find_in_tree(at("t").c_str(), "wanted", 4, false)), "(null)");
    // The name is matched against single entries, so a name with slashes finds nothing even though
    // that path exists. A starting point that is a file gives nothing either.
    EXPECT_EQ(take(gen_find_in_tree(at("t").c_str(), "x/y/wanted", 4, true)), "(null)");
    EXPECT_EQ(take(gen_find_in_tree(at("t/x/y/wanted").c_str(), "wanted", 4, true)), "(null)");
}

// ---- Temporary names ----

std::string base32_fixed(uint32_t v) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string s;
    // Seven digits of 5 bits, leading zeros kept. The first digit covers just the top 2 bits, so
    // it is at most 3. The value 1000 is 31 * 32 + 8 and gives "00000v8".
    for (int shift = 30; shift >= 0; shift -= 5)
        s += digits[(static_cast<uint64_t>(v) >> shift) & 31];
    return s;
}

std::string base32_short(uint32_t v) {
    static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
    std::string s;
    // Writes the low 20 bits in at most 4 digits. Leading zeros are skipped, except in the last
    // place, so 0 still gives "0"; 32 gives "10" and 1000 gives "v8".
    for (int shift = 15; shift >= 0; shift -= 5) {
        unsigned d = (v >> shift) & 31;
        if (d == 0 && s.empty() && shift > 0) continue;
        s += digits[d];
    }
    return s;
}

// Takes names apart into process id and counter and puts them together again. The counter belongs
// to the process and goes on from test to test, so tests read it from a first name and expect
// later ones relative to it.
class TempNames : public Files {
  protected:
    // The counter digits of a name made in dir_ with extension ext.
    uint32_t counter_of(const std::string &name, const std::string &ext) {
        std::string prefix = dir_ + "/ky_" + base32_fixed(static_cast<uint32_t>(gen_getpid()));
        EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
        // What is left between the prefix and the extension with its dot. The process id has a
        // fixed width of 7 digits, so the counter needs no separator before it.
        std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - ext.size() - 1);
        EXPECT_EQ(name.substr(name.size() - ext.size() - 1), "." + ext);
        // stoul in base 32 uses the digits 0 to 9 and a to v, the same alphabet as base32_short.
        return static_cast<uint32_t>(std::stoul(digits, nullptr, 32));
    }
    // The inverse of counter_of, used to predict a name or to occupy it in advance.
    std::string name_for(uint32_t counter, const std::string &ext) {
        return dir_ + "/ky_" + base32_fixed(static_cast<uint32_t>(gen_getpid())) + base32_short(counter) +
               "." + ext;
    }
};

TEST_F(TempNames, FirstStemOfAProcess) {
    // The threadsafe style starts the test program anew for the child, so no earlier test has
    // moved its counter; a plain fork would inherit the current value. The child ends through exit
    // and skips TearDown, which is why it removes its directory itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string dir = dir_;
    // In a fresh process the counter starts at 1.
    EXPECT_EXIT(
        {
            std::string name =
                take(gen_make_tmpnames(dir.c_str(), nullptr, ".txt", nullptr, nullptr, nullptr, nullptr));
            std::string want = dir + "/ky_" + base32_fixed(static_cast<uint32_t>(gen_getpid())) + "1.txt";
            fs::remove_all(dir);
            exit(name == want ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EQ(base32_fixed(1), "0000001");
    EXPECT_EQ(base32_fixed(0xFFFFFFFFu), "3vvvvvv");
}

TEST_F(TempNames, NamesAreCreatedAndStep) {
    std::string a = take(gen_make_tmpnames(dir_.c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr));
    uint32_t c = counter_of(a, "x");
    // Created by us, private, and no link.
    EXPECT_EQ(mode_of(a), S_IFREG | 0600u);
    char buf[GEN_TMPNAM_MAX];
    // With a buffer given, the name is written there and the buffer is returned, so there is
    // nothing to free.
    EXPECT_EQ(gen_make_tmpnames(dir_.c_str(), buf, "x", nullptr, nullptr, nullptr, nullptr), buf);
    EXPECT_EQ(counter_of(buf, "x"), c + 1);

    // A name somebody else holds is skipped, and a link there is not followed.
    write_file(name_for(c + 2, "x"), "theirs");
    // The link dangles: creating the file through it would make "victim". Together with the file
    // at c + 2 it blocks two names, so the next free counter is c + 4.
    ASSERT_EQ(symlink((dir_ + "/victim").c_str(), name_for(c + 3, "x").c_str()), 0);
    std::string b = take(gen_make_tmpnames(dir_.c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(counter_of(b, "x"), c + 4);
    EXPECT_EQ(read_all(name_for(c + 2, "x")), "theirs");
    EXPECT_FALSE(fs::exists(dir_ + "/victim"));
    EXPECT_EQ(mode_of(b), S_IFREG | 0600u);

    // A directory that cannot hold the file gives no name.
    errno = 0;
    EXPECT_EQ(
        gen_make_tmpnames((dir_ + "/missing").c_str(), nullptr, "x", nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TempNames, SeveralNamesShareOneStem) {
    char b1[GEN_TMPNAM_MAX], b2[GEN_TMPNAM_MAX], b3[GEN_TMPNAM_MAX];
    // An extension may come with or without its dot: ".b" gives the same name as "b". One counter
    // value serves all three names.
    ASSERT_EQ(gen_make_tmpnames(dir_.c_str(), b1, "a", b2, ".b", b3, "c"), b1);
    uint32_t c = counter_of(b1, "a");
    EXPECT_EQ(std::string(b2), name_for(c, "b"));
    EXPECT_EQ(std::string(b3), name_for(c, "c"));
    for (const char *b : {b1, b2, b3})
        EXPECT_TRUE(fs::exists(b));

    // A collision of the second name keeps the first and moves the others on.
    write_file(name_for(c + 1, "b"), "");
    // The name with "a" is created at c + 1, then "b" collides there and moves to c + 2, and "c"
    // follows it. After a collision the stems differ, so a caller must use the names returned and
    // not derive one from another.
    ASSERT_EQ(gen_make_tmpnames(dir_.c_str(), b1, "a", b2, "b", b3, "c"), b1);
    EXPECT_EQ(std::string(b1), name_for(c + 1, "a"));
    EXPECT_EQ(std::string(b2), name_for(c + 2, "b"));
    EXPECT_EQ(std::string(b3), name_for(c + 2, "c"));
}

TEST_F(TempNames, TwoDirectories) {
    std::string other = at("other");
    fs::create_directory(other);
    ScopedEnv env({{"TMP", dir_}});
    // The directory found is cached, so a new TMP would go unnoticed. A call with a hint looks
    // again, and the calls without a directory below then use dir_.
    gen_gettmpdir("look again");
    char buf[GEN_TMPNAM_MAX];
    ASSERT_EQ(gen_tmpnam_two_dirs(nullptr, buf, "x", other.c_str(), "y"), buf);
    uint32_t c = counter_of(buf, "x");
    // The name in the second directory is not returned, so it is rebuilt here from the counter of
    // the first.
    std::string stem = base32_fixed(static_cast<uint32_t>(gen_getpid())) + base32_short(c);
    EXPECT_TRUE(fs::exists(other + "/ky_" + stem + ".y"));
    // The second directory is used once only.
    std::string next = take(gen_tmpnam(nullptr, nullptr, "x"));
    EXPECT_EQ(counter_of(next, "x"), c + 1);
    EXPECT_FALSE(fs::exists(other + "/ky_" + base32_fixed(static_cast<uint32_t>(gen_getpid())) +
                            base32_short(c + 1) + ".y"));
}

TEST_F(TempNames, NearAPath) {
    // The file itself need not exist, but its directory must: the same call works once "some" has
    // been created.
    std::string name = take(gen_tmpnam_near((dir_ + "/some/file.txt").c_str(), "cmd"));
    EXPECT_EQ(name, "(null)"); // the directory some/ does not exist
    fs::create_directory(at("some"));
    name = take(gen_tmpnam_near((dir_ + "/some/file.txt").c_str(), "cmd"));
    EXPECT_EQ(fs::path(name).parent_path().string(), at("some"));
    ScopedEnv env({{"TMP", dir_}});
    gen_gettmpdir("look again");
    // Without a path the name goes to the temporary directory, which the lines above have set to
    // dir_.
    name = take(gen_tmpnam_near(nullptr, "cmd"));
    EXPECT_EQ(fs::path(name).parent_path().string(), dir_);
}

TEST_F(TempNames, GivenName) {
    ScopedEnv env({{"BUILDER_TEMPORARY_NAME", std::string("fixed")}});
    // The variable replaces the whole stem, "ky_", process id and counter included, and the
    // extension is added as usual.
    EXPECT_EQ(take(gen_make_tmpnames(dir_.c_str(), nullptr, "out", nullptr, nullptr, nullptr, nullptr)),
              dir_ + "/fixed.out");
    std::string second =
        take(gen_make_tmpnames(dir_.c_str(), nullptr, "out", nullptr, nullptr, nullptr, nullptr));
    // "fixed.out" exists by now, so the second name falls back to 1 to 4 base 32 digits, with
    // neither "ky_" nor the process id in front.
    EXPECT_TRUE(std::regex_match(second, std::regex(dir_ + "/[0-9a-v]{1,4}\\.out"))) << second;
    EXPECT_TRUE(fs::exists(second));
}

TEST_F(TempNames, TemporaryDirectoryChain) {
    std::string temp = at("temp"), tmpdir = at("tmpdir");
    fs::create_directory(temp);
    fs::create_directory(tmpdir);
    // The directory for TMP is deliberately not created: TMP is taken as it stands, while TEMP is
    // passed over below when its directory is missing. The order tried is TMP, TEMP, TMPDIR and
    // then the hint.
    ScopedEnv env({{"TMP", at("tmp")}, {"TEMP", temp}, {"TMPDIR", tmpdir}});
    // With a hint every call looks again.
    EXPECT_EQ(std::string(gen_gettmpdir("hint")), at("tmp"));
    unsetenv("TMP");
    EXPECT_EQ(std::string(gen_gettmpdir("hint")), temp);
    setenv("TEMP", at("missing").c_str(), 1);
    EXPECT_EQ(std::string(gen_gettmpdir("hint")), tmpdir);
    unsetenv("TEMP");
    unsetenv("TMPDIR");
    const char *from_hint = gen_gettmpdir("hint");
    EXPECT_STREQ(from_hint, "hint");
    // A directory that came from a hint is not kept for calls without one.
    EXPECT_STREQ(gen_gettmpdir(nullptr), "/tmp");
    EXPECT_STREQ(from_hint, "hint"); // earlier results stay valid
    setenv("TMP", temp.c_str(), 1);
    EXPECT_STREQ(gen_gettmpdir(nullptr), "/tmp"); // now cached
    // A hint goes past the cached value, and TMP wins over the hint itself.
    EXPECT_EQ(std::string(gen_gettmpdir("h")), temp);
}

TEST_F(TempNames, CounterNames) {
    ScopedEnv env({{"TMP", dir_}});
    gen_gettmpdir("look again");
    char base[16];
    // The low 16 bits of the process id in at least 4 hex digits: 70000 is 0x11170 and gives
    // "ky1170".
    gen_snprintf(base, sizeof base, "ky%04X", static_cast<unsigned>(gen_getpid()) & 0xFFFFu);
    std::string prefix = dir_ + "/" + base;
    EXPECT_EQ(take(gen_tmpnam_counter(nullptr)), prefix + "aa");
    // gen_tmpnam_counter returns the first free name without creating it. Until the file exists,
    // another call would give "aa" again.
    write_file(prefix + "aa", "");
    EXPECT_EQ(take(gen_tmpnam_counter(nullptr)), prefix + "ab");
    // The order in which the two suffix characters advance: letters first, then digits. Once "aa"
    // to "a9" are taken, the first character moves on and "ba" follows.
    const std::string order = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (char c : order)
        write_file(prefix + "a" + c, "");
    EXPECT_EQ(take(gen_tmpnam_counter(nullptr)), prefix + "ba");
    // This call does create what it names, a directory with the given mode, and it gets "ba"
    // because the call before left that name free.
    std::string made = take(gen_tmpnam_created(nullptr, 0700));
    EXPECT_EQ(made, prefix + "ba");
    EXPECT_EQ(mode_of(made), S_IFDIR | 0700u);
    // Goes through all 36 * 36 = 1296 suffixes. When none is free the result is null; the search
    // does not start over or add a third character.
    for (char first : order)
        for (char c : order)
            write_file(prefix + first + c, "");
    EXPECT_EQ(take(gen_tmpnam_counter(nullptr)), "(null)");
}

TEST_F(Files, ExclusiveCreation) {
    std::string templ = at("tplXXXXXX");
    // The name is changed in place, so it needs a writable buffer with a terminating zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back(0);
    int fd = gen_create_excl(buf.data());
    ASSERT_GE(fd, 0);
    close(fd);
    std::string made = buf.data();
    EXPECT_NE(made, templ);
    // The six X are replaced by characters of the same number, so the length stays and the rest of
    // the path is untouched.
    EXPECT_EQ(made.substr(0, made.size() - 6), at("tpl"));
    EXPECT_EQ(mode_of(made), S_IFREG | 0600u);

    std::string fixed = at("fixed");
    write_file(fixed, "");
    std::vector<char> fbuf(fixed.begin(), fixed.end());
    fbuf.push_back(0);
    // A name without the six X leaves nothing to vary, so the call fails when the file is already
    // there and does not open it.
    EXPECT_EQ(gen_create_excl(fbuf.data()), -1);

    // A fresh copy of the template, since the first call overwrote the X in its own buffer.
    std::vector<char> sbuf(templ.begin(), templ.end());
    sbuf.push_back(0);
    FILE *f = gen_create_excl_stream(sbuf.data(), "w");
    ASSERT_NE(f, nullptr);
    fputs("data", f);
    // Closing flushes the text, so the file is complete when it is read back by the name left in
    // the buffer.
    fclose(f);
    EXPECT_EQ(read_all(sbuf.data()), "data");
}

} // namespace
