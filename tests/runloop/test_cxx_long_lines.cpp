// Long lines through the run-loop adapter: a line that arrives in many
// pieces is joined in a buffer that grows by doubling, and a partial line
// beyond the cap is dropped whole with one error on standard error.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "runloop/cxx_runloop.h"

namespace {

// Empties the whole event queue and keeps the text of the input events. Events of other types are
// dropped, but their text is freed as well, because a popped event's text belongs to the caller.
std::vector<std::string> input_lines() {
    std::vector<std::string> lines;
    CxxEvent e{};
    while (Cxx_PopEvent(&e)) {
        if (e.type == CXX_EVENT_INPUT) lines.push_back(e.text ? e.text : "");
        gen_free_hook(e.text);
    }
    return lines;
}

// One call stands for one read from standard input, so the tests decide exactly where a line is
// split.
void feed(const std::string &bytes) {
    Cxx_InputData(CXX_STDIN_ID, reinterpret_cast<const uint8_t *>(bytes.data()),
                  static_cast<uint32_t>(bytes.size()));
}

struct Sink {
    std::vector<std::string> writes;
};
// Keeps each write as its own element, so a test can see how the bytes were grouped and not just
// what they were. Returning the full size tells stdio that all was taken; a smaller count would be
// a write error.
ssize_t sink_write(void *cookie, const char *buf, size_t size) {
    static_cast<Sink *>(cookie)->writes.emplace_back(buf, size);
    return static_cast<ssize_t>(size);
}

class CxxLongLines : public ::testing::Test {
  protected:
    // Making the tables anew drops the objects and any partial line they hold, so nothing carries
    // over into the next test.
    void SetUp() override { Cxx_CreateTables(); }
    void TearDown() override { Cxx_CreateTables(); }
};

TEST_F(CxxLongLines, ALineInOneBytePiecesIsJoinedInADoublingBuffer) {
    CxxObject *obj = Cxx_AddObject(CXX_STDIN_ID, CXX_KIND_STDIN, nullptr);
    std::string line;
    for (int i = 0; i < 300000; i++)
        line += static_cast<char>('a' + i % 26);
    for (char c : line) {
        feed(std::string(1, c));
        // Checks the growth after every byte. The buffer may be at most twice the text plus 64
        // bytes for a small start: 66 at length 1, 600064 at length 300000.
        ASSERT_LE(obj->partial_capacity, 2 * obj->partial_length + 64);
    }
    EXPECT_EQ(obj->partial_length, line.size());
    // The line end completes the long line without becoming part of it, and "next" arrives in the
    // same read as a second line.
    feed("\r\nnext\n");
    EXPECT_EQ(input_lines(), (std::vector<std::string>{line, "next"}));
    // A delivered line gives its buffer back, so one very long line does not hold memory for the
    // rest of the session.
    EXPECT_EQ(obj->partial, nullptr);
    EXPECT_EQ(obj->partial_capacity, 0u);
}

TEST_F(CxxLongLines, AnInputLineBeyondTheCapIsDroppedWhole) {
    CxxObject *obj = Cxx_AddObject(CXX_STDIN_ID, CXX_KIND_STDIN, nullptr);
    const std::string mib(1 << 20, 'x');
    testing::internal::CaptureStderr();
    feed("before\n");
    // The cap is 67108864 bytes, so 64 pieces of 1 MiB fill it exactly.
    for (uint64_t done = 0; done < CXX_PARTIAL_LINE_CAP; done += mib.size())
        feed(mib);
    EXPECT_EQ(obj->partial_length, CXX_PARTIAL_LINE_CAP); // exactly the cap is still kept
    feed("y");                                            // one byte more: dropped
    EXPECT_EQ(obj->partial, nullptr);
    // Dropping the line frees its buffer but not its place in the input: bytes are passed over up
    // to the next line end. Otherwise this piece and "tail" would come out as a line of their own.
    feed(mib);               // the rest of the dropped line
    feed("tail\r\nafter\n"); // its end, then a line of its own
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(input_lines(), (std::vector<std::string>{"before", "after"}));
    // The whole output is compared, so the error must appear once, however many pieces follow the
    // drop.
    EXPECT_EQ(err, "error: line longer than 67108864 bytes dropped\n");
    EXPECT_EQ(obj->partial_length, 0u);
    // A line of exactly the cap, ended in the same read, is delivered.
    std::string whole(CXX_PARTIAL_LINE_CAP, 'z');
    // The cap applies to the text without its line end: 67108864 bytes plus the newline are
    // accepted.
    feed(whole + "\n");
    std::vector<std::string> lines = input_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), CXX_PARTIAL_LINE_CAP);
}

TEST_F(CxxLongLines, OutputWithoutNewlinesIsJoinedAndCapped) {
    Sink sink;
    cookie_io_functions_t io{};
    io.write = sink_write;
    FILE *f = fopencookie(&sink, "w", io);
    // Without buffering, what the adapter writes reaches sink_write at once, and the checks on
    // sink.writes need no flush.
    setvbuf(f, nullptr, _IONBF, 0);
    CxxObject *obj = Cxx_AddObject(CXX_STDOUT_ID, CXX_KIND_OUTPUT_FILE, f);
    std::string joined;
    for (int i = 0; i < 100000; i++) {
        ASSERT_TRUE(Cxx_Output(CXX_STDOUT_ID, "ab"));
        joined += "ab";
        ASSERT_LE(obj->partial_capacity, 2 * obj->partial_length + 64);
    }
    // 200000 bytes without a line end are held back in full.
    EXPECT_TRUE(sink.writes.empty());
    // The newline releases the joined text and "c" in a single write, while "d" waits for a
    // newline of its own.
    ASSERT_TRUE(Cxx_Output(CXX_STDOUT_ID, "c\nd"));
    EXPECT_EQ(sink.writes, (std::vector<std::string>{joined + "c\n"}));
    ASSERT_TRUE(Cxx_Output(CXX_STDOUT_ID, "\n"));
    EXPECT_EQ(sink.writes.back(), "d\n");

    sink.writes.clear();
    std::string mib(1 << 20, 'o');
    testing::internal::CaptureStderr();
    // The "<=" makes one pass more than the input test has, 65 MiB in all, so the last piece goes
    // over the cap. Cxx_Output still answers true for it: the drop shows on standard error, not in
    // the result.
    for (uint64_t done = 0; done <= CXX_PARTIAL_LINE_CAP; done += mib.size())
        ASSERT_TRUE(Cxx_Output(CXX_STDOUT_ID, mib.c_str()));
    EXPECT_EQ(obj->partial, nullptr);
    ASSERT_TRUE(Cxx_Output(CXX_STDOUT_ID, "end of it\nnext\n"));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sink.writes, (std::vector<std::string>{"next\n"}));
    EXPECT_EQ(err, "error: line longer than 67108864 bytes dropped\n");
    // Removed while f is still open, so the object never refers to a closed file.
    Cxx_RemoveObject(CXX_STDOUT_ID);
    fclose(f);
}

} // namespace
