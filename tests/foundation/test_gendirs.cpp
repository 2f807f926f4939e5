// Installation and configuration directories. Every answer is cached for the
// process, so each case runs in a child process of its own.
#include "foundation/gendirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genver.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {




// Building a std::string from a null pointer is undefined, so null gets a printable form that can
// be joined and compared like any other answer.
std::string shown(const char *s) {
    return s ? s : "(null)";
}

// Ends the child with 0 when got equals want, else prints both.
void expect_in_child(const std::string &got, const std::string &want) {
    // Neither branch returns, so this must be the last call in a child block. A match prints
    // nothing, which cases with the pattern ^$ depend on.
    if (got == want) exit(0);
    gen_fprintf(stderr, "got '%s' want '%s'", got.c_str(), want.c_str());
    exit(1);
}

// Points HOME at the scratch directory, so that the default configuration path falls inside it and
// the real user's files are not touched.
class Dirs : public DirTest {
  protected:
    void SetUp() override {
        DirTest::SetUp();
        // Any of these inherited from the caller could change the answers, so the tests start
        // without them and set what they need in the child.
        for (const char *name :
             {"KYT_VAL_CFG_DIR", "APPDATA", "XDG_CONFIG_HOME", "USERPROFILE", "KYT_REDIRECT_TOOLS_PATH"})
            unsetenv(name);
        const char *home = getenv("HOME");
        // Kept apart from the saved text so that TearDown can tell an unset HOME from an empty
        // one.
        had_home_ = home != nullptr;
        // The text is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (home) home_ = home;
        setenv("HOME", dir_.c_str(), 1);
    }
    void TearDown() override {
        DirTest::TearDown();
        if (had_home_)
            setenv("HOME", home_.c_str(), 1);
        else
            unsetenv("HOME");
    }
    std::string home_;
    bool had_home_ = false;
};

// Each EXPECT_EXIT starts with nothing cached, but directories made by a child stay on disk for
// the cases after it, so the plain lookup comes before the creating one. In the last case the
// version directory is asked for first, to have an answer in place before gen_set_usercfgdir
// changes its base; only the first 7 characters, /else/v, are compared, which leaves out the
// version number.
TEST_F(Dirs, UserConfigurationDirectory) {
    // The override, as it is.
    EXPECT_EXIT(
        {
            setenv("KYT_VAL_CFG_DIR", "D:\\cfg", 1);
            expect_in_child(shown(gen_getusercfgdir(false, nullptr)), "D:\\cfg");
        },
        testing::ExitedWithCode(0), "");
    // Without it: the application-data directory (here $HOME/.config) joined with KYT.
    EXPECT_EXIT(expect_in_child(shown(gen_getusercfgdir(false, nullptr)), dir_ + "/.config/KYT"),
                testing::ExitedWithCode(0), "");
    // The lookup above passed false and must not have created anything. This has to be checked
    // before the next case creates the directory.
    EXPECT_FALSE(fs::exists(dir_ + "/.config"));
    // Asked to, it is created (with its parents).
    EXPECT_EXIT(
        {
            char *error = nullptr;
            gen_getusercfgdir(true, &error);
            struct stat st;
            bool made = stat((dir_ + "/.config/KYT").c_str(), &st) == 0 && (st.st_mode & 0777) == 0755;
            expect_in_child(made && !error ? "made" : "not made", "made");
        },
        testing::ExitedWithCode(0), "");
    // The version directory is named after the major version.
    EXPECT_EXIT(
        {
            char name[16];
            gen_snprintf(name, sizeof name, "/v%d", gen_getmajorversion());
            expect_in_child(shown(gen_getuserversioncfgdir(false, nullptr)), dir_ + "/.config/KYT" + name);
        },
        testing::ExitedWithCode(0), "");
    // set_usercfgdir replaces it and the version directory follows.
    EXPECT_EXIT(
        {
            gen_getuserversioncfgdir(false, nullptr);
            gen_set_usercfgdir("/else");
            gen_set_usercfgdir("");
            std::string got = shown(gen_getuserversioncfgdir(false, nullptr));
            expect_in_child(got.substr(0, 7), "/else/v");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Dirs, UserDirectoryThatCannotBeMade) {
    write_file(dir_ + "/file", "");
    // HOME is a plain file here, so .config cannot be made below it, whatever rights the user has.
    std::string home = dir_ + "/file";
    // error is reset to null between the calls, so the (null) in the expected text shows that the
    // second call reported nothing: the failed attempt is not repeated.
    EXPECT_EXIT(
        {
            setenv("HOME", home.c_str(), 1);
            char *error = nullptr;
            gen_getusercfgdir(true, &error);
            std::string first = take(error);
            error = nullptr;
            gen_getusercfgdir(true, &error); // made (or tried) once only
            expect_in_child(first + "|" + take(error),
                            "Couldn't create user config directory: " + home + "/.config/KYT|(null)");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Dirs, UnsupportedInstallTypeWarnsOnce) {
    // gen_getinstalldir is asked twice, with 5 and with 0, yet the pattern has room for one
    // warning from it. The ^ and $ cover the whole output, so a repeated warning would fail the
    // match.
    EXPECT_EXIT(
        {
            bool nulls = !gen_getinstalldir(5) && !gen_getinstalldir(0) && !gen_getinstallconfigdir(9) &&
                         !gen_getsitedefaultconfigdir(-1);
            exit(nulls ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^warning: gen_getinstalldir\\(\\): Unsupported install type\n"
        "warning: gen_getinstallconfigdir\\(\\): Unsupported install type\n"
        "warning: gen_getsitedefaultconfigdir\\(\\): Unsupported install type\n$");
}

TEST_F(Dirs, CompilerInstallationAndRedirection) {
    // The two are siblings, so that the relative ../comp written below leads from one to the
    // other.
    std::string ide = dir_ + "/ide", comp = dir_ + "/comp";
    fs::create_directories(ide);
    // This marker makes comp count as a compiler installation. The last case redirects to
    // /elsewhere, which lacks it, and there gen_getinstalldir itself has to end the process with
    // code 1, as the child block has no exit of its own.
    write_file(comp + "/defaults/.comp_sequence", "12\n");
    // Without ".redirect_tools" it is the program directory, whatever the environment says.
    EXPECT_EXIT(
        {
            setenv("KYT_REDIRECT_TOOLS_PATH", "/x", 1);
            gen_setprogdir(ide.c_str());
            expect_in_child(shown(gen_getinstalldir(2)) + "|" + shown(gen_getinstalldir(4)) + "|" +
                                take(gen_getredirectdir(ide.c_str(), false)),
                            ide + "|" + ide + "|(null)");
        },
        testing::ExitedWithCode(0), "");
    // Written only now because the case above needs the directory without it. The answers below
    // show that the path is taken relative to ide, that the .. is resolved and that the line end
    // is dropped: ide/../comp becomes comp.
    write_file(ide + "/.redirect_tools", "../comp\n");
    EXPECT_EXIT(
        {
            gen_setprogdir(ide.c_str());
            expect_in_child(shown(gen_getinstalldir(3)) + "|" + shown(gen_gettargetdir()) + "|" +
                                shown(gen_getsitedefaultconfigdir(2)) + "|" +
                                take(gen_compiler_path("bin/cc")),
                            comp + "|" + comp + "/target|" + comp + "/defaults|" + comp + "/bin/cc");
        },
        testing::ExitedWithCode(0), "");
    // Both calls see the same variable and the same file. With false the variable wins and gives
    // /elsewhere; with true it is passed over and the file gives comp.
    EXPECT_EXIT(
        {
            setenv("KYT_REDIRECT_TOOLS_PATH", "/elsewhere", 1);
            expect_in_child(take(gen_getredirectdir(ide.c_str(), false)) + "|" +
                                take(gen_getredirectdir(ide.c_str(), true)),
                            "/elsewhere|" + comp);
        },
        testing::ExitedWithCode(0), "");
    // A redirection to a directory without a compiler marker is a broken installation.
    EXPECT_EXIT(
        {
            setenv("KYT_REDIRECT_TOOLS_PATH", "/elsewhere", 1);
            gen_setprogdir(ide.c_str());
            gen_getinstalldir(2);
        },
        testing::ExitedWithCode(1),
        "^error: \"Distribution Linkage Error:\n\nThe ZANTO IDE installation is not linked to a valid ZANTO "
        "Compiler installation.\n\nCurrent ZANTO Compiler directory is '/elsewhere'\n\n\"\n$");
}

TEST_F(Dirs, LinkageToolItselfIsNotHandedOver) {
    // Under this program name the call must return 1 and stay silent; even the formatted text
    // "broken 1" would break the ^$ pattern.
    EXPECT_EXIT(
        {
            gen_setprogname("tarvex");
            exit(gen_linkage_error("broken %d", 1) == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
}

TEST_F(Dirs, IdeInstallation) {
    std::string ide = dir_ + "/ide";
    fs::create_directories(ide);
    // Without the marker file the directory is still returned, but with a warning, and it does not
    // count as an IDE installation.
    EXPECT_EXIT(
        {
            gen_setprogdir(ide.c_str());
            bool ok = gen_getinstalldir(1) && !gen_is_ide_install() && !gen_getrtoscompatdir();
            exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^warning: gen_getinstalldir\\(IDE\\) for \\(null\\) called from installation directory w/o "
        "\\.ide_sequence\n$");
    write_file(ide + "/defaults/.ide_sequence", "1\n");
    write_file(ide + "/defaults/.comp_sequence", "1\n");
    // With the markers in place the same lookup must be silent, hence ^$ in place of the warning.
    EXPECT_EXIT(
        {
            gen_setprogdir(ide.c_str());
            expect_in_child(shown(gen_getinstalldir(1)) + "|" + shown(gen_getrtoscompatdir()) + "|" +
                                shown(gen_getprogconfigdir()) + "|" + shown(gen_getinstallconfigdir(1)),
                            ide + "|" + ide + "/rtos_compat|" + ide + "/config|" + ide + "/config");
        },
        testing::ExitedWithCode(0), "^$");
    // Must run before .rtos_is_solvane is written: without that file a compiler directory is
    // refused.
    EXPECT_EXIT(
        {
            gen_setprogdir(ide.c_str());
            exit(!gen_rtos_is_solvane() && !gen_set_solvane_compiler_dir("/c") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    write_file(ide + "/.rtos_is_solvane", "yes\n");
    // The first call sets the directory. /c/ is accepted because it differs only by the trailing
    // slash, while /d names another directory and is refused, so type 2 still answers /c.
    EXPECT_EXIT(
        {
            gen_setprogdir(ide.c_str());
            bool ok = gen_set_solvane_compiler_dir("/c") && gen_set_solvane_compiler_dir("/c/") &&
                      !gen_set_solvane_compiler_dir("/d");
            exit(ok && std::string(shown(gen_getinstalldir(2))) == "/c" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// When the program directory is a bin with src beside it, the answers come from src and not from
// below the program directory. kyt_internal is never created here, so its path is returned without
// the directory existing.
TEST_F(Dirs, SourceTreeLayout) {
    std::string bin = dir_ + "/tree/bin";
    fs::create_directories(bin);
    fs::create_directories(dir_ + "/tree/src/target");
    fs::create_directories(dir_ + "/tree/src/configuration");
    EXPECT_EXIT(
        {
            gen_setprogdir(bin.c_str());
            expect_in_child(shown(gen_getprogconfigdir()) + "|" + shown(gen_gettargetdir()),
                            dir_ + "/tree/src/configuration/kyt_internal|" + dir_ + "/tree/src/target");
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Dirs, ConfigFiles) {
    std::string dir = dir_;
    write_file(dir + "/kyt.cfg", "");
    write_file(dir + "/override/tool.cfg", "");
    // kyt.cfg exists too, so this shows that the override directory wins when the last argument is
    // true; the next call passes false and gets kyt.cfg.
    EXPECT_EQ(take(gen_find_cfg(dir.c_str(), "tool", true, true)), dir + "/override/tool.cfg");
    EXPECT_EQ(take(gen_find_cfg(dir.c_str(), "tool", true, false)), dir + "/kyt.cfg");
    fs::remove(dir + "/kyt.cfg");
    // The file is gone, yet with false as the third argument its path is still the answer. With
    // true, as in the next call, the missing file is noticed and the name falls back to tool.cfg,
    // which does not exist either.
    EXPECT_EQ(take(gen_find_cfg(dir.c_str(), "tool", false, false)), dir + "/kyt.cfg");
    EXPECT_EQ(take(gen_find_cfg(dir.c_str(), "tool", true, false)), dir + "/tool.cfg");

    std::string user = dir + "/user", extra = dir + "/extra", prog = dir + "/prog",
                fallback = dir + "/fallback";
    // The name both exists in two places to show which is preferred; the other files each exist in
    // one place and so show that it is searched.
    write_file(user + "/both", "");
    write_file(extra + "/both", "");
    write_file(extra + "/extra_only", "");
    write_file(prog + "/config/prog_only", "");
    write_file(prog + "/defaults/site_only", "");
    write_file(fallback + "/last", "");
    // A directory with a matching name must not be taken for a configuration file, so adir is
    // expected to give (null).
    fs::create_directories(user + "/adir");
    // Run only inside EXPECT_EXIT, because it changes the environment and the program directory
    // and ends in expect_in_child.
    auto search = [&] {
        setenv("KYT_VAL_CFG_DIR", user.c_str(), 1);
        gen_setprogdir(prog.c_str());
        // The lists carry no length, so a null pointer ends them.
        char *extras[] = {const_cast<char *>(extra.c_str()), nullptr};
        char *fallbacks[] = {const_cast<char *>(fallback.c_str()), nullptr};
        // Starts non-null so that "no error" at the end proves the calls cleared it. The last call
        // given &error looks for none, so a file that is not found is not an error.
        char *error = reinterpret_cast<char *>(1);
        std::string got;
        for (const char *name : {"both", "extra_only", "prog_only", "site_only", "last", "adir", "none"})
            got += take(gen_find_config_file(name, 4, false, extras, fallbacks, &error)) + "|";
        // With true the user directory is skipped, so both now comes from extra. In the next call
        // prog_only is not found at all, so the program's config directory is skipped as well.
        got += take(gen_find_config_file("both", 4, true, extras, nullptr, nullptr)) + "|";
        got += take(gen_find_config_file("prog_only", 4, true, nullptr, nullptr, nullptr)) + "|";
        // A full path is returned as it is, although extra is not among the directories passed.
        got +=
            take(gen_find_config_file((extra + "/both").c_str(), 4, false, nullptr, nullptr, nullptr)) + "|";
        got += error ? "error" : "no error";
        expect_in_child(got, user + "/both|" + extra + "/extra_only|" + prog + "/config/prog_only|" + prog +
                                 "/defaults/site_only|" + fallback + "/last|(null)|(null)|" + extra +
                                 "/both|(null)|" + extra + "/both|no error");
    };
    EXPECT_EXIT(search(), testing::ExitedWithCode(0), "");
    auto installs = [&] {
        setenv("KYT_VAL_CFG_DIR", user.c_str(), 1);
        gen_setprogdir(prog.c_str());
        // The 0 ends the list of install types.
        int types[] = {4, 0};
        std::string got = take(gen_find_in_installs(types, "config/prog_only", 4)) + "|" +
                          take(gen_find_in_config_dirs(types, false, "both", 4)) + "|" +
                          take(gen_find_in_config_dirs(types, true, "site_only", 4)) + "|" +
                          take(gen_find_in_config_dirs_with(types, extra.c_str(), true, "extra_only", 4)) +
                          "|" + take(gen_find_in_installs(types, "missing", 4));
        // The second and third answers differ by the flag: false finds both in the user directory,
        // true finds site_only in defaults. The directory passed to the _with form is searched
        // even with true.
        expect_in_child(got, prog + "/config/prog_only|" + user + "/both|" + prog + "/defaults/site_only|" +
                                 extra + "/extra_only|(null)");
    };
    EXPECT_EXIT(installs(), testing::ExitedWithCode(0), "");
}

TEST(Platform, Words) {
    EXPECT_STREQ(gen_getplatform(), "linux");
    // WOW64 is the Windows layer for running 32-bit programs, so the answer on Linux is false.
    EXPECT_FALSE(gen_is_wow64());
    EXPECT_EQ(take(gen_find_tool("cc", "/opt/comp", true)), "/opt/comp/cc");
}

} // namespace
