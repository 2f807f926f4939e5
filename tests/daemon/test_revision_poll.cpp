// "revision 0" of the file the daemon holds open after its path came to
// name another file: written anew in place by zoqgen (truncated, the same
// inode) with another uniquifier, shorter than the revision read, or with
// the same uniquifier as long or longer; or another file renamed over the
// path. And after the file was appended to by an export into it. The replies of a search, a call browse and a
// summary after it equal those of a daemon with the same history that loads
// the file's bytes as they are then.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon_runner.h"
#include "demo_trace.h"
#include "suite_fixture.h"
#include "storage/common/zoq_endian.h"
#include "storage/common/zoq_format.h"
#include "storage/format/zoq_header.h"

namespace {

using daemon_run::DaemonRun;
using daemon_run::DaemonSession;
using daemon_run::Lines;
namespace fs = std::filesystem;

// The names of a trace: address space, task, function and the two statuses.
struct Names {
    const char *vas, *task, *function, *first, *second;
};
const Names kA = {"alpha", "main", "compute", "Running", "Waiting"};
// Names of the same lengths, so that texts read at A's offsets look sound.
const Names kB = {"omega", "work", "analyse", "Jumping", "Sitting"};

// One task of one address space with calls of one function: call i (from 1)
// runs from 1000 i + 100 to 1000 i + 600 inside a first status from 1000 i
// and a second one from 1000 i + 500. With filler records, a variable that
// no query reads takes that many records before them, making the file longer.
std::string shaped_script(const Names &n, const std::string &uniquifier, int calls, int filler = 0) {
    const std::string vas = n.vas, exe = std::string(n.vas) + ".elf";
    std::string s = "option raw_page_size 8192\noption branch_page_size 8192\noption sum_page_size 8192\n"
                    "TGT frequency=1000000000\n"
                    "ADL id=0x10 name=\"" + vas + "\" exe=\"" + exe + "\"\n"
                    "ETD key=1 name=\"state\" status=1\n"
                    "ESD key=1 number=0 name=\"" + n.first + "\" flag0=1 flag1=1\n"
                    "ESD key=1 number=1 name=\"" + n.second + "\"\n"
                    "TDL id=0x20 vas=0x10 name=\"" + n.task + "\" status_enum=0x8001\n"
                    "FDL name=\"" + n.function + "\" vas=0x10 exe=\"" + exe + "\" low=0x1000 high=0x10ff\n"
                    "PRP key=FILE_UNIQUIFIER value=" + uniquifier + "\n";
    if (filler > 0)
        s += "VDL id=0x30 group=0x10 group_type=vas name=\"filler\" value_type=uint64\n";
    for (int i = filler; i >= 1; i--)
        s += "VAR time=" + std::to_string(1000 * calls + 1000 + i) +
             " id=0x30 group=0x10 group_type=vas task=0x20 value=" + std::to_string(i) + "\n";
    for (int i = calls; i >= 1; i--) {
        const int t = 1000 * i;
        s += "FNC time=" + std::to_string(t + 600) + " task=0x20 kind=LEAVE depth=0 address=0x1000\n"
             "STS time=" + std::to_string(t + 500) + " task=0x20 status=1\n"
             "FNC time=" + std::to_string(t + 100) + " task=0x20 kind=ENTER depth=0 address=0x1000\n"
             "STS time=" + std::to_string(t) + " task=0x20 status=0\n";
    }
    return s;
}

// Steps of a session: each one's text, then the line it waits for.
using Steps = std::vector<std::pair<std::string, std::string>>;

// A search of every status and call, a browse of the call at 2300 and the
// summary, after first_line.
Steps queries(const std::string &first_line) {
    const std::string all = "0 0 9223372036854775807 18446744073709551615";
    return {{first_line + "\ntype 2\ntype 4\nsearchall\nstatus *\nnext 100 0 true s1\n"
             "callstats 2 1 0 2300 " + all + " " + all + " b1\n",
             "callbrowser_percent 100 0"},
            {"nextcall\nsummarize\n", "tasksummarizer_end"}};
}

void drive(DaemonSession &session, const Steps &steps) {
    for (const auto &[text, wait] : steps) {
        session.send(text);
        EXPECT_TRUE(session.wait_for_line(wait)) << wait;
    }
}

ino_t inode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Whether lines hold line.
bool holds(const Lines &lines, const std::string &line) {
    for (const std::string &l : lines)
        if (l == line)
            return true;
    return false;
}

class RevisionPoll : public dstest::DemoWork {
protected:
    std::unique_ptr<DaemonSession> start() const { return start_session(""); }
    // The same replies from a daemon that loads first and then second,
    // with the steps between after the first queries.
    DaemonRun reference(const std::string &first, const Steps &between, const std::string &second) const {
        auto session = start();
        drive(*session, queries("load " + first));
        drive(*session, between);
        drive(*session, queries("load " + second));
        session->send("qexit\n");
        return session->finish();
    }
};

// How trace B comes to the path of trace A: zoqgen writes it in place (the
// same inode), or writes it beside A and it is renamed over A's path (A's
// file stays as it was, open in the daemon).
enum class Put { InPlace, RenamedOver };
// B's size against A's, and against the end of the block of A's revision.
enum class Size { Shorter, Same, Longer };

struct Case {
    const char *name;
    std::string a, b;
    Put put;
    Size size;
};

// Trace A is loaded and queried, then trace B comes to its path with the
// other names: in place with another uniquifier (the file as long as before),
// with the same uniquifier where A had filler records too (the file ending
// before A's revision), with the same uniquifier as long as before, or longer
// (B's filler records), or renamed over A's path with the same uniquifier or
// another. zoqgen gives every file of one script's names the uniquifier the
// script sets, so A and B differ in the bytes of their revision's block only
// by the time of the publish. "revision 0" reads B as a load does: its names
// whole, its statuses, its calls and its summary rows.
TEST_F(RevisionPoll, AnotherFileAtThePathReadsAsALoad) {
    const Case cases[] = {
        {"another uniquifier", shaped_script(kA, "0xa", 3), shaped_script(kB, "0xb", 3), Put::InPlace, Size::Same},
        {"shorter file", shaped_script(kA, "0xa", 3, 4000), shaped_script(kB, "0xa", 3), Put::InPlace,
         Size::Shorter},
        {"same uniquifier, as long", shaped_script(kA, "0xa", 3), shaped_script(kB, "0xa", 3), Put::InPlace,
         Size::Same},
        {"same uniquifier, longer", shaped_script(kA, "0xa", 3), shaped_script(kB, "0xa", 3, 4000), Put::InPlace,
         Size::Longer},
        {"renamed over, same uniquifier", shaped_script(kA, "0xa", 3), shaped_script(kB, "0xa", 3),
         Put::RenamedOver, Size::Same},
        {"renamed over, another uniquifier", shaped_script(kA, "0xa", 3), shaped_script(kB, "0xb", 3),
         Put::RenamedOver, Size::Same},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = make_trace("live.zoq", c.a);
        const std::string copy = (work_ / "a_copy.zoq").string();
        fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
        const dstest::Bytes a = dstest::read_bytes(path);
        ASSERT_GT(a.size(), ZOQ_HeaderSize);
        const uint64_t revision_end = ZOQ_GetU64(&a[ZOQ_HeaderMetadataOffset]) + ZOQ_MetadataSize;
        const ino_t inode = inode_of(path);

        auto session = start();
        drive(*session, queries("load " + path));
        if (c.put == Put::InPlace) {
            ASSERT_EQ(testutil::run_zoqgen(dir_, c.b, path), 0);
            ASSERT_EQ(inode_of(path), inode) << "zoqgen did not write the file in place";
        } else {
            const std::string next = (work_ / "next.zoq").string();
            ASSERT_EQ(testutil::run_zoqgen(dir_, c.b, next), 0);
            fs::rename(next, path);
            ASSERT_NE(inode_of(path), inode);
        }
        const auto size = fs::file_size(path);
        EXPECT_EQ(size < revision_end, c.size == Size::Shorter);
        EXPECT_EQ(size == a.size(), c.size == Size::Same);
        EXPECT_EQ(size > a.size(), c.size == Size::Longer);
        drive(*session, queries("revision 0"));
        session->send("qexit\n");
        DaemonRun r = session->finish();
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, Lines{});
        EXPECT_TRUE(holds(r.out, "filter_match (2,2,1,0,1000,5) \"work\" \"Status\" \"Jumping\" 0 18446744073709 "
                                 "0 27670116110564 true"));
        EXPECT_TRUE(holds(r.out, "filter_match (2,4,1,0,1600,4) \"work\" \"Call\" \"analyse\" 0 20291418481080 "
                                 "0 29514790517935 false"));
        EXPECT_TRUE(holds(r.out, "callbrowser_name \"analyse\""));
        if (c.size != Size::Longer) { // B's filler records make its time range longer
            EXPECT_TRUE(holds(r.out, "tasksummarizer_data \"Sitting\" 0.000000 0.000000 0.000000 \"false\" "
                                     "42.3077 true"));
        }

        DaemonRun want = reference(copy, {}, path);
        EXPECT_EQ(want.exit_code, 0);
        EXPECT_EQ(r.out, want.out);
    }
}

// A file with two revisions (entries published, then more) is appended to
// by an export into it while loaded, which publishes a third: "revision 0"
// reads that revision with the export's signal among the matches, as a load
// of the same bytes after the same export does.
TEST_F(RevisionPoll, FileAppendedToReadsAsALoad) {
    const std::string script = shaped_script(kA, "0xa", 3);
    const std::string first_calls = "FNC time=2600 ";
    const size_t at = script.find(first_calls);
    ASSERT_NE(at, std::string::npos);
    const std::string published = script.substr(0, at) + "publish\n" + script.substr(at);
    const std::string path = make_trace("live.zoq", published);
    const std::string copy = (work_ / "copy.zoq").string();
    fs::copy_file(path, copy);
    testutil::write_file(copy + ".ready", "");
    // The statuses "Waiting" go into the file as a signal of kind 9, which
    // the later searches take in too.
    auto export_into = [](const std::string &target) -> Steps {
        return {{"status Waiting\nexport " + target + " \"res\"\nnext 100 0 true x1\nexport\ntype 9\n",
                 "filter_done"}};
    };
    const ino_t inode = inode_of(path);
    const auto size = fs::file_size(path);

    auto session = start();
    drive(*session, queries("load " + path));
    drive(*session, export_into(path));
    drive(*session, queries("revision 0"));
    session->send("qexit\n");
    DaemonRun r = session->finish();
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, Lines{});
    EXPECT_EQ(inode_of(path), inode);
    EXPECT_GT(fs::file_size(path), size);
    EXPECT_TRUE(holds(r.out, "filter_match (4,9,3,0,1500,2) \"res@Search Results\" \"Value\" \"Waiting\" 0 "
                             "27670116110564 0 46116860184273 false"));

    DaemonRun want = reference(copy, export_into(copy), copy);
    EXPECT_EQ(want.exit_code, 0);
    EXPECT_EQ(r.out, want.out);
}

} // namespace
