/*
 * Checks a per-thread event log by writing events, dumping them and comparing the decoded dump
 * with what was logged. Most cases log on a new thread, which starts with a fresh log and dumps it
 * itself; the test thread joins it and then reads the file named after the thread's id. Records
 * lie end to end as 32-bit words with the type word last, so a dump can be read back from its
 * write position. The buffer size is a process-wide default that the fixture saves and restores,
 * while sizes taken from the environment are tested in child processes because they are settled
 * once.
 */
#include "foundation/velor.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <pthread.h>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "velor_dump_reader.h"
#include "test_files.h"

namespace {


std::string dump_path(const std::string &dir, uint32_t tid) { return dir + "/" + std::to_string(tid) + ".wez"; }

// Runs body on a thread of its own (a fresh log), dumps that thread into dir
// and reads the dump back.
template <class F> VelorDump log_and_dump(const std::string &dir, F body) {
    uint32_t tid = 0;
    std::thread t([&] {
        // The file is named after the system's thread id, which only the thread itself can ask for
        // here, so it is handed out through the captured variable.
        tid = velor_os_thread_id();
        body();
        VELOR_DumpThread(dir.c_str());
    });
    // After the join the dump is complete and tid can be read without a lock.
    t.join();
    return velor_read_dump(dump_path(dir, tid));
}

// Gives the path of the running program, or an empty string when the link cannot be read. readlink
// adds no terminator, so the string is built from the returned length.
std::string self_exe() {
    char buf[4096] = {};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Resizing makes the new size the default for new threads: each test puts
// the size back (from a thread of its own, whose buffer it reallocates).
class VelorTest : public DirTest {
protected:
    void SetUp() override {
        DirTest::SetUp();
        size_ = VELOR_GetBufferSize();
    }
    void TearDown() override {
        std::thread t([this] { VELOR_SetBufferSize(size_); });
        t.join();
        DirTest::TearDown();
    }
    uint32_t size_ = 0;
};

// ---- Sizes from the environment ----

struct SizeCase {
    const char *text;
    uint32_t with_suffix; // VELOR_ParseLogSize
    uint32_t plain;       // VELOR_ParseLogBytes
};

// A result of 0 means refused. Suffixes count in powers of 1024, so "64k" is 64 * 1024 = 65536 and
// "3g" is 3221225472, which still fits 32 bits, while "4G" is 4294967296 and does not.
// VELOR_ParseLogBytes takes digits only, so each suffixed text gives 0 there. The smallest size
// accepted is the margin itself, 16664.
TEST(VelorSizeText, ParsesSuffixesAndRefusesTooSmallOrTooLarge) {
    const SizeCase cases[] = {
        {"64k", 65536, 0},
        {"64K", 65536, 0},
        {"3m", 3145728, 0},
        {"1G", 1073741824, 0},
        {"3g", 3221225472u, 0},
        {"16k", 0, 0},            // 16384 is below the margin
        {"4G", 0, 0},             // does not fit 32 bits
        {"16664", 16664, 16664},  // exactly the margin
        {"16663", 0, 0},          // one byte short of the margin
        {"16656", 0, 0},
        {"65536", 65536, 65536},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 0, 0},
        {"99999999999999999999", 0, 0},
        {"64kb", 0, 0},
        {"64 k", 0, 0},
        {"k", 0, 0},
        {"", 0, 0},
        {"0", 0, 0},
        {"0k", 0, 0},
        {"-65536", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(VELOR_ParseLogSize(c.text), c.with_suffix) << c.text;
        EXPECT_EQ(VELOR_ParseLogBytes(c.text), c.plain) << c.text;
    }
    EXPECT_EQ(VELOR_ParseLogSize(nullptr), 0u);
    EXPECT_EQ(VELOR_ParseLogBytes(nullptr), 0u);
}

// KYT_VELOR_LOG_SIZE is used if it parses, then KYT_VELOR_LOG_BYTES if that parses, and otherwise
// the default of 10485760 bytes.
struct EnvCase {
    const char *size;  // KYT_VELOR_LOG_SIZE or NULL
    const char *bytes; // KYT_VELOR_LOG_BYTES or NULL
    uint32_t expected;
};

class VelorEnvTest : public testing::TestWithParam<EnvCase> {};

// The size is settled once per process, so each case runs in a new process.
TEST_P(VelorEnvTest, FirstLogTakesItsSizeFromTheEnvironment) {
    // This style runs the test program anew for the child instead of continuing from a fork, so a
    // size already settled in the parent is not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const EnvCase c = GetParam();
    // The variables must be set before the first event, which creates the log and fixes its size.
    // The limit counts in words: for 65536 bytes it lies (65536 - 16664) / 4 = 12218 words after
    // the start. _Exit leaves without running exit handlers.
    EXPECT_EXIT(
        {
            if (c.size) setenv("KYT_VELOR_LOG_SIZE", c.size, 1); else unsetenv("KYT_VELOR_LOG_SIZE");
            if (c.bytes) setenv("KYT_VELOR_LOG_BYTES", c.bytes, 1); else unsetenv("KYT_VELOR_LOG_BYTES");
            VELOR_LogString("first", "event");
            VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
            bool ok = log && VELOR_GetBufferSize() == c.expected &&
                      log->limit == log->start + (c.expected - VELOR_MarginBytes) / 4;
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A refused value falls through without an error: "16k" is below the margin, so 70000 from the
// second variable is used. "64k" in the second variable has a suffix and is refused there, which
// leaves the default.
INSTANTIATE_TEST_SUITE_P(Sizes, VelorEnvTest,
                         testing::Values(EnvCase{"64k", nullptr, 65536}, EnvCase{"16k", nullptr, 10485760},
                                         EnvCase{"16k", "70000", 70000}, EnvCase{"4G", "20000", 20000},
                                         EnvCase{"64k", "20000", 65536}, EnvCase{nullptr, "16656", 10485760},
                                         EnvCase{nullptr, "16664", 16664}, EnvCase{nullptr, "64k", 10485760},
                                         EnvCase{nullptr, nullptr, 10485760}));

// ---- Dump header ----

TEST_F(VelorTest, DumpHeaderDescribesTheThreadAndItsBuffer) {
    uint32_t tid = 0;
    uintptr_t start = 0, write = 0;
    uint32_t high = 0;
    std::thread t([&] {
        tid = velor_os_thread_id();
        VELOR_LogString("command", "dump_wez D");
        // The log is reached through the thread's own slot, so its addresses are copied out while
        // the thread is still running. The event before this created the log.
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        start = reinterpret_cast<uintptr_t>(log->start);
        write = reinterpret_cast<uintptr_t>(log->write);
        high = log->tsc_high;
        VELOR_DumpThread(dir_.c_str());
    });
    t.join();
    VelorDump d = velor_read_dump(dump_path(dir_, tid));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.magic, 17);
    EXPECT_EQ(d.version, '7');
    EXPECT_EQ(d.thread_id, tid);
    // The header keeps only the low 32 bits of the addresses, which is enough for the differences
    // between them.
    EXPECT_EQ(d.start, static_cast<uint32_t>(start));
    EXPECT_EQ(d.write, static_cast<uint32_t>(write));
    // A wrap position of 0 says that the buffer has never wrapped, so the records are simply those
    // from start to write.
    EXPECT_EQ(d.wrap, 0u);
    EXPECT_EQ(d.tsc_high, high);
    EXPECT_EQ(d.path_size, 4096u);
    EXPECT_EQ(d.extra, 0u);
    EXPECT_EQ(d.module_path, self_exe());
    // The records follow 4158 bytes of header, and only the used part of the buffer is written.
    EXPECT_EQ(d.file_bytes, 4158 + (write - start));
    EXPECT_LE(d.start_ns, d.dump_ns);
    EXPECT_LE(d.start_counter, d.dump_counter);
    // The wall-clock values are nanoseconds since 1970: after 2020, before 2200.
    EXPECT_GT(d.dump_ns, 1577836800ull * 1000000000ull);
    EXPECT_LT(d.dump_ns, 7258118400ull * 1000000000ull);

    bool reached_start = false;
    auto records = velor_records(d, &reached_start);
    EXPECT_TRUE(reached_start);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 4u);
    EXPECT_EQ(records[0].name, "command");
    EXPECT_EQ(records[0].text, "dump_wez D");
    // (roundup4(len + 1) << 16) | name bytes
    EXPECT_EQ(d.words[d.words.size() - 2], (12u << 16) | 8u);
}

// Asking for a dump creates neither a log nor a directory. The first thread has logged nothing,
// and the second has an event but nowhere to put the file.
TEST_F(VelorTest, NothingIsWrittenForAThreadWithoutALogOrAMissingDirectory) {
    uint32_t tid = 0;
    std::thread t([&] {
        tid = velor_os_thread_id();
        VELOR_DumpThread(dir_.c_str());
    });
    t.join();
    struct stat st;
    EXPECT_NE(stat(dump_path(dir_, tid).c_str(), &st), 0);

    std::string missing = dir_ + "/no/such/dir";
    std::thread t2([&] {
        tid = velor_os_thread_id();
        VELOR_LogBool(1);
        VELOR_DumpThread(missing.c_str());
    });
    t2.join();
    EXPECT_NE(stat(dump_path(missing, tid).c_str(), &st), 0);
}

TEST_F(VelorTest, DumpIsNeverWrittenThroughASymbolicLink) {
    uint32_t tid = 0;
    std::string target = dir_ + "/target";
    std::thread t([&] {
        tid = velor_os_thread_id();
        VELOR_LogBool(1);
        // The link is placed at the very name the dump will use and points to a file that does not
        // exist, so a dump that followed it would create the target. A failed assertion here only
        // leaves the lambda, not the test.
        ASSERT_EQ(symlink(target.c_str(), dump_path(dir_, tid).c_str()), 0);
        VELOR_DumpThread(dir_.c_str());
    });
    t.join();
    struct stat st;
    EXPECT_NE(stat(target.c_str(), &st), 0) << "the dump followed the link";
    // lstat looks at the link itself, where stat would report on its target. The link must also
    // not have been replaced by a regular file.
    ASSERT_EQ(lstat(dump_path(dir_, tid).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---- Record layouts ----

TEST_F(VelorTest, EveryRecordKindReadsBack) {
    VelorDump d = log_and_dump(dir_, [] {
        VELOR_LogString("str", "text");
        VELOR_LogPhase("phase", nullptr);
        VELOR_LogPhase("abcd", "");
        VELOR_LogValue6("v6", 6);
        VELOR_LogValue7("v7", 7);
        VELOR_LogValue8("v8", 8);
        VELOR_LogValue9("v9", 9);
        VELOR_LogValue10("v10", 10);
        VELOR_LogValue11("v11", 0xFFFFFFFFu);
        VELOR_LogValue12("v12", 0x89ABCDEFu, 0x01234567u);
        VELOR_LogValue13("v13", 13, 0);
        VELOR_LogValue14("v14", 14, 1);
        VELOR_LogValue15("v15", 15, 2);
        VELOR_LogValue16("v16", 16, 3);
        VELOR_LogValue17("v17", 17, 4);
        VELOR_LogBool(1);
        VELOR_LogBool(0);
        VELOR_LogBool(7);
        VELOR_FunctionExitAt(reinterpret_cast<const void *>(0x123456789ABCull));
        VELOR_FunctionEntry();
        VELOR_FunctionExit();
        VELOR_LogNamedValue("", nullptr, 4, 0);
        VELOR_LogNamedValue(nullptr, "x", 18, 9);
    });
    ASSERT_TRUE(d.ok);
    bool reached_start = false;
    auto r = velor_records(d, &reached_start);
    EXPECT_TRUE(reached_start);
    // Three texts, twelve values, three bools, three function records and two named values make
    // 23.
    ASSERT_EQ(r.size(), 23u);
    for (const auto &rec : r) EXPECT_TRUE(rec.padding_ok) << rec.name;

    EXPECT_EQ(r[0].type, 4u);
    EXPECT_EQ(r[0].name, "str");
    EXPECT_EQ(r[0].name_bytes, 4u);
    EXPECT_EQ(r[0].text, "text");
    EXPECT_EQ(r[0].text_bytes, 8u);

    EXPECT_EQ(r[1].type, 5u);
    EXPECT_FALSE(r[1].has_text);
    // "phase" needs 6 bytes with its terminator and is padded to 8. A null text is left out
    // altogether, unlike the empty one in the next record.
    EXPECT_EQ(r[1].name_bytes, 8u);

    // A four-character name takes a second chunk for its terminator; an
    // empty string takes one chunk.
    EXPECT_EQ(r[2].name, "abcd");
    EXPECT_EQ(r[2].name_bytes, 8u);
    EXPECT_TRUE(r[2].has_text);
    EXPECT_EQ(r[2].text_bytes, 4u);

    // The two-word values join as high << 32 | low, with the low word passed first: 14 and 1 give
    // (1 << 32) | 14.
    const uint64_t values[] = {6, 7, 8, 9, 10, 0xFFFFFFFFu, 0x0123456789ABCDEFull, 13, (1ull << 32) | 14,
                               (2ull << 32) | 15, (3ull << 32) | 16, (4ull << 32) | 17};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(r[3 + i].type, static_cast<uint32_t>(6 + i));
        EXPECT_EQ(r[3 + i].name, "v" + std::to_string(6 + i));
        EXPECT_EQ(r[3 + i].value, values[i]);
    }
    // The type tells true from false, 20 or 21, while the value word keeps the argument as given,
    // so 7 is a true record with the value 7.
    EXPECT_EQ(r[15].type, 20u);
    EXPECT_EQ(r[15].value, 1u);
    EXPECT_EQ(r[16].type, 21u);
    EXPECT_EQ(r[16].value, 0u);
    EXPECT_EQ(r[17].type, 20u);
    EXPECT_EQ(r[17].value, 7u);
    EXPECT_EQ(r[18].type, 2u);
    EXPECT_EQ(r[18].value, 0x56789ABCu); // the address's low 32 bits
    EXPECT_EQ(r[19].type, 1u);
    EXPECT_EQ(r[20].type, 2u);
    EXPECT_NE(r[19].value, 0u); // the caller's return address
    EXPECT_EQ(r[21].name_bytes, 4u);
    EXPECT_FALSE(r[21].has_text);
    EXPECT_EQ(r[22].type, 18u);
    EXPECT_EQ(r[22].name, "");
    EXPECT_EQ(r[22].depth, 9u);

    // All but counter-high records start with the counter's low word, which
    // does not go backwards within one high word.
    auto all = velor_records(d, nullptr, true);
    for (size_t i = 1; i < all.size(); ++i)
        if (all[i].type != 3 && all[i - 1].type != 3) {
            EXPECT_GE(all[i].low, all[i - 1].low);
        }
}

// The records of literals are those of the same texts logged by name: each
// pair below is one record written both ways, over the lengths around a
// word's end (a terminator that fills a word, one that takes a new word).
TEST_F(VelorTest, LiteralRecordsAreTheRecordsOfTheirTextsByName) {
    // The literals are static so that the lambda below can use them without capturing anything.
    static constexpr VELOR_Literal kEmpty("");
    static constexpr VELOR_Literal k1("a");
    static constexpr VELOR_Literal k3("abc");
    static constexpr VELOR_Literal k4("abcd");
    static constexpr VELOR_Literal k5("abcde");
    static constexpr VELOR_Literal k8("StartTsc");
    static constexpr VELOR_Literal k35("IdleNotifier::notifySocketActivity");
    VelorDump d = log_and_dump(dir_, [] {
        VELOR_LogString("", "");
        VELOR_LogStringOf(kEmpty, kEmpty);
        VELOR_LogString("a", "abcd");
        VELOR_LogStringOf(k1, k4);
        VELOR_LogString("abc", "abcde");
        VELOR_LogStringOf(k3, k5);
        VELOR_LogString("IdleNotifier::notifySocketActivity", "StartTsc");
        VELOR_LogStringOf(k35, k8);
        VELOR_LogValue12("StartTsc", 0x89ABCDEFu, 0x01234567u);
        VELOR_LogValue64Of<12>(k8, 0x89ABCDEFu, 0x01234567u);
        VELOR_LogValue12("", 0, 0);
        VELOR_LogValue64Of<12>(kEmpty, 0, 0);
        VELOR_LogValue17("abcd", 0xFFFFFFFFu, 0xFFFFFFFFu);
        VELOR_LogValue64Of<17>(k4, 0xFFFFFFFFu, 0xFFFFFFFFu);
        VELOR_LogValue13("abcde", 1, 2);
        VELOR_LogValue64Of<13>(k5, 1, 2);
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d, nullptr);
    ASSERT_EQ(r.size(), 16u);
    // Even places hold the record logged by name and odd places its twin from literals, so i steps
    // by two.
    for (size_t i = 0; i < r.size(); i += 2) {
        const VelorDumpRecord &by_name = r[i], &literal = r[i + 1];
        EXPECT_EQ(literal.type, by_name.type) << i;
        EXPECT_EQ(literal.name, by_name.name) << i;
        EXPECT_EQ(literal.name_bytes, by_name.name_bytes) << i;
        EXPECT_EQ(literal.has_text, by_name.has_text) << i;
        EXPECT_EQ(literal.text, by_name.text) << i;
        EXPECT_EQ(literal.text_bytes, by_name.text_bytes) << i;
        EXPECT_EQ(literal.value, by_name.value) << i;
        EXPECT_TRUE(literal.padding_ok) << i;
        EXPECT_TRUE(by_name.padding_ok) << i;
    }
    // The name has 35 characters, so its terminator exactly fills the ninth word: 36 bytes.
    EXPECT_EQ(r[6].name_bytes, 36u);
    EXPECT_EQ(r[8].value, 0x0123456789ABCDEFull);
    // Every record a word count of its own: the two ways write the same number of words.
    auto all = velor_records(d, nullptr, true);
    // A counter-high record can turn up between any two events when the counter's high word
    // changes. Each takes two words, which are subtracted so that the total below does not depend
    // on timing.
    size_t words = 0;
    for (const auto &rec : all)
        if (rec.type == 3) words += 2;
    // A text record has 3 words besides its strings and a 64-bit value record has 5. "a" with
    // "abcd" is thus 3 + 1 + 2 = 6, and "StartTsc" as a value's name gives 5 + 3 = 8. The eight
    // pairs together make 120 words.
    EXPECT_EQ(d.words.size() - words,
              2 * ((3 + 1 + 1) + (3 + 1 + 2) + (3 + 1 + 2) + (3 + 9 + 3)) + 2 * ((5 + 3) + (5 + 1) + (5 + 2) + (5 + 2)));
}

TEST_F(VelorTest, NamesAndStringsAreCutToTheirCaps) {
    std::string long_name(300, 'n');
    std::string long_text(20000, 't');
    // A text keeps 16383 characters plus a terminator, so index 16382 is the last one to survive.
    // The X there shows a cut that is one character off.
    long_text[16382] = 'X';
    // These two lengths are exactly at the caps, 255 and 16383, and must come through whole.
    std::string name255(255, 'a');
    std::string text16383(16383, 'b');
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_LogString(long_name.c_str(), long_text.c_str());
        VELOR_LogString(name255.c_str(), text16383.c_str());
        VELOR_LogValue6(long_name.c_str(), 1);
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].name, long_name.substr(0, 255));
    EXPECT_EQ(r[0].name_bytes, 256u);
    EXPECT_EQ(r[0].text, long_text.substr(0, 16383));
    EXPECT_EQ(r[0].text.back(), 'X');
    EXPECT_EQ(r[0].text_bytes, 16384u);
    EXPECT_EQ(r[1].name, name255);
    EXPECT_EQ(r[1].name_bytes, 256u);
    EXPECT_EQ(r[1].text, text16383);
    EXPECT_EQ(r[1].text_bytes, 16384u);
    EXPECT_EQ(r[2].name_bytes, 256u);
}

// Turns a plain argument list into the va_list that VELOR_LogFormatted takes, which lets the cases
// below pass a null format and a type of their choice.
void log_formatted(const char *name, uint32_t type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    VELOR_LogFormatted(name, type, format, args, 0);
    va_end(args);
}

TEST_F(VelorTest, FormattedRecords) {
    std::string big(200, 'q');
    std::string huge(17000, 'h');
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_LogStringf("f", "%d-%s", 42, "x");
        // A null format must not reach the formatter; the record gets the text "(null)" instead.
        log_formatted("null", 4, nullptr);
        log_formatted("pass", 4, "%s", "100%d");  // taken as it is
        VELOR_LogPhasef("big", "<%s>", big.c_str()); // beyond the local buffer
        VELOR_LogStringf("huge", "%s!", huge.c_str());
        // 127 characters and a terminator make 128 bytes, and the next text is one longer. The
        // temporary strings live until the end of each call.
        VELOR_LogStringf("exact127", "%s", std::string(127, 'e').c_str());
        VELOR_LogStringf("len128", "%s.", std::string(127, 'e').c_str());
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d);
    ASSERT_EQ(r.size(), 7u);
    EXPECT_EQ(r[0].text, "42-x");
    EXPECT_EQ(r[1].text, "(null)");
    EXPECT_EQ(r[2].text, "100%d");
    EXPECT_EQ(r[3].type, 5u);
    EXPECT_EQ(r[3].text, "<" + big + ">");
    // Formatted text obeys the same cap as plain text, so the closing "!" of the 17001 characters
    // is lost.
    EXPECT_EQ(r[4].text, huge.substr(0, 16383));
    EXPECT_EQ(r[5].text.size(), 127u);
    EXPECT_EQ(r[6].text, std::string(127, 'e') + ".");
}

TEST_F(VelorTest, ScopesNestAndEndOnlyWhenBegun) {
    // The depth lives in the scope object and not in the thread's log. The worker changes it, and
    // the test thread reads it only after the join inside log_and_dump.
    VELOR_Scope *scope = VELOR_ScopeCreate("scope");
    ASSERT_NE(scope, nullptr);
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_ScopeEnd(scope); // depth 0: nothing
        VELOR_ScopeBegin(scope, "outer");
        VELOR_ScopeBeginf(scope, "inner %d", 2);
        VELOR_ScopeEndText(scope, "done");
        VELOR_ScopeEndf(scope, "%s", "all");
        VELOR_ScopeEndf(scope, "%s", "extra"); // depth 0: nothing
        VELOR_ScopeBegin(scope, nullptr);
        VELOR_ScopeEnd(scope);
    });
    EXPECT_EQ(scope->depth, 0u);
    VELOR_ScopeFree(scope);
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d);
    ASSERT_EQ(r.size(), 6u);
    // Eight calls leave six records, because an end at depth 0 writes nothing and does not take
    // the depth below 0. A begin raises the depth before writing it and an end lowers it
    // afterwards, so a matching pair carries the same number.
    const struct {
        uint32_t type, depth;
        const char *text;
    } expected[] = {{18, 1, "outer"}, {18, 2, "inner 2"}, {19, 2, "done"}, {19, 1, "all"}, {18, 1, nullptr},
                    {19, 1, nullptr}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(r[i].type, expected[i].type) << i;
        EXPECT_EQ(r[i].name, "scope") << i;
        EXPECT_EQ(r[i].depth, expected[i].depth) << i;
        EXPECT_EQ(r[i].has_text, expected[i].text != nullptr) << i;
        if (expected[i].text) {
            EXPECT_EQ(r[i].text, expected[i].text) << i;
        }
    }
}

TEST_F(VelorTest, ACounterHighChangeInsertsARecordWithTheOldHighWord) {
    uint32_t old_high = 0, new_high = 0;
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_LogBool(1);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        new_high = log->tsc_high;
        // Changing the remembered high word makes the next event find a difference from the real
        // counter, as if the low word had just overflowed.
        old_high = new_high ^ 0x5A5A;
        log->tsc_high = old_high;
        VELOR_LogValue6("after", 1);
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d, nullptr, true);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].type, 3u);
    // The inserted record holds the high word of the records before it, while the header's
    // tsc_high belongs to the newest ones. A reader working back from the end starts with the
    // header's value and changes to the old one on meeting this record.
    EXPECT_EQ(r[1].low, old_high);
    EXPECT_EQ(r[2].name, "after");
    EXPECT_EQ(d.tsc_high, new_high);
}

// ---- Re-entrancy ----

volatile sig_atomic_t handler_ran = 0;
// Logs an event in the middle of the open record. The flag proves that the handler ran, so that
// the missing event was dropped and not simply never attempted.
void logging_handler(int) {
    VELOR_LogString("from", "signal handler");
    handler_ran = 1;
}

TEST_F(VelorTest, AnEventLoggedWhileARecordIsOpenIsDropped) {
    struct sigaction sa{}, old{};
    sa.sa_handler = logging_handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    uint32_t tid = 0;
    std::thread t([&] {
        tid = velor_os_thread_id();
        VELOR_LogValue6("before", 1);
        // From here until in_record is cleared the record is open, and each further attempt to
        // begin one on this thread gets null.
        VELOR_ThreadLog *log = VELOR_BeginRecord();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(VELOR_BeginRecord(), nullptr);
        VELOR_LogString("nested", "call");
        pthread_kill(pthread_self(), SIGUSR1); // delivered before pthread_kill returns
        // Finish the open record by hand: a bool record.
        log->write[1] = 5;
        // Word 0 belongs to the counter reading, so the value goes into word 1 and the type, which
        // must come last, into word 2.
        log->write[2] = 20;
        // The write position moves before the flag is cleared. In the other order, an event from a
        // signal handler in between would start on the same words and overwrite this record.
        log->write += 3;
        log->in_record = 0;
        VELOR_LogValue6("after", 2);
        VELOR_DumpThread(dir_.c_str());
    });
    t.join();
    // The former handler is put back only after the thread has ended, since the signal is sent by
    // that thread.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(handler_ran, 1);
    VelorDump d = velor_read_dump(dump_path(dir_, tid));
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].name, "before");
    EXPECT_EQ(r[1].type, 20u);
    EXPECT_EQ(r[1].value, 5u);
    EXPECT_EQ(r[2].name, "after");
}

// Checks both paths: the first event also creates the log, and the second finds it ready.
// Different errno values keep the two results apart.
TEST(VelorErrno, BeginningARecordKeepsErrno) {
    std::thread t([] {
        errno = EBADF;
        VELOR_LogString("x", "y"); // creates the log
        EXPECT_EQ(errno, EBADF);
        errno = ENOENT;
        VELOR_LogString("x", "y");
        EXPECT_EQ(errno, ENOENT);
    });
    t.join();
}

// ---- Wrap-around and resizing ----

TEST_F(VelorTest, ARecordBegunPastTheLimitWrapsAndTheDumpHoldsTheWholeSpan) {
    // Leaves 4000 bytes, or 1000 words, before the limit. With five-word records the 201st may
    // still start exactly at the limit and ends 5 words past it, at 4020 bytes; the next one
    // wraps. A counter-high record in between shifts these numbers a little.
    const uint32_t size = VELOR_MarginBytes + 4000;
    uintptr_t start = 0;
    int count = 0;
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_SetBufferSize(size);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        // The address is taken after the resize, because resizing replaces the buffer.
        start = reinterpret_cast<uintptr_t>(log->start);
        // Each record takes 5 words; log until the buffer has wrapped twice.
        int wraps = 0;
        uint32_t *last_write = log->write;
        while (wraps < 2) {
            VELOR_LogValue6("seq", static_cast<uint32_t>(count++));
            // The write position only moves back when a record has wrapped to the start.
            if (log->write < last_write) ++wraps;
            last_write = log->write;
        }
        VELOR_LogValue6("seq", static_cast<uint32_t>(count++));
        // The limit holds: no record starts beyond it.
        EXPECT_LE(log->write, log->limit + 5);
    });
    ASSERT_TRUE(d.ok);
    ASSERT_NE(d.wrap, 0u);
    EXPECT_EQ(d.start, static_cast<uint32_t>(start));
    // After a wrap the dump reaches to the wrap position and not just to the write position, so
    // the older records behind the newest ones are included.
    EXPECT_EQ(d.file_bytes, 4158 + static_cast<size_t>(d.wrap - d.start));
    EXPECT_LE(d.file_bytes, 4158 + size);
    // The wrap position lies past the limit, in the margin.
    EXPECT_GT(d.wrap - d.start, size - VELOR_MarginBytes);

    // The words from the start to the write position are the newer part, and those from there to
    // the wrap position the older one. The older part may begin inside a record that was partly
    // written over.
    auto newer = velor_events(velor_walk(d.words, 0, d.write_index()));
    auto older = velor_events(velor_walk(d.words, d.write_index(), d.wrap_index()));
    ASSERT_FALSE(newer.empty());
    ASSERT_FALSE(older.empty());
    EXPECT_EQ(newer.back().value, static_cast<uint64_t>(count - 1));
    for (size_t i = 1; i < newer.size(); ++i) EXPECT_EQ(newer[i].value, newer[i - 1].value + 1);
    // The older data ends with the record just before the first one at start.
    EXPECT_EQ(older.back().value + 1, newer.front().value);
    // The last 20 older records are enough here: the buffer holds about 200, and the ones nearest
    // the write position may be damaged.
    for (size_t i = older.size() - 20; i < older.size(); ++i) {
        EXPECT_EQ(older[i].name, "seq");
        EXPECT_EQ(older[i].value, older[i - 1].value + 1);
    }
}

// Records written back to back at one counter reading: each is the record
// it is alone, in order, with the run's low word; a run that meets the limit
// wraps between two of its records, and the dump holds both sides whole.
TEST_F(VelorTest, ARunOfRecordsSharesOneReadingAndWrapsBetweenItsRecords) {
    static constexpr VELOR_Literal kStep("IdleNotifier::notifyTimers");
    static constexpr VELOR_Literal kCall("call");
    static constexpr VELOR_Literal kSeq("seq");
    static constexpr VELOR_Literal kNext("SearchedPages");
    const uint32_t size = VELOR_MarginBytes + 4000;
    uint32_t runs = 0;
    int wraps = 0;
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_SetBufferSize(size);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        uint32_t *last_write = log->write;
        // Runs of one, two and three records, until the buffer wrapped twice.
        while (wraps < 2) {
            // The run number alone fixes the run's length, so the check below can work out from
            // the value it reads how many records to expect.
            uint32_t n = runs % 3 + 1;
            if (n == 2) {
                VELOR_LogValue64PairOf<12>(kSeq, runs, 7, kNext, runs, 8);
            } else {
                VELOR_ThreadLog *l = VELOR_BeginRecord();
                ASSERT_NE(l, nullptr);
                // Writing starts one word in because the first word holds the counter reading. The
                // returned position is where the record ends, and it must go to VELOR_NextRecord
                // or VELOR_EndRecord, which need it to go on or to close.
                uint32_t *w = VELOR_PutValue64Of<12>(l->write + 1, kSeq, runs, 7);
                for (uint32_t k = 1; k < n; k++)
                    w = VELOR_PutStringOf(VELOR_NextRecord(l, w), kStep, kCall);
                // Ending the run stores the new write position and clears in_record; until then
                // other events on this thread are refused.
                VELOR_EndRecord(l, w);
            }
            ++runs;
            if (log->write < last_write) ++wraps;
            last_write = log->write;
            EXPECT_EQ(log->in_record, 0);
        }
    });
    ASSERT_TRUE(d.ok);
    ASSERT_NE(d.wrap, 0u);
    auto r = velor_records(d, nullptr);
    ASSERT_GT(r.size(), 100u);
    // From the first whole run on (the oldest records were written over),
    // every run in order, each record whole, one low word a run.
    size_t i = 0;
    while (i < r.size() && !(r[i].name == "seq" && (r[i].value & 0xFFFFFFFFu) % 3 == 0)) ++i;
    // A run whose number divides by 3 is a single record (0 % 3 + 1 = 1), so starting at one
    // avoids a run whose first records have been written over.
    ASSERT_LT(i, r.size());
    // The value's high word is the constant 7; the cast drops it and leaves the run number.
    uint32_t expect = static_cast<uint32_t>(r[i].value);
    size_t seen = 0;
    while (i < r.size()) {
        uint32_t n = expect % 3 + 1;
        ASSERT_LE(i + n, r.size()) << expect;
        const VelorDumpRecord &head = r[i];
        EXPECT_EQ(head.type, 12u);
        EXPECT_EQ(head.name, "seq");
        EXPECT_EQ(head.value, (7ull << 32) | expect);
        for (uint32_t k = 1; k < n; k++) {
            const VelorDumpRecord &rec = r[i + k];
            // The records of a run share one counter reading, even where the buffer wrapped
            // between them.
            EXPECT_EQ(rec.low, head.low) << expect;
            if (n == 2) {
                EXPECT_EQ(rec.type, 12u);
                EXPECT_EQ(rec.name, "SearchedPages");
                EXPECT_EQ(rec.value, (8ull << 32) | expect);
            } else {
                EXPECT_EQ(rec.type, 4u);
                EXPECT_EQ(rec.name, "IdleNotifier::notifyTimers");
                EXPECT_EQ(rec.text, "call");
            }
            EXPECT_TRUE(rec.padding_ok);
        }
        i += n;
        ++expect;
        ++seen;
    }
    // Reaching the total count shows that no run is missing at the newest end either.
    EXPECT_EQ(expect, runs);
    EXPECT_GT(seen, 50u);
}

TEST_F(VelorTest, LargestRecordsFitTheMarginOfTheSmallestBuffer) {
    // The smallest buffer with the largest records and counter-high records
    // before each: every record stays inside the buffer (checked under ASan).
    std::string name(300, 'n'), text(20000, 't');
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_SetBufferSize(VELOR_MinBufferBytes);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        // In the smallest buffer nothing remains before the limit, so each record after the first
        // has to wrap to the start.
        EXPECT_EQ(log->limit, log->start);
        for (int i = 0; i < 5; ++i) {
            // Flipping a bit of the remembered high word forces a counter-high record before each
            // scope record, the worst case for space.
            log->tsc_high ^= 1;
            VELOR_Scope scope{name.data(), 0};
            VELOR_ScopeBegin(&scope, text.c_str());
            EXPECT_LE(reinterpret_cast<char *>(log->write), reinterpret_cast<char *>(log->start) + VELOR_MinBufferBytes);
        }
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_walk(d.words, 0, d.write_index());
    // Each round overwrites the one before, so only the last pair is left.
    ASSERT_EQ(r.size(), 2u); // counter-high and scope
    EXPECT_EQ(r[1].type, 18u);
    EXPECT_EQ(r[1].text_bytes, 16384u);
    EXPECT_EQ(d.file_bytes, 4158 + static_cast<size_t>(d.wrap - d.start));
    // The margin is filled to the byte: 8 for the counter-high record, 256 for the name, 16384 for
    // the text and 16 for the counter, depth, sizes and type words make 16664. A longer record or
    // a larger cap needs a larger margin.
    EXPECT_EQ(d.wrap - d.start, VELOR_MarginBytes);
}

TEST_F(VelorTest, ResizingRefusesSmallSizesAndOtherwiseDiscardsTheRecords) {
    uint32_t before = VELOR_GetBufferSize();
    VelorDump d = log_and_dump(dir_, [&] {
        VELOR_LogValue6("kept", 1);
        // All three sizes are below the margin. A refused size must leave the default, the buffer
        // and the record already in it untouched.
        VELOR_SetBufferSize(1000);
        VELOR_SetBufferSize(VELOR_MarginBytes - 1);
        VELOR_SetBufferSize(16656);
        EXPECT_EQ(VELOR_GetBufferSize(), before);
        VELOR_LogValue6("kept", 2);
    });
    ASSERT_TRUE(d.ok);
    auto r = velor_records(d);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].value, 2u);

    d = log_and_dump(dir_, [&] {
        VELOR_LogValue6("dropped", 1);
        // An accepted size replaces the buffer, so the first record is gone and logging must work
        // again at once. The limit is now (100000 - 16664) / 4 = 20834 words after the start.
        VELOR_SetBufferSize(100000);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        EXPECT_EQ(log->in_record, 0);
        EXPECT_EQ(log->usable, 1);
        EXPECT_EQ(log->limit, log->start + (100000 - VELOR_MarginBytes) / 4);
        VELOR_LogValue6("new", 2);
    });
    ASSERT_TRUE(d.ok);
    r = velor_records(d);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].name, "new");
    EXPECT_EQ(VELOR_GetBufferSize(), 100000u);

    // New threads get the new size.
    std::thread t([] {
        // A new thread has no log until its first event, so the slot is read after this one.
        VELOR_LogBool(1);
        VELOR_ThreadLog *log = *VELOR_GetThreadSlot();
        EXPECT_EQ(log->limit, log->start + (100000 - VELOR_MarginBytes) / 4);
    });
    t.join();
}

// ---- Threads ----

TEST_F(VelorTest, EachThreadHasItsOwnLogAndDump) {
    constexpr int kThreads = 6;
    uint32_t tids[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of tids, which is read after the joins.
        threads.emplace_back([&, i] {
            tids[i] = velor_os_thread_id();
            for (int k = 0; k < 500; ++k) VELOR_LogValue8("thread", static_cast<uint32_t>(i));
            VELOR_ThreadLog *log = VELOR_GetThreadLog();
            EXPECT_EQ(log->thread_id, tids[i]);
            VELOR_DumpThread(dir_.c_str());
        });
    }
    for (auto &t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
        VelorDump d = velor_read_dump(dump_path(dir_, tids[i]));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.thread_id, tids[i]);
        auto r = velor_records(d);
        ASSERT_EQ(r.size(), 500u);
        // Every record carries its thread's index, so a single event that strayed into another log
        // would show up here.
        for (const auto &rec : r) ASSERT_EQ(rec.value, static_cast<uint64_t>(i));
    }
}

TEST(VelorDumpDirectory, KeepsACopyAndClears) {
    std::string dir = "/some/dir";
    VELOR_SetDumpDirectory(dir.c_str());
    // Changing the caller's string after the call shows that the directory was copied and not just
    // pointed to.
    dir[1] = 'X';
    EXPECT_STREQ(VELOR_GetDumpDirectory(), "/some/dir");
    VELOR_SetDumpDirectory(nullptr);
    EXPECT_EQ(VELOR_GetDumpDirectory(), nullptr);
}

// ---- Shared libraries ----

typedef void (*set_version_fn)(int);
typedef const VELOR_RegistrationTable *(*get_table_fn)();

TEST(VelorSharedLibrary, ALibraryThatAsksForVersion2GetsTheTable) {
    // With RTLD_LOCAL the library's symbols stay out of the general lookup, so its two helpers are
    // fetched through the handle.
    void *lib = dlopen(VELOR_TESTLIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto set_version = reinterpret_cast<set_version_fn>(dlsym(lib, "velor_testlib_set"));
    auto table = reinterpret_cast<get_table_fn>(dlsym(lib, "velor_testlib_table"));
    ASSERT_TRUE(set_version && table);

    // The library asks for versions 1 and 3 first. Neither gets a table, so the null results show
    // that the version must match exactly and not merely be high enough.
    set_version(1);
    VELOR_RegisterSharedLibrary(lib);
    EXPECT_EQ(table(), nullptr);
    set_version(3);
    VELOR_RegisterSharedLibrary(lib);
    EXPECT_EQ(table(), nullptr);

    set_version(2);
    VELOR_RegisterSharedLibrary(lib);
    const VELOR_RegistrationTable *t = table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->version, 2u);
    // The table leads back to this program's own functions, so the library's events go into the
    // same thread logs.
    EXPECT_EQ(t->get_thread_log, &VELOR_GetThreadLog);
    EXPECT_EQ(t->get_thread_slot, &VELOR_GetThreadSlot);
    EXPECT_NE(t->globals, nullptr);
    EXPECT_NE(t->free_fn, nullptr);
    EXPECT_NE(t->calloc_fn, nullptr);
    EXPECT_EQ(t->end, 0u);
    // The library is closed last, because the helpers called above are code inside it.
    dlclose(lib);
}

} // namespace
