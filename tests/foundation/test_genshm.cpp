/*
 * Checks an integer hash, a select-style wait over descriptor sets, and named shared-memory
 * mappings against the running kernel. The select tests follow one cycle on a context: reset, add
 * descriptors, wait, ask what is ready, then reset again or free. The shared-memory tests take the
 * id left by a creating call, open it again by that id, map and unmap views, and look in /dev/shm
 * to see whether the name still exists. Where creator and opener must be separate processes a test
 * forks, and the child reports through its exit code and pipes.
 */
#include "foundation/genshm.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "../common/bounded_wait.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so 1499.9 ms counts as 1499. The steady clock keeps a change of
// the system time out of the measurements.
long long elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Asks the file system instead of the library, so the result does not depend on what the library
// has recorded. It relies on Linux keeping shared memory names in /dev/shm and on the id being
// written in decimal.
bool shm_exists(uint32_t id) {
    struct stat st;
    return stat(("/dev/shm/KYT_" + std::to_string(id)).c_str(), &st) == 0;
}

TEST(GenInthash, FixedValues) {
    // The inputs include both ends of the 32-bit range, and the outputs are exact, so any change
    // to the mixing steps shows up here.
    const struct {
        uint32_t k, h;
    } cases[] = {{0, 0x4636b9c9u}, {1, 0x62baf5a0u}, {5, 0xf5054668u}, {0xdeadbeefu, 0xcd42a50du}, {0xffffffffu, 0xdc8b039au}};
    for (const auto &c : cases) EXPECT_EQ(gen_inthash(c.k), c.h) << c.k;
}

TEST(GenSelect, WithoutSocketsTheWaitSleepsTheTimeout) {
    // Zero initialization alone must be enough for a wait; the reset comes only later in this
    // test.
    gen_fdset_ctx ctx{};
    timeval timeout{1, 500000};
    auto start = Clock::now();
    EXPECT_EQ(gen_select_wait(&ctx, &timeout), 0);
    long long ms = elapsed_ms(start);
    // The lower bound needs both timeval fields to count: 1 s plus 500000 us is 1500 ms. The upper
    // bound leaves a second for scheduling delays.
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 2500);
    // The same after a reset that added nothing.
    gen_fdset_reset(&ctx);
    // A second timeval is used because select may change the one it is given.
    timeval short_wait{0, 200000};
    start = Clock::now();
    EXPECT_EQ(gen_select_wait(&ctx, &short_wait), 0);
    EXPECT_GE(elapsed_ms(start), 200);
    gen_fdset_free(&ctx);
}

// Gives each test two pipes. One byte waits in a_, so a_[0] is readable; b_ is empty, so b_[0]
// stays idle while b_[1] is writable. TearDown also runs after a failed ASSERT, so it releases the
// pipes, the duplicates and the context in that case too.
class SelectPipes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe(a_), 0);
        ASSERT_EQ(pipe(b_), 0);
        ASSERT_EQ(write(a_[1], "x", 1), 1);
    }
    void TearDown() override {
        for (int fd : {a_[0], a_[1], b_[0], b_[1]}) close(fd);
        for (int fd : moved_) close(fd);
        gen_fdset_free(&ctx_);
    }
    // dup of fd at the number target.
    int at(int fd, int target) {
        // dup2 silently closes whatever was open at the target, which is why the tests pass
        // numbers from 500 up. The target must also lie below the process's descriptor limit.
        EXPECT_EQ(dup2(fd, target), target);
        moved_.push_back(target);
        return target;
    }
    // With -1 here, a SetUp that fails early makes TearDown close invalid numbers, which does
    // nothing; with 0 it would close standard input.
    int a_[2] = {-1, -1}, b_[2] = {-1, -1};
    std::vector<int> moved_;
    gen_fdset_ctx ctx_{};
};

TEST_F(SelectPipes, OnlyTheReadySocketsAndFlagsAreReported) {
    int readable = at(a_[0], 500), idle = at(b_[0], 501), writable = at(b_[1], 502);
    gen_fdset_reset(&ctx_);
    gen_fdset_add(readable, &ctx_, GEN_FD_READ | GEN_FD_EXCEPT);
    gen_fdset_add(idle, &ctx_, GEN_FD_READ);
    gen_fdset_add(writable, &ctx_, GEN_FD_WRITE);
    // As for select, this is the highest descriptor plus one: 502 + 1.
    EXPECT_EQ(ctx_.nfds, 503);
    timeval timeout{1, 0};
    // One descriptor is ready to read and one to write; the idle one and the except request add
    // nothing to the count.
    EXPECT_EQ(gen_select_wait(&ctx_, &timeout), 2);
    EXPECT_EQ(gen_fdset_is_ready(readable, &ctx_, GEN_FD_READ), GEN_FD_READ);
    EXPECT_EQ(gen_fdset_is_ready(readable, &ctx_, GEN_FD_WRITE), 0u);
    // The answer is the part of the requested flags that is ready, not a plain yes or no.
    EXPECT_EQ(gen_fdset_is_ready(readable, &ctx_, GEN_FD_READ | GEN_FD_WRITE | GEN_FD_EXCEPT), GEN_FD_READ);
    EXPECT_EQ(gen_fdset_is_ready(idle, &ctx_, GEN_FD_READ), 0u);
    EXPECT_EQ(gen_fdset_is_ready(writable, &ctx_, GEN_FD_WRITE), GEN_FD_WRITE);
    EXPECT_EQ(gen_fdset_is_ready(writable, &ctx_, GEN_FD_READ), 0u);
    EXPECT_EQ(gen_fdset_is_ready(7777, &ctx_, 7), 0u);
    // As with select, the sets keep the ready sockets only.
    EXPECT_EQ(ctx_.sets[0].words[0], 1);
    // words[0] holds the count and the descriptors follow from words[1]. Sets 0, 1 and 2 are for
    // read, write and except: the idle descriptor has left set 0, and set 2 is empty although
    // readable was added to it.
    EXPECT_EQ(ctx_.sets[0].words[1], readable);
    EXPECT_EQ(ctx_.sets[1].words[0], 1);
    EXPECT_EQ(ctx_.sets[2].words[0], 0);
    // A reset has to forget the results as well as the sets, or readiness from one round would
    // show up in the next.
    gen_fdset_reset(&ctx_);
    EXPECT_EQ(gen_fdset_is_ready(readable, &ctx_, GEN_FD_READ), 0u);
    EXPECT_EQ(gen_fdset_is_ready(writable, &ctx_, GEN_FD_WRITE), 0u);
    EXPECT_EQ(ctx_.nfds, 0);
}

TEST_F(SelectPipes, NothingReadyTimesOutAndClearsTheTable) {
    gen_fdset_reset(&ctx_);
    gen_fdset_add(a_[0], &ctx_, GEN_FD_READ);
    timeval timeout{1, 0};
    ASSERT_EQ(gen_select_wait(&ctx_, &timeout), 1);
    EXPECT_EQ(gen_fdset_is_ready(a_[0], &ctx_, GEN_FD_READ), GEN_FD_READ);
    gen_fdset_reset(&ctx_);
    // Only the idle pipe is added this time, so a_[0], still readable in the kernel, must not be
    // reported from the earlier round.
    gen_fdset_add(b_[0], &ctx_, GEN_FD_READ);
    timeval short_wait{0, 150000};
    auto start = Clock::now();
    EXPECT_EQ(gen_select_wait(&ctx_, &short_wait), 0);
    EXPECT_GE(elapsed_ms(start), 150);
    EXPECT_EQ(gen_fdset_is_ready(a_[0], &ctx_, GEN_FD_READ), 0u);
    EXPECT_EQ(gen_fdset_is_ready(b_[0], &ctx_, GEN_FD_READ), 0u);
}

TEST_F(SelectPipes, AClosedSocketFailsTheWait) {
    // Duplicating and closing gives a number that was valid a moment ago and that nothing has
    // reopened since.
    int fd = dup(b_[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    gen_fdset_reset(&ctx_);
    gen_fdset_add(fd, &ctx_, GEN_FD_READ);
    timeval timeout{1, 0};
    // Cleared so that an EBADF left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(gen_select_wait(&ctx_, &timeout), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(SelectPipes, ManyReadySocketsGrowTheTable) {
    gen_fdset_reset(&ctx_);
    // All 40 numbers refer to the same read end. Nobody reads the waiting byte, so every one of
    // them is ready.
    for (int i = 0; i < 40; ++i) gen_fdset_add(at(a_[0], 600 + i), &ctx_, GEN_FD_READ);
    timeval timeout{1, 0};
    EXPECT_EQ(gen_select_wait(&ctx_, &timeout), 40);
    ASSERT_NE(ctx_.ready, nullptr);
    EXPECT_EQ(ctx_.ready->size, 64u);
    EXPECT_EQ(ctx_.ready->count, 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(gen_fdset_is_ready(600 + i, &ctx_, GEN_FD_READ), GEN_FD_READ) << i;
    gen_fdset_reset(&ctx_);
    // The table itself survives the reset, with a count of 0 and a non-null free list; these reads
    // would be invalid if the reset released it.
    EXPECT_EQ(ctx_.ready->count, 0u);
    EXPECT_NE(ctx_.ready->free_list, nullptr);
}

TEST(GenSelect, SixtyFiveSocketsGrowASetTo128Slots) {
    gen_fdset_ctx ctx{};
    gen_fdset_reset(&ctx);
    EXPECT_EQ(ctx.sets[0].capacity, 64u);
    // The numbers 1000 to 1064 need not be open, because no wait follows. Sixty-four fit the first
    // capacity and the 65th doubles it; the last lands in words[65] because words[0] is the count.
    // The write set keeps its 64 slots, so each set grows on its own.
    for (int i = 0; i < 65; ++i) gen_fdset_add(1000 + i, &ctx, GEN_FD_READ);
    EXPECT_EQ(ctx.sets[0].capacity, 128u);
    EXPECT_EQ(ctx.sets[0].words[0], 65);
    EXPECT_EQ(ctx.sets[0].words[1], 1000);
    EXPECT_EQ(ctx.sets[0].words[65], 1064);
    EXPECT_EQ(ctx.sets[1].capacity, 64u);
    EXPECT_EQ(ctx.sets[1].words[0], 0);
    EXPECT_EQ(ctx.nfds, 1065);
    gen_fdset_free(&ctx);
}

// ---- Shared memory ----

TEST(GenShm, AMappingIsVisibleToAChildAndGoneAfterUnlink) {
    uint32_t id = 0;
    int mapping = gen_shm_create(&id, 4096, true);
    ASSERT_GE(mapping, 0);
    EXPECT_TRUE(shm_exists(id));
    auto *view = static_cast<char *>(gen_shm_map(mapping, false));
    ASSERT_NE(view, nullptr);
    strcpy(view, "from the parent");

    pid_t child = fork();
    if (child == 0) {
        uint32_t same = id;
        // The child opens the memory by id instead of using the view it inherited, which proves
        // the lookup by name. An opener passes 0 as the size.
        int m = gen_shm_create(&same, 0, false);
        // _exit skips the exit handlers copied from the parent, and each failing step has its own
        // code.
        if (m < 0) _exit(2);
        char *v = static_cast<char *>(gen_shm_map(m, false));
        if (!v) _exit(3);
        if (strcmp(v, "from the parent") != 0) _exit(4);
        strcpy(v + 100, "from the child");
        _exit(gen_shm_unmap(v) == 0 ? 0 : 5);
    }
    ASSERT_EQ(testutil::wait_bounded(child, 20), 0);
    EXPECT_STREQ(view + 100, "from the child");

    EXPECT_EQ(gen_shm_unlink(id), 0);
    EXPECT_FALSE(shm_exists(id));
    uint32_t again = id;
    EXPECT_EQ(gen_shm_create(&again, 0, false), -1);
    // The view made before stays usable until it is unmapped.
    EXPECT_STREQ(view, "from the parent");
    EXPECT_EQ(gen_shm_unmap(view), 0);
    // A repeated unmap of the same address is refused, as is a second unlink of the same id below.
    EXPECT_EQ(gen_shm_unmap(view), -1);
    EXPECT_EQ(gen_shm_unlink(id), -1);
}

TEST(GenShm, OpeningAnIdNobodyCreatedFailsAndLeavesNothing) {
    uint32_t id = 0;
    int mapping = gen_shm_create(&id, 128, true);
    ASSERT_GE(mapping, 0);
    // Creating and then unlinking yields an id that is known to be free.
    ASSERT_EQ(gen_shm_unlink(id), 0);
    uint32_t unknown = id;
    EXPECT_EQ(gen_shm_create(&unknown, 128, false), -1);
    EXPECT_FALSE(shm_exists(unknown));
    // A failed open leaves the caller's id as it was.
    EXPECT_EQ(unknown, id);
    EXPECT_EQ(gen_shm_create(nullptr, 128, true), -1);
    EXPECT_EQ(gen_shm_map(-1, true), nullptr);
    EXPECT_EQ(gen_shm_unmap(nullptr), -1);
    // An address that did not come from gen_shm_map must be rejected.
    int local = 0;
    EXPECT_EQ(gen_shm_unmap(&local), -1);
}

TEST(GenShm, ReadOnlyViewsSeeWrites) {
    uint32_t id = 0;
    int mapping = gen_shm_create(&id, 64, true);
    ASSERT_GE(mapping, 0);
    auto *writer = static_cast<char *>(gen_shm_map(mapping, false));
    uint32_t same = id;
    int second = gen_shm_create(&same, 0, false);
    ASSERT_GE(second, 0);
    auto *reader = static_cast<const char *>(gen_shm_map(second, true));
    ASSERT_NE(writer, nullptr);
    ASSERT_NE(reader, nullptr);
    strcpy(writer, "shared");
    EXPECT_STREQ(reader, "shared");
    EXPECT_EQ(gen_shm_unmap(const_cast<char *>(reader)), 0);
    EXPECT_EQ(gen_shm_unmap(writer), 0);
    // No unlink was called: unmapping both views was enough to remove the name.
    EXPECT_FALSE(shm_exists(id));
}

// The name goes with the creating process's last handle or view of it:
// nothing is left in /dev/shm, and the id cannot be opened any more.
TEST(GenShm, TheNameGoesWithTheCreatorsLastUnmap) {
    uint32_t id = 0;
    int mapping = gen_shm_create(&id, 256, true);
    ASSERT_GE(mapping, 0);
    auto *view = static_cast<char *>(gen_shm_map(mapping, false));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(shm_exists(id));
    EXPECT_EQ(gen_shm_unmap(view), 0);
    EXPECT_FALSE(shm_exists(id));
    uint32_t again = id;
    EXPECT_EQ(gen_shm_create(&again, 0, false), -1);

    // Two handles with a view each: the name stays until the second unmap.
    ASSERT_GE(mapping = gen_shm_create(&id, 256, true), 0);
    auto *first = static_cast<char *>(gen_shm_map(mapping, false));
    uint32_t same = id;
    int second_mapping = gen_shm_create(&same, 0, false);
    ASSERT_GE(second_mapping, 0);
    auto *second = static_cast<char *>(gen_shm_map(second_mapping, true));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // This view belongs to the creating handle, yet the name stays, because the second handle
    // still has a view.
    EXPECT_EQ(gen_shm_unmap(first), 0);
    EXPECT_TRUE(shm_exists(id));
    EXPECT_EQ(gen_shm_unmap(second), 0);
    EXPECT_FALSE(shm_exists(id));
}

// A process that opened another's mapping neither removes the name nor
// loses its view when the creator unmaps first.
TEST(GenShm, AnOpenerKeepsItsViewAndLeavesTheNameToTheCreator) {
    uint32_t id = 0;
    int mapping = gen_shm_create(&id, 4096, true);
    ASSERT_GE(mapping, 0);
    auto *view = static_cast<char *>(gen_shm_map(mapping, false));
    ASSERT_NE(view, nullptr);
    strcpy(view, "kept");
    // The two pipes fix the order: the child reports on ready once it has mapped, and checks the
    // text only after the parent has unmapped and written to go.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(go[1]);
        uint32_t same = id;
        int m = gen_shm_create(&same, 0, false);
        char *v = m >= 0 ? static_cast<char *>(gen_shm_map(m, false)) : nullptr;
        if (!v) _exit(2);
        char byte = 'r';
        if (write(ready[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) _exit(3);
        // The creator has unmapped by now: the view still holds the text.
        if (strcmp(v, "kept") != 0) _exit(4);
        _exit(gen_shm_unmap(v) == 0 ? 0 : 5);
    }
    // With the child's ends closed here, a child that dies early makes the read below return 0
    // instead of blocking forever.
    close(ready[1]);
    close(go[0]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(gen_shm_unmap(view), 0);
    EXPECT_FALSE(shm_exists(id));
    EXPECT_EQ(write(go[1], &byte, 1), 1);
    close(go[1]); // the child goes on in any case
    close(ready[0]);
    EXPECT_EQ(testutil::wait_bounded(child, 20), 0);
    EXPECT_FALSE(shm_exists(id));
}

// A creator that ends without unmapping takes its names with it.
TEST(GenShm, ACreatorThatEndsLeavesNothingBehind) {
    int ids[2];
    ASSERT_EQ(pipe(ids), 0);
    pid_t child = fork();
    if (child == 0) {
        uint32_t mapped = 0, unmapped = 0;
        int m = gen_shm_create(&mapped, 128, true);
        // One memory has a view and the other only a handle, so both states are covered at process
        // end.
        if (m < 0 || gen_shm_map(m, false) == nullptr || gen_shm_create(&unmapped, 128, true) < 0) _exit(2);
        uint32_t both[2] = {mapped, unmapped};
        if (write(ids[1], both, sizeof both) != static_cast<ssize_t>(sizeof both)) _exit(3);
        // Unlike _exit in the other children, std::exit runs exit handlers and static destructors,
        // so cleanup tied to them gets its chance.
        std::exit(0);
    }
    close(ids[1]);
    uint32_t both[2] = {0, 0};
    ssize_t got = read(ids[0], both, sizeof both);
    close(ids[0]);
    // The wait must come before the name checks, since the names only have to be gone once the
    // child has ended.
    EXPECT_EQ(testutil::wait_bounded(child, 20), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof both));
    EXPECT_FALSE(shm_exists(both[0]));
    EXPECT_FALSE(shm_exists(both[1]));
}

} // namespace
