// Library start-up, exit and program identity.
#include "foundation/geninit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genpath.h"
#include "foundation/genstr.h"
#include "foundation/gensys.h"
#include "run_program.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

// The expected path= line is compared with this string byte for byte, and its parent directory is
// the expected dir= value, so the build has to define it as an absolute path.
const std::string kProbe = GENINIT_PROBE_PATH;




// Runs the probe with a private TMP and no crash-dump directory.
ProgramResult probe(const std::vector<std::string> &args, const std::string &scratch,
                    std::map<std::string, std::optional<std::string>> env = {}, const std::string &cwd = "") {
    // emplace() keeps an entry that is already there, so a value the caller passed wins over these
    // defaults. With {"KYT_VP_DEBUG", "1"} in env, the nullopt below has no effect. Using env[...]
    // = instead would silently override what a test asks for.
    env.emplace("TMP", scratch);
    env.emplace("KYT_WEZ_DUMP_PATH", std::nullopt);
    env.emplace("KYT_VP_DEBUG", std::nullopt);
    return run_program(args, env, scratch, 60, cwd);
}

// Starts the probe as a separate process for each question about identity, because name and
// directory are settled once at start-up from argv[0] and cannot be tried repeatedly in the test
// process itself.
class Identity : public DirTest {
  protected:
    void SetUp() override {
        DirTest::SetUp();
        probe_dir_ = fs::path(kProbe).parent_path().string();
    }
    // Builds progpath from dir and name, not from path, because the two can differ: a link called
    // as bin/./tool keeps "./" in path, while progpath is bin/tool.
    std::string expected(const std::string &name, const std::string &path, const std::string &dir) {
        return "name=" + name + "\npath=" + path + "\ndir=" + dir + "\nprogpath=" + dir + "/" + name + "\n";
    }
    std::string probe_dir_;
};

TEST_F(Identity, AbsoluteArgv0IsTakenAsItIs) {
    ProgramResult r = probe({kProbe}, dir_);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected("foundation_geninit_probe", kProbe, probe_dir_));
    EXPECT_EQ(r.err, "");
}

TEST_F(Identity, RelativeAndBareArgv0UseTheProgramFile) {
    // The file started is kProbe in each round; just the argv[0] it is told changes. None of the
    // three begins with a slash, so none can be taken as the program's path, and even
    // "some/other/name.exe", which names another file altogether, must give the same answer as the
    // real program file.
    for (const std::string &argv0 :
         {std::string("./foundation_geninit_probe"), std::string("foundation_geninit_probe"),
          std::string("some/other/name.exe")}) {
        ProgramResult r = probe({kProbe, "--argv0", argv0}, dir_);
        EXPECT_EQ(r.exit_code, 0) << argv0;
        EXPECT_EQ(r.out, expected("foundation_geninit_probe", kProbe, probe_dir_)) << argv0;
        EXPECT_EQ(r.err, "") << argv0;
    }
}

TEST_F(Identity, ThroughASymbolicLink) {
    std::string bin = dir_ + "/bin";
    fs::create_directory(bin);
    std::string link = bin + "/tool";
    fs::create_symlink(kProbe, link);
    // Called by its absolute path, the link names the program and its directory.
    ProgramResult r = probe({link}, dir_);
    EXPECT_EQ(r.exit_code, 0);
    // The link's target must not show anywhere: name is "tool" and dir is the link's own
    // directory, although the file that runs is the probe.
    EXPECT_EQ(r.out, expected("tool", link, bin));
    EXPECT_EQ(r.err, "");
    // Called by a relative path, the running program file decides.
    r = probe({"./tool"}, dir_, {}, bin);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, expected("foundation_geninit_probe", kProbe, probe_dir_));
    EXPECT_EQ(r.err, "");
    // An absolute path with a "." component is cleaned, not resolved.
    r = probe({bin + "/./tool"}, dir_);
    EXPECT_EQ(r.exit_code, 0);
    // The "." survives in path but not in dir, so the directory is derived from a cleaned copy
    // while the path is reported as it was given.
    EXPECT_EQ(r.out, expected("tool", bin + "/./tool", bin));
}

TEST_F(Identity, ViewpathingDebugPrintsTheInfoLine) {
    ProgramResult r = probe({kProbe}, dir_, {{"KYT_VP_DEBUG", "1"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "foundation_geninit_probe: info: Viewpathing support is OFF.\n");
}

TEST_F(Identity, StartUpNeverCreatesDirectoriesBesideTheProgram) {
    // Nothing at all names an application-data directory.
    std::string bin = dir_ + "/inst/bin";
    // The library looks for Users/<user name> beside the program's directory. With the program in
    // inst/bin that is inst/Users, inside the scratch directory, so the test can tell whether it
    // was created.
    fs::create_directories(bin);
    fs::copy_file(kProbe, bin + "/probe");
    ProgramResult r = probe({bin + "/probe", "appdata"}, dir_,
                            {{"APPDATA", std::nullopt},
                             {"XDG_CONFIG_HOME", std::nullopt},
                             {"HOME", std::nullopt},
                             {"USERPROFILE", std::nullopt}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "appdata=(null)\n");
    // Merely asking for the directory must leave no trace; a null answer alone would not show
    // that.
    EXPECT_FALSE(fs::exists(dir_ + "/inst/Users"));
    // When the directory beside the program exists, it is used.
    std::string user = take(gen_getusername());
    // The name is asked in this process and used by the probe in another, so both have to arrive
    // at the same user name for the final comparison to hold.
    fs::create_directories(dir_ + "/inst/Users/" + user);
    r = probe({bin + "/probe", "appdata"}, dir_,
              {{"APPDATA", std::nullopt},
               {"XDG_CONFIG_HOME", std::nullopt},
               {"HOME", std::nullopt},
               {"USERPROFILE", std::nullopt}});
    EXPECT_EQ(r.out, "appdata=" + dir_ + "/inst/Users/" + user + "\n");
}

TEST_F(Identity, TheBuildWritesItsVersionStamps) {
    ProgramResult r = probe({kProbe, "stamps"}, dir_);
    ASSERT_EQ(r.exit_code, 0);
    std::smatch m;
    const std::string blanks = " *";
    // The "|" that the probe prints after each stamp makes trailing blanks visible. Since "." does
    // not match a newline, the group holds exactly one stamp with its padding, which is what the
    // size check needs.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("product=(.*)\\|\n"))) << r.out;
    std::string product = m[1];
    EXPECT_EQ(product.size(), 128u);
    EXPECT_EQ(product.substr(0, 17), "@(#)varnel_search");
    // The stamp is laid out in columns: 17 characters of marker and name are checked above, the
    // nine at 17 to 25 are left open, and the product version has to begin at 26 with nothing but
    // blanks after it.
    EXPECT_TRUE(std::regex_match(product.substr(26), std::regex("Varnel v1\\.0\\.0 *"))) << product;
    EXPECT_NE(r.out.find("version=1|V1.0|Varnel v1.0.0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("customer=(null)|\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("dir=\\[Directory\\] " + std::string(VARNEL_BUILD_DIR) + blanks + "\\|\n")))
        << r.out;
    // The revision is there when the source tree had one at configure time.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("vc=(\\(null\\)|\\[VCInfo\\] \\S+ [0-9a-f]{40} *)\\|\n")))
        << r.out;
}

// ---- The application-data chain, each case in a fresh process ----

// The directory of a test that a death-test child removes as it exits.
std::string child_dir;
// atexit() takes a plain function without arguments, so the directory has to reach it through
// child_dir.
void remove_child_dir() {
    fs::remove_all(child_dir);
}

// Clears the variables that can name an application-data directory, so that each test sets up just
// the part of the chain it is about. The sources are tried in the order APPDATA, XDG_CONFIG_HOME,
// HOME with .config, USERPROFILE.
class AppData : public DirTest {
  protected:
    // Each case runs in a new process, so that no answer is cached yet.
    void SetUp() override {
        // In this style the child starts the test program afresh and runs the test from its
        // beginning up to the death statement. SetUp() and the setenv() calls therefore happen
        // again in the child, whose dir_ is its own and may differ from the parent's.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        DirTest::SetUp();
        for (const char *name : {"APPDATA", "XDG_CONFIG_HOME", "HOME", "USERPROFILE"})
            unsetenv(name);
    }
    // The flag is global to the test program; setting it back lets later death tests simply fork
    // from the state they have built up.
    void TearDown() override {
        DirTest::TearDown();
        GTEST_FLAG_SET(death_test_style, "fast");
    }
    // To be called first inside a death statement. The child leaves through exit(), which never
    // returns to TearDown(), so its directory would stay behind without this handler. Leaving
    // through _exit() would skip the handler too.
    void clean_at_exit() {
        child_dir = dir_;
        atexit(remove_child_dir);
    }
};

// Exits with 0 when the application-data directory is expected.
#define EXPECT_APPDATA(expected)                                                                             \
    EXPECT_EXIT(                                                                                             \
        {                                                                                                    \
            clean_at_exit();                                                                                 \
            const char *got = gen_getappdatadir();                                                           \
            std::string want = (expected);                                                                   \
            gen_fprintf(stderr, "appdata=%s", got ? got : "(null)");                                         \
            exit(got &&want == got ? 0 : 1);                                                                 \
        },                                                                                                   \
        testing::ExitedWithCode(0), "")

TEST_F(AppData, AppDataWhenItIsADirectory) {
    setenv("APPDATA", dir_.c_str(), 1);
    // HOME is set as a rival: were it preferred, the answer would be /nonexistent-home/.config.
    setenv("HOME", "/nonexistent-home", 1);
    EXPECT_APPDATA(dir_);
}

TEST_F(AppData, XdgConfigHomeWhenAppDataIsNoDirectory) {
    // A value that is no existing directory makes APPDATA drop out. XDG_CONFIG_HOME is held to a
    // different rule: the test never creates xdg, yet it is accepted, and it wins over HOME, which
    // would give .config.
    setenv("APPDATA", (dir_ + "/missing").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ + "/xdg").c_str(), 1);
    setenv("HOME", dir_.c_str(), 1);
    EXPECT_APPDATA(dir_ + "/xdg");
}

TEST_F(AppData, HomeConfigWithoutXdg) {
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    EXPECT_APPDATA(dir_ + "/.config");
}

TEST_F(AppData, UserProfileWithoutHome) {
    // Unlike HOME, this directory is returned as it stands, without .config added.
    setenv("USERPROFILE", dir_.c_str(), 1);
    EXPECT_APPDATA(dir_);
}

TEST_F(AppData, CurrentDirectoryFallsBackToIt) {
    // A current directory that was removed cannot be read.
    setenv("APPDATA", dir_.c_str(), 1);
    // gen_forget_cwd() must come after the rmdir(), or a directory remembered earlier could still
    // answer. With nothing to read, gen_abspath("x") is built on APPDATA and gives dir_/x. Exit
    // code 2 tells a failed preparation from a wrong answer, which is 1.
    EXPECT_EXIT(
        {
            clean_at_exit();
            std::string gone = dir_ + "/gone";
            mkdir(gone.c_str(), 0700);
            if (chdir(gone.c_str()) != 0) exit(2);
            rmdir(gone.c_str());
            gen_forget_cwd();
            exit(take(gen_abspath("x")) == dir_ + "/x" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(AppData, NoCurrentDirectoryAtAllIsFatal) {
    // SetUp() has removed the variables, so there is nothing to fall back to. gen_getcwd() must
    // not return: running off the end of the statement would itself fail the test. The final $
    // demands that the message is the last thing written.
    EXPECT_EXIT(
        {
            clean_at_exit();
            std::string gone = dir_ + "/gone";
            mkdir(gone.c_str(), 0700);
            if (chdir(gone.c_str()) != 0) exit(2);
            rmdir(gone.c_str());
            gen_forget_cwd();
            gen_getcwd();
        },
        testing::ExitedWithCode(1), "fatal: Could not get current working directory.\n$");
}

// ---- Exit ----

TEST(Exit, SecondExitFromAnExitHandlerEndsAtOnce) {
    // The handler runs inside the exit started with code 3, and calling exit() again at that point
    // is undefined in C. The nested gen_exit() must therefore end the process directly, and its
    // code, 7, is the one the parent sees.
    EXPECT_EXIT(
        {
            atexit([] { gen_exit(7); });
            gen_exit(3);
        },
        testing::ExitedWithCode(7), "");
}

TEST(Exit, NothingIsFreedWhileExitHandlersRun) {
    // The handler ends the process with its own verdict before code 5 can be returned. A result of
    // 0 thus proves both that the handler ran and that the free hook had already been switched
    // away from gen_free.
    EXPECT_EXIT(
        {
            atexit([] { _exit(gen_free_hook == gen_free ? 1 : 0); });
            gen_exit(5);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Exit, FirstExitRunsHandlersWithItsCode) {
    EXPECT_EXIT(
        {
            atexit([] { fputs("handler ran", stderr); });
            gen_exit(4);
        },
        testing::ExitedWithCode(4), "handler ran");
}

TEST(Init, BrokenPipesFailWithEpipe) {
    // Closing the read end first makes the write hit a pipe without a reader. Under the default
    // action SIGPIPE would kill the child, and death by signal does not count as
    // ExitedWithCode(0). Clearing errno makes sure EPIPE comes from this write.
    EXPECT_EXIT(
        {
            gen_init("/bin/probe", 0, 0);
            int fds[2];
            if (pipe(fds) != 0) exit(2);
            close(fds[0]);
            errno = 0;
            ssize_t n = write(fds[1], "x", 1);
            exit(n < 0 && errno == EPIPE ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// With SIGXFSZ at its default action, as a shell's `ulimit -f` leaves it, a
// write past the file-size limit after the start-up fails with EFBIG instead
// of ending the process.
void write_past_the_limit(const std::string &path) {
    signal(SIGXFSZ, SIG_DFL);
    gen_init("/bin/probe", 0, 0);
    // With a limit of zero even one byte is too much. Creating the empty file below is still
    // allowed, so open() succeeds and the write alone meets the limit. The limit binds the whole
    // process, hence the use in a child.
    rlimit limit{0, 0};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) exit(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) exit(3);
    errno = 0;
    ssize_t n = write(fd, "x", 1);
    exit(n < 0 && errno == EFBIG ? 0 : 1);
}

TEST(Init, WritesPastTheFileSizeLimitFailWithEfbig) {
    testutil::TempDir dir("geninit_");
    EXPECT_EXIT(write_past_the_limit(dir.path("limited")), testing::ExitedWithCode(0), "");
}

TEST(Init, NameWithoutExtensionAndRepeatedInit) {
    // Each result is compared before the next gen_init() replaces the identity. From
    // /opt/x/prog.exe the name loses its extension while the raw path keeps it; after
    // gen_cleanup() the name is null again.
    EXPECT_EXIT(
        {
            gen_init("/opt/x/prog.exe", 0, 0);
            bool first =
                gen_streq(gen_getprogname(), "prog") && gen_streq(gen_getprogpath_raw(), "/opt/x/prog.exe");
            gen_init("/opt/y/other", 0, 0);
            bool second = gen_streq(gen_getprogname(), "other");
            gen_cleanup();
            exit(first && second && !gen_getprogname() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProgramIdentity, SetProgramName) {
    const char *old = gen_getprogname();
    // Copied before the name is replaced, so that restoring it does not depend on the old pointer
    // staying valid. An unset name is put back as an empty one.
    std::string saved = old ? old : "";
    EXPECT_STREQ(gen_setprogname("x"), "x");
    EXPECT_STREQ(gen_getprogname(), "x");
    gen_setprogname(saved.c_str());
}

TEST(ProgramIdentity, ProgramDirectoryNotFoundWarnsOnce) {
    // Both calls must return null, but the pattern is anchored at both ends around a single
    // message, so a second warning from the second call would fail the match.
    EXPECT_EXIT(
        {
            gen_init("/nonexistent/dir/prog", 0, 0);
            const char *a = gen_getprogdir();
            const char *b = gen_getprogdir();
            exit(!a && !b ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^prog: warning: gen_getprogdir\\(\\): for /nonexistent/dir/prog returns NULL\n\tmost likely "
        "gen_init\\(\\) "
        "was not called with the correct argv\\[0\\] value\n$");
}

TEST(ProgramIdentity, SetProgramDirectoryTakesTheFullPath) {
    EXPECT_EXIT(
        {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd)) exit(2);
            const char *dir = gen_setprogdir("sub/../bin");
            exit(std::string(dir) == std::string(cwd) + "/bin" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ProgramIdentity, FindProgramInPathAndProgramDirectory) {
    std::string dir = make_temp_dir("geninit_");
    std::string bin = dir + "/bin", other = dir + "/other";
    fs::create_directories(bin);
    fs::create_directories(other);
    write_file(other + "/tool", "");
    write_file(bin + "/own", "");
    std::string old_path = getenv("PATH") ? getenv("PATH") : "";
    // The search has to get past a directory that does not exist and an empty element before it
    // reaches the one that holds tool.
    setenv("PATH", ("/nonexistent::" + other).c_str(), 1);
    EXPECT_EQ(take(gen_findprog("tool", false, false)), other + "/tool");
    EXPECT_EQ(take(gen_findprog("missing", false, false)), "(null)");
    EXPECT_EQ(take(gen_findprog((other + "/tool").c_str(), false, false)), other + "/tool");
    // With the last argument true the result is cleaned as well: other/../other/tool comes back as
    // other/tool.
    EXPECT_EQ(take(gen_findprog((other + "/../other/tool").c_str(), false, true)), other + "/tool");
    EXPECT_EQ(take(gen_findprog(other.c_str(), false, false)), "(null)"); // a directory is no program
    EXPECT_EQ(take(gen_findprog(nullptr, false, false)), "(null)");
    // "own" lies in bin, which is not on PATH, so it can be found solely through the program
    // directory that the second argument brings in. The child keeps the changed program directory
    // out of the other tests.
    EXPECT_EXIT(
        {
            gen_setprogdir(bin.c_str());
            exit(take(gen_findprog("own", true, false)) == bin + "/own" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // The program directory goes to the front and the old value follows unchanged, its empty
    // element included.
    EXPECT_EXIT(
        {
            gen_setprogdir(bin.c_str());
            gen_add_progdir_to_path();
            exit(std::string(getenv("PATH")) == bin + ":/nonexistent::" + other ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(dir);
}

// ---- User and host ----

TEST(User, UserNameIsANewCopyEachTime) {
    char *a = gen_getusername();
    char *b = gen_getusername();
    ASSERT_NE(a, nullptr);
    EXPECT_STRNE(a, "");
    EXPECT_STREQ(a, b);
    // Compares addresses, not text: each call hands out its own allocation, which the caller has
    // to release through the hook.
    EXPECT_NE(a, b);
    gen_free_hook(a);
    gen_free_hook(b);
}

TEST(Host, HostAndOperatingSystemNames) {
    EXPECT_STRNE(gen_gethostname(), "");
    // Here the addresses must agree: repeated calls return the same string, so unlike a user name
    // it is not the caller's to free.
    EXPECT_EQ(gen_gethostname(), gen_gethostname());
    ASSERT_NE(gen_getosname(0), nullptr);
    EXPECT_STREQ(gen_getosname(0), gen_getosname(1));
    // The valid indexes are 0 and 1; a value outside them on either side gives null.
    EXPECT_EQ(gen_getosname(2), nullptr);
    EXPECT_EQ(gen_getosname(-1), nullptr);
}

// ---- Absolute paths ----

class Paths : public testing::Test {
  protected:
    void SetUp() override {
        const char *home = getenv("HOME");
        // Kept apart from the text, because an empty HOME and an unset one are different states
        // and TearDown() has to bring back the right one.
        had_home_ = home != nullptr;
        if (home) home_ = home;
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        cwd_ = buf;
        // Makes the library read the current directory again, so that its answers and cwd_ rest on
        // the same value.
        gen_forget_cwd();
    }
    void TearDown() override {
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
        // The separator is global to the library. TearDown() also runs after a failed assertion,
        // so a test that stops while '\\' is set does not affect later ones.
        gen_set_path_separator('/');
    }
    bool had_home_ = false;
    std::string home_, cwd_;
};

TEST_F(Paths, AbsPath) {
    setenv("HOME", "D:/h", 1);
    // The separator applies to the whole result, also to the part that came from HOME: D:/h is
    // returned as D:\h.
    gen_set_path_separator('\\');
    EXPECT_EQ(take(gen_abspath("~")), "D:\\h");
    gen_set_path_separator('/');
    setenv("HOME", "/home/u/", 1);
    struct Case {
        const char *in;
        std::string out;
    } cases[] = {
        {"~", "/home/u/"},
        {"~/a//b", "/home/u/a/b"},
        {"~\\x", "/home/u/x"},
        {"~x", cwd_ + "/~x"},
        {"/a/./b/../c", "/a/c"},
        {"rel/../f", cwd_ + "/f"},
        {"file://host/x", "file://host/x"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(gen_abspath(c.in)), c.out) << c.in;
    EXPECT_EQ(gen_abspath(nullptr), nullptr);
    // Without HOME the tilde loses its meaning and is treated as a file name under the current
    // directory.
    unsetenv("HOME");
    EXPECT_EQ(take(gen_abspath("~")), cwd_ + "/~");
    EXPECT_EQ(take(gen_abspath("~/y")), cwd_ + "/~/y");
}

TEST_F(Paths, ExpandPath) {
    setenv("HOME", "/h", 1);
    // The directory counts for relative names alone: "~/x" and "/a/../b" ignore /d. A null
    // directory means the current one, and an empty name stays empty instead of becoming /d.
    struct Case {
        const char *dir;
        const char *name;
        std::string out;
    } cases[] = {
        {"/d", "~/x", "/h/x"},       {"/d", "/a/../b", "/b"}, {"/d", "x/y", "/d/x/y"},
        {nullptr, "x", cwd_ + "/x"}, {"/d", "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(take(gen_expand_path(c.dir, c.name)), c.out) << c.name;
    EXPECT_EQ(gen_expand_path("/d", nullptr), nullptr);
}

TEST_F(Paths, FullPathIsLexical) {
    std::string dir = make_temp_dir("geninit_");
    fs::create_directory(dir + "/real");
    fs::create_directory_symlink(dir + "/real", dir + "/link");
    EXPECT_EQ(take(gen_fullpath((dir + "/link/../x").c_str())), dir + "/x");
    // Resolving the link would give real; both the link's name and the trailing slash have to
    // stay.
    EXPECT_EQ(take(gen_fullpath((dir + "/link/").c_str())), dir + "/link/");
    EXPECT_EQ(take(gen_fullpath("a/./b")), cwd_ + "/a/b");
    EXPECT_EQ(gen_fullpath(nullptr), nullptr);
    fs::remove_all(dir);
}

TEST_F(Paths, ReadRedirect) {
    std::string dir = make_temp_dir("geninit_");
    // The first line alone is used, and it is relative to the directory that holds the file:
    // "../comp" in dir gives the parent of dir plus /comp.
    write_file(dir + "/.redirect_tools", "../comp\nignored\n");
    EXPECT_EQ(take(gen_read_redirect(dir.c_str(), ".redirect_tools")),
              fs::path(dir).parent_path().string() + "/comp");
    write_file(dir + "/empty", "");
    EXPECT_EQ(take(gen_read_redirect(dir.c_str(), "empty")), "(null)");
    EXPECT_EQ(take(gen_read_redirect(dir.c_str(), "missing")), "(null)");
    fs::remove_all(dir);
}

TEST(PathTests, RootPaths) {
    // A drive is a root with or without its separator, but "D:x" is not. A network root needs both
    // host and share, so "//host/" fails and "//host/share/x" is already below the root. Either
    // kind of slash will do.
    struct Case {
        const char *path;
        bool root;
    } cases[] = {
        {"D:", true},      {"d:\\", true},         {"D:/", true},        {"D:x", false},
        {"/", true},       {"//host/share", true}, {"\\\\h\\s\\", true}, {"//host/share/x", false},
        {"//host", false}, {"//host/", false},     {"/a", false},        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gen_is_root_path(c.path, static_cast<int>(strlen(c.path))), c.root) << c.path;
    // The length, not the terminator, ends the path: the first three characters of "D:\more" are
    // the root "D:\".
    EXPECT_TRUE(gen_is_root_path("D:\\more", 3));
}

TEST(PathTests, PathIsWithin) {
    // Whole components are compared, so /ab is not within /a, while a directory is within itself.
    // Letter case, doubled slashes and a trailing slash make no difference: /a/b is within /A/.
    struct Case {
        const char *path;
        const char *dir;
        bool within;
    } cases[] = {
        {"/a/b", "/a", true},     {"/a/b", "/A/", true}, {"/ab", "/a", false},  {"/a", "/a", true},
        {"/a//b/", "/a/b", true}, {"/x", "/", true},     {"/a", "/a/b", false}, {"rel", "rel", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(gen_path_is_within(c.path, c.dir), c.within) << c.path << " in " << c.dir;
    EXPECT_FALSE(gen_path_is_within(nullptr, "/"));
}

// ---- Hashed names and layout ----

TEST(Hashing, Rot7) {
    EXPECT_EQ(gen_hash_rot7(nullptr), 0u);
    EXPECT_EQ(gen_hash_rot7(""), 0u);
    EXPECT_EQ(gen_hash_rot7("a"), 0x61u);
    // Worked out: 0x61 shifted left by 7 is 0x3080, and with 0x62 mixed in by exclusive or the
    // result is 0x30e2.
    EXPECT_EQ(gen_hash_rot7("ab"), (0x61u << 7) ^ 0x62u);
    // The rotation carries the high bits round.
    uint32_t h = 0;
    // Shifts of 7 and 25 add up to the 32 bits of h, so together they rotate it. From the fifth
    // letter on, bits pushed out at the top come back at the bottom; shorter strings would not
    // show a plain shift.
    for (const char *p = "abcdefghij"; *p; p++)
        h = ((h << 7) | (h >> 25)) ^ static_cast<unsigned char>(*p);
    EXPECT_EQ(gen_hash_rot7("abcdefghij"), h);
}

TEST(Hashing, ShortHashedName) {
    // Eight hex digits and the terminator already fill a size of 9, which leaves no room for a
    // part of the path.
    EXPECT_EQ(gen_short_hashed_name("/some/path", 9, true), nullptr);
    const char *path = "C:/abc/defghij/klmnop/qrs:tuvw"; // 30 characters
    ASSERT_EQ(strlen(path), 30u);
    std::string tail = "qrs:tuvw";
    std::string shown = take(gen_short_hashed_name(path, 20, true));
    // A size of 20 gives 19 characters and the terminator: 8 hex digits and the last 11 characters
    // of the path. These start at 30 - 11 = 19 and read "op/qrs:tuvw", shown with "@" for the
    // slash and the colon.
    ASSERT_EQ(shown.size(), 19u);
    char hex[9];
    gen_snprintf(hex, sizeof hex, "%08x", gen_hash_rot7(path + 19));
    EXPECT_EQ(shown, std::string(hex) + "op@qrs@tuvw");
    // The readable tail stays the same; the flag decides whether the hash covers just that tail,
    // before characters are replaced, or the whole path. Hashing the whole path lets paths with
    // equal tails get different names.
    std::string whole = take(gen_short_hashed_name(path, 20, false));
    gen_snprintf(hex, sizeof hex, "%08x", gen_hash_rot7(path));
    EXPECT_EQ(whole, std::string(hex) + "op@qrs@tuvw");
    // A short path is kept whole.
    std::string short_name = take(gen_short_hashed_name64("a/b"));
    EXPECT_EQ(short_name.substr(8), "a@b");
}

TEST(Layout, SourceTreeDirectory) {
    std::string dir = make_temp_dir("geninit_");
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/src/target");
    fs::create_directories(dir + "/src/configuration");
    EXPECT_TRUE(gen_is_source_tree_dir((dir + "/bin").c_str()));
    // Creating this one directory is enough to turn the answer round, although src/target and
    // src/configuration are still there.
    fs::create_directories(dir + "/bin/defaults");
    EXPECT_FALSE(gen_is_source_tree_dir((dir + "/bin").c_str()));
    EXPECT_FALSE(gen_is_source_tree_dir(dir.c_str()));
    EXPECT_FALSE(gen_is_source_tree_dir(nullptr));
    fs::remove_all(dir);
}

TEST(Layout, ScanPathElements) {
    const char *list = "::/usr/bin:/a/very/long/element:x";
    char buf[9];
    std::vector<std::string> got;
    // The returned pointer is where the next call goes on, and null means that no further element
    // was found, so "x" is still collected although it ends the list. Empty elements are skipped.
    // An element over 8 characters is cut to "/a/very/" and its rest is passed over; buf has a
    // ninth byte for the terminator.
    for (const char *p = gen_scan_path_elem(list, buf, 8); p; p = gen_scan_path_elem(p, buf, 8))
        got.push_back(buf);
    EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin", "/a/very/", "x"}));
    EXPECT_EQ(gen_scan_path_elem("::", buf, 8), nullptr);
    EXPECT_EQ(gen_scan_path_elem(nullptr, buf, 8), nullptr);
}

TEST(Misc, CurrentDirectoryName) {
    EXPECT_STREQ(gen_curdir_name(), ".");
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    gen_forget_cwd();
    EXPECT_STREQ(gen_getcwd(), buf);
}

} // namespace
