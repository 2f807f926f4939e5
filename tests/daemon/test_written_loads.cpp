// Files the writer finishes load as the daemon loads them (the reader's
// load, then the dataset): data given in any order, where the writer drops
// what comes out of order, and statuses given after a reopen to a task of
// the file before it.
//
// The randomized test shuffles the data lines of sound scripts (newest
// first) made from a seed: every zoqgen run that ends with 0 must leave a
// file that loads. A run (CI's too) takes the seeds 1 to kSeeds, which keep
// it within 20 s of CPU; VARNEL_WRITTEN_LOADS_SEEDS
// set to a number runs that many seeds instead, by hand. A failing seed
// prints its script.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/zoqgen.h"
#include "common/zoqgen_scripts.h"
#include "daemon/dataset.h"
#include "dataset_fixture.h"
#include "storage/read/zoq_read.h"

namespace {

constexpr uint64_t kSeeds = 30;

bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The outcome of writing a script and loading the file as the daemon does.
struct Written {
    int code = -1;
    std::string err;
    bool marker = false;
    bool loads = false;
};

Written write_and_load(const std::string &script) {
    testutil::TempDir dir;
    std::string path = dir.path("t.zoq");
    Written w;
    w.code = testutil::run_zoqgen(dir, script, path, &w.err);
    w.marker = exists(path + ".ready");
    ZOQ_File *file = ZOQ_LoadFile(path.c_str());
    dataset *set = file != nullptr ? dataset_create(file, 0, path.c_str()) : nullptr;
    w.loads = set != nullptr;
    dataset_destroy(set);
    ZOQ_FreeFile(file);
    return w;
}

// A head of a trace at 1 GHz on 8 KiB pages: address space "proc" (0x10)
// with task "main" (0x20) of the status enumeration "state" (Ready,
// Running), hardware thread "cpu0" (0), the variables "level" (0x30) and
// "depth" (0x31), the string variable "note" (0x32) and the stack "frames"
// (0x50).
const std::string kHead = "option raw_page_size 8192\noption branch_page_size 8192\noption sum_page_size 8192\n" +
                          testutil::kStateTaskHead + R"(CDL id=0 name="cpu0"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VDL id=0x31 group=0x10 group_type=vas name="depth" value_type=int64
VDL id=0x32 group=0x10 group_type=vas name="note" value_type=string
SDL id=0x50 group=0x10 group_type=vas name="frames"
FDL name="work" vas=0x10 exe="proc.elf" low=0x1000 high=0x10ff
PRP key=FILE_UNIQUIFIER value=0x5eed
)";

// A sound script from a seed: the head, then lines of data newest first
// (values, statuses, events, texts, stack levels, calls, time marks and now
// and then a publish). lines gets the body lines.
std::string sound_script(uint64_t seed, std::vector<std::string> *lines) {
    std::mt19937_64 rng(seed);
    auto pick = [&rng](uint64_t n) { return rng() % n; };
    uint64_t count = 4 + pick(40);
    uint64_t t = 3000 * count + 1000 + pick(100000);
    lines->clear();
    for (uint64_t i = 0; i < count; i++) {
        std::string at = "time=" + std::to_string(t);
        switch (pick(9)) {
        case 0:
        case 1: lines->push_back("VAR " + at + " id=0x30 group=0x10 group_type=vas task=0x20 value=" +
                                 std::to_string(pick(100)));
            break;
        case 2: lines->push_back("VAR " + at + " id=0x31 group=0x10 group_type=vas task=0x20 value=-" +
                                 std::to_string(pick(5)));
            break;
        case 3: lines->push_back("STS " + at + " task=0x20 status=" + std::to_string(pick(2))); break;
        case 4: lines->push_back("EVT " + at + " task=0x20 text=eph:\"tick\""); break;
        case 5: lines->push_back("STR " + at + " id=0x32 group=0x10 group_type=vas task=0x20 value=eph:\"n" +
                                 std::to_string(pick(3)) + "\"");
            break;
        case 6: lines->push_back("STK " + at + " id=0x50 group=0x10 group_type=vas text=eph:\"f\" pop=" +
                                 std::to_string(pick(2)));
            break;
        case 7: lines->push_back("FNC " + at + " task=0x20 kind=" + (pick(2) ? "LEAVE" : "ENTER") +
                                 " depth=0 address=0x1000");
            break;
        default: lines->push_back(pick(3) == 0 ? "publish" : "NUL " + at); break;
        }
        t -= 1 + pick(3000);
    }
    std::string s = kHead;
    for (const std::string &l : *lines) s += l + "\n";
    return s;
}

// The same head with the body lines in an order the seed shuffles them to.
std::string shuffled_script(uint64_t seed, std::vector<std::string> lines) {
    std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15ull);
    for (size_t i = lines.size(); i > 1; i--) std::swap(lines[i - 1], lines[rng() % i]);
    std::string s = kHead;
    if (rng() % 4 == 0) s += "switch WarnOnOutOfOrderData off\n";
    for (const std::string &l : lines) s += l + "\n";
    return s;
}

uint64_t seed_count() {
    const char *text = std::getenv("VARNEL_WRITTEN_LOADS_SEEDS");
    if (text == nullptr || *text == 0) return kSeeds;
    char *end = nullptr;
    unsigned long long n = std::strtoull(text, &end, 10);
    return *end == 0 && n > 0 ? n : kSeeds;
}

// Two values of one variable given oldest first: the newer one is dropped
// with its warning, and the file holds the older one and loads.
TEST(WrittenLoads, TwoValuesOldestFirstLoad) {
    Written w = write_and_load(R"(TGT frequency=1000000000
ADL id=0x10 name="proc" exe="proc.elf"
TDL id=0x20 vas=0x10 name="main"
VDL id=0x30 group=0x10 group_type=vas name="level" value_type=uint64
VAR time=1000 id=0x30 group=0x10 group_type=vas task=0x20 value=5
VAR time=2000 id=0x30 group=0x10 group_type=vas task=0x20 value=7
)");
    EXPECT_EQ(w.code, 0) << w.err;
    EXPECT_NE(w.err.find("skipped out of order data\n\tHardware TSC: (2000 > 1000)"), std::string::npos) << w.err;
    EXPECT_TRUE(w.marker);
    EXPECT_TRUE(w.loads);
}

// A status given after a reopen to a task of the file before it, after the
// file's data or before them: zoqgen skips it with its warning, finishes
// the file, and the file loads.
TEST(WrittenLoads, StatusAfterAReopenLoads) {
    for (const std::string time : {"4000", "1000"}) {
        Written w = write_and_load(testutil::kStateTaskHead + R"(STS time=3000 task=0x20 status=1
STS time=2000 task=0x20 status=0
close
reopen
STS time=)" + time + " task=0x20 status=1 value=1\n");
        EXPECT_EQ(w.code, 0) << time << ": " << w.err;
        EXPECT_NE(w.err.find("skipping status of task main"), std::string::npos) << time << ": " << w.err;
        EXPECT_TRUE(w.marker) << time;
        EXPECT_TRUE(w.loads) << time;
    }
}

// Every shuffle of a sound script that zoqgen finishes loads; the sound
// order itself finishes and loads.
TEST(WrittenLoads, ShuffledSoundScriptsThatFinishLoad) {
    uint64_t seeds = seed_count();
    for (uint64_t seed = 1; seed <= seeds; seed++) {
        std::vector<std::string> lines;
        std::string sound = sound_script(seed, &lines);
        Written w = write_and_load(sound);
        ASSERT_TRUE(w.code == 0 && w.marker && w.loads)
            << "seed " << seed << " sound order: exit " << w.code << "\n" << w.err << "script:\n" << sound;
        std::string shuffled = shuffled_script(seed, lines);
        w = write_and_load(shuffled);
        ASSERT_EQ(w.code == 0, w.marker) << "seed " << seed << "\n" << w.err << "script:\n" << shuffled;
        if (w.code == 0) {
            ASSERT_TRUE(w.loads) << "seed " << seed << ": zoqgen exit 0, the file does not load\n"
                                 << w.err << "script:\n" << shuffled;
        }
    }
}

} // namespace
