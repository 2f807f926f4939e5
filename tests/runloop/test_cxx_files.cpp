// Recorded files and exchanged values: what each function records while a
// log is written, what it takes back in replay, and the replay errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange_fixture.h"
#include "common/temp_dir.h"
#include "foundation/genalloc.h"
#include "runloop/cxx_files.h"

namespace {

namespace fs = std::filesystem;

using Strings = std::vector<std::string>;

using testutil::write_file;

fs::path temp_dir() { return testutil::test_dir(); }

// Filled through a plain function pointer, hence a global. It is not cleared between tests, so a
// test that looks at it clears it first.
Strings lines_seen;
// Copies the text, so nothing here refers to the line's buffer after the callback returns.
void collect(char *line) { lines_seen.emplace_back(line); }

// Gives the form in which the log holds a double: its 64 bits in lower-case hex without leading
// zeros. 1234.5 becomes 40934a0000000000. Unlike a rounded decimal text, this brings back exactly
// the same value.
std::string hex_bits(double d) {
    uint64_t bits = 0;
    memcpy(&bits, &d, sizeof bits);
    char buf[32];
    gen_snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(bits));
    return buf;
}

// ---- Live, nothing installed: values pass straight through ----

TEST(CxxFilesLive, PassThroughWithoutALog) {
    EXPECT_EQ(Cxx_ExchangeUInt64(77), 77u);
    // Set by hand, to show that Cxx_Errno returns the current errno and also leaves it in place.
    errno = EACCES;
    EXPECT_EQ(Cxx_Errno(), EACCES);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(Cxx_Access("/nonexistent/runloop/file", 4), -1);
    // Null is accepted when there is no log. The text in the next call comes from gen_strdup and
    // is not freed by the test.
    Cxx_WriteExchange(nullptr);
    Cxx_WriteExchange(gen_strdup("dropped"));
}

// ---- Recording ----

using CxxFilesRecording = RecordingTest;

TEST_F(CxxFilesRecording, UInt64AndErrno) {
    EXPECT_EQ(Cxx_ExchangeUInt64(0), 0u);
    // The largest 64-bit value, 2^64 - 1, must be written as an unsigned number. As a signed one
    // it would be recorded as -1.
    EXPECT_EQ(Cxx_ExchangeUInt64(18446744073709551615ull), 18446744073709551615ull);
    errno = 0;
    EXPECT_EQ(Cxx_Errno(), 0);
    errno = ENOENT;
    EXPECT_EQ(Cxx_Errno(), ENOENT);
    EXPECT_EQ(errno, ENOENT);
    // One record per call, in call order. An errno of zero is recorded too, because replay takes
    // records by position.
    EXPECT_EQ(recorded(), (Strings{"0", "18446744073709551615", "0", std::to_string(ENOENT)}));
}

TEST_F(CxxFilesRecording, AccessRecordsTheResultAndKeepsErrno) {
    fs::path dir = temp_dir();
    write_file(dir / "here", "x");
    EXPECT_EQ(Cxx_Access((dir / "here").c_str(), 4), 0);
    // Cleared first, so the ENOENT below must come from the access call and must have survived the
    // writing of the record.
    errno = 0;
    EXPECT_EQ(Cxx_Access((dir / "missing").c_str(), 4), -1);
    EXPECT_EQ(errno, ENOENT);
    // The records hold the results alone, without the path or the errno.
    EXPECT_EQ(recorded(), (Strings{"0", "-1"}));
}

TEST_F(CxxFilesRecording, GetTimeRecordsTheBitsOfItsResult) {
    double t = Cxx_GetTime();
    EXPECT_GE(t, 0.0);
    ASSERT_EQ(recorded().size(), 1u);
    // Comparing the bits shows that the logged time is the very value the caller got, not a second
    // reading of the clock.
    EXPECT_EQ(recorded()[0], hex_bits(t));
}

TEST_F(CxxFilesRecording, RemoveFileRecordsResultAndPath) {
    fs::path dir = temp_dir();
    std::string path = (dir / "victim").string();
    write_file(path, "x");
    EXPECT_EQ(Cxx_RemoveFile(path.c_str()), 0);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(Cxx_RemoveFile(path.c_str()), -1);
    // The record is the result, a blank and the path. The path is there so that replay can compare
    // it with its own argument. The failed second removal is recorded like the first.
    EXPECT_EQ(recorded(), (Strings{"0 " + path, "-1 " + path}));
}

// A null path counts as a file that cannot be opened. A failed open leaves one record and no
// END_OF_FILE after it.
TEST_F(CxxFilesRecording, ReadLinesOfAMissingFile) {
    lines_seen.clear();
    fs::path dir = temp_dir();
    EXPECT_FALSE(Cxx_ReadLines((dir / "missing").c_str(), collect));
    EXPECT_FALSE(Cxx_ReadLines(nullptr, collect));
    EXPECT_TRUE(lines_seen.empty());
    EXPECT_EQ(recorded(), (Strings{"FAILED_TO_OPEN", "FAILED_TO_OPEN"}));
}

TEST_F(CxxFilesRecording, ReadLinesStripsLineEnds) {
    lines_seen.clear();
    fs::path dir = temp_dir();
    // CR LF, LF, an empty line, a doubled CR (only one goes), and a last line
    // without an end.
    write_file(dir / "f", "a\r\nb\n\nx\r\r\nlast");
    EXPECT_TRUE(Cxx_ReadLines((dir / "f").c_str(), collect));
    EXPECT_EQ(lines_seen, (Strings{"a", "b", "", "x\r", "last"}));
    // Five lines give eleven records: a marker and a text for each line, then the end marker. As a
    // text always follows its marker, a line that happens to read END_OF_FILE is not mistaken for
    // the end.
    EXPECT_EQ(recorded(), (Strings{"HAVE_MORE_LINES", "a", "HAVE_MORE_LINES", "b", "HAVE_MORE_LINES", "",
                                   "HAVE_MORE_LINES", "x\r", "HAVE_MORE_LINES", "last", "END_OF_FILE"}));
}

// An empty file was opened, so the answer is true. Only the return value and the record tell it
// from a missing file, since neither one runs the callback.
TEST_F(CxxFilesRecording, ReadLinesOfAnEmptyFile) {
    lines_seen.clear();
    fs::path dir = temp_dir();
    write_file(dir / "empty", "");
    EXPECT_TRUE(Cxx_ReadLines((dir / "empty").c_str(), collect));
    EXPECT_TRUE(lines_seen.empty());
    EXPECT_EQ(recorded(), (Strings{"END_OF_FILE"}));
}

// A callback may change its line; the recorded text is the line as read.
TEST_F(CxxFilesRecording, ReadLinesRecordsBeforeTheCallback) {
    fs::path dir = temp_dir();
    write_file(dir / "f", "abc\n");
    EXPECT_TRUE(Cxx_ReadLines((dir / "f").c_str(), [](char *line) { line[0] = 'X'; }));
    // Were the line recorded after the callback, the log would hold "Xbc", and a replay would hand
    // the callback text that it had already changed.
    EXPECT_EQ(recorded(), (Strings{"HAVE_MORE_LINES", "abc", "END_OF_FILE"}));
}

// ---- Replay ----

using CxxFilesReplay = ReplayTest;

TEST_F(CxxFilesReplay, UInt64TakesTheRecordedValue) {
    // The first call takes 42. The second meets "abc", reports it and goes on to 7. The third
    // finds the log used up and returns its own argument, 9.
    script({"42", "abc", "7"});
    EXPECT_EQ(Cxx_ExchangeUInt64(1), 42u);
    EXPECT_TRUE(errors().empty());
    // A value that does not scan is an error; forced, the next one is taken.
    EXPECT_EQ(Cxx_ExchangeUInt64(1), 7u);
    EXPECT_EQ(errors(), (Strings{"Expected uint64, got abc\n"}));
    // At the end of the log the live value stands.
    EXPECT_EQ(Cxx_ExchangeUInt64(9), 9u);
}

TEST_F(CxxFilesReplay, ErrnoIsSigned) {
    // The second number is 2^64 - 5, which is -5 when its 64 bits are read as signed. The live EIO
    // set below plays no part.
    script({"0", "18446744073709551611"});
    errno = EIO;
    EXPECT_EQ(Cxx_Errno(), 0);
    EXPECT_EQ(Cxx_Errno(), -5);
}

// The recorded answers are the opposite of what the file system would say: 0 for a path that does
// not exist and -1 for the current directory. The second call reports "x", passes over it and
// takes "-1", so no record is left.
TEST_F(CxxFilesReplay, AccessDoesNotAskTheFileSystem) {
    script({"0", "x", "-1"});
    EXPECT_EQ(Cxx_Access("/nonexistent/runloop/file", 4), 0);
    EXPECT_EQ(Cxx_Access(".", 4), -1);
    EXPECT_EQ(errors(), (Strings{"Expected int, got x\n"}));
    EXPECT_EQ(left(), 0u);
}

TEST_F(CxxFilesReplay, GetTime) {
    std::string bits = hex_bits(1234.5);
    script({bits.c_str(), "not-hex"});
    // An exact comparison is right here, because the bits in the log lose nothing.
    EXPECT_EQ(Cxx_GetTime(), 1234.5);
    double live = Cxx_GetTime(); // falls back to the clock
    EXPECT_GE(live, 0.0);
    EXPECT_EQ(errors(), (Strings{"Expected hex double, got not-hex\n"}));
}

TEST_F(CxxFilesReplay, RemoveFile) {
    fs::path dir = temp_dir();
    std::string path = (dir / "kept").string();
    write_file(path, "x");
    std::string logged_ok = "0 " + path;
    std::string logged_other = "-1   /elsewhere";
    // Three cases in call order: a record that matches, one with another path, and one without a
    // result. The mismatch is reported, yet its recorded -1 is still returned. The unreadable
    // record gives -1 as well.
    script({logged_ok.c_str(), logged_other.c_str(), "bad"});
    EXPECT_EQ(Cxx_RemoveFile(path.c_str()), 0);
    EXPECT_TRUE(fs::exists(path)); // nothing is removed in replay
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(Cxx_RemoveFile(path.c_str()), -1);
    EXPECT_EQ(Cxx_RemoveFile(path.c_str()), -1);
    EXPECT_EQ(errors(), (Strings{"Arg mismatch in Cxx_RemoveFile (" + path + ", -1   /elsewhere)\n",
                                 "Exchange line for Cxx_RemoveFile has bad format: bad"}));
}

// The path is not opened in replay, so the first call succeeds for a file that does not exist and
// the second fails for one that does. The first call must stop at its END_OF_FILE and leave
// FAILED_TO_OPEN for the second.
TEST_F(CxxFilesReplay, ReadLinesFromTheLog) {
    lines_seen.clear();
    script({"HAVE_MORE_LINES", "one", "HAVE_MORE_LINES", "", "END_OF_FILE", "FAILED_TO_OPEN"});
    EXPECT_TRUE(Cxx_ReadLines("/nonexistent/runloop/file", collect));
    EXPECT_EQ(lines_seen, (Strings{"one", ""}));
    // A failed open replays as failed, whatever the file system holds.
    EXPECT_FALSE(Cxx_ReadLines(".", collect));
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(left(), 0u);
}

// Markers and texts alternate, so the place of "junk" decides its role: it is reported and then
// treated as HAVE_MORE_LINES. That keeps the reading in step, and "line" is still delivered as
// text.
TEST_F(CxxFilesReplay, ReadLinesTakesAStrayTextAsALineMarker) {
    lines_seen.clear();
    script({"junk", "line", "END_OF_FILE"});
    EXPECT_TRUE(Cxx_ReadLines("f", collect));
    EXPECT_EQ(lines_seen, (Strings{"line"}));
    EXPECT_EQ(errors(), (Strings{"Expected HAVE_MORE_LINES, got junk"}));
}

// The first call finds a marker but no text after it, the second finds no marker at all. Both
// answer false without running the callback, and each adds one to reads_at_end.
TEST_F(CxxFilesReplay, ReadLinesStopsAtTheEndOfTheLog) {
    lines_seen.clear();
    script({"HAVE_MORE_LINES"});
    EXPECT_FALSE(Cxx_ReadLines("f", collect));
    EXPECT_FALSE(Cxx_ReadLines("f", collect));
    EXPECT_TRUE(lines_seen.empty());
    EXPECT_EQ(exchange_log().reads_at_end, 2);
}

// ---- Unescaping ----

TEST(CxxFiles, UnescapeDup) {
    EXPECT_EQ(Cxx_UnescapeDup(nullptr), nullptr);
    // Decoding starts after the opening quote and stops at the first quote that is not escaped, so
    // " tail" is left out. Without a closing quote the rest of the text is taken.
    struct {
        const char *quoted;
        const char *plain;
    } cases[] = {
        {"\"a\\tb\"", "a\tb"},
        {"\"with \\\"quotes\\\"\" tail", "with \"quotes\""},
        {"\"unterminated", "unterminated"},
        {"\"\"", ""},
    };
    for (const auto &c : cases) {
        char *decoded = Cxx_UnescapeDup(c.quoted);
        EXPECT_STREQ(decoded, c.plain) << c.quoted;
        // The decoded text is a separate allocation that the caller has to release.
        gen_free_hook(decoded);
    }
}

} // namespace
