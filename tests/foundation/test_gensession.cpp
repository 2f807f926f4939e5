/*
 * Covers the session directory of a user: numbered temporary directories, registry files in which
 * a process leaves length-prefixed records, and the cleaning of what ended processes left behind.
 * Each test works below a new temporary root, which reaches the tested code through
 * gen_tmpdir_hook and the global tmp_root. Whether an entry is taken, kept or deleted often
 * depends on whether the process in its name still runs, so the tests use the id of an ended
 * process, that of the running parent, and their own. Reported errors are collected as text and
 * compared in full.
 */
#include "foundation/gensession.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genfile.h"
#include "foundation/genformat.h"
#include "foundation/geninit.h"
#include "foundation/genlock.h"
#include "foundation/genout.h"
#include "foundation/gensys.h"
#include "message_capture.h"
#include "probe_process.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

std::string tmp_root;
// An empty root turns into NULL, which lets a test play a system without a temporary directory
// just by clearing the string. The pointer is good only until tmp_root changes.
const char *test_tmpdir(const char *) { return tmp_root.empty() ? nullptr : tmp_root.c_str(); }

bool exists(const std::string &path) {
    struct stat st;
    // lstat() does not follow links, so a symbolic link counts as existing even when its target
    // does not.
    return lstat(path.c_str(), &st) == 0;
}

int dead_pid() {
    int pid = ended_process_id();
    // ASSERT_GT cannot be used in a function that returns a value, so a failure here is recorded
    // but does not stop the test.
    EXPECT_GT(pid, 0);
    return pid;
}

// The text "(null)" is turned into an empty name, so the expected directory then ends in
// "KYTSD_/".
std::string user() { return take(gen_getusername()) == "(null)" ? "" : take(gen_getusername()); }

// Builds a record as it stands in a registry file: four bytes of length in the machine's byte
// order, then the bytes without a terminator. "hello" takes 9 bytes, and an empty record 4.
std::string record(const std::string &bytes) {
    uint32_t n = static_cast<uint32_t>(bytes.size());
    return std::string(reinterpret_cast<const char *>(&n), 4) + bytes;
}

// Takes over the records and the array and frees both, so the caller must not touch them
// afterwards. Texts are copied by length and would keep zero bytes.
std::vector<std::string> texts_of(void **records, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.emplace_back(reinterpret_cast<const char *>(gen_data_record_bytes(records[i])),
                         gen_data_record_length(records[i]));
        gen_free_hook(records[i]);
    }
    gen_free_hook(records);
    return out;
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        tmp_root = make_temp_dir("gensession_");
        ASSERT_FALSE(tmp_root.empty());
        saved_tmpdir_ = gen_tmpdir_hook;
        gen_tmpdir_hook = test_tmpdir;
        // Numbering of temporary directories starts at 1 again after a reset, which is why a test
        // can expect names ending in "_1" whatever ran before it.
        gen_session_reset();
        session_ = tmp_root + "/KYTSD_" + user() + "/";
    }
    void TearDown() override {
        gen_tmpdir_hook = saved_tmpdir_;
        gen_session_reset();
        std::error_code ec;
        // This overload reports through the error code instead of throwing, so a failed removal
        // does not disturb the test result.
        fs::remove_all(tmp_root, ec);
        tmp_root.clear();
    }
    std::string registry(int pid, const std::string &name) {
        return session_ + "DATA_PID_" + std::to_string(pid) + "_" + name + "_";
    }
    gen_tmpdir_fn saved_tmpdir_ = nullptr;
    MessageCapture capture_;
    // Refers into capture_, which therefore has to be declared before it.
    std::vector<std::string> &messages = capture_.messages();
    std::string session_;
};

TEST_F(SessionTest, DirectoryNames) {
    EXPECT_STREQ(gen_session_prefix(), "KYTSD_");
    EXPECT_EQ(std::string(gen_session_dir()), session_);
    EXPECT_EQ(std::string(gen_session_data_dir()),
              tmp_root + "/KYTSessionData_" + gen_gethostname() + "_" + user() + "/");
    EXPECT_TRUE(gen_in_session_dir((session_ + "12_x_1").c_str()));
    EXPECT_FALSE(gen_in_session_dir((tmp_root + "/other").c_str()));
    EXPECT_FALSE(gen_in_session_dir(nullptr));
    // A temporary directory given with its separator gets no second one.
    gen_session_reset();
    std::string root = tmp_root;
    tmp_root += "/";
    EXPECT_EQ(std::string(gen_session_data_dir()), root + "/KYTSessionData_" + gen_gethostname() + "_" + user() + "/");
    tmp_root = root;
    EXPECT_TRUE(messages.empty());
}

TEST_F(SessionTest, WithoutATemporaryDirectory) {
    // Kept so that the root can be put back at the end: TearDown() deletes whatever tmp_root
    // names, and with an empty string the directory would stay behind.
    std::string root = tmp_root;
    tmp_root.clear();
    EXPECT_EQ(gen_session_dir(), nullptr);
    EXPECT_EQ(gen_session_data_dir(), nullptr);
    EXPECT_EQ(gen_make_temp_dir("x", 0700, -1), nullptr);
    EXPECT_EQ(gen_set_deletable_data("a", 1, "x"), -1);
    // The four failing calls above leave just two messages between them.
    EXPECT_EQ(messages, (std::vector<std::string>{"3:Internal error: Could not find KYT user directory.",
                                                  "3:Internal error: Could not find KYT user directory."}));
    EXPECT_TRUE(gen_clean_stale_dirs());
    // Starts at a wrong value to show that the count is set to 0 even when no records are
    // returned.
    int count = 5;
    EXPECT_EQ(gen_get_deletable_data("a", &count), nullptr);
    EXPECT_EQ(count, 0);
    tmp_root = root;
}

TEST_F(SessionTest, NumberedTemporaryDirectories) {
    // One counter serves all four calls, whatever the name or process id, so the numbers run from
    // 1 to 4. A NULL name is left out along with its underscore.
    std::string a = take(gen_make_temp_dir("x", 0700, 123));
    std::string b = take(gen_make_temp_dir("x", 0755, 123));
    std::string c = take(gen_make_temp_dir(nullptr, 0700, 123));
    std::string d = take(gen_make_temp_dir_mine("y", 0700));
    EXPECT_EQ(a, session_ + "123_x_1");
    EXPECT_EQ(b, session_ + "123_x_2");
    EXPECT_EQ(c, session_ + "123_3");
    EXPECT_EQ(d, session_ + std::to_string(getpid()) + "_y_4");
    for (const auto &dir : {a, b, c, d}) {
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The second directory was requested with 0755 and still ends up closed to group and
        // others.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    struct stat st;
    ASSERT_EQ(stat(session_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The lock beside the session directory is gone again.
    EXPECT_FALSE(exists(tmp_root + "/KYTSD_" + user() + "_.lock"));
    // A name that is taken is an error.
    gen_session_reset();
    // After the reset the counter proposes 1 again, which the first directory still holds. The
    // call fails instead of moving on to the next free number.
    EXPECT_EQ(gen_make_temp_dir("x", 0700, 123), nullptr);
    EXPECT_EQ(messages, (std::vector<std::string>{"3:Internal error: Temporary directory '" + session_ +
                                                  "123_x_1' could not be created"}));
    // The mark is an empty-handed claim by another process: a file in the directory whose name
    // carries the id. Cleaning spares a directory while the process named this way is running.
    EXPECT_TRUE(gen_mark_alternate_pid(a.c_str(), 77));
    EXPECT_TRUE(exists(a + "/ALTERNATE_PID_77"));
    EXPECT_FALSE(gen_mark_alternate_pid((tmp_root + "/missing").c_str(), 77));
}

TEST_F(SessionTest, ASessionDirectoryThatIsNotThisUsersOwnIsRefused) {
    std::string elsewhere = tmp_root + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    // symlink() needs the name without the trailing separator.
    std::string link = session_.substr(0, session_.size() - 1);
    ASSERT_EQ(symlink(elsewhere.c_str(), link.c_str()), 0);
    EXPECT_EQ(gen_make_temp_dir("x", 0700, 1), nullptr);
    EXPECT_EQ(gen_set_deletable_data("a", 1, "x"), -1);
    EXPECT_FALSE(gen_clean_stale_dir(gen_session_dir()));
    EXPECT_TRUE(fs::is_empty(elsewhere));
    ASSERT_GE(messages.size(), 1u);
    EXPECT_EQ(messages[0], "3:Internal error: Directory '" + session_ + "' does not belong to this user; it is not used.");

    // A directory of this user that others may write into: what any user can
    // make to stand for one that someone else could have planted.
    ASSERT_EQ(unlink(link.c_str()), 0);
    // Takes in write permission for both, for the group alone and for others alone; one such bit
    // is enough for the directory to be refused.
    for (mode_t mode : {0777, 0720, 0702}) {
        messages.clear();
        ASSERT_EQ(mkdir(link.c_str(), 0700), 0);
        // The mode given to mkdir() is reduced by the umask, so only chmod() makes sure that the
        // write bits are really set.
        ASSERT_EQ(chmod(link.c_str(), mode), 0);
        EXPECT_EQ(gen_make_temp_dir("x", 0700, 1), nullptr) << std::oct << mode;
        EXPECT_EQ(gen_set_deletable_data("a", 1, "x"), -1);
        EXPECT_FALSE(gen_clean_stale_dir(gen_session_dir()));
        EXPECT_TRUE(fs::is_empty(link));
        ASSERT_GE(messages.size(), 1u);
        EXPECT_EQ(messages[0],
                  "3:Internal error: Directory '" + session_ + "' can be written by other users; it is not used.");
        // Clears the way for the mkdir() of the next round and for the readable directory after
        // the loop.
        ASSERT_EQ(rmdir(link.c_str()), 0);
    }
    // Readable by others is no danger: such a directory is used.
    ASSERT_EQ(mkdir(link.c_str(), 0700), 0);
    ASSERT_EQ(chmod(link.c_str(), 0755), 0);
    EXPECT_EQ(take(gen_make_temp_dir("x", 0700, 1)), session_ + "1_x_1");
}

TEST_F(SessionTest, RecordsOfAnEndedProcessAreReturnedOnce) {
    int dead = dead_pid();
    ASSERT_EQ(gen_set_deletable_data_pid("a", 5, "hello", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("a", 3, "wor", dead), 0);
    // An empty record is valid: it is stored as a bare length and comes back as an empty text.
    ASSERT_EQ(gen_set_deletable_data_pid("a", 0, "", dead), 0);
    EXPECT_EQ(read_all(registry(dead, "a")), record("hello") + record("wor") + record(""));
    int count = 0;
    // The registry was written under "a"; the lookup ignores case.
    void **records = gen_get_deletable_data("A", &count);
    EXPECT_EQ(texts_of(records, count), (std::vector<std::string>{"hello", "wor", ""}));
    EXPECT_FALSE(exists(registry(dead, "a")));
    // Nothing was left, so the session directory went too.
    EXPECT_FALSE(exists(session_));
    EXPECT_EQ(gen_get_deletable_data("a", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SessionTest, WhichRegistryFilesAreTaken) {
    // The parent serves as the live process, because it is running and is not the process under
    // test.
    int dead = dead_pid(), live = static_cast<int>(getppid()), me = getpid();
    ASSERT_EQ(gen_set_deletable_data_pid("a", 4, "dead", dead), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("a", 4, "live", live), 0);
    // -1 stands for the current process.
    ASSERT_EQ(gen_set_deletable_data_pid("a", 4, "mine", -1), 0);
    ASSERT_EQ(gen_set_deletable_data_pid("b", 5, "other", dead), 0);
    // A registry file without a process id is taken whatever name it carries.
    write_file(session_ + "DATA_PID__whatever_", record("nopid"));
    write_file(session_ + "NOTDATA_1_a_", record("never"));
    int count = 0;
    void **records = gen_get_deletable_data("a", &count);
    std::vector<std::string> got = texts_of(records, count);
    // A multiset, because the order in which the files are found is not part of what is checked.
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
              (std::multiset<std::string>{"dead", "mine", "nopid"}));
    EXPECT_TRUE(exists(registry(live, "a")));
    EXPECT_TRUE(exists(registry(dead, "b")));
    // Records of the calling process are handed out although it is still running; only those of
    // other live processes are held back.
    EXPECT_FALSE(exists(registry(me, "a")));
    EXPECT_TRUE(exists(session_ + "NOTDATA_1_a_"));
}

TEST_F(SessionTest, RemovingRecords) {
    ASSERT_EQ(gen_set_deletable_data("r", 3, "one"), 0);
    ASSERT_EQ(gen_set_deletable_data("r", 3, "two"), 0);
    ASSERT_EQ(gen_set_deletable_data("r", 3, "one"), 0);
    std::string file = registry(getpid(), "r");
    EXPECT_EQ(gen_remove_deletable_data("r", 3, "six"), -1);
    // The length must match as well: "on" is the beginning of a record but not a record.
    EXPECT_EQ(gen_remove_deletable_data("r", 2, "on"), -1);
    // Removes the first match only, so the later "one" stays behind "two" until the next call.
    EXPECT_EQ(gen_remove_deletable_data("r", 3, "one"), 0);
    EXPECT_EQ(read_all(file), record("two") + record("one"));
    EXPECT_EQ(gen_remove_deletable_data("r", 3, "one"), 0);
    EXPECT_EQ(read_all(file), record("two"));
    EXPECT_EQ(gen_remove_deletable_data("r", 3, "two"), 0);
    // Taking out the last record deletes the file, which the next removal reports as -1.
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(gen_remove_deletable_data("r", 3, "two"), -1);
    EXPECT_EQ(gen_remove_deletable_data("never", 1, "x"), -1);
}

TEST_F(SessionTest, ReadingARegistryFile) {
    std::string path = tmp_root + "/records";
    std::string text;
    for (int i = 0; i < 12; ++i) text += record("r" + std::to_string(i));
    // A record cut short at the end of the file is dropped.
    write_file(path, text + record("torn").substr(0, 6));
    int count = 0;
    void **records = gen_read_data_records(path.c_str(), &count, false);
    std::vector<std::string> got = texts_of(records, count);
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0], "r0");
    EXPECT_EQ(got[11], "r11");
    EXPECT_TRUE(exists(path));
    // On a little-endian machine these four bytes announce a record of 2147483647 bytes, of which
    // three exist. The literal is split because "abc" are hex digits and would otherwise be read
    // as part of the \x7f escape.
    write_file(path, record("x") + "\xff\xff\xff\x7f" "abc");
    records = gen_read_data_records(path.c_str(), &count, true);
    got = texts_of(records, count);
    EXPECT_EQ(got, (std::vector<std::string>{"x"}));
    EXPECT_FALSE(exists(path));
    count = 3;
    EXPECT_EQ(gen_read_data_records(path.c_str(), &count, false), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(gen_read_data_records(nullptr, &count, false), nullptr);
}

// The callback gets no context argument, so the records are gathered in a global, which the test
// has to clear first.
std::vector<std::string> seen;
void collect(const uint8_t *data, uint32_t length) { seen.emplace_back(reinterpret_cast<const char *>(data), length); }

TEST_F(SessionTest, ForeachCoversBothSessionDirectories) {
    int dead = dead_pid();
    ASSERT_EQ(gen_set_deletable_data_pid("f", 5, "first", dead), 0);
    std::string data_dir = gen_session_data_dir();
    ASSERT_EQ(mkdir(data_dir.c_str(), 0700), 0);
    // The file is written by hand with an upper-case name, which the lookup for "f" must still
    // find.
    write_file(data_dir + "DATA_PID_" + std::to_string(dead) + "_F_", record("second") + record("third"));
    seen.clear();
    // Counts records, not files: one from the session directory and two from the data directory,
    // visited in that order.
    EXPECT_EQ(gen_foreach_deletable_data("f", collect), 3);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_FALSE(exists(data_dir));
    EXPECT_EQ(gen_foreach_deletable_data("f", collect), 0);
}

TEST_F(SessionTest, CleaningKeepsWhatLiveProcessesUse) {
    int dead = dead_pid(), live = static_cast<int>(getppid());
    std::string d = std::to_string(dead), l = std::to_string(live), me = std::to_string(getpid());
    ASSERT_EQ(mkdir(session_.c_str(), 0700), 0);
    const std::vector<std::string> dirs = {l + "_x_1", d + "_x_1", d + "_y_2", d + "_z_3", me + "_own_1", d + "_locked_1"};
    for (const auto &dir : dirs) ASSERT_EQ(mkdir((session_ + dir).c_str(), 0700), 0);
    write_file(session_ + d + "_x_1/inner/file", "x");
    // The directory belongs to an ended process, but the mark names a live one, so it must stay.
    // The next directory is marked with an ended process and gets no such protection.
    write_file(session_ + d + "_y_2/ALTERNATE_PID_" + l, "");
    write_file(session_ + d + "_z_3/ALTERNATE_PID_" + d, "");
    write_file(session_ + "PID_" + d + "_file", "x");
    write_file(session_ + "PID_" + l + "_keep", "x");
    write_file(session_ + "noname", "x");
    write_file(session_ + "DATA_PID_" + d + "_a_", record("kept"));
    gen_lock_t *lock = nullptr;
    ASSERT_TRUE(gen_lockfile_simple((session_ + d + "_locked_1").c_str(), &lock, 0, -1));

    // The held lock file cannot go, which makes the result false.
    EXPECT_FALSE(gen_clean_stale_dir(gen_session_dir()));
    // Directories of the calling process go even though it is running, and so does an entry
    // without a process id. The registry file of the ended process stays, because its records have
    // not been fetched yet.
    const struct {
        std::string entry;
        bool kept;
    } expected[] = {
        {l + "_x_1", true},         {d + "_x_1", false},      {d + "_y_2", true},  {d + "_z_3", false},
        {me + "_own_1", false},     {d + "_locked_1", true},  {"PID_" + d + "_file", false},
        {"PID_" + l + "_keep", true}, {"noname", false},     {"DATA_PID_" + d + "_a_", true},
        {d + "_locked_1.lock", true},
    };
    for (const auto &e : expected) EXPECT_EQ(exists(session_ + e.entry), e.kept) << e.entry;
    EXPECT_TRUE(gen_unlockfile(lock));
    EXPECT_TRUE(messages.empty());
    // Released, the rest goes.
    EXPECT_TRUE(gen_clean_stale_dir(gen_session_dir()));
    EXPECT_FALSE(exists(session_ + d + "_locked_1"));
    EXPECT_TRUE(exists(session_ + l + "_x_1"));

    EXPECT_TRUE(gen_clean_stale_dir((tmp_root + "/missing").c_str()));
    EXPECT_TRUE(gen_clean_stale_dir(nullptr));
    // The root directory is refused outright, unlike a missing or NULL directory, which counts as
    // already cleaned.
    EXPECT_FALSE(gen_clean_stale_dir("/"));
}

TEST_F(SessionTest, CleaningAnEmptiedDirectoryRemovesIt) {
    int dead = dead_pid();
    std::string temp = take(gen_make_temp_dir("t", 0700, dead));
    ASSERT_TRUE(exists(temp));
    // With the last entry gone the session directory itself is removed too.
    EXPECT_TRUE(gen_clean_stale_dirs());
    EXPECT_FALSE(exists(temp));
    EXPECT_FALSE(exists(session_));
}

TEST_F(SessionTest, AnUnwritableRegistryFileReportsTheSystemText) {
    ASSERT_EQ(mkdir(session_.c_str(), 0700), 0);
    std::string file = registry(getpid(), "w");
    // A directory in place of the file makes opening it for writing fail for any user, root
    // included, which permission bits would not.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(gen_set_deletable_data("w", 1, "x"), -1);
    EXPECT_EQ(messages, (std::vector<std::string>{"3:Internal error: Data file '" + file +
                                                  "' could not be opened: " + strerror(EISDIR)}));
}

} // namespace
