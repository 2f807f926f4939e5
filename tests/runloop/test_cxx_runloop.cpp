// The run-loop adapter: line splitting, the pending list, the object table,
// line-wise output, closing, file and timer objects, fatal errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runloop/cxx_runloop.h"
#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "common/temp_dir.h"

namespace {

using testutil::test_dir;

// A copy of an event that owns its text, so the original can be freed at once. has_text keeps a
// null text apart from an empty one, which the string alone cannot do.
struct Popped {
    uint64_t id;
    uint32_t priority;
    uint32_t type;
    std::string text;
    bool has_text;
};

// Empties the pending list in the order the events are handed out. Popping passes the text to the
// caller, so it is freed here after copying. Texts queued by a test must therefore come from the
// matching allocator, as with gen_strdup.
std::vector<Popped> pop_all() {
    std::vector<Popped> out;
    CxxEvent e{};
    while (Cxx_PopEvent(&e)) {
        out.push_back({e.id, e.priority, e.type, e.text ? e.text : "", e.text != nullptr});
        gen_free_hook(e.text);
    }
    return out;
}

std::vector<std::string> input_lines(const std::vector<Popped> &events) {
    std::vector<std::string> lines;
    for (const Popped &e : events)
        if (e.type == CXX_EVENT_INPUT)
            lines.push_back(e.text);
    return lines;
}

// A stream that records each write it receives as one chunk.
struct ChunkSink {
    std::vector<std::string> chunks;
    bool fail = false;
};

ssize_t sink_write(void *cookie, const char *buf, size_t size) {
    auto *sink = static_cast<ChunkSink *>(cookie);
    if (sink->fail)
        return -1;
    sink->chunks.emplace_back(buf, size);
    return static_cast<ssize_t>(size);
}

// Turning buffering off makes a write reach sink_write straight away, so the chunks show how the
// output code divides its text. With a buffer, stdio could merge several lines into one chunk.
FILE *open_sink(ChunkSink *sink) {
    cookie_io_functions_t io{};
    io.write = sink_write;
    FILE *f = fopencookie(sink, "w", io);
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// Builds the tables anew on both sides of a test, so no object, pending event or used id carries
// over. The test of the first ids depends on this.
class CxxRunloop : public ::testing::Test {
protected:
    void SetUp() override { Cxx_CreateTables(); }
    void TearDown() override { Cxx_CreateTables(); }
};

// partial is the text still waiting for a line end after the last chunk.
struct SplitCase {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string partial;
};

// After a line end, further CR and LF bytes in the same read are swallowed, so "a\r\n\r\nb\n"
// gives two lines. The skipping does not carry over to the next read: "a\r" followed by "\nb\n"
// gives "a", an empty line and "b". A line end at the start of a read thus ends an empty line or
// the text kept from before.
TEST_F(CxxRunloop, LineSplitting) {
    const SplitCase cases[] = {
        {"run of CR LF between lines", {"a\r\n\r\nb\n"}, {"a", "b"}, ""},
        {"CR LF pair split by reads", {"a\r", "\nb\n"}, {"a", "", "b"}, ""},
        {"first byte LF", {"\nx\n"}, {"", "x"}, ""},
        {"text after last line end", {"a\nb"}, {"a"}, "b"},
        {"line across reads", {"abc", "def\n"}, {"abcdef"}, ""},
        {"lone CR LF", {"\r\n"}, {""}, ""},
        {"mixed runs", {"a\n\n\nb\r\rc\n"}, {"a", "b", "c"}, ""},
        {"empty delivery", {"", "a\n", ""}, {"a"}, ""},
        {"run continues in next read", {"a\n", "\n\rb\n"}, {"a", "", "b"}, ""},
        {"partial then end", {"abc"}, {}, "abc"},
    };
    for (const SplitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Cxx_CreateTables();
        CxxObject *obj = Cxx_AddObject(CXX_STDIN_ID, CXX_KIND_STDIN, nullptr);
        for (const std::string &chunk : c.chunks)
            Cxx_InputData(CXX_STDIN_ID, reinterpret_cast<const uint8_t *>(chunk.data()),
                          static_cast<uint32_t>(chunk.size()));
        std::vector<Popped> events = pop_all();
        EXPECT_EQ(input_lines(events), c.lines);
        for (const Popped &e : events) {
            EXPECT_EQ(e.id, CXX_STDIN_ID);
            EXPECT_TRUE(e.has_text);
        }
        // The kept text may be null when nothing is waiting. Its length is stored beside it and
        // has to be 0 in that case.
        EXPECT_EQ(std::string(obj->partial ? obj->partial : "", obj->partial_length), c.partial);
    }
}

TEST_F(CxxRunloop, InputEventsCarryTheObjectsPriority) {
    Cxx_AddObject(CXX_STDIN_ID, CXX_KIND_STDIN, nullptr);
    // The priority belongs to the object and is set before the data arrives; the event queued for
    // the line then carries it.
    Cxx_SetPriority(CXX_STDIN_ID, 7);
    Cxx_InputData(CXX_STDIN_ID, reinterpret_cast<const uint8_t *>("a\n"), 2);
    CxxEvent e{};
    ASSERT_TRUE(Cxx_PopEvent(&e));
    EXPECT_EQ(e.priority, 7u);
    gen_free_hook(e.text);
}

// No object has been added, so standard input counts as closed. Late data for it is ignored,
// whereas any other missing id, as in the next test, is a fatal assertion.
TEST_F(CxxRunloop, InputForClosedStdinIsDropped) {
    Cxx_InputData(CXX_STDIN_ID, reinterpret_cast<const uint8_t *>("a\n"), 2);
    EXPECT_FALSE(Cxx_HasPendingEvents());
}

TEST_F(CxxRunloop, InputForAnotherMissingObjectIsAnAssertion) {
    // This assertion exits with code 1, unlike Cxx_AssertFail, which exits with 255.
    EXPECT_EXIT(Cxx_InputData(9, reinterpret_cast<const uint8_t *>("a\n"), 2), ::testing::ExitedWithCode(1),
                "Assertion \\(obj != NULL\\) failed in '.*cxx_runloop.cpp' on line [0-9]+");
}

struct OrderCase {
    std::vector<uint32_t> priorities; // queued in this order; the tag is the index
    std::vector<int> order;           // tags in pending order
};

// A higher number goes first, and equal numbers keep their arrival order. With priorities 2, 2, 0,
// 2, 1 the three events of priority 2 come out as 0, 1, 3, then 4 with priority 1, and 2 last. The
// index is used as the event id so that it can be read back.
TEST_F(CxxRunloop, PendingListOrdersByPriorityThenArrival) {
    const OrderCase cases[] = {
        {{0, 5, 5}, {1, 2, 0}},
        {{1, 1, 1}, {0, 1, 2}},
        {{3, 1, 2}, {0, 2, 1}},
        {{1, 3}, {1, 0}},
        {{5, 0, 5}, {0, 2, 1}},
        {{2, 2, 0, 2, 1}, {0, 1, 3, 4, 2}},
        {{0, 0, 9, 4, 9}, {2, 4, 3, 0, 1}},
    };
    for (const OrderCase &c : cases) {
        Cxx_CreateTables();
        for (size_t i = 0; i < c.priorities.size(); i++)
            Cxx_QueueEvent(CxxEvent{i, c.priorities[i], CXX_EVENT_TIMER, nullptr});
        std::vector<int> order;
        for (const Popped &e : pop_all())
            order.push_back(static_cast<int>(e.id));
        EXPECT_EQ(order, c.order);
    }
}

// Both events of id 5 go, the Input and the Closed one, and the event between them stays.
TEST_F(CxxRunloop, DropEventsRemovesOnlyThatId) {
    Cxx_QueueEvent(CxxEvent{5, 0, CXX_EVENT_INPUT, gen_strdup("a")});
    Cxx_QueueEvent(CxxEvent{6, 0, CXX_EVENT_INPUT, gen_strdup("b")});
    Cxx_QueueEvent(CxxEvent{5, 0, CXX_EVENT_CLOSED, nullptr});
    Cxx_DropEvents(5);
    std::vector<Popped> events = pop_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, 6u);
}

TEST_F(CxxRunloop, ObjectTableLookupAndRemoval) {
    EXPECT_EQ(Cxx_FindObjectIndex(1), -1);
    EXPECT_EQ(Cxx_FindObject(0), nullptr);
    // Added in rising order with gaps, so an id's index is its position here. The absent ids below
    // lie before the first, inside the gaps and after the last.
    std::vector<uint64_t> ids = {1, 2, 3, 7, 9, 10, 15, 40, 41, 100};
    for (uint64_t id : ids)
        Cxx_AddObject(id, CXX_KIND_TIMER, nullptr);
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(Cxx_FindObjectIndex(ids[i]), static_cast<int32_t>(i)) << ids[i];
    for (uint64_t absent : {0ull, 4ull, 8ull, 11ull, 42ull, 99ull, 101ull})
        EXPECT_EQ(Cxx_FindObjectIndex(absent), -1) << absent;
    Cxx_RemoveObject(9);
    Cxx_RemoveObject(8); // absent: nothing
    EXPECT_EQ(Cxx_ObjectCount(), 9);
    // Removing 9, which had index 4, moves the later objects down by one, so 10 goes from index 5
    // to 4. An index is therefore good only until the next removal.
    EXPECT_EQ(Cxx_FindObjectIndex(10), 4);
    EXPECT_EQ(Cxx_FindObject(100)->id, 100u);
}

// Ids 1 to 3 belong to the standard streams. Timers draw from the same counter as Cxx_NewId, and
// closing one does not give its id back, so an old id cannot come to mean a new object.
TEST_F(CxxRunloop, IdsStartAtFourAndAreNeverReused) {
    EXPECT_EQ(Cxx_NewId(), 4u);
    EXPECT_EQ(Cxx_NewId(), 5u);
    uint64_t timer = Cxx_CreateTimer(100000, false);
    EXPECT_EQ(timer, 6u);
    Cxx_CloseNow(timer);
    EXPECT_EQ(Cxx_NewId(), 7u);
}

// Text without a line end is held back and joined to what comes next: "x" writes nothing, and
// "y\nz\n" then delivers "xy\n" and "z\n" as separate writes. An empty text succeeds and leaves
// the held "b" untouched.
TEST_F(CxxRunloop, OutputDeliversWholeLines) {
    ChunkSink sink;
    FILE *f = open_sink(&sink);
    Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, f);
    EXPECT_TRUE(Cxx_Output(CXX_STDOUT_ID, "x"));
    EXPECT_TRUE(sink.chunks.empty());
    EXPECT_TRUE(Cxx_Output(CXX_STDOUT_ID, "y\nz\n"));
    EXPECT_EQ(sink.chunks, (std::vector<std::string>{"xy\n", "z\n"}));
    EXPECT_TRUE(Cxx_Output(CXX_STDOUT_ID, "a\n\nb"));
    EXPECT_TRUE(Cxx_Output(CXX_STDOUT_ID, ""));
    EXPECT_TRUE(Cxx_Output(CXX_STDOUT_ID, "c\n"));
    EXPECT_EQ(sink.chunks, (std::vector<std::string>{"xy\n", "z\n", "a\n", "\n", "bc\n"}));
    fclose(f);
}

TEST_F(CxxRunloop, OutputFailures) {
    EXPECT_FALSE(Cxx_Output(CXX_STDOUT_ID, "a\n"));
    ChunkSink sink;
    FILE *f = open_sink(&sink);
    Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, f);
    EXPECT_FALSE(Cxx_Output(CXX_STDOUT_ID, nullptr));
    fclose(f);

    // A short write: false at once, the rest of the text is dropped.
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr) << "no /dev/full";
    // Without a buffer the device's error shows up in the write itself. With one, the write could
    // seem to succeed and fail later at a flush.
    setvbuf(full, nullptr, _IONBF, 0);
    CxxObject *obj = Cxx_AddObject(5, CXX_KIND_OUTPUT_FILE, full);
    EXPECT_FALSE(Cxx_Output(5, "a\nb"));
    // The failure at "a\n" ends the call before "b" is kept, so nothing is left to be joined to
    // later output.
    EXPECT_EQ(obj->partial, nullptr);
    fclose(full);
}

// The three standard streams live and die together. Closing any one of them is tested here with
// the middle one, and the Closed events come in id order without a text. The timer with id 4 is
// not affected and is the one object left.
TEST_F(CxxRunloop, ClosingAStandardStreamClosesAllThree) {
    for (uint64_t id : {CXX_STDIN_ID, CXX_STDOUT_ID, CXX_STDERR_ID})
        Cxx_AddObject(id, static_cast<uint32_t>(id), nullptr);
    Cxx_AddObject(4, CXX_KIND_TIMER, nullptr);
    Cxx_CloseNow(CXX_STDOUT_ID);
    std::vector<Popped> events = pop_all();
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(events[i].id, i + 1);
        EXPECT_EQ(events[i].type, CXX_EVENT_CLOSED);
        EXPECT_FALSE(events[i].has_text);
    }
    EXPECT_EQ(Cxx_ObjectCount(), 1);
    EXPECT_FALSE(Cxx_Output(CXX_STDOUT_ID, "a\n"));
    Cxx_PostClosed(CXX_STDIN_ID); // gone already: nothing
    EXPECT_FALSE(Cxx_HasPendingEvents());
}

// The last line of a file is delivered even without a line end, unlike data from Cxx_InputData,
// where it would wait as partial text. The Closed event comes after the lines, and the object is
// gone by then.
TEST_F(CxxRunloop, ReadFileEvents) {
    auto dir = test_dir();
    std::string path = (dir / "lines.txt").string();
    {
        std::ofstream out(path);
        out << "one\ntwo";
    }
    uint64_t id = Cxx_ReadFileEvents(path.c_str());
    std::vector<Popped> events = pop_all();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].text, "one");
    EXPECT_EQ(events[1].text, "two");
    EXPECT_EQ(events[2].type, CXX_EVENT_CLOSED);
    for (const Popped &e : events)
        EXPECT_EQ(e.id, id);
    EXPECT_EQ(Cxx_FindObject(id), nullptr);

    // A file that cannot be opened still gets an id, and its sole event is Closed. The caller
    // learns of the end in the same way as for a file that was read.
    uint64_t missing = Cxx_ReadFileEvents((dir / "none").string().c_str());
    events = pop_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, missing);
    EXPECT_EQ(events[0].type, CXX_EVENT_CLOSED);
}

TEST_F(CxxRunloop, OutputFileObjects) {
    auto dir = test_dir();
    // 0 reports a failed open. It cannot be mistaken for an object, because new ids start at 4.
    EXPECT_EQ(Cxx_OpenOutputFile((dir / "no" / "such" / "f").string().c_str()), 0u);
    std::string path = (dir / "out.txt").string();
    uint64_t id = Cxx_OpenOutputFile(path.c_str());
    ASSERT_NE(id, 0u);
    EXPECT_EQ(Cxx_FindObject(id)->kind, CXX_KIND_OUTPUT_FILE);
    EXPECT_TRUE(Cxx_Output(id, "a\nb"));
    // The flush succeeds with "b" still held back; it does not push out an unfinished line.
    EXPECT_TRUE(Cxx_Flush(id));
    Cxx_Close(id);
    EXPECT_EQ(Cxx_FindObject(id), nullptr);
    std::vector<Popped> events = pop_all();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, CXX_EVENT_CLOSED);
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The unfinished line is never written.
    EXPECT_EQ(content, "a\n");
    // The object was removed by the close, so a flush on its id reports false instead of failing
    // hard.
    EXPECT_FALSE(Cxx_Flush(id));
}

TEST_F(CxxRunloop, OneShotTimerFiresThenCloses) {
    uint64_t id = Cxx_CreateTimer(1, false);
    Cxx_SetPriority(id, 3);
    IdleNotifier *notifier = IdleNotifier::get();
    ASSERT_NE(notifier, nullptr);
    // The loop ends when the timer's object leaves the table. The limit on the rounds turns a
    // timer that does not fire into a failed test instead of a hang.
    for (int i = 0; i < 2000 && Cxx_FindObject(id) != nullptr; i++) {
        notifier->notifySocketActivity(5, true, true);
        notifier->notifyTimers(true);
    }
    ASSERT_EQ(Cxx_FindObject(id), nullptr);
    std::vector<Popped> events = pop_all();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, CXX_EVENT_TIMER);
    EXPECT_EQ(events[0].priority, 3u);
    // The Closed event has the timer's priority too, so it cannot overtake the Timer event queued
    // before it.
    EXPECT_EQ(events[1].priority, 3u);
    EXPECT_EQ(events[1].type, CXX_EVENT_CLOSED);
    EXPECT_EQ(events[0].id, id);
    EXPECT_EQ(events[1].id, id);
}

TEST_F(CxxRunloop, AssertFailIsFatal) {
    // A true condition returns without any effect; if it did not, the test would end here.
    Cxx_AssertFail(true, "x", "f.c", 3);
    EXPECT_EXIT(Cxx_AssertFail(false, "x > 0", "f.c", 3), ::testing::ExitedWithCode(255),
                "error: Fatal: Assertion failure: 'x > 0' at f.c:3\n");
}

} // namespace
