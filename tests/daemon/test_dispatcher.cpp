// The dispatcher: queueing, the Idle scheduler, pause, cancellation and its
// markers, deferred cancels, Closed events.
#include "daemon_fixture.h"

namespace {

using daemon_test::DaemonFixture;
using daemon_test::Lines;

// Adds nothing to the base fixture. The tests hand lines over with input, run the queue by idle or
// drain, and compare queue, out and err.
class Dispatcher : public DaemonFixture {};

TEST_F(Dispatcher, QueuedLinesRunOnePerIdleInOrder) {
    input("summarize");
    input("next 1 0 true u1");
    EXPECT_EQ(queue(), (Lines{"summarize", "next 1 0 true u1"}));
    EXPECT_TRUE(out().empty());
    idle();
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
    EXPECT_TRUE(Cxx_TakeIdleRequest()); // the queue is not empty yet
    idle();
    // Only the replies since the last look are expected, so the summarizer's lines do not show up
    // again. The ack repeats the last word of the "next" line.
    EXPECT_EQ(out(), (Lines{"filter_ack u1", "filter_done"}));
    // The line just run was the last one, so no further Idle is asked for.
    EXPECT_FALSE(Cxx_TakeIdleRequest());
    idle(); // nothing left: nothing happens
    EXPECT_TRUE(out().empty());
    EXPECT_FALSE(Cxx_TakeIdleRequest());
}

// The pause words match in any mix of capitals and act as soon as they are delivered. If they
// waited in the queue, an unpause could never run.
TEST_F(Dispatcher, PauseStopsTheQueueUntilUnpause) {
    input("PAUSE");
    EXPECT_TRUE(daemon_state.paused);
    input("summarize");
    idle();
    EXPECT_TRUE(out().empty());
    // Paused, the daemon does not even ask for an Idle, and the one forced by hand above leaves
    // the queued line alone.
    EXPECT_FALSE(Cxx_TakeIdleRequest());
    input("UnPause");
    EXPECT_FALSE(daemon_state.paused);
    EXPECT_TRUE(queue() == Lines{"summarize"}); // pause words are never queued
    idle();
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
}

// With a second word the line is no pause but an ordinary command, and it waits in the queue like
// one.
TEST_F(Dispatcher, PauseIsTheWholeLine) {
    input("pause now");
    EXPECT_FALSE(daemon_state.paused);
    EXPECT_EQ(queue(), (Lines{"pause now"}));
}

TEST_F(Dispatcher, CancelLeavesMarkersInQueueOrder) {
    input("pause");
    // The mix shows how lines are picked: "firstthing" is caught although it is longer than the
    // command word, "nextcall" is spared although it starts with "next", and "NEXT" is spared
    // because this match minds capitals.
    const char *lines[] = {"next 5 0 true u1", "summarize", "profile /tmp/p 0 5", "callstats 1 2 3 4 u2",
                           "nextcall", "dual 3 4 100 a b", "firstthing", "NEXT 1 0 true u3", "verbose"};
    for (const char *line : lines)
        input(line);
    input("cancel");
    // Markers take the place of the lines they stand for, so the order of replies holds. Nine
    // lines become ten entries here, as "dual" and "firstthing" together leave three filter
    // markers.
    EXPECT_EQ(queue(), (Lines{"<filter_done>", "<tasksummarizer_end>", "<profiler_done>", "<callbrowser_done>",
                              "nextcall", "<filter_done>", "<filter_done>", "<filter_done>", "NEXT 1 0 true u3",
                              "verbose"}));
    EXPECT_TRUE(out().empty());
    input("unpause");
    drain();
    // A marker that is run writes its text without the brackets. The spared "NEXT" runs as a
    // normal filter, with an ack before its "filter_done".
    EXPECT_EQ(out(), (Lines{"filter_done", "tasksummarizer_end", "profiler_done", "callbrowser_done", "filter_done",
                            "filter_done", "filter_done", "filter_ack u3", "filter_done"}));
    // "verbose" leaves no reply in the list above, so its effect is looked at here.
    EXPECT_TRUE(daemon_echo_enabled());
}

// One cancel line and the queue it must leave of the same five lines.
struct NamedCancel {
    const char *cancel;
    Lines expected;
};

// The part after "cancel_" matches in any case. "cancel 0" and "cancelled" mark nothing, and no
// cancel line enters the queue itself.
TEST_F(Dispatcher, EachCancelNameMarksItsOwnLines) {
    const NamedCancel cases[] = {
        {"cancel_listviewer", {"<filter_done>", "summarize", "profile p", "callstats 1", "<filter_done>"}},
        {"cancel_profiler", {"prev 1 0 false u", "summarize", "<profiler_done>", "callstats 1", "last 1 0 true u"}},
        {"cancel_callbrowser", {"prev 1 0 false u", "summarize", "profile p", "<callbrowser_done>", "last 1 0 true u"}},
        {"cancel_summarizer", {"prev 1 0 false u", "<tasksummarizer_end>", "profile p", "callstats 1", "last 1 0 true u"}},
        {"cancel_SUMMARIZER", {"prev 1 0 false u", "<tasksummarizer_end>", "profile p", "callstats 1", "last 1 0 true u"}},
        {"cancel 0", {"prev 1 0 false u", "summarize", "profile p", "callstats 1", "last 1 0 true u"}},
        {"cancelled", {"prev 1 0 false u", "summarize", "profile p", "callstats 1", "last 1 0 true u"}},
    };
    for (const NamedCancel &c : cases) {
        SCOPED_TRACE(c.cancel);
        // Without the reset, the lines and markers of the row before would still be in the queue.
        daemon_state_reset();
        for (const char *line : {"prev 1 0 false u", "summarize", "profile p", "callstats 1", "last 1 0 true u"})
            input(line);
        input(c.cancel);
        EXPECT_EQ(queue(), c.expected);
    }
}

// Exit marks the queued filter at once and drops the dual state, but it only asks for the end when
// its own line runs, after the markers ahead of it have been written.
TEST_F(Dispatcher, ExitCancelsFirstThenQueues) {
    input("pause");
    input("next 1 0 true u");
    daemon_state.dual = true;
    input("exit");
    EXPECT_FALSE(daemon_state.dual);
    EXPECT_EQ(queue(), (Lines{"<filter_done>", "exit"}));
    EXPECT_FALSE(daemon_state.exit_requested);
    input("unpause");
    drain();
    EXPECT_EQ(out(), (Lines{"filter_done"}));
    EXPECT_TRUE(daemon_state.exit_requested);
}

// Unlike "exit", "qexit" leaves the lines ahead of it unmarked, so the filter still gives its ack.
TEST_F(Dispatcher, QexitLetsQueuedWorkRun) {
    input("next 1 0 true u");
    input("qexit");
    EXPECT_EQ(queue(), (Lines{"next 1 0 true u", "qexit"}));
    drain();
    EXPECT_EQ(out(), (Lines{"filter_ack u", "filter_done"}));
    EXPECT_TRUE(daemon_state.exit_requested);
}

TEST_F(Dispatcher, ClosedQueuesExitWithoutCancelling) {
    input("summarize");
    // Each Closed event queues an "exit" of its own, whatever its id, and needs no text.
    for (uint64_t id : {1, 2, 3})
        daemon_dispatch(id, CXX_EVENT_CLOSED, nullptr);
    EXPECT_EQ(queue(), (Lines{"summarize", "exit", "exit", "exit"}));
    idle();
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
    // The first of the three queued exits is enough to request the end.
    idle();
    EXPECT_TRUE(daemon_state.exit_requested);
}

TEST_F(Dispatcher, OtherEventTypesAreIgnored) {
    daemon_dispatch(4, CXX_EVENT_TIMER, nullptr);
    daemon_dispatch(4, 99, "x");
    EXPECT_TRUE(queue().empty());
    EXPECT_FALSE(Cxx_TakeIdleRequest());
}

TEST_F(Dispatcher, NextcallIsQueuedAfterItsDelivery) {
    input("nextcall");
    EXPECT_EQ(queue(), (Lines{"nextcall"}));
    // Running the line gives neither a reply nor an error, unlike an unknown word.
    drain();
    EXPECT_TRUE(out().empty());
    EXPECT_TRUE(err().empty());
}

// The word "cancel" itself must be in small letters. In capitals it is queued like any command and
// refused only when it runs.
TEST_F(Dispatcher, CancelInCapitalsIsAnUnknownWord) {
    input("CANCEL");
    EXPECT_EQ(queue(), (Lines{"CANCEL"}));
    drain();
    EXPECT_EQ(err(), (Lines{"varnel_search received unrecognized command 'CANCEL'"}));
}

// The filter state set before a cancel, and whether that cancel must end the filter with a reply.
struct FilterCancel {
    const char *cancel;
    int32_t count;
    bool started;
    bool reply;
};

// A filter whose request was taken but whose first slice has not run counts
// as running, so that the cancel does not miss it.
TEST_F(Dispatcher, ImmediateCancelOfARunningFilter) {
    // In these rows a positive count answers to "cancel" and "cancel_listviewer", and -1 to
    // "cancel_callbrowser". A count of 0 means there is nothing to end.
    const FilterCancel cases[] = {
        {"cancel", 3, true, true},
        {"cancel", 3, false, true},
        {"cancel_listviewer", 3, false, true},
        {"cancel_listviewer", -1, true, false},
        {"cancel_callbrowser", -1, false, true},
        {"cancel_callbrowser", 3, true, false},
        {"cancel_profiler", 3, true, false},
        {"cancel", 0, false, false},
    };
    for (const FilterCancel &c : cases) {
        SCOPED_TRACE(std::string(c.cancel) + " " + std::to_string(c.count) + (c.started ? " started" : ""));
        // Both fields are set for every row, since a cancel that does not apply leaves the count
        // of its row standing.
        daemon_state.filter_count = c.count;
        daemon_state.filter_started = c.started;
        input(c.cancel);
        if (c.reply) {
            EXPECT_EQ(out(), (Lines{"filter_done"}));
            EXPECT_EQ(daemon_state.filter_count, 0);
            EXPECT_FALSE(daemon_state.filter_started);
        } else {
            EXPECT_TRUE(out().empty());
            EXPECT_EQ(daemon_state.filter_count, c.count);
        }
    }
}

// The count 2 stays at 2 for names that do not match, then goes to 1 and to 0. Only at 0 does the
// cancel act, and it marks a line that was queued after the cancel came in; its entry is then
// gone.
TEST_F(Dispatcher, DeferredCancelFiresAtZero) {
    input("pause");
    input("cancel 2");
    input("next 1 0 true u");
    EXPECT_EQ(queue(), (Lines{"next 1 0 true u"}));
    ASSERT_NE(daemon_state.deferred_cancels, nullptr);
    daemon_count_down_cancels(CANCEL_PROFILER_NAME, CANCEL_SUMMARIZER_NAME); // not its names
    daemon_count_down_cancels(CANCEL_NAME, CANCEL_LISTVIEWER_NAME);
    EXPECT_EQ(queue(), (Lines{"next 1 0 true u"}));
    daemon_count_down_cancels(CANCEL_NAME, CANCEL_LISTVIEWER_NAME);
    EXPECT_EQ(queue(), (Lines{"<filter_done>"}));
    EXPECT_EQ(daemon_state.deferred_cancels, nullptr);
}

// Every line here also begins with plain "cancel", so the longer names have to be tried first.
// "cancelxyz" fits none of them and falls to the plain name.
TEST_F(Dispatcher, DeferredCancelTakesTheFirstMatchingName) {
    const std::pair<const char *, const char *> cases[] = {
        {"cancel_callbrowser 1", CANCEL_CALLBROWSER_NAME}, {"cancel_listviewer 4", CANCEL_LISTVIEWER_NAME},
        {"cancel_profiler 1", CANCEL_PROFILER_NAME},       {"cancel_summarizer 2", CANCEL_SUMMARIZER_NAME},
        {"cancel 3", CANCEL_NAME},                         {"cancelxyz 1", CANCEL_NAME},
    };
    for (const auto &[line, name] : cases) {
        SCOPED_TRACE(line);
        daemon_state_reset();
        input(line);
        ASSERT_NE(daemon_state.deferred_cancels, nullptr);
        EXPECT_EQ(static_cast<deferred_cancel *>(daemon_state.deferred_cancels->data)->name, name);
    }
}

// A match on the second of the two names counts as well, and a count of 1 fires on the first call.
TEST_F(Dispatcher, ProfilerCountDownFiresProfilerCancel) {
    input("pause");
    input("cancel_profiler 1");
    input("profile /x");
    daemon_count_down_cancels(CANCEL_NAME, CANCEL_PROFILER_NAME);
    EXPECT_EQ(queue(), (Lines{"<profiler_done>"}));
}

// Pause holds back queued lines only: the filter that counts as running is ended with its reply,
// without an Idle.
TEST_F(Dispatcher, WhilePausedCancelsStillActAtOnce) {
    input("pause");
    daemon_state.filter_count = 2;
    input("cancel");
    EXPECT_EQ(out(), (Lines{"filter_done"}));
}

} // namespace
