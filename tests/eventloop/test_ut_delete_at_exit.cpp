/*
 * Checks the order in which registered objects are deleted when a process exits. EXPECT_EXIT runs
 * each scenario in a child process, because the deletion happens in exit() itself. The objects
 * write to standard error from their destructors, and the anchored pattern compares that text, so
 * a wrong order, a missing deletion or a double one fails the match.
 */
#include "eventloop/ut_delete_at_exit.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <unistd.h>

#include "eventloop/ut_idle.h"

namespace {

// Writes its name to standard error when deleted.
class Noisy : public DeleteAble {
public:
    explicit Noisy(const char *name) : _name(name) {}
    ~Noisy() override {
        ssize_t ignored = write(2, _name, strlen(_name));
        (void)ignored;
    }

private:
    const char *_name;
};

// Registers another object while it is being deleted.
class Registrar : public DeleteAble {
public:
    ~Registrar() override {
        ssize_t ignored = write(2, "registrar\n", 10);
        (void)ignored;
        // Order 0.5 lies before the registrar's own 1.0, a place the walk has already passed. The
        // object is still deleted, and before the one at 2.0.
        registerDeleteAtExit(new Noisy("late\n"), 0.5f);
    }
};

TEST(DeleteAtExit, DeletesInOrderAndEqualOrdersInRegistrationOrder) {
    EXPECT_EXIT(
        {
            registerDeleteAtExit(new Noisy("first 99\n"), 99.0f);
            registerDeleteAtExit(new Noisy("one\n"), 1.0f);
            registerDeleteAtExit(new Noisy("second 99\n"), 99.0f);
            registerDeleteAtExit(new Noisy("minus\n"), -3.5f);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^minus\none\nfirst 99\nsecond 99\n$");
}

TEST(DeleteAtExit, AnObjectRegisteredTwiceIsDeletedOnce) {
    EXPECT_EXIT(
        {
            Noisy *twice = new Noisy("twice\n");
            registerDeleteAtExit(new Noisy("b\n"), 5.0f);
            registerDeleteAtExit(twice, 7.0f);
            registerDeleteAtExit(twice, 2.0f);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^twice\nb\n$");
}

TEST(DeleteAtExit, ObjectsRegisteredDuringTheWalkAreDeletedToo) {
    EXPECT_EXIT(
        {
            registerDeleteAtExit(new Registrar, 1.0f);
            registerDeleteAtExit(new Noisy("two\n"), 2.0f);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^registrar\nlate\ntwo\n$");
}

TEST(DeleteAtExit, TheGlobalNotifierGoesAtExitAndGetAnswersNullAfterwards) {
    EXPECT_EXIT(
        {
            IdleNotifier *notifier = IdleNotifier::get();
            registerDeleteAtExit(new Noisy("before\n"), 98.0f);
            registerDeleteAtExit(new Noisy("after\n"), 100.0f);
            if (notifier == nullptr || IdleNotifier::get() != notifier)
                _exit(3);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^before\nafter\n$");
    // Calls the deletion directly and leaves through _exit(), so that get() can be asked
    // afterwards; code 4 would mean that it still gave a notifier.
    EXPECT_EXIT(
        {
            IdleNotifier::get();
            deleteAllAtExit();
            _exit(IdleNotifier::get() == nullptr ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "^$");
}

} // namespace
