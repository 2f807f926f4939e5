// Allocation hooks, the memory-exhaustion exits, the scratch ring and string lists.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/resource.h>

#include "foundation/genalloc.h"
#include "foundation/geninit.h"

namespace {

// Compares bytewise, so padding inside a struct counts as well; with n of 0 it returns true
// without reading p.
bool all_zero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

TEST(Alloc, CallocRules) {
    // The two zero cases differ: a first factor of 0 gives NULL, while a second factor of 0 gives
    // a real block that has to be freed.
    EXPECT_EQ(gen_calloc(0, 16), nullptr);
    void *p = gen_calloc(16, 0);
    EXPECT_NE(p, nullptr);
    gen_free(p);
    p = gen_calloc(100, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 300));
    gen_free(p);
    gen_free(nullptr);
}

TEST(Alloc, ReallocRules) {
    // Nothing else holds the inner block, so the test relies on a resize to 0 to release it.
    EXPECT_EQ(gen_realloc(gen_calloc(1, 8), 0), nullptr);
    char *p = static_cast<char *>(gen_realloc(nullptr, 10));
    ASSERT_NE(p, nullptr);
    // With a NULL block realloc acts as a fresh allocation, and that memory comes zeroed. After
    // growing to 1000 only the first ten bytes are checked.
    EXPECT_TRUE(all_zero(p, 10));
    memcpy(p, "abcdefghij", 10);
    p = static_cast<char *>(gen_realloc(p, 1000));
    EXPECT_EQ(memcmp(p, "abcdefghij", 10), 0);
    gen_free_and_null(reinterpret_cast<void **>(&p));
    EXPECT_EQ(p, nullptr);
    gen_free_and_null(nullptr);
}

TEST(Alloc, NewIsZeroFilledAndValidForZero) {
    struct Block {
        int a[64];
        char *p;
    };
    Block *b = new Block;
    // new Block without parentheses leaves the members uninitialised by the language, so zeros
    // here can only come from operator new clearing the block.
    EXPECT_TRUE(all_zero(b, sizeof *b));
    delete b;
    unsigned char *arr = new unsigned char[4096];
    EXPECT_TRUE(all_zero(arr, 4096));
    delete[] arr;
    char *z = new char[0];
    EXPECT_NE(z, nullptr);
    delete[] z;
    // The 64-byte alignment takes the aligned form of operator new. It also rounds sizeof up from
    // 100 to 128, so the check covers 28 bytes of padding.
    struct alignas(64) Wide {
        char c[100];
    };
    Wide *w = new Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 64, 0u);
    EXPECT_TRUE(all_zero(w, sizeof *w));
    delete w;
}

TEST(Alloc, MemdupAndScratchRing) {
    EXPECT_EQ(gen_memdup(nullptr, 3), nullptr);
    char *d = static_cast<char *>(gen_memdup("xyz", 3));
    EXPECT_EQ(memcmp(d, "xyz", 3), 0);
    gen_free(d);

    EXPECT_EQ(gen_tmpbuf(4, 0), nullptr);
    void *first[4];
    for (void *&p : first) p = gen_tmpbuf(4, 32);
    // The request shrinks from 32 to 16 bytes, so the slot's buffer is reused rather than
    // replaced.
    EXPECT_EQ(gen_tmpbuf(4, 16), first[0]); // the fifth call wraps to the first slot
    for (int i = 1; i < 4; i++) EXPECT_NE(first[i], first[0]);
    // Growing the ring keeps the earlier buffers and adds new slots.
    for (int i = 0; i < 8; i++) gen_tmpbuf(8, 8);
    char *s = gen_tmpstrdup(8, "scratch");
    EXPECT_STREQ(s, "scratch");
    EXPECT_EQ(gen_tmpstrdup(8, nullptr), nullptr);
    unsigned char *z = static_cast<unsigned char *>(gen_tmpbuf_zeroed(8, 64));
    EXPECT_TRUE(all_zero(z, 64));
}

TEST(Alloc, StringLists) {
    char **arr;
    int32_t n;
    gen_strlist_init(&arr, &n);
    gen_strlist_append(&arr, &n, "a");
    gen_strlist_append_n(&arr, &n, "bcdef", 2);
    gen_strlist_append(&arr, &n, nullptr);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(arr[0], "a");
    EXPECT_STREQ(arr[1], "bc");
    EXPECT_EQ(arr[2], nullptr);
    gen_strlist_free(&arr, &n);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0);

    const char *src[] = {"x", "y", nullptr};
    // A length of -1 copies up to the NULL entry, which gives 2 strings. The copy keeps a NULL
    // after the last one, outside the count.
    gen_strlist_copy(&arr, &n, src, -1, true);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(arr[1], "y");
    EXPECT_EQ(arr[2], nullptr);
    gen_strlist_free(&arr, &n);

    // An explicit length of 0 wins over the entries in src and leaves a NULL array. The next call
    // shows that a NULL source yields the same and that the count pointer may be NULL.
    gen_strlist_copy(&arr, &n, src, 0, false);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0);
    gen_strlist_copy(&arr, nullptr, nullptr, 3, true);
    EXPECT_EQ(arr, nullptr);

    n = 5;
    arr = nullptr;
    gen_strlist_free(&arr, &n); // a NULL array leaves the count alone
    EXPECT_EQ(n, 5);
}

TEST(AllocDeathTest, TooLargeRequestsEndWithExitCode3) {
    gen_setprogname("prog");
    // 0x10000 * 0x10000 is 2^32, which would wrap to 0 in 32 bits. The exit happens in the child
    // process of the death test, so the test run itself goes on.
    EXPECT_EXIT(gen_calloc(0x10000, 0x10000), testing::ExitedWithCode(3),
                "^prog: fatal: Attempt to allocate 0x10000 \\* 0x10000 bytes\n$");
    EXPECT_EXIT(gen_calloc(0xFFFFFFFF, 2), testing::ExitedWithCode(3), "Attempt to allocate 0xffffffff \\* 0x2 bytes");
    // Beyond the 32-bit sizes of the hooks: never a short block or a silent NULL.
    EXPECT_EXIT(gen_realloc_array(nullptr, 0x10000, 0x8000), testing::ExitedWithCode(3), "Attempt to allocate");
    EXPECT_EXIT(gen_realloc_array(nullptr, SIZE_MAX / 2, 4), testing::ExitedWithCode(3), "Attempt to allocate");
    // The size is 2^33, printed as 0x200000000. Being volatile, it stops the compiler from judging
    // the request in advance, and the write to p[0] keeps the allocation in use.
    EXPECT_EXIT(
        {
            volatile size_t huge = size_t{1} << 33;
            char *p = new char[huge];
            p[0] = 1;
        },
        testing::ExitedWithCode(3), "Attempt to allocate 0x1 \\* 0x200000000 bytes");
}

TEST(AllocDeathTest, OutOfMemoryReport) {
    gen_setprogname("prog");
    // The direct call shows the padding to eight hex digits. The next case has a real refusal: the
    // child limits its own address space to 256 MiB and asks for 1 GiB, which still fits in 32
    // bits. AddressSanitizer reserves far more address space than that, hence the guard.
    EXPECT_EXIT(gen_out_of_memory(0x1A2B), testing::ExitedWithCode(3),
                "^prog: fatal: Out of memory \\(0x00001A2B bytes requested\\)\n$");
#if !defined(__SANITIZE_ADDRESS__)
    // A request that fits but that the heap refuses.
    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = 256u << 20;
            setrlimit(RLIMIT_AS, &lim);
            gen_calloc(1, 0x40000000);
        },
        testing::ExitedWithCode(3), "^prog: fatal: Out of memory \\(0x40000000 bytes requested\\)\n$");
#endif
}

} // namespace
