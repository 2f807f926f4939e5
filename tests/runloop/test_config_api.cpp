// The configuration text: parsing lines into entries, writing and quoting
// tokens, closing with its recorded error, and bad input from a file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "../common/config_events.h"
#include "foundation/genalloc.h"
#include "runloop/asynctracker.h"
#include "runloop/config_api.h"
#include "runloop/cxx_runloop.h"
#include "runloop/xswitch.h"

namespace {

namespace fs = std::filesystem;

// The two flags keep a null pointer apart from an empty string, which std::string alone cannot do.
// An item with a null value prints as "item k;", one with an empty value as "item k=;".
struct Entry {
    int32_t type;
    std::string key, value;
    bool has_key, has_value;
};

// The finish callbacks are plain functions, so they leave their results in these two globals.
// SetUp clears both, and a test that reads several files must clear them again between reads.
std::vector<Entry> seen;
int callbacks = 0;

// Flattens the entries into one string, so a single comparison covers their order, types, keys and
// values. A block b opened without a value gives "open b;". A type that is neither open nor close
// prints as an item.
std::string describe(const std::vector<Entry> &entries) {
    std::ostringstream out;
    for (const Entry &e : entries) {
        out << (e.type == CONFIG_BLOCK_OPEN ? "open" : e.type == CONFIG_BLOCK_CLOSE ? "close" : "item");
        if (e.has_key)
            out << " " << e.key;
        if (e.has_value)
            out << "=" << e.value;
        out << ";";
    }
    return out.str();
}

// Copies key and value inside the loop, so seen does not depend on how long the strings behind an
// atom stay valid. With no entries the loop body is not entered, but the call is still counted.
void collect(config_stream *stream) {
    callbacks++;
    config_atom atom;
    while (config_next(stream, &atom))
        seen.push_back(Entry{atom.type, atom.key ? atom.key : "", atom.value ? atom.value : "", atom.key != nullptr,
                             atom.value != nullptr});
}

// Skips the first block and collects the rest.
void skip_first_block(config_stream *stream) {
    callbacks++;
    config_atom atom;
    // The ASSERT macros return from the enclosing function, so they need one that returns void,
    // and they end this callback but not the test.
    ASSERT_TRUE(config_next(stream, &atom));
    ASSERT_EQ(atom.type, CONFIG_BLOCK_OPEN);
    // The skip starts after the block's open atom has been taken. The next atom is whatever
    // follows the matching close, and that close is not reported.
    config_skip_block(stream);
    while (config_next(stream, &atom))
        seen.push_back(Entry{atom.type, atom.key ? atom.key : "", atom.value ? atom.value : "", atom.key != nullptr,
                             atom.value != nullptr});
}

class ConfigText : public ::testing::Test {
protected:
    // The switches, the tracked operations and the run-loop objects outlive a test, so they are
    // put back here before the first stream is opened.
    void SetUp() override {
        xswitch_init();
        asynctracker_reset();
        Cxx_CreateTables();
        seen.clear();
        callbacks = 0;
        dir = testutil::test_dir();
    }
    void TearDown() override {
        // A count of zero shows that the streams opened in this process have been closed again. A
        // test that opens a writer and forgets config_close fails here.
        EXPECT_EQ(config_open_count(), 0);
        asynctracker_reset();
        // Needed after a test that changes a switch, such as the one that clears
        // XSW_ConfigTokenCloseFix.
        xswitch_init();
    }

    void pump() { testcommon::pump_config_events(); }

    // Takes text through a real file and returns the flattened entries. By the time pump returns,
    // fn must have run exactly once, for an empty file too, so seen and callbacks have to be clear
    // on entry.
    std::string read_text(const std::string &text, config_finish_fn fn = collect) {
        fs::path path = dir / "in.cfg";
        testutil::write_file(path, text);
        config_read_open(path.c_str(), fn);
        pump();
        EXPECT_EQ(callbacks, 1);
        return describe(seen);
    }

    static std::string file_text(const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path dir;
};

// A brace on a line of its own belongs to the key on the line before. That is why b comes out as
// "open b" and not as an item followed by a nameless block.
TEST_F(ConfigText, LinesBecomeItemsAndBlocks) {
    EXPECT_EQ(read_text("a = 1\nb\n{\nc = 2\n}\n"), "item a=1;open b;item c=2;close;");
}

// Pins the grammar. Blank and comment lines give nothing, and "key =" has no value rather than an
// empty one, which would print as "item key=;". Quotes make "=", braces and "#" plain text. A
// closing brace may share a line with a value, and the last line needs no line end.
TEST_F(ConfigText, ParsingTable) {
    const struct {
        const char *text;
        const char *entries;
    } cases[] = {
        {"", ""},
        {"# only a comment\n\n   \t\n", ""},
        {"key\n", "item key;"},
        {"key =\n", "item key;"},
        {"key = \n", "item key;"},
        {"  key  =  some value  \t\n", "item key=some value;"},
        {"key = value # comment\n", "item key=value;"},
        {"key = value\r\n", "item key=value;"},
        {"name {\n x = 1\n}\n", "open name;item x=1;close;"},
        {"name = v {\n}\n", "open name=v;close;"},
        {"outer {\n inner {\n  a\n }\n}\n", "open outer;open inner;item a;close;close;"},
        {"b {\nx = 1 }\n", "open b;item x=1;close;"},
        {"{\n}\n", "open;close;"},
        {"\"a key\" = \"a \\\"quoted\\\" value\"\n", "item a key=a \"quoted\" value;"},
        {"\"with = sign\" = \"x{y}#z\"\n", "item with = sign=x{y}#z;"},
        {"a\nb\n", "item a;item b;"},
        {"last", "item last;"},
    };
    for (const auto &c : cases) {
        // read_text describes everything in seen and expects a count of one, so a row would fail
        // on the leftovers of the row before it.
        seen.clear();
        callbacks = 0;
        EXPECT_EQ(read_text(c.text), c.entries) << c.text;
    }
}

// The skip has to count nesting. If the inner "}" ended it, "c" and a stray close would show up
// before "after = 2".
TEST_F(ConfigText, SkipBlockStepsOverNestedBlocks) {
    EXPECT_EQ(read_text("first {\n a {\n  b = 1\n }\n c\n}\nafter = 2\n", skip_first_block), "item after=2;");
}

// A file that cannot be opened still leads to one callback, so a caller waiting for the end of the
// read gets it, just with no entries.
TEST_F(ConfigText, MissingFileGivesNoEntries) {
    config_read_open((dir / "absent.cfg").c_str(), collect);
    pump();
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(seen.empty());
}

// No object has this id in the fresh tables, and the refusal comes back as false instead of ending
// the program.
TEST_F(ConfigText, ReadLineForAnUnknownObjectIsFalse) { EXPECT_FALSE(config_read_line(12345, "a = 1")); }

TEST_F(ConfigText, MalformedLinesAreReportedAndReadSafely) {
    // The long row is one byte over CONFIG_MAX_LINE. Since "y = 2" comes out right after "x = 1",
    // the tail of the long line is not taken for a line of its own.
    const struct {
        std::string text;
        const char *entries;
        const char *message;
    } cases[] = {
        {"a = \"open quote\n", "item a=open quote;", "line 1: quoted text without its closing quote"},
        {"a = \"ends in a backslash\\", "item a=ends in a backslash\\;", "line 1: quoted text without its closing quote"},
        {"}\nb = 1\n", "item b=1;", "line 1: \"}\" closes no block"},
        {"blk {\n a = 1\n", "open blk;item a=1;", "the file ends inside a block"},
        {"a\\b = 1\n", "item a;", "line 1: unexpected text ignored"},
        {"x = 1\n" + std::string(CONFIG_MAX_LINE + 1, 'k') + "\ny = 2\n", "item x=1;item y=2;",
         "line 2: line too long, ignored"},
    };
    for (const auto &c : cases) {
        seen.clear();
        callbacks = 0;
        ::testing::internal::CaptureStderr();
        std::string entries = read_text(c.text);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(entries, c.entries) << c.text.substr(0, 40);
        // A substring search, so whatever text is printed around the message is left unchecked.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

TEST_F(ConfigText, WritesBlocksWithIndentAndReadsThemBack) {
    fs::path path = dir / "out.cfg";
    config_stream *w = config_write_open(path.c_str());
    ASSERT_NE(w, nullptr);
    // An open writer counts as a pending operation under its own id.
    EXPECT_TRUE(asynctracker_is_pending(config_op_id(w)));
    // A key written with a null value names the block that config_open_block opens next, and both
    // share one line: "YAxis {". Without the open it stands alone, as "Flag" does below.
    EXPECT_TRUE(config_write(w, "YAxis", nullptr));
    EXPECT_TRUE(config_open_block(w));
    EXPECT_TRUE(config_write(w, "MinVal", "-1.5"));
    EXPECT_TRUE(config_write(w, "Inner", nullptr));
    EXPECT_TRUE(config_open_block(w));
    EXPECT_TRUE(config_write(w, "Flag", nullptr));
    EXPECT_TRUE(config_close_block(w));
    // The reader trims blanks around bare text, so this value survives only in quotes. A blank in
    // the middle needs none, as "empty key" shows.
    EXPECT_TRUE(config_write(w, "MaxVal", "trailing blank "));
    EXPECT_TRUE(config_write(w, "Eq", "a=b"));
    EXPECT_TRUE(config_write(w, "", "empty key"));
    EXPECT_TRUE(config_close_block(w));
    EXPECT_EQ(config_close(w), 0);
    EXPECT_EQ(file_text(path), "YAxis {\n"
                               "  MinVal = -1.5\n"
                               "  Inner {\n"
                               "    Flag\n"
                               "  }\n"
                               "  MaxVal = \"trailing blank \"\n"
                               "  Eq = \"a=b\"\n"
                               "  \"\" = empty key\n"
                               "}\n");
    config_read_open(path.c_str(), collect);
    pump();
    // An empty key comes back as an empty string and not as null, which is why there is a blank
    // before "=" in "item =empty key".
    EXPECT_EQ(describe(seen),
              "open YAxis;item MinVal=-1.5;open Inner;item Flag;close;item MaxVal=trailing blank ;item Eq=a=b;"
              "item =empty key;close;");
}

// Apart from "plain", the values hold something the reader would trim, cut, split or unescape if
// it stood bare. The line break must be escaped to stay on one line, and "" must come back as an
// empty value, not a missing one; has_value checks that.
TEST_F(ConfigText, TokensNeedingQuotesRoundTrip) {
    const char *values[] = {" lead",    "tail\t",     "a{b",  "a}b", "a#b", "a\\b",
                            "say \"hi\"", "two\nlines", "plain", "",    "x = y"};
    fs::path path = dir / "tokens.cfg";
    config_stream *w = config_write_open(path.c_str());
    for (const char *v : values)
        EXPECT_TRUE(config_write(w, "k", v));
    EXPECT_EQ(config_close(w), 0);
    config_read_open(path.c_str(), collect);
    pump();
    // Fatal on a mismatch, because the loop below indexes values by the size of seen.
    ASSERT_EQ(seen.size(), std::size(values));
    for (size_t i = 0; i < seen.size(); i++) {
        EXPECT_EQ(seen[i].value, values[i]);
        EXPECT_TRUE(seen[i].has_value);
    }
}

// A failed open still returns a stream. The error is kept in it: writes answer false, and
// config_close, which is still required, returns the errno. Here that is ENOENT, as the parent
// directory does not exist.
TEST_F(ConfigText, UnopenableWriterReturnsTheRecordedErrno) {
    config_stream *w = config_write_open((dir / "no" / "such" / "dir.cfg").c_str());
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(config_write(w, "a", "1"));
    EXPECT_EQ(config_close(w), ENOENT);
}

TEST_F(ConfigText, FullDeviceRemovesTheFile) {
    // A link to the full device: the flush fails with "no space", and the
    // link (not the device) is removed.
    fs::path link = dir / "full.cfg";
    fs::create_symlink("/dev/full", link);
    config_stream *w = config_write_open(link.c_str());
    ASSERT_NE(w, nullptr);
    // This short write still succeeds, so a true result does not mean the bytes have reached the
    // file. The result of config_close has to be checked as well.
    EXPECT_TRUE(config_write(w, "a", "1"));
    // 28 is ENOSPC on Linux.
    EXPECT_EQ(config_close(w), 28);
    // symlink_status looks at the link itself and does not follow it to the device.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

TEST_F(ConfigText, CloseFinishesTheOperationOnlyWithoutTheCloseTokenFix) {
    fs::path path = dir / "op.cfg";
    config_stream *w = config_write_open(path.c_str());
    // The id is kept apart from the stream, so the operation can still be looked up once w is
    // closed.
    uint64_t op = config_op_id(w);
    config_close(w);
    // With the fix on (the default) the host's close token ends it.
    EXPECT_TRUE(asynctracker_is_pending(op));
    // Changed before the second writer is opened, so its whole life runs with the switch off and
    // config_close ends the operation itself. The first operation is still pending at the end of
    // the test and is cleared by the reset in TearDown.
    xswitch_values[XSW_ConfigTokenCloseFix] = 0;
    w = config_write_open(path.c_str());
    op = config_op_id(w);
    config_close(w);
    EXPECT_FALSE(asynctracker_is_pending(op));
}

// EXPECT_EXIT runs its statement in a child process and matches the pattern against the child's
// standard error. The brackets and the star are escaped because NULL appears in the message in its
// expanded form. The writer in the last case is opened in that child, so the open count checked in
// TearDown stays at zero here.
TEST_F(ConfigText, NullArgumentsAreFatal) {
    config_atom atom;
    EXPECT_EXIT(config_next(nullptr, &atom), ::testing::ExitedWithCode(255), "cfg && atom");
    EXPECT_EXIT(config_skip_block(nullptr), ::testing::ExitedWithCode(255), "cfg != \\(\\(void \\*\\)0\\)");
    fs::path path = dir / "k.cfg";
    EXPECT_EXIT(
        {
            config_stream *w = config_write_open(path.c_str());
            config_write(w, nullptr, "v");
        },
        ::testing::ExitedWithCode(255), "key != \\(\\(void \\*\\)0\\)");
}

} // namespace
