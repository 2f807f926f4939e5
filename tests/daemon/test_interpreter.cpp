// The command interpreter without a loaded dataset: how each keyword takes
// its words, what it sets and what it replies.
#include "daemon_fixture.h"

#include <filesystem>
#include <fstream>

#include "daemon/searcher.h"
#include "foundation/genalloc.h"
#include "foundation/velor.h"

namespace {

using daemon_test::DaemonFixture;
using daemon_test::Lines;

// Each test passes a whole line straight to daemon_command through cmd, then checks the replies,
// the error lines and daemon_state. out() and err() hand over only what has come since they were
// last read, so the order of the reads matters. No dataset is loaded, so the tests cover how words
// are taken, what state is set and the replies that come without data. Only the dual tests use the
// input queue.
class Interpreter : public DaemonFixture {
protected:
    void cmd(const char *line) { daemon_command(line); }
    std::string unknown(const std::string &line) {
        return "varnel_search received unrecognized command '" + line + "'";
    }
};

TEST(DaemonNextToken, Words) {
    // Spaces and tabs in a row separate words once. Inside double quotes blanks belong to the word
    // and a backslash keeps the next quote, so "x\"y" comes out as x"y. A quote left open runs to
    // the end of the line.
    const struct {
        const char *line;
        Lines words;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"a b", {"a", "b"}},
        {"  next\t5   0 ", {"next", "5", "0"}},
        {"export \"a b\" \"x\\\"y\" z", {"export", "a b", "x\"y", "z"}},
        {"\"unterminated", {"unterminated"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const char *cursor = c.line;
        char *token = nullptr;
        Lines words;
        // The call moves the cursor on and returns false when no word is left. After a line with
        // words, token still points at the last one, so the null check below shows that the final
        // call cleared it.
        while (daemon_next_token(&cursor, &token))
            words.push_back(token);
        EXPECT_EQ(token, nullptr);
        EXPECT_EQ(words, c.words);
    }
}

TEST_F(Interpreter, EachUnknownWordReportsTheWholeLine) {
    cmd("foo bar");
    // Neither word is known and each is reported by itself, but the message quotes the full line,
    // so the same text comes twice.
    EXPECT_EQ(err(), (Lines{unknown("foo bar"), unknown("foo bar")}));
    // The keyword takes 0 and 10 as its own words and still replies; only the junk left over is
    // reported.
    cmd("summarize 0 10 junk");
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
    EXPECT_EQ(err(), (Lines{unknown("summarize 0 10 junk")}));
    EXPECT_TRUE(out().empty());
}

TEST_F(Interpreter, KeywordsIgnoreCaseButPrefixKeywordsDoNot) {
    // Case is ignored in the argument too: TRUE must set filter_inclusive. CALLSTATS and EXPORT
    // below are matched exactly, so their capitals make them unknown words.
    cmd("NEXT 5 0 TRUE u1");
    EXPECT_EQ(out(), (Lines{"filter_ack u1", "filter_done"}));
    EXPECT_TRUE(daemon_state.filter_inclusive);
    cmd("CALLSTATS");
    cmd("EXPORT");
    EXPECT_EQ(err(), (Lines{unknown("CALLSTATS"), unknown("EXPORT")}));
}

TEST_F(Interpreter, VerboseTwiceLeavesEchoAsItWas) {
    // The keyword flips the echo, so two on one line cancel out. Once it is on, each reply line is
    // followed by its echo copy.
    cmd("verbose verbose");
    EXPECT_FALSE(daemon_echo_enabled());
    cmd("verbose");
    EXPECT_TRUE(daemon_echo_enabled());
    cmd("summarize");
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "echo tasksummarizer_results", "tasksummarizer_end",
                            "echo tasksummarizer_end"}));
}

TEST_F(Interpreter, FlagsAndExit) {
    // firehose takes no word and flips at each use, on here and off in the next line. regex and
    // exact_mode take a word that says which way, in either case.
    cmd("firehose regex on exact_mode ON");
    EXPECT_TRUE(daemon_state.firehose);
    EXPECT_TRUE(daemon_state.regex);
    EXPECT_TRUE(daemon_state.exact);
    cmd("regex off exact_mode no firehose");
    EXPECT_FALSE(daemon_state.firehose);
    EXPECT_FALSE(daemon_state.regex);
    EXPECT_FALSE(daemon_state.exact);
    cmd("regex"); // a missing word changes nothing
    EXPECT_FALSE(daemon_state.regex);
    EXPECT_FALSE(daemon_state.exit_requested);
    cmd("qexit");
    EXPECT_TRUE(daemon_state.exit_requested);
    // Cleared by hand, so that the next check can only pass through EXIT itself.
    daemon_state.exit_requested = false;
    cmd("EXIT");
    EXPECT_TRUE(daemon_state.exit_requested);
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, FilterWithoutDataset) {
    cmd("next 5 123 true u1");
    EXPECT_EQ(out(), (Lines{"filter_ack u1", "filter_done"}));
    // The count asked for was 5, but nothing is left pending once filter_done is sent.
    EXPECT_EQ(daemon_state.filter_count, 0);
    EXPECT_EQ(daemon_state.filter_position_tsc, 123u);
    EXPECT_TRUE(daemon_state.filter_inclusive);
    EXPECT_FALSE(daemon_state.filter_backwards);

    daemon_state.dual = true;
    cmd("first 2 x false u2");
    EXPECT_EQ(out(), (Lines{"filter_ack u2", "filter_done"}));
    EXPECT_TRUE(daemon_state.dual); // only a backward filter clears it
    EXPECT_EQ(daemon_state.filter_position_tsc, 123u); // "x" does not scan
    cmd("prev 2 7 false u3");
    EXPECT_EQ(out(), (Lines{"filter_ack u3", "filter_done"}));
    EXPECT_FALSE(daemon_state.dual);
    EXPECT_TRUE(daemon_state.filter_backwards);

    cmd("last 1 0 true"); // no user id: an empty one
    EXPECT_EQ(out(), (Lines{"filter_ack ", "filter_done"}));
}

TEST_F(Interpreter, FilterAckNeedsUidsAndNoExportTarget) {
    // With the switch at 0 the filter takes no user id, so the word after true is run as a command
    // of its own and no ack is sent.
    xswitch_values[XSW_SearchCommandUIDs] = 0;
    cmd("next 5 0 true summarize");
    EXPECT_EQ(out(), (Lines{"filter_done", "tasksummarizer_results", "tasksummarizer_end"}));
    xswitch_values[XSW_SearchCommandUIDs] = 1;
    cmd("export /tmp/e.csv name");
    cmd("next 5 0 true u1");
    EXPECT_EQ(out(), (Lines{"filter_done"}));
}

TEST_F(Interpreter, DualQueuesForwardInFrontOfBackward) {
    input("pause");
    input("summarize");
    cmd("dual 3 4 100 a b");
    EXPECT_TRUE(daemon_state.dual);
    EXPECT_EQ(daemon_state.filter_count, 0);
    // The halves go ahead of the waiting summarize, and pause no longer shows. The first count and
    // the second id (3, b) go to the forward half, the second count and the first id (4, a) to the
    // backward one. Only the forward half is inclusive.
    EXPECT_EQ(queue(), (Lines{"next 3 (0,0,0,0,100,0) true b", "prev 4 (0,0,0,0,100,0) false a", "summarize"}));
    EXPECT_TRUE(out().empty());

    daemon_state_reset();
    xswitch_values[XSW_SearchCommandUIDs] = 0;
    cmd("dual 1 2 5");
    EXPECT_EQ(queue(), (Lines{"next 1 (0,0,0,0,5,0) true ", "prev 2 (0,0,0,0,5,0) false "}));
}

TEST_F(Interpreter, DualHalvesRunInOrder) {
    cmd("dual 3 4 100 a b");
    // dual itself only queues the two filters; drain runs them. The backward half comes last and
    // clears the dual flag.
    drain();
    EXPECT_EQ(out(), (Lines{"filter_ack b", "filter_done", "filter_ack a", "filter_done"}));
    EXPECT_FALSE(daemon_state.dual);
}

TEST_F(Interpreter, RangeWordsNeedADataset) {
    cmd("min 5.0 max 10.0");
    // The bounds stay at the full range, yet both keywords still take their value: 5.0 and 10.0
    // are not reported as unknown.
    EXPECT_EQ(daemon_state.range_start_tsc, 0u);
    EXPECT_EQ(daemon_state.range_end_tsc, DAEMON_TSC_MAX);
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, PatternWords) {
    // These keywords all write the same pattern field. Each gets a different text, so a value left
    // by the keyword before cannot pass the check.
    for (const char *word : {"var1", "fee", "status", "core", "string", "event"}) {
        std::string line = std::string(word) + " pat_" + word;
        cmd(line.c_str());
        EXPECT_STREQ(searcher_state.request.pattern, ("pat_" + std::string(word)).c_str());
    }
    cmd("status \"a b*\"");
    EXPECT_STREQ(searcher_state.request.pattern, "a b*");
    cmd("status");
    EXPECT_STREQ(searcher_state.request.pattern, "a b*");
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, TypeMask) {
    // Each type word adds a bit, so 2 and 4 together give 0x14, and clearall drops them all. A
    // word that is no number sets bit 11.
    const struct {
        const char *line;
        uint16_t mask;
    } cases[] = {
        {"type 2", 1u << 2},
        {"type 2 type 4", (1u << 2) | (1u << 4)},
        {"type x", 1u << 11},
        {"type 258", 1u << 2}, // the low byte
        {"type 300", 0},       // low byte 44: no such bit
        {"type 3 type clearall", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The bits add up across commands, so without this the mask of the case before would carry
        // over.
        daemon_state.kind_mask = 0;
        cmd(c.line);
        EXPECT_EQ(daemon_state.kind_mask, c.mask);
    }
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, ScopeWordsAndPrefixes) {
    cmd("sigid 11 22");
    EXPECT_EQ(daemon_state.scope_signal_id, 11u);
    EXPECT_EQ(daemon_state.scope_vas_id, 22u);
    // With either prefix vasid still sets the scope. The prefix needs a word after it: alone, as
    // below, it is unknown.
    cmd("remove vasid 5");
    EXPECT_EQ(daemon_state.scope_vas_id, 5u);
    cmd("add vasid 6 searchall");
    EXPECT_EQ(daemon_state.scope_vas_id, 6u);
    EXPECT_TRUE(err().empty());
    cmd("remove");
    EXPECT_EQ(err(), (Lines{unknown("remove")}));
}

TEST_F(Interpreter, StyleTable) {
    cmd("style 1 2 3 0 7");
    signal_id key{1, 2, 3, 0};
    ASSERT_NE(daemon_state.style_table, nullptr);
    // The table keeps the style number in the value pointer itself, so it is cast back rather than
    // followed.
    EXPECT_EQ(reinterpret_cast<intptr_t>(hashtab_get(daemon_state.style_table, &key)), 7);
    cmd("style 1 2 3 0 9");
    // The same four key words replace the entry instead of adding a second one.
    EXPECT_EQ(daemon_state.style_table->count, 1);
    EXPECT_EQ(reinterpret_cast<intptr_t>(hashtab_get(daemon_state.style_table, &key)), 9);
    cmd("style 1 2 3 0 x");
    // A style word that is no number is stored as 4.
    EXPECT_EQ(reinterpret_cast<intptr_t>(hashtab_get(daemon_state.style_table, &key)), 4);
    // Event ids ignore depth.
    cmd("style 1 3 3 5 6");
    // The command gave 5 as the fourth value, but the entry is found under 0.
    signal_id event{1, 3, 3, 0};
    EXPECT_EQ(reinterpret_cast<intptr_t>(hashtab_get(daemon_state.style_table, &event)), 6);
    EXPECT_EQ(daemon_state.style_table->count, 2);
    EXPECT_TRUE(out().empty());
}

TEST_F(Interpreter, LoadWithoutReaderLeavesNoDatasetAndSaysNothing) {
    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("interp_load_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string trace = (dir / "t.zoq").string();
    std::string line = "load " + trace + " checkforready";
    cmd(line.c_str());
    line = "load " + trace + " searchall"; // the third word is taken as the ready word
    cmd(line.c_str());
    cmd("revision 3");
    EXPECT_EQ(daemon_state.revision, 3u);
    cmd("load");
    EXPECT_EQ(daemon_state.loaded, nullptr);
    EXPECT_TRUE(out().empty());
    EXPECT_TRUE(err().empty());
    fs::remove_all(dir);
}

TEST_F(Interpreter, SummarizeAndProfileWithoutDataset) {
    // The second bound is too large for 64 bits; the summary still answers and no error is
    // reported.
    cmd("summarize 5 99999999999999999999");
    EXPECT_EQ(out(), (Lines{"tasksummarizer_results", "tasksummarizer_end"}));
    namespace fs = std::filesystem;
    fs::path file = fs::path(::testing::TempDir()) / ("interp_profile_" + std::to_string(getpid()));
    {
        // The file must exist beforehand, or the check after the failed profile would prove
        // nothing.
        std::ofstream keep(file);
        keep << "keep";
    }
    std::string line = "profile " + file.string() + " 0 100";
    cmd(line.c_str());
    EXPECT_EQ(out(), (Lines{"profiler error"}));
    EXPECT_TRUE(fs::exists(file)); // nothing is removed without an export
    fs::remove(file);
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, CallstatsWithoutDataset) {
    const std::string zero = "callbrowser_done 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    // A value other than the default, so a browse that changed the range and did not put it back
    // would show.
    daemon_state.range_start_tsc = 17;
    cmd("callstats 1 2 3 4 0 0 1 0 0 0 1 0 u1");
    EXPECT_EQ(out(), (Lines{"callbrowser_ack u1", zero}));
    EXPECT_EQ(daemon_state.range_start_tsc, 17u);
    EXPECT_EQ(daemon_state.filter_position_tsc, DAEMON_TSC_MAX);
    // This form takes an address and a name before the eight numbers and the id. The summarize
    // reply shows that it takes exactly those words and leaves the next one to run.
    cmd("callstats_name_pc 1 2 4096 main 0 0 1 0 0 0 1 0 u2 summarize");
    EXPECT_EQ(out(), (Lines{"callbrowser_ack u2", zero, "tasksummarizer_results", "tasksummarizer_end"}));
    xswitch_values[XSW_SearchCommandUIDs] = 0;
    cmd("callstats_noclip 1 2 3 4");
    EXPECT_EQ(out(), (Lines{zero}));
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, ExportTarget) {
    cmd("export \"/tmp/a b.csv\" res local");
    EXPECT_STREQ(daemon_state.export_path, "/tmp/a b.csv");
    EXPECT_STREQ(daemon_state.export_name, "res");
    EXPECT_TRUE(daemon_state.export_local);
    cmd("export_any /tmp/x.zoq n2");
    EXPECT_STREQ(daemon_state.export_path, "/tmp/x.zoq");
    EXPECT_TRUE(daemon_state.export_local); // kept without a third word
    cmd("export /tmp/y n3 remote");
    EXPECT_FALSE(daemon_state.export_local);
    // Without words the command drops the target: path and name both go back to null.
    cmd("export");
    EXPECT_EQ(daemon_state.export_path, nullptr);
    EXPECT_EQ(daemon_state.export_name, nullptr);
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, NextcallDoesNothingHere) {
    cmd("nextcall nextcall_more");
    EXPECT_TRUE(out().empty());
    EXPECT_TRUE(err().empty());
}

TEST_F(Interpreter, EventLogCommands) {
    // The buffer size outlives the test, so it is kept here and put back at the end.
    uint32_t before = VELOR_GetBufferSize();
    cmd("resize_velor_buffer 0x200000");
    EXPECT_EQ(VELOR_GetBufferSize(), 0x200000u);
    cmd("resize_velor_buffer 12"); // below the smallest buffer: refused
    EXPECT_EQ(VELOR_GetBufferSize(), 0x200000u);
    // This is 2^32, one more than 32 bits hold; cut to 32 bits it would become 0.
    cmd("resize_velor_buffer 0x100000000"); // does not fit: refused
    EXPECT_EQ(VELOR_GetBufferSize(), 0x200000u);

    namespace fs = std::filesystem;
    fs::path dir = fs::path(::testing::TempDir()) / ("interp_wez_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::string line = "dump_wez " + dir.string();
    cmd(line.c_str());
    int dumps = 0;
    for (const auto &entry : fs::directory_iterator(dir))
        dumps += entry.path().extension() == ".wez";
    // The directory is named after the process id and used only here, so the one dump found is
    // from this command.
    EXPECT_EQ(dumps, 1);
    fs::remove_all(dir);
    cmd("resize_velor_buffer 0");
    VELOR_SetBufferSize(before);
    EXPECT_TRUE(err().empty());
}

} // namespace
