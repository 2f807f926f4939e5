// Viewpathing, canonical '/' paths and the path map.
#include "foundation/genvp.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/geninit.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {





// Reads to the end of the stream and leaves it open for the caller. The character is held in an
// int so that a byte of 255 is not mistaken for EOF.
std::string read_stream(FILE *f) {
    std::string s;
    int c;
    while ((c = fgetc(f)) != EOF)
        s += static_cast<char>(c);
    return s;
}

bool close_on_exec(int fd) {
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The mode belongs to the whole process, so it is switched off explicitly instead of relying on
// what earlier tests left. The calls then act on the given path alone, and null paths or streams
// yield the ordinary failure values.
TEST(Off, PlainCallsAndNoInheritance) {
    gen_viewpathing(0);
    EXPECT_FALSE(gen_vp_active());
    std::string dir = make_temp_dir("genvp_");
    std::string f = dir + "/f";
    FILE *out = gen_fopen(f.c_str(), "w");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(out)));
    fputs("text", out);
    EXPECT_EQ(gen_fclose(out), 0);
    int fd = gen_open(f.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE *in = gen_fopen(f.c_str(), "r");
    EXPECT_EQ(read_stream(in), "text");
    // Reopening closes the old stream, so from here only the returned one may be closed. Its
    // descriptor must be close-on-exec again.
    FILE *again = gen_freopen(f.c_str(), "rb", in);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(close_on_exec(fileno(again)));
    fclose(again);
    EXPECT_EQ(gen_fopen(nullptr, "r"), nullptr);
    EXPECT_EQ(gen_open(nullptr, O_RDONLY, 0), -1);
    EXPECT_EQ(gen_access(nullptr, 0), -1);
    EXPECT_EQ(gen_fclose(nullptr), -1);
    gen_set_inherit(nullptr, true);
    EXPECT_EQ(gen_vp_relpath(f.c_str()), nullptr);
    EXPECT_EQ(take(gen_vp_resolve(f.c_str(), 1)), f);
    // Creation keeps only the owner's read and write bits.
    int c = gen_creat((dir + "/c").c_str(), 0777);
    ASSERT_GE(c, 0);
    close(c);
    struct stat st;
    stat((dir + "/c").c_str(), &st);
    // The mask leaves 0177, that is, owner execute and all group and other bits. Testing that none
    // is set, not that the mode equals 0600, keeps the check independent of the umask.
    EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
    EXPECT_EQ(gen_unlink(f.c_str()), 0);
    fs::remove_all(dir);
}

TEST(Switching, MessagesAndIllegalModes) {
    testing::internal::CaptureStderr();
    gen_viewpathing(3);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "error: Illegal viewpath option passed to gen_viewpathing\n"),
              std::string::npos);
    EXPECT_FALSE(gen_vp_active());

    std::string dir = make_temp_dir("genvp_");
    fs::create_directories(dir + "/top");
    // Neither "missing" nor "low" is created, yet the second node is reported as dir/low. Nodes
    // are therefore reduced as text and need not exist.
    std::string list = dir + "/top:" + dir + "/missing/../low";
    // The environment changes and the mode die with the child process. An empty KYT_VP_DEBUG is
    // enough to get the messages, and the anchored pattern admits no further output.
    EXPECT_EXIT(
        {
            setenv("KYT_VP_DEBUG", "", 1);
            setenv("NVPATH", list.c_str(), 1);
            gen_viewpathing(2);
            exit(gen_vp_active() ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^info: Viewpathing support is ON \\(FAST\\)\\.\ninfo: Adding viewpath node 0: " + dir +
            "/top\ninfo: Adding viewpath node 1: " + dir + "/low\n$");
    // KYT_VP_OFF overrides both the requested mode and a usable NVPATH. The exit status is
    // reversed here: 0 means that viewpathing stayed inactive.
    EXPECT_EXIT(
        {
            setenv("KYT_VP_DEBUG", "1", 1);
            setenv("KYT_VP_OFF", "1", 1);
            setenv("NVPATH", list.c_str(), 1);
            gen_viewpathing(1);
            exit(gen_vp_active() ? 1 : 0);
        },
        testing::ExitedWithCode(0),
        "^info: Disabling viewpathing mode \n\tbecause environment variable \\(KYT_VP_OFF\\) is set\\.\n"
        "info: Viewpathing support is OFF\\.\n$");
    // With NVPATH unset, the node list is taken from NVSRPATH. The empty pattern accepts any
    // output, so only the exit status decides.
    EXPECT_EXIT(
        {
            unsetenv("NVPATH");
            setenv("NVSRPATH", list.c_str(), 1);
            gen_viewpathing(1);
            exit(gen_vp_active() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    testing::internal::CaptureStderr();
    // Starting from a pointer that is not null proves that the call itself stores the null.
    char **nodes = reinterpret_cast<char **>(1);
    EXPECT_EQ(gen_getviewpathnodes(&nodes), 0);
    EXPECT_EQ(nodes, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: [gen_getviewpathnodes]: not implemented"),
              std::string::npos);
    fs::remove_all(dir);
}

// Sets up two nodes, "a" on top of "b". The top starts empty while f and sub/g exist only below,
// so anything later found in the top was put there by the calls under test.
class Stack : public DirTest {
  protected:
    void SetUp() override {
        DirTest::SetUp();
        top_ = dir_ + "/a";
        low_ = dir_ + "/b";
        fs::create_directories(top_);
        fs::create_directories(low_ + "/sub");
        write_file(low_ + "/f", "lower");
        write_file(low_ + "/sub/g", "deep");
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        // had_ keeps an unset variable apart from an empty one, so that teardown can restore
        // either state.
        const char *old = getenv("NVPATH");
        had_ = old != nullptr;
        if (old) old_ = old;
        setenv("NVPATH", (top_ + ":" + low_).c_str(), 1);
        gen_viewpathing(1);
        ASSERT_TRUE(gen_vp_active());
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
    }
    // Viewpathing goes off first, so that the remaining cleanup works on plain paths. The plain
    // chdir bypasses gen_chdir, so the remembered directory has to be dropped by hand, or later
    // tests could resolve relative names against the old one.
    void TearDown() override {
        gen_viewpathing(0);
        if (chdir(cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
        gen_forget_cwd();
        if (had_)
            setenv("NVPATH", old_.c_str(), 1);
        else
            unsetenv("NVPATH");
        DirTest::TearDown();
    }
    std::string top_, low_, cwd_, old_;
    bool had_ = false;
};

TEST_F(Stack, ReadsFindTheLowerFile) {
    std::string f = top_ + "/f";
    FILE *in = gen_fopen(f.c_str(), "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(read_stream(in), "lower");
    fclose(in);
    EXPECT_FALSE(fs::exists(f)); // reading copies nothing up
    gen_stat_t st;
    EXPECT_EQ(gen_stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.size, 5u);
    EXPECT_EQ(gen_stat((top_ + "/none").c_str(), &st), -1);
    EXPECT_EQ(gen_access(f.c_str(), 4), 0);
    EXPECT_EQ(gen_access(f.c_str(), 1), 0); // tested as a read
    EXPECT_EQ(gen_access(f.c_str(), 2), 0); // a write would copy it up
    EXPECT_EQ(gen_access((top_ + "/none").c_str(), 4), -1);
    EXPECT_TRUE(gen_exists(f.c_str()));
    int fd = gen_open(f.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    close(fd);
    // The second argument selects the access: 0 finds the existing lower file, while 2 names the
    // place in the top node where a write would go, although nothing exists there yet.
    EXPECT_EQ(take(gen_vp_resolve(f.c_str(), 0)), low_ + "/f");
    EXPECT_EQ(take(gen_vp_resolve(f.c_str(), 2)), f);
}

TEST_F(Stack, AppendingCopiesUpFirst) {
    std::string f = top_ + "/f";
    // Appending needs the old contents, so the lower file is copied to the top before the stream
    // opens. The "+" therefore gives "lower+" above and leaves "lower" below.
    FILE *out = gen_fopen(f.c_str(), "a");
    ASSERT_NE(out, nullptr);
    fputs("+", out);
    fclose(out);
    EXPECT_EQ(read_all(f), "lower+");
    EXPECT_EQ(read_all(low_ + "/f"), "lower");
    // A file in a lower directory that the top lacks: the directory is made too.
    int fd = gen_open((top_ + "/sub/g").c_str(), O_WRONLY | O_APPEND, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "!", 1), 1);
    close(fd);
    EXPECT_EQ(read_all(top_ + "/sub/g"), "deep!");
    EXPECT_EQ(take(gen_vp_top_path((low_ + "/sub/g").c_str())), top_ + "/sub/g");
}

// These functions work on the names relative to a node: "/x/./y" under the top reduces to "x/y",
// and the top itself is ".". The paths need not exist, except that gen_vp_next_lower reports only
// a file really present in a lower node.
TEST_F(Stack, RelationsBetweenNodes) {
    EXPECT_EQ(take(gen_vp_relpath((top_ + "/x/./y").c_str())), "x/y");
    EXPECT_EQ(take(gen_vp_relpath(top_.c_str())), ".");
    EXPECT_EQ(take(gen_vp_relpath("/elsewhere/x")), "(null)");
    EXPECT_EQ(take(gen_vp_top_path((low_ + "/f").c_str())), top_ + "/f");
    EXPECT_EQ(take(gen_vp_top_path((top_ + "/new").c_str())), top_ + "/new");
    EXPECT_EQ(take(gen_vp_top_path("/elsewhere")), "(null)");
    EXPECT_EQ(take(gen_vp_next_lower((top_ + "/f").c_str())), low_ + "/f");
    EXPECT_EQ(take(gen_vp_next_lower((low_ + "/f").c_str())), "(null)");
    EXPECT_EQ(take(gen_vp_next_lower((top_ + "/none").c_str())), "(null)");
    // "^" names the top node.
    write_file(top_ + "/t", "top");
    gen_stat_t st;
    EXPECT_EQ(gen_stat("^/t", &st), 0);
    EXPECT_EQ(gen_access("^", 4), 0);
    EXPECT_EQ(std::string(gen_vp_env()), top_ + ":" + low_);
}

TEST_F(Stack, DirectoriesAndRemoval) {
    // sub exists only in the lower node, so the change of directory must first create it in the
    // top. Otherwise the process could not enter the path.
    EXPECT_EQ(gen_chdir((top_ + "/sub").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(top_ + "/sub"));
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), top_ + "/sub");
    EXPECT_STREQ(gen_getcwd(), buf);
    // Relative names now start at the new directory.
    EXPECT_EQ(take(gen_vp_relpath("../f")), "f");
    // errno is cleared before each failing call so that a value left by an earlier one cannot
    // satisfy the check.
    errno = 0;
    EXPECT_EQ(gen_chdir((top_ + "/nowhere").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    // f is a plain file in the lower node and is absent from the top, so ENOTDIR rather than
    // ENOENT shows that the lower nodes were consulted.
    EXPECT_EQ(gen_chdir((top_ + "/f").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);

    fs::create_directories(low_ + "/made");
    // The mode is set explicitly because the umask affects directory creation. The directory made
    // in the top must take over these bits.
    chmod((low_ + "/made").c_str(), 0750);
    int fd = gen_creat((top_ + "/made/file").c_str(), 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::exists(top_ + "/made/file"));
    struct stat st;
    stat((top_ + "/made").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    errno = 0;
    // The top has no f of its own, so removing it would mean touching the lower node. The call
    // refuses with EPERM and the lower file stays.
    EXPECT_EQ(gen_unlink((top_ + "/f").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(fs::exists(low_ + "/f"));
    EXPECT_EQ(gen_vp_mkdir_like((top_ + "/made2").c_str()), 0);
}

// The two functions differ in a ".." above the root. For "/a/b/../../..", two of them cancel a and
// b; V_compath keeps the third as "/..", while V2_compath drops it and leaves "/".
TEST(Canonical, Compath) {
    struct Case {
        const char *in;
        const char *out;
        const char *out2; // the absolute form, or NULL when not absolute
    } cases[] = {
        {"a/./b/../c", "a/c", nullptr}, {"", ".", nullptr},     {"a//b/", "a/b", nullptr},
        {"../x/..", "..", nullptr},     {"a/..", ".", nullptr}, {"/../x", "/../x", "/x"},
        {"/a/b/../../..", "/..", "/"},  {"/", "/", "/"},        {"//a///b", "/a/b", "/a/b"},
        {"./", ".", nullptr},
    };
    for (const Case &c : cases) {
        // Both functions rewrite the path in place, so each gets a writable copy, terminator
        // included.
        std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
        buf.push_back(0); // room for the "." of an empty path
        V_compath(buf.data());
        EXPECT_STREQ(buf.data(), c.out) << c.in;
        // Relative inputs are kept away from V2_compath because it ends the process on them, as
        // the last case of this test shows.
        if (c.out2) {
            std::vector<char> buf2(c.in, c.in + strlen(c.in) + 1);
            V2_compath(buf2.data());
            EXPECT_STREQ(buf2.data(), c.out2) << c.in;
        }
    }
    std::string many;
    // Builds a path of 129 components, which is too many: the call reports the error and leaves
    // the buffer as it was.
    for (int i = 0; i < 129; i++)
        many += "/d";
    std::vector<char> buf(many.begin(), many.end());
    buf.push_back(0);
    testing::internal::CaptureStderr();
    V_compath(buf.data());
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "error: [V_compath]: too many directory components for \""),
              std::string::npos);
    EXPECT_EQ(std::string(buf.data()), many);
    // errno is set beforehand because the fatal message ends with its text. The call must not
    // return, so it needs a process of its own.
    EXPECT_EXIT(
        {
            char rel[] = "relative/path";
            errno = EINVAL;
            V2_compath(rel);
        },
        testing::ExitedWithCode(1),
        "fatal: INTERNAL ERROR: libvp: chdir: compath2: \\(1\\) \\[relative/path\\] not absolute path: "
        "Invalid "
        "argument\n$");
}

TEST(PathMap, Lookups) {
    // With false, backslash paths are matched without regard to case, so PROJ covers proj. The
    // index starts at 5 to show that the lookup sets it.
    EXPECT_EQ(gen_pathmap_set("D:\\PROJ", false), 1);
    int index = 5;
    EXPECT_EQ(take(gen_pathmap_lookup("D:\\proj\\src\\x.c", &index)), "src\\x.c");
    EXPECT_EQ(index, 0);

    // Both ';' and ',' separate entries, and each call replaces the former map.
    EXPECT_EQ(gen_pathmap_set("/work/proj/;/other,/x/./y", true), 3);
    char **canonical = nullptr, **written = nullptr;
    EXPECT_EQ(gen_pathmap_get(&canonical, &written), 3);
    EXPECT_STREQ(canonical[0], "/work/proj");
    // The written form is kept only where it matters: dropping a trailing slash leaves it null,
    // while "/x/./y" differs from "/x/y" and is kept.
    EXPECT_EQ(written[0], nullptr);
    EXPECT_STREQ(canonical[2], "/x/y");
    EXPECT_STREQ(written[2], "/x/./y");
    // A match must end at a component boundary, so "/work/projx/a" misses "/work/proj". A path
    // equal to an entry leaves ".", and with '/' paths case counts. A miss gives null and index
    // -1.
    struct Case {
        const char *path;
        const char *rest;
        int index;
    } cases[] = {
        {"/work/proj/src/x.c", "src/x.c", 0}, {"/other", ".", 1},
        {"/work/projx/a", nullptr, -1},       {"/x/./y//z", "z", 2},
        {"/WORK/proj/a", nullptr, -1},
    };
    for (const Case &c : cases) {
        char *rest = gen_pathmap_lookup(c.path, &index);
        if (c.rest)
            EXPECT_STREQ(rest, c.rest) << c.path;
        else
            EXPECT_EQ(rest, nullptr) << c.path;
        EXPECT_EQ(index, c.index) << c.path;
        gen_free_hook(rest);
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // Forgetting the remembered directory first makes the relative lookup below start from the
    // real current directory, the one just entered in the map.
    gen_forget_cwd();
    gen_pathmap_set(cwd, true);
    EXPECT_EQ(take(gen_pathmap_lookup("rel/x", &index)), "rel/x");
    // The raw form stores the text without reducing it, so "a/./b" comes back unchanged.
    EXPECT_EQ(gen_pathmap_set_raw("a/./b"), 1);
    EXPECT_EQ(gen_pathmap_get(&canonical, nullptr), 1);
    EXPECT_STREQ(canonical[0], "a/./b");
    EXPECT_EQ(gen_pathmap_lookup(nullptr, &index), nullptr);
    EXPECT_EQ(index, -1);
    // The map is shared by the process, so it is emptied for the tests that follow.
    gen_pathmap_set(nullptr, false);
}

} // namespace
