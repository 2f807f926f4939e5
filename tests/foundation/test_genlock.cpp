/*
 * Checks that a lock on a data file appears as a .lock file beside it, who may take or break it,
 * and that it goes away again. Helpers build the expected bytes of such a file, and tests either
 * compare them with what the library wrote or plant them, aged where needed, to imitate another
 * owner. Cases that need a second live or killed owner run a probe process and wait for its first
 * line before acting, so that both sides are in a known state. Warnings are collected by the
 * fixture, and breaking a dead owner's lock has to leave that collection empty.
 */
#include "foundation/genlock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <utime.h>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/genout.h"
#include "foundation/gensys.h"
#include "message_capture.h"
#include "probe_process.h"
#include "test_files.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    // lstat() looks at the entry itself, so a symbolic link counts as existing even when its
    // target is gone.
    return lstat(path.c_str(), &st) == 0;
}

std::string le32(uint32_t v) {
    std::string s(4, '\0');
    // Taking the bytes out by shifting gives the same order on any machine: 258 becomes 02 01 00
    // 00.
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The bytes of a lock file of pid with tag.
std::string lock_contents(uint32_t pid, const std::string &tag) {
    // The stored length counts the terminating zero: the tag "Disk1" is written with length 6, and
    // the file has 4 + 4 + 6 = 14 bytes.
    return le32(pid) + le32(static_cast<uint32_t>(tag.size() + 1)) + tag + std::string(1, '\0');
}

// Moves the file's times into the past, so that tests of the age limit need no waiting. A failed
// ASSERT here leaves this helper but not the test that called it.
void make_old(const std::string &path, int seconds) {
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - seconds;
    ASSERT_EQ(utime(path.c_str(), &t), 0);
}

std::string upper(std::string s) {
    // The cast matters because toupper() is undefined for negative values, which a plain char can
    // hold.
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

int dead_pid() {
    int pid = ended_process_id();
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_GT(pid, 0);
    return pid;
}

class LockTest : public DirTest {
protected:
    // Must stay declared before messages, which is a reference into it; members are initialised in
    // the order of their declaration.
    MessageCapture capture_;
    std::vector<std::string> &messages = capture_.messages();
};

TEST_F(LockTest, LockFileNamesAndContents) {
    // The last extension alone is replaced, so archive.tar.gz keeps ".tar". A trailing slash of
    // either kind turns into "_", which places the lock beside the directory and not in it; the
    // dot in "a.b/" is then no extension.
    const struct {
        const char *name;
        const char *lock;
    } cases[] = {
        {"data.txt", "data.lock"},
        {"data", "data.lock"},
        {"archive.tar.gz", "archive.tar.lock"},
        {"sub/", "sub_.lock"},
        {"a.b/", "a.b_.lock"},
        {"sub\\", "sub_.lock"},
    };
    for (const auto &c : cases) {
        std::string name = dir_ + "/" + c.name, lockfile = dir_ + "/" + c.lock;
        gen_lock_t *lock = nullptr;
        // Starts with the opposite value, to prove that a successful call clears it.
        bool fatal = true;
        ASSERT_TRUE(gen_lockfile(name.c_str(), &lock, 0, -1, &fatal)) << c.name;
        EXPECT_FALSE(fatal);
        ASSERT_NE(lock, nullptr);
        EXPECT_EQ(std::string(lock->name), lockfile);
        EXPECT_EQ(read_all(lockfile), lock_contents(static_cast<uint32_t>(gen_getpid()), gen_lock_machine_tag()));
        EXPECT_TRUE(gen_unlockfile(lock));
        EXPECT_FALSE(exists(lockfile)) << c.lock;
    }
    EXPECT_TRUE(messages.empty());
    EXPECT_FALSE(gen_unlockfile(nullptr));
    // A made-up non-null pointer shows that a refused call sets the result to null instead of
    // leaving it alone.
    gen_lock_t *lock = reinterpret_cast<gen_lock_t *>(1);
    EXPECT_FALSE(gen_lockfile_simple(nullptr, &lock, 0, -1));
    EXPECT_EQ(lock, nullptr);
}

TEST_F(LockTest, MachineTagNamesTheSystemVolume) {
    struct stat st;
    ASSERT_EQ(stat("/", &st), 0);
    char expected[32];
    // The tag is "Disk" and the device number of the root directory in lower-case hex: device
    // 0x801 gives "Disk801".
    gen_snprintf(expected, sizeof expected, "Disk%llx", static_cast<unsigned long long>(st.st_dev));
    EXPECT_STREQ(gen_lock_machine_tag(), expected);
}

TEST_F(LockTest, ASecondLockInTheSameProcessIsRefused) {
    std::string name = dir_ + "/x.txt";
    gen_lock_t *a = nullptr, *b = nullptr;
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &a, 0, 100));
    // Owning the lock gives no right to a second one: locks do not nest, even within one process,
    // and the refusal comes at once because the timeout is 0.
    EXPECT_FALSE(gen_lockfile_simple(name.c_str(), &b, 0, 100));
    EXPECT_EQ(b, nullptr);
    EXPECT_TRUE(gen_unlockfile(a));
    EXPECT_TRUE(gen_lockfile_simple(name.c_str(), &b, 0, 100));
    EXPECT_TRUE(gen_unlockfile(b));
}

// The timeouts, seen from a second process while this one holds the lock.
TEST_F(LockTest, TimeoutsAcrossTwoProcesses) {
    std::string name = dir_ + "/shared.dat";
    gen_lock_t *lock = nullptr;
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 0, -1));

    // The last two arguments are the timeout in seconds and the age limit, where -1 stands for no
    // limit.
    ProbeProcess at_once({GENLOCK_PROBE_PATH, "try", name, "0", "-1"});
    ASSERT_EQ(at_once.read_line(20), "trying");
    std::string line = at_once.read_line(20);
    // rfind() with position 0 tests for a prefix; substr(7) then skips "failed " to reach the
    // milliseconds waited.
    ASSERT_EQ(line.rfind("failed ", 0), 0u) << line;
    EXPECT_LT(std::stol(line.substr(7)), 1000);
    EXPECT_EQ(at_once.wait(10), 0);

    ProbeProcess two_seconds({GENLOCK_PROBE_PATH, "try", name, "2", "-1"});
    ASSERT_EQ(two_seconds.read_line(20), "trying");
    line = two_seconds.read_line(20);
    ASSERT_EQ(line.rfind("failed ", 0), 0u) << line;
    long ms = std::stol(line.substr(7));
    EXPECT_GE(ms, 2000);
    // The lower bound is the rule, a full two seconds of waiting; the upper one leaves room for
    // polling and a busy machine.
    EXPECT_LT(ms, 4000);
    EXPECT_EQ(two_seconds.wait(10), 0);

    // Waiting without limit: taken once this process lets go.
    // The probe's clock starts before it says "trying", so its wait lasts
    // at least as long as this process holds on after reading that.
    ProbeProcess forever({GENLOCK_PROBE_PATH, "try", name, "-1", "-1"});
    ASSERT_EQ(forever.read_line(20), "trying");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(forever.running());
    EXPECT_TRUE(gen_unlockfile(lock));
    line = forever.read_line(20);
    ASSERT_EQ(line.rfind("taken ", 0), 0u) << line;
    EXPECT_GE(std::stol(line.substr(6)), 700);
    EXPECT_EQ(forever.wait(10), 0);
    // The second process released it when it ended.
    EXPECT_FALSE(exists(dir_ + "/shared.lock"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(LockTest, ThisProcessWaitsForAnotherProcessesLock) {
    std::string name = dir_ + "/held.dat";
    ProbeProcess holder({GENLOCK_PROBE_PATH, "hold", name, "800"});
    ASSERT_EQ(holder.read_line(20), "locked");
    gen_lock_t *lock = nullptr;
    EXPECT_FALSE(gen_lockfile_simple(name.c_str(), &lock, 0, -1));
    // A live holder's lock is never broken, however old its file.
    make_old(dir_ + "/held.lock", 1000);
    // The file looks 1000 seconds old against a limit of 10, yet the attempt fails, because the
    // owner is on this machine and can be seen to be alive.
    EXPECT_FALSE(gen_lockfile_simple(name.c_str(), &lock, 0, 10));
    EXPECT_TRUE(messages.empty());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 20, -1));
    // The holder keeps the lock for 800 ms from about the time it reports "locked". Asking for
    // just 300 allows 500 ms for the steps in between.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_EQ(holder.wait(10), 0);
    EXPECT_EQ(read_all(dir_ + "/held.lock"), lock_contents(static_cast<uint32_t>(gen_getpid()), gen_lock_machine_tag()));
    EXPECT_TRUE(gen_unlockfile(lock));
}

TEST_F(LockTest, AfterTheProcessEndsTheLockFileIsGone) {
    std::string name = dir_ + "/gone.dat";
    ProbeProcess holder({GENLOCK_PROBE_PATH, "hold", name, "0"});
    ASSERT_EQ(holder.read_line(20), "locked");
    EXPECT_EQ(holder.wait(10), 0);
    EXPECT_FALSE(exists(dir_ + "/gone.lock"));
}

TEST_F(LockTest, AKilledOwnersLockIsBrokenByTheNextAttempt) {
    std::string name = dir_ + "/killed.dat", lockfile = dir_ + "/killed.lock";
    ProbeProcess holder({GENLOCK_PROBE_PATH, "killed", name});
    ASSERT_EQ(holder.read_line(20), "locked");
    // An exit code of 0 would mean a normal end, after which the lock file is gone; a killed
    // process gets no chance to remove its file.
    EXPECT_EQ(holder.wait(10), -1);
    ASSERT_TRUE(exists(lockfile));
    EXPECT_EQ(read_all(lockfile), lock_contents(static_cast<uint32_t>(holder.pid()), gen_lock_machine_tag()));
    gen_lock_t *lock = nullptr;
    // No waiting and no age limit are allowed here, so the owner's death is the sole reason this
    // can succeed.
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 0, -1));
    EXPECT_EQ(read_all(lockfile), lock_contents(static_cast<uint32_t>(gen_getpid()), gen_lock_machine_tag()));
    EXPECT_TRUE(gen_unlockfile(lock));
    // The guard taken to break it is gone as well.
    EXPECT_FALSE(exists(dir_ + "/killed.lock.lock"));
    EXPECT_TRUE(messages.empty());
}

TEST_F(LockTest, DeadOwnersOfThisMachineAreBrokenOthersAreNot) {
    int dead = dead_pid();
    std::string lockfile = dir_ + "/d.lock", name = dir_ + "/d.txt";
    // Breaking needs both a dead process and this machine's tag, compared without regard to case.
    // A process id from another machine says nothing here, so that lock stays even though the id
    // is dead locally. The parent process serves as an owner that is certainly alive.
    const struct {
        uint32_t pid;
        std::string tag;
        bool broken;
    } cases[] = {
        {static_cast<uint32_t>(dead), gen_lock_machine_tag(), true},
        {static_cast<uint32_t>(dead), upper(gen_lock_machine_tag()), true},
        {static_cast<uint32_t>(dead), "Disk0othermachine", false},
        {static_cast<uint32_t>(getppid()), gen_lock_machine_tag(), false},
    };
    for (const auto &c : cases) {
        write_file(lockfile, lock_contents(c.pid, c.tag));
        gen_lock_t *lock = nullptr;
        EXPECT_EQ(gen_lockfile_simple(name.c_str(), &lock, 0, -1), c.broken) << c.pid << " " << c.tag;
        if (lock) {
            EXPECT_TRUE(gen_unlockfile(lock));
        }
        // A refused lock file is still in place at this point and would spoil whatever follows.
        std::filesystem::remove(lockfile);
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(LockTest, OldLocksAreBrokenWithAWarning) {
    std::string lockfile = dir_ + "/old.lock", name = dir_ + "/old.txt";
    int live = static_cast<int>(getppid());
    // A live owner on another machine: only its age breaks it.
    write_file(lockfile, lock_contents(static_cast<uint32_t>(live), "Disk0othermachine"));
    make_old(lockfile, 500);
    gen_lock_t *lock = nullptr;
    // One file of 500 seconds is tried against two limits: 1000 leaves it alone without a message,
    // 100 breaks it.
    EXPECT_FALSE(gen_lockfile_simple(name.c_str(), &lock, 0, 1000));
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 0, 100));
    ASSERT_EQ(messages.size(), 1u);
    std::string expected = "Breaking lock from pid " + std::to_string(live) + ", on " + lockfile + ". It is ";
    EXPECT_EQ(messages[0].rfind("4:" + expected, 0), 0u) << messages[0];
    // The 2 skips the "4:" that the capture puts before the text; stol() stops at the blank after
    // the number. The age may exceed 500 by the time the test itself took.
    long age = std::stol(messages[0].substr(2 + expected.size()));
    EXPECT_GE(age, 500);
    EXPECT_LT(age, 600);
    EXPECT_EQ(messages[0].substr(messages[0].size() - 14), " seconds old.\n");
    EXPECT_TRUE(gen_unlockfile(lock));

    // A file too short for a process id.
    capture_.clear();
    write_file(lockfile, "xy");
    make_old(lockfile, 500);
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 0, 100));
    ASSERT_EQ(messages.size(), 1u);
    // Two bytes cannot hold the four of a process id, so the message names the limit instead of an
    // owner and an exact age.
    EXPECT_EQ(messages[0], "4:Breaking lock on " + lockfile + ". It is more than 100 seconds old.\n");
    EXPECT_TRUE(gen_unlockfile(lock));
}

TEST_F(LockTest, CorruptLockFilesAreLeftAloneWhileYoung) {
    std::string lockfile = dir_ + "/c.lock", name = dir_ + "/c.txt";
    int dead = dead_pid();
    // In order: nothing, half an id, an id without a length, a tag length of zero, and a length
    // far beyond the four bytes that follow. The id belongs to a dead process, so that the damage
    // alone keeps the lock from being broken.
    const std::string contents[] = {"", "ab", le32(static_cast<uint32_t>(dead)),
                                    le32(static_cast<uint32_t>(dead)) + le32(0),
                                    le32(static_cast<uint32_t>(dead)) + le32(100000) + "Disk"};
    for (const auto &c : contents) {
        write_file(lockfile, c);
        gen_lock_t *lock = nullptr;
        EXPECT_FALSE(gen_lockfile_simple(name.c_str(), &lock, 0, 100)) << c.size();
        EXPECT_EQ(read_all(lockfile), c);
    }
    EXPECT_TRUE(messages.empty());
}

TEST_F(LockTest, AMissingDirectoryIsFatalAndEndsEvenAnEndlessWait) {
    std::string name = dir_ + "/no/such/dir/x.txt";
    gen_lock_t *lock = nullptr;
    bool fatal = false;
    auto start = std::chrono::steady_clock::now();
    // Waiting cannot make the directory appear, so even a timeout of -1 must return. The flag
    // tells the caller that this is not a lock held by someone else.
    EXPECT_FALSE(gen_lockfile(name.c_str(), &lock, -1, -1, &fatal));
    EXPECT_TRUE(fatal);
    EXPECT_EQ(lock, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(LockTest, ALinkInPlaceOfTheLockFileIsNotFollowed) {
    std::string target = dir_ + "/target";
    write_file(target, "keep");
    std::string lockfile = dir_ + "/l.lock";
    ASSERT_EQ(symlink(target.c_str(), lockfile.c_str()), 0);
    gen_lock_t *lock = nullptr;
    // The link occupies the lock's name, so the attempt is refused; opening through it would have
    // overwritten "keep".
    EXPECT_FALSE(gen_lockfile_simple((dir_ + "/l.txt").c_str(), &lock, 0, 1));
    EXPECT_EQ(read_all(target), "keep");
}

TEST_F(LockTest, UnlockLeavesAFileThatReplacedTheLock) {
    std::string name = dir_ + "/r.txt", lockfile = dir_ + "/r.lock";
    gen_lock_t *lock = nullptr;
    ASSERT_TRUE(gen_lockfile_simple(name.c_str(), &lock, 0, -1));
    std::filesystem::remove(lockfile);
    write_file(lockfile, "someone else's");
    // Unlocking succeeds and ends this process's claim, but the file now at that path is not the
    // one it created, and removing it would take away another owner's lock.
    EXPECT_TRUE(gen_unlockfile(lock));
    EXPECT_EQ(read_all(lockfile), "someone else's");
}

// Takes two locks, runs the exit step and tells by its exit code what it found.
void exit_step_child(const std::string &dir) {
    // Each step has its own exit code, so a failure shows where it happened. _exit() skips the
    // exit handlers, which keeps the result down to the direct call of gen_unlock_all().
    gen_lock_t *a = nullptr, *b = nullptr;
    if (!gen_lockfile_simple((dir + "/e1.txt").c_str(), &a, 0, -1)) _exit(2);
    if (!gen_lockfile_simple((dir + "/e2.txt").c_str(), &b, 0, -1)) _exit(3);
    gen_unlock_all();
    if (exists(dir + "/e1.lock") || exists(dir + "/e2.lock")) _exit(4);
    // After this step the hook no longer releases memory, so code that still runs during the exit
    // can go on using what it holds.
    if (gen_free_hook != gen_free_nothing) _exit(5);
    _exit(0);
}

TEST_F(LockTest, ExitStepReleasesEveryLockAndFreesNothing) {
    EXPECT_EXIT(exit_step_child(dir_), testing::ExitedWithCode(0), "");
}

} // namespace
