// Common checks of the trace-file reader and writer: checked I/O and its
// fatal messages, integer helpers, hashes and signatures, value ranges, the
// record search and the page-tree geometry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"
#include "foundation/genout.h"
#include "storage/common/zoq_common.h"

namespace {

// A temporary file removed at the end of the test.
class TempFile {
  public:
    TempFile() {
        const char *dir = getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/zoq_common_XXXXXX";
        fd_ = mkstemp(path_.data());
    }
    ~TempFile() {
        if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    std::string read_at(off_t offset, size_t n) const {
        std::string s(n, '\0');
        ssize_t got = pread(fd_, s.data(), n, offset);
        s.resize(got > 0 ? static_cast<size_t>(got) : 0);
        return s;
    }

  private:
    std::string path_;
    int fd_;
};

// A file of 100 bytes "abc...zab..." whose writer logs every write below
// them, with room for 100 more.
struct LoggedFile {
    TempFile file;
    std::string old;
    ZOQ_FileWriter fw{file.fd(), ~0ull, 200};
    ZOQ_WriteUndo undo;
    LoggedFile() : old(100, '\0') {
        for (size_t i = 0; i < old.size(); i++)
            old[i] = static_cast<char>('a' + i % 26);
        if (write(file.fd(), old.data(), old.size()) != 100) old.clear();
        ZOQ_UndoStart(&fw, &undo, 100);
    }
};

class Common : public testing::Test {
  protected:
    void SetUp() override { gen_setprogname("zoqtest"); }
};

using CommonDeathTest = Common;

TEST_F(Common, WriteAtSeeksOnlyWhenThePositionDiffers) {
    TempFile file;
    ASSERT_GE(file.fd(), 0);
    // The writer believes it stands at 10 while the descriptor is at 0: a write
    // "at 10" does not seek, so its bytes land at 0.
    ZOQ_FileWriter fw{file.fd(), 10, 100};
    ZOQ_WriteAt(&fw, 10, "AB", 2);
    EXPECT_EQ(fw.fdPos, 12u);
    EXPECT_EQ(file.read_at(0, 2), "AB");
    ZOQ_WriteAt(&fw, 50, "CD", 2); // elsewhere: one seek
    EXPECT_EQ(fw.fdPos, 52u);
    EXPECT_EQ(file.read_at(50, 2), "CD");
    ZOQ_WriteAt(&fw, 52, "EF", 2); // at the position: continues
    EXPECT_EQ(fw.fdPos, 54u);
    EXPECT_EQ(file.read_at(52, 2), "EF");
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_CUR), 54);
}

// Writes over the old bytes of a file (a header word, then the whole header
// over it, then a page) and past its end, all logged: taking them back gives
// every old byte its value again, the one its oldest write replaced, and
// leaves what was appended until the cut, which restores the old length.
// The log has ended: later writes stay.
TEST_F(Common, UndoRestoresTheOldBytesAndCutsOnlyWhenAsked) {
    LoggedFile logged;
    ASSERT_EQ(logged.old.size(), 100u) << "the file was not written";
    TempFile &file = logged.file;
    const std::string &old = logged.old;
    ZOQ_FileWriter &fw = logged.fw;
    ZOQ_WriteAt(&fw, 20, "BUSY", 4);
    ZOQ_WriteAt(&fw, 0, "HEADERHEADERHEADERHEADER", 24);
    ZOQ_WriteAt(&fw, 96, "page", 4);
    ZOQ_WriteAt(&fw, 100, "tail", 4);
    ZOQ_WriteAt(&fw, 50, "xx", 2);
    ZOQ_UndoWrites(&fw);
    EXPECT_EQ(fw.undo, nullptr);
    EXPECT_EQ(file.read_at(0, 100), old);
    EXPECT_EQ(file.read_at(100, 10), "tail");
    ZOQ_UndoCut(&fw, &logged.undo);
    EXPECT_EQ(lseek(file.fd(), 0, SEEK_END), 100);
    ZOQ_WriteAt(&fw, 0, "new", 3);
    ZOQ_UndoWrites(&fw);
    EXPECT_EQ(file.read_at(0, 3), "new");
}

// The writes a test's fault hook sees on one descriptor: where each starts
// and how many bytes it takes, and the number of reads.
struct SeenCalls {
    static inline int fd = -1;
    static inline std::vector<std::pair<off_t, uint64_t>> writes;
    static inline int reads = 0;
    static bool hook(ZOQ_IoCall call, int descriptor, uint64_t length) {
        if (descriptor != fd) return false;
        if (call == ZOQ_IoCall::Write) writes.emplace_back(lseek(descriptor, 0, SEEK_CUR), length);
        if (call == ZOQ_IoCall::Read) reads++;
        return false;
    }
    static void watch(int descriptor) {
        fd = descriptor;
        writes.clear();
        reads = 0;
        ZOQ_IoFaultHook = hook;
    }
    static void stop() { ZOQ_IoFaultHook = nullptr; }
};

// Writes that overlap, touch and cover the gaps between others, and one
// that crosses the old length: each old byte goes back once, with the value
// its oldest write replaced, in one write per run of touching bytes, the
// lowest run first. Every logged write read what it replaced in one read.
TEST_F(Common, UndoWritesBackEachOldByteOnceLowestFirst) {
    LoggedFile f;
    ASSERT_EQ(f.old.size(), 100u) << "the file was not written";
    SeenCalls::watch(f.file.fd());
    const std::pair<uint64_t, std::string> writes[] = {
        {20, "BUSY"},         {0, std::string(24, 'H')}, {40, std::string(10, 'p')}, {45, std::string(15, 'q')},
        {60, "adja"},         {70, "xx"},                {74, "yy"},                 {68, std::string(12, 'z')},
        {96, "crossing"},     {150, "past"},             {0, "again"},
    };
    for (const auto &[at, text] : writes)
        ZOQ_WriteAt(&f.fw, at, text.data(), static_cast<uint32_t>(text.size()));
    EXPECT_EQ(SeenCalls::reads, 10) << "one read for each write below the old length";
    SeenCalls::writes.clear();
    ZOQ_UndoWrites(&f.fw);
    SeenCalls::stop();
    const std::vector<std::pair<off_t, uint64_t>> runs = {{0, 24}, {40, 24}, {68, 12}, {96, 4}};
    EXPECT_EQ(SeenCalls::writes, runs);
    EXPECT_EQ(f.file.read_at(0, 100), f.old);
    EXPECT_EQ(f.file.read_at(100, 4), "sing");
    EXPECT_EQ(f.file.read_at(150, 4), "past");
}

// Live heap bytes of the allocation hooks, and their peak.
struct LiveBytes {
    static inline int64_t live = 0, peak = 0;
    static void *calloc(uint32_t count, uint32_t size) {
        void *p = gen_calloc(count, size);
        if (p != nullptr) live += static_cast<int64_t>(malloc_usable_size(p));
        peak = std::max(peak, live);
        return p;
    }
    static void free(void *p) {
        if (p != nullptr) live -= static_cast<int64_t>(malloc_usable_size(p));
        gen_free(p);
    }
};

// A range of 4 MiB written over three times in 4 KiB pages, as an export
// over a target's bytes past its newest revision writes: the log keeps each
// old byte once and the put-back writes them back in runs of at most
// ZOQ_UndoRunBytes, lowest first, so the heap never holds much more than
// the range itself.
TEST_F(Common, UndoLogAndPutBackTakeMemoryInProportionToTheBytesKept) {
    constexpr uint32_t kRange = 4u << 20, kPage = 4096;
    TempFile file;
    std::vector<uint8_t> old(kRange);
    for (size_t i = 0; i < old.size(); i++)
        old[i] = static_cast<uint8_t>(i * 7 + i / 4096);
    ASSERT_EQ(write(file.fd(), old.data(), old.size()), static_cast<ssize_t>(kRange));
    ZOQ_FileWriter fw{file.fd(), ~0ull, kRange};
    std::vector<uint8_t> page(kPage, 0xEE);
    SeenCalls::writes.reserve(64); // so that the put-back's record takes nothing from the hooks
    LiveBytes::live = LiveBytes::peak = 0;
    gen_calloc_hook = LiveBytes::calloc;
    gen_free_hook = LiveBytes::free;
    {
        ZOQ_WriteUndo undo;
        ZOQ_UndoStart(&fw, &undo, kRange);
        for (int pass = 0; pass < 3; pass++)
            for (uint32_t at = 0; at < kRange; at += kPage)
                ZOQ_WriteAt(&fw, at, page.data(), kPage);
        SeenCalls::watch(file.fd());
        ZOQ_UndoWrites(&fw);
        SeenCalls::stop();
    }
    gen_calloc_hook = gen_calloc;
    gen_free_hook = gen_free;
    EXPECT_LT(LiveBytes::peak, int64_t{kRange} + kRange / 4 + ZOQ_UndoRunBytes)
        << "the log and the put-back held " << LiveBytes::peak << " bytes for " << kRange;
    EXPECT_EQ(LiveBytes::live, 0);
    uint64_t next = 0;
    for (const auto &[at, length] : SeenCalls::writes) {
        EXPECT_EQ(static_cast<uint64_t>(at), next);
        EXPECT_LE(length, ZOQ_UndoRunBytes);
        next = static_cast<uint64_t>(at) + length;
    }
    EXPECT_EQ(next, kRange);
    std::vector<uint8_t> back(kRange);
    ASSERT_EQ(pread(file.fd(), back.data(), back.size(), 0), static_cast<ssize_t>(kRange));
    EXPECT_TRUE(back == old) << "the old bytes did not all come back";
}

// Taking the writes back asks the heap for nothing, also where touching
// extents are gathered into one run: the put-back also runs when the heap
// is exhausted.
TEST_F(Common, UndoWritesTakeNothingFromTheHeap) {
    static int requests = 0;
    LoggedFile f;
    ASSERT_EQ(f.old.size(), 100u) << "the file was not written";
    const std::pair<uint64_t, std::string> writes[] = {
        {20, "BUSY"}, {0, std::string(24, 'H')}, {40, std::string(10, 'p')}, {45, std::string(15, 'q')}, {96, "over"},
    };
    for (const auto &[at, text] : writes)
        ZOQ_WriteAt(&f.fw, at, text.data(), static_cast<uint32_t>(text.size()));
    requests = 0;
    gen_calloc_hook = [](uint32_t count, uint32_t size) {
        requests++;
        return gen_calloc(count, size);
    };
    gen_realloc_hook = [](void *pointer, int32_t size) {
        requests++;
        return gen_realloc(pointer, size);
    };
    ZOQ_UndoWrites(&f.fw);
    gen_calloc_hook = gen_calloc;
    gen_realloc_hook = gen_realloc;
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(f.file.read_at(0, 100), f.old);
}

TEST_F(Common, SafeReadAndSeek) {
    TempFile file;
    ASSERT_EQ(write(file.fd(), "0123456789", 10), 10);
    EXPECT_EQ(ZOQ_Seek(file.fd(), 4, SEEK_SET), 4);
    char buf[16] = {};
    EXPECT_EQ(ZOQ_SafeRead(file.fd(), buf, 3), 3);
    EXPECT_STREQ(buf, "456");
    EXPECT_EQ(ZOQ_SafeRead(file.fd(), buf, 16), 3); // short at the end of the file
    EXPECT_EQ(ZOQ_SafeRead(file.fd(), buf, 16), 0);
    EXPECT_EQ(ZOQ_Seek(file.fd(), 0, SEEK_END), 10);
    EXPECT_EQ(ZOQ_SafeWrite(file.fd(), "xy", 2), 2);
    EXPECT_EQ(file.read_at(10, 2), "xy");
}

TEST_F(Common, StreamVariants) {
    TempFile file;
    FILE *f = fdopen(dup(file.fd()), "w+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ZOQ_FWrite("abcdef", 1, 6, f), 6u);
    ZOQ_FSeek(f, 2, SEEK_SET);
    EXPECT_EQ(ZOQ_FTell(f), 2);
    char buf[8] = {};
    EXPECT_EQ(ZOQ_FRead(buf, 1, 8, f), 4u); // a short count at the end is no error
    EXPECT_STREQ(buf, "cdef");
    fclose(f);
}

// Bodies of the death tests, each ending the process.
void write_dev_full() {
    int fd = open("/dev/full", O_WRONLY);
    ZOQ_FileWriter fw{fd, 0, 4096};
    ZOQ_WriteAt(&fw, 0, "data", 4);
}

void fwrite_dev_full() {
    FILE *f = fopen("/dev/full", "w");
    setvbuf(f, nullptr, _IONBF, 0);
    ZOQ_FWrite("data", 1, 4, f);
}

void write_read_only(const char *path) {
    int fd = open(path, O_RDONLY);
    ZOQ_SafeWrite(fd, "x", 1);
}

void read_write_only(const char *path) {
    int fd = open(path, O_WRONLY);
    char c;
    ZOQ_SafeRead(fd, &c, 1);
}

int pipe_reader() {
    int fds[2];
    if (pipe(fds) != 0) abort();
    return fds[0];
}

void fread_write_only(const char *path) {
    FILE *f = fopen(path, "w");
    char c;
    ZOQ_FRead(&c, 1, 1, f);
}

void fwrite_read_only(const char *path) {
    FILE *f = fopen(path, "r");
    setvbuf(f, nullptr, _IONBF, 0);
    ZOQ_FWrite("x", 1, 1, f);
}

void write_past_size(int fd) {
    ZOQ_FileWriter fw{fd, 0, 4};
    ZOQ_WriteAt(&fw, 0, "12345678", 8);
}

// An exit hook that takes a file's logged writes back, and another thread
// that runs out of memory as the first of those writes is about to go out;
// the write waits until that thread waits for the end under way (or, should
// it end the process itself, never goes out).
struct PutBackBesideAnotherEnd {
    static inline LoggedFile *file = nullptr;
    static inline bool raised = false;
    static bool on_call(ZOQ_IoCall call, int descriptor, uint64_t) {
        if (call != ZOQ_IoCall::Write || descriptor != file->file.fd() || raised) return false;
        raised = true;
        std::thread([] { gen_out_of_memory(0x4000); }).detach();
        for (int i = 0; i < 30000 && gen_end_waiters() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return false;
    }
    static void exit_hook(int code) {
        ZOQ_IoFaultHook = on_call;
        ZOQ_UndoWrites(&file->fw);
        gen_exit(code);
    }
};

// The heap runs out on one thread and the put-back in its exit hook is under
// way when it runs out on another: the process ends once, with the first
// thread's line and code, and every old byte is back.
TEST_F(CommonDeathTest, OutOfMemoryOnAnotherThreadWaitsForThePutBackUnderWay) {
    LoggedFile f;
    ASSERT_EQ(f.old.size(), 100u) << "the file was not written";
    ZOQ_WriteAt(&f.fw, 0, "HEADERHEADERHEADERHEADER", 24);
    ZOQ_WriteAt(&f.fw, 60, "page", 4);
    PutBackBesideAnotherEnd::file = &f;
    EXPECT_EXIT(
        {
            gen_exit_hook = PutBackBesideAnotherEnd::exit_hook;
            gen_out_of_memory(0x1C);
        },
        testing::ExitedWithCode(3), "^zoqtest: fatal: Out of memory \\(0x0000001C bytes requested\\)\n$");
    EXPECT_EQ(f.file.read_at(0, 100), f.old);
}

TEST_F(CommonDeathTest, DiskFullThroughTheCheckedWriter) {
    EXPECT_EXIT(write_dev_full(), testing::ExitedWithCode(1), "^zoqtest: fatal: disk full\n$");
    EXPECT_EXIT(fwrite_dev_full(), testing::ExitedWithCode(1), "^zoqtest: fatal: disk full\n$");
}

TEST_F(CommonDeathTest, OtherIoFailures) {
    TempFile file;
    const char *path = file.path().c_str();
    EXPECT_EXIT(write_read_only(path), testing::ExitedWithCode(1), "^zoqtest: fatal: write call failed\n$");
    EXPECT_EXIT(read_write_only(path), testing::ExitedWithCode(1), "^zoqtest: fatal: read call failed\n$");
    EXPECT_EXIT(ZOQ_Seek(pipe_reader(), 0, SEEK_SET), testing::ExitedWithCode(1),
                "^zoqtest: fatal: lseek call failed\n$");
    EXPECT_EXIT(fread_write_only(path), testing::ExitedWithCode(1), "^zoqtest: fatal: fread call failed\n$");
    EXPECT_EXIT(fwrite_read_only(path), testing::ExitedWithCode(1), "^zoqtest: fatal: fwrite call failed\n$");
    EXPECT_EXIT(ZOQ_FSeek(fdopen(pipe_reader(), "r"), 0, SEEK_SET), testing::ExitedWithCode(1),
                "^zoqtest: fatal: fseek call failed\n$");
    EXPECT_EXIT(ZOQ_FTell(fdopen(pipe_reader(), "r")), testing::ExitedWithCode(1),
                "^zoqtest: fatal: ftell call failed\n$");
}

TEST_F(CommonDeathTest, WritePastTheFileSizeIsAnAssertion) {
    TempFile file;
    EXPECT_EXIT(write_past_size(file.fd()), testing::ExitedWithCode(1),
                "^Assertion \\(fw->fdPos <= fw->fileSize\\) failed in '.*' on line [0-9]+ in zoqtest\n$");
}

void check_fails() {
    errno = ENOENT;
    ZOQ_Check(false, "cannot open 100%s");
}

TEST_F(CommonDeathTest, CheckAndWarn) {
    EXPECT_EXIT(check_fails(), testing::ExitedWithCode(1),
                "^zoqtest: fatal: cannot open 100%s: No such file or directory\n$");
    ZOQ_Check(true, "never shown");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(ZOQ_Warn(false, "odd 50% value"));
    EXPECT_FALSE(ZOQ_Warn(true, "not shown"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "zoqtest: warning: odd 50% value\n");
}

TEST_F(Common, IntegerHelpers) {
    struct DivCase {
        uint32_t a, b, expected;
    } divs[] = {
        {0, 4, 0}, {1, 4, 1}, {8, 4, 2}, {9, 4, 3}, {0xFFFFFFFF, 2, 0x80000000}, {0xFFFFFFFF, 1, 0xFFFFFFFF},
        {0xFFFFFFFF, 0xFFFFFFFF, 1},
    };
    for (const DivCase &c : divs) EXPECT_EQ(ZOQ_DivCeil(c.a, c.b), c.expected) << c.a << "/" << c.b;
    EXPECT_EQ(ZOQ_AddSat32(1, 2), 3u);
    EXPECT_EQ(ZOQ_AddSat32(0xFFFFFFF0, 0x0F), 0xFFFFFFFFu);
    EXPECT_EQ(ZOQ_AddSat32(0xFFFFFFF0, 0x10), 0xFFFFFFFFu);
    EXPECT_EQ(ZOQ_AddSat32(0xFFFFFFFF, 0xFFFFFFFF), 0xFFFFFFFFu);

    auto *p = static_cast<uint8_t *>(gen_calloc_hook(1, 4));
    std::memset(p, 0xAB, 4);
    p = static_cast<uint8_t *>(ZOQ_ReallocZero(p, 64, 4));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], 0xAB);
    for (int i = 4; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
    gen_free_hook(p);
}

TEST_F(Common, HashTakesSignedBytes) {
    EXPECT_EQ(ZOQ_HashString(""), 5381u);
    EXPECT_EQ(ZOQ_HashString(nullptr), 5381u);
    EXPECT_EQ(ZOQ_HashString("a"), 5381u * 33 + 97);
    EXPECT_EQ(ZOQ_HashString("ab"), (5381u * 33 + 97) * 33 + 98);
    // 0xE9 adds -23, not 233.
    EXPECT_EQ(ZOQ_HashString("\xE9"), 5381u * 33 - 23);
    EXPECT_NE(ZOQ_HashString("\xE9"), 5381u * 33 + 233);

    uint32_t n = 0;
    EXPECT_EQ(ZOQ_HashStringLen("abc", &n), ZOQ_HashString("abc"));
    EXPECT_EQ(n, 3u);
    std::string exact(65536, 'q'), longer(70000, 'q');
    EXPECT_EQ(ZOQ_HashStringLen(longer.c_str(), &n), ZOQ_HashString(exact.c_str()));
    EXPECT_EQ(n, 65536u);
    std::string shorter(65535, 'q');
    ZOQ_HashStringLen(shorter.c_str(), &n);
    EXPECT_EQ(n, 65535u);
}

TEST_F(Common, Signatures) {
    EXPECT_EQ(ZOQ_SignatureOfInt(UINT64_MAX), 0u);
    EXPECT_EQ(ZOQ_SignatureOfInt(63), 1u);
    EXPECT_EQ(ZOQ_SignatureOfInt(64), 2u);
    EXPECT_EQ(ZOQ_SignatureOfInt(0), 1u);
    EXPECT_EQ(ZOQ_SignatureOfInt(62), 1ULL << 62);
    EXPECT_EQ(ZOQ_SignatureOfInt(UINT64_MAX - 1), 1ULL << ((UINT64_MAX - 1) % 63));

    EXPECT_EQ(ZOQ_SignatureOfStringId(1), 0u);
    EXPECT_EQ(ZOQ_SignatureOfStringId(0), 1u); // the empty const text: hash field 0
    EXPECT_EQ(ZOQ_SignatureOfStringId((123ULL << 8) | (5 << 2)), 1ULL << 5);
    EXPECT_EQ(ZOQ_SignatureOfStringId((7ULL << 8) | (62 << 2) | 2), 1ULL << 62);
    EXPECT_EQ(ZOQ_SignatureOfStringId((62 << 2) | 3), 0u);

    // Unsigned bytes here, unlike the string hash: 0xE9 adds 233.
    EXPECT_EQ(ZOQ_SignatureOfBytes(nullptr, 0), 1ULL << (5381 % 63));
    const uint8_t e9 = 0xE9;
    EXPECT_EQ(ZOQ_SignatureOfBytes(&e9, 1), 1ULL << ((5381u * 33 + 233) % 63));
    EXPECT_NE(ZOQ_SignatureOfBytes(&e9, 1), 1ULL << ((5381u * 33 - 23) % 63));
    const uint8_t two[2] = {1, 2};
    EXPECT_EQ(ZOQ_SignatureOfBytes(two, 2), 1ULL << (((5381u * 33 + 1) * 33 + 2) % 63));

    EXPECT_EQ(ZOQ_SignatureOfStatus(3, false, 7), 1ULL << 3);
    EXPECT_EQ(ZOQ_SignatureOfStatus(67, true, 33), (1ULL << 3) | (1ULL << 33));
    EXPECT_EQ(ZOQ_SignatureOfStatus(63, true, 31), (1ULL << 63) | (1ULL << 63));
}

uint64_t bits(double d) {
    uint64_t v;
    std::memcpy(&v, &d, sizeof v);
    return v;
}

double value(uint64_t v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

TEST_F(Common, RangesByValueType) {
    struct Case {
        uint16_t type;
        uint64_t init_min, init_max;
        std::vector<uint64_t> values;
        uint64_t min, max;
    } cases[] = {
        {ZOQ_VT_UINT32, 0xFFFFFFFF, 0, {5, 3, 9}, 3, 9},
        {ZOQ_VT_BOOL, 0xFFFFFFFF, 0, {1, 0}, 0, 1},
        {ZOQ_VT_UINT64, UINT64_MAX, 0, {UINT64_MAX - 1, 7}, 7, UINT64_MAX - 1},
        {ZOQ_VT_INT32, 0x7FFFFFFF, static_cast<uint64_t>(-2147483648LL), {static_cast<uint64_t>(-5), 4}, static_cast<uint64_t>(-5), 4},
        {ZOQ_VT_INT64, static_cast<uint64_t>(INT64_MAX), static_cast<uint64_t>(INT64_MIN),
         {static_cast<uint64_t>(-1), 1}, static_cast<uint64_t>(-1), 1},
        {ZOQ_VT_DOUBLE, bits(__DBL_MAX__), bits(-__DBL_MAX__), {bits(-2.5), bits(1e10), bits(0.5)}, bits(-2.5), bits(1e10)},
    };
    for (const Case &c : cases) {
        uint64_t lo = 12345, hi = 12345;
        ZOQ_InitRange(c.type, &lo, &hi);
        EXPECT_EQ(lo, c.init_min) << c.type;
        EXPECT_EQ(hi, c.init_max) << c.type;
        for (uint64_t v : c.values) ZOQ_UpdateRange(c.type, &lo, &hi, v, v);
        EXPECT_EQ(lo, c.min) << c.type;
        EXPECT_EQ(hi, c.max) << c.type;
    }
    for (uint16_t type : {uint16_t{ZOQ_VT_UNKNOWN}, uint16_t{ZOQ_VT_STRING}, uint16_t{99}}) {
        uint64_t lo = 12345, hi = 678;
        ZOQ_InitRange(type, &lo, &hi);
        ZOQ_UpdateRange(type, &lo, &hi, 1, 100000);
        EXPECT_EQ(lo, 12345u);
        EXPECT_EQ(hi, 678u);
    }
    // A NaN as both values opens the double range to the infinities.
    uint64_t lo, hi;
    ZOQ_InitRange(ZOQ_VT_DOUBLE, &lo, &hi);
    ZOQ_UpdateRange(ZOQ_VT_DOUBLE, &lo, &hi, bits(1.0), bits(NAN));
    EXPECT_EQ(value(lo), 1.0);
    EXPECT_EQ(value(hi), -__DBL_MAX__);
    ZOQ_UpdateRange(ZOQ_VT_DOUBLE, &lo, &hi, bits(NAN), bits(NAN));
    EXPECT_EQ(value(lo), -INFINITY);
    EXPECT_EQ(value(hi), INFINITY);
}

std::vector<uint8_t> table(std::initializer_list<uint64_t> keys, uint32_t stride) {
    std::vector<uint8_t> t(keys.size() * stride, 0xEE);
    size_t i = 0;
    for (uint64_t k : keys) ZOQ_PutU64(t.data() + stride * i++, k);
    return t;
}

TEST_F(Common, SearchTimestamp) {
    struct Case {
        uint64_t key;
        uint64_t without_tie, with_tie;
    };
    // Descending keys, as in the data trees.
    std::vector<uint8_t> desc = table({30, 20, 20, 10}, 8);
    for (const Case &c : {Case{20, 8, 0}, Case{25, 8, 0}, Case{5, 32, 24}, Case{40, 0, 0}, Case{30, 0, 0},
                          Case{10, 24, 16}, Case{15, 24, 16}}) {
        EXPECT_EQ(ZOQ_SearchTimestamp(desc.data(), 32, c.key, 8, false, true), c.without_tie) << c.key;
        EXPECT_EQ(ZOQ_SearchTimestamp(desc.data(), 32, c.key, 8, true, true), c.with_tie) << c.key;
    }
    // Ascending keys, as in the string-block tables: the tie mode is inverted.
    std::vector<uint8_t> asc = table({10, 20, 20, 30}, 8);
    for (const Case &c : {Case{20, 0, 8}, Case{25, 16, 24}, Case{40, 24, 32}, Case{5, 0, 0}, Case{10, 0, 0}}) {
        EXPECT_EQ(ZOQ_SearchTimestamp(asc.data(), 32, c.key, 8, false, false), c.without_tie) << c.key;
        EXPECT_EQ(ZOQ_SearchTimestamp(asc.data(), 32, c.key, 8, true, false), c.with_tie) << c.key;
    }
    // Branch entries of 24 bytes; keys compare by the sign of their difference.
    std::vector<uint8_t> wide = table({0x8000000000000010ULL, 0x7FFFFFFFFFFFFFF0ULL, 5}, 24);
    EXPECT_EQ(ZOQ_SearchTimestamp(wide.data(), 72, 0x7FFFFFFFFFFFFFF0ULL, 24, false, true), 24u);
    EXPECT_EQ(ZOQ_SearchTimestamp(wide.data(), 72, 6, 24, false, true), 48u);
    // An empty table.
    EXPECT_EQ(ZOQ_SearchTimestamp(nullptr, 0, 7, 8, false, true), 0u);
    EXPECT_EQ(ZOQ_SearchTimestamp(nullptr, 0, 7, 8, true, false), 0u);
}

ZOQ_Metadata metadata(uint32_t raw, uint32_t branch, uint32_t sum) {
    ZOQ_Metadata m{};
    m.rawPageSize = raw;
    m.branchPageSize = branch;
    m.sumPageSize = sum;
    return m;
}

TEST_F(Common, TreeGeometry) {
    struct Case {
        uint32_t raw, branch, sum, record;
        bool summary;
        uint64_t entries;
        uint32_t per_leaf, depth;
        uint64_t per_branch;
        std::vector<uint64_t> per_entry;
    } cases[] = {
        {0x20000, 0x8000, 0x20000, 412, false, 0, 318, 1, 1365, {1}},
        {0x20000, 0x8000, 0x20000, 412, false, 318, 318, 1, 1365, {1}},
        {0x20000, 0x8000, 0x20000, 412, false, 319, 318, 2, 1365, {318, 1}},
        {0x20000, 0x8000, 0x20000, 412, false, 318 * 1365, 318, 2, 1365, {318, 1}},
        {0x20000, 0x8000, 0x20000, 412, false, 318 * 1365 + 1, 318, 3, 1365, {318 * 1365, 318, 1}},
        {0x20000, 0x8000, 0x1000, 44, true, 1000, 93, 2, 1365, {93, 1}}, // the summary page size
        {0x20000, 0x8000, 0x1000, 44, false, 1000, 2978, 1, 1365, {1}},
        // Five-entry branches: 125 leaves need exactly three branch levels.
        {100, 128, 100, 100, false, 125, 1, 4, 5, {25, 5, 1, 1}},
        {100, 128, 100, 100, false, 126, 1, 5, 5, {125, 25, 5, 1, 1}},
        {100, 128, 100, 100, false, 25, 1, 3, 5, {5, 1, 1}},
        // Two-entry branches: 16 leaves give five levels.
        {4096, 64, 4096, 1024, false, 64, 4, 5, 2, {32, 16, 8, 4, 1}},
        // A branch page too small for two entries is fine while one leaf holds all.
        {4096, 24, 4096, 8, false, 512, 512, 1, 1, {1}},
    };
    for (const Case &c : cases) {
        ZOQ_Metadata m = metadata(c.raw, c.branch, c.sum);
        ZOQ_StreamRef ref{4096, c.entries};
        ZOQ_StreamDescriptor d;
        ZOQ_TreeGeometry(&m, &d, &ref, c.record, c.summary);
        EXPECT_EQ(d.ref, &ref);
        EXPECT_EQ(d.recordSize, c.record);
        EXPECT_EQ(d.entriesPerLeaf, c.per_leaf) << c.entries;
        EXPECT_EQ(d.entriesPerBranch, c.per_branch) << c.entries;
        ASSERT_EQ(d.depth, c.depth) << c.entries << " records, branch " << c.branch;
        for (uint32_t l = 0; l < d.depth; ++l) EXPECT_EQ(d.recordsPerEntry[l], c.per_entry[l]) << "level " << l;
    }
}

void geometry(uint32_t raw, uint32_t branch, uint32_t record, uint64_t entries) {
    ZOQ_Metadata m = metadata(raw, branch, raw);
    ZOQ_StreamRef ref{4096, entries};
    ZOQ_StreamDescriptor d;
    ZOQ_TreeGeometry(&m, &d, &ref, record, false);
}

TEST_F(CommonDeathTest, GeometryThatCannotHoldTheTree) {
    struct Case {
        uint32_t raw, branch, record;
        uint64_t entries;
    } cases[] = {
        {4096, 64, 1024, 65},    // six levels
        {256, 0x8000, 412, 1},   // no record fits a leaf
        {4096, 24, 8, 513},      // two leaves under one-entry branches
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(geometry(c.raw, c.branch, c.record, c.entries), testing::ExitedWithCode(1),
                    "^Assertion \\(.*\\) failed in ");
    }
}

} // namespace
