// Hash table: growth and shrink thresholds, probing past removed slots, the
// key list's order across a resize, and the two built-in key kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runloop/hashtab.h"

namespace {

// Small integer keys stored as pointers; a hash that the test can steer.
void *key(uintptr_t k) { return reinterpret_cast<void *>(k); }
// The inverse of key(), which lets the tests compare plain numbers.
uintptr_t num(const void *p) { return reinterpret_cast<uintptr_t>(p); }
// Places key k at slot k mod capacity, so the tests can work out slots by hand: with 16 slots, key
// 9 starts at slot 9 and key 31 at slot 15.
uint32_t identity_hash(const void *k) { return static_cast<uint32_t>(num(k)); }
// Sends all keys to slot 3, which forces collisions.
uint32_t constant_hash(const void *) { return 3; }
int num_equal(const void *a, const void *b) { return a == b; }

// Copies the table's key list front to back. The list belongs to the table and is not freed here.
std::vector<uintptr_t> keys_of(hashtab *t) {
    std::vector<uintptr_t> out;
    for (llist_node *n = hashtab_keys(t); n; n = n->next) out.push_back(num(n->data));
    return out;
}

// The last argument is the shrink flag, off here. A new table has no key list at all, and looking
// up or removing an absent key is harmless. Destroying NULL is accepted too.
TEST(HashTab, CreateAndEmptyLookups) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 0);
    EXPECT_EQ(t->capacity, 16);
    EXPECT_EQ(t->count, 0);
    EXPECT_EQ(hashtab_keys(t), nullptr);
    EXPECT_EQ(hashtab_get(t, key(5)), nullptr);
    EXPECT_EQ(hashtab_find_key(t, key(5)), nullptr);
    hashtab_remove(t, key(5)); // absent: nothing
    EXPECT_EQ(t->count, 0);
    hashtab_destroy(t);
    hashtab_destroy(nullptr);
}

TEST(HashTab, PutReplacesAndGets) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 0);
    hashtab_put(t, key(1), key(100));
    hashtab_put(t, key(2), key(200));
    // Putting a present key replaces its value without counting it again. It also keeps its place
    // in the key list, which is why 2 still comes before 1 below.
    hashtab_put(t, key(1), key(101));
    EXPECT_EQ(t->count, 2);
    EXPECT_EQ(hashtab_get(t, key(1)), key(101));
    EXPECT_EQ(hashtab_get(t, key(2)), key(200));
    EXPECT_EQ(hashtab_find_key(t, key(2)), key(2));
    // Newest first.
    EXPECT_EQ(keys_of(t), (std::vector<uintptr_t>{2, 1}));
    hashtab_destroy(t);
}

// The load check runs before the insertion and compares the current count with a quarter of the
// capacity. The fifth put finds 4, which is not above 16 / 4, and the table stays; the sixth finds
// 5 and the capacity goes from 16 to 64.
TEST(HashTab, GrowsFourfoldAtTheSixthKey) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 0);
    for (uintptr_t k = 1; k <= 5; ++k) hashtab_put(t, key(k), key(k + 100));
    EXPECT_EQ(t->capacity, 16);
    hashtab_put(t, key(6), key(106)); // count 5 > 16 / 4
    EXPECT_EQ(t->capacity, 64);
    EXPECT_EQ(t->count, 6);
    for (uintptr_t k = 1; k <= 6; ++k) EXPECT_EQ(hashtab_get(t, key(k)), key(k + 100));
    // 64 / 4 = 16: the seventeenth key grows it again.
    for (uintptr_t k = 7; k <= 17; ++k) hashtab_put(t, key(k), key(k + 100));
    // The put of key 17 found 16 keys, which is not above 64 / 4, so the capacity is unchanged.
    // The put of key 18 finds 17 and takes it to 256.
    EXPECT_EQ(t->capacity, 64);
    hashtab_put(t, key(18), key(118));
    EXPECT_EQ(t->capacity, 256);
    hashtab_destroy(t);
}

TEST(HashTab, ShrinksOnlyWithTheFlag) {
    for (uint8_t shrink : {0, 1}) {
        hashtab *t = hashtab_create(identity_hash, num_equal, shrink);
        for (uintptr_t k = 1; k <= 16; ++k) hashtab_put(t, key(k), key(k));
        // The rest of the test needs this starting point: 16 keys in 64 slots sit exactly on the
        // threshold, so one removal is enough to fall below it.
        ASSERT_EQ(t->capacity, 64);
        hashtab_remove(t, key(16)); // leaves 15 < 64 / 4
        // Shrinking halves the table, whereas growing multiplies it by four. The lookups that
        // follow check that the 15 remaining keys survived the move to 32 slots.
        EXPECT_EQ(t->capacity, shrink ? 32 : 64);
        EXPECT_EQ(t->count, 15);
        for (uintptr_t k = 1; k <= 15; ++k) EXPECT_EQ(hashtab_get(t, key(k)), key(k)) << k;
        EXPECT_EQ(hashtab_get(t, key(16)), nullptr);
        hashtab_destroy(t);
    }
}

// Removing the key leaves 0, which is below 16 / 4, so the shrink condition holds even with the
// flag on; the minimum capacity is what stops it.
TEST(HashTab, NeverShrinksBelowSixteen) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 1);
    hashtab_put(t, key(1), key(1));
    hashtab_remove(t, key(1));
    EXPECT_EQ(t->capacity, 16);
    hashtab_destroy(t);
}

TEST(HashTab, RemovedSlotStillLetsProbingReachLaterKeys) {
    // Every key hashes to slot 3, so 11 and 12 lie past 10 on the probe path.
    hashtab *t = hashtab_create(constant_hash, num_equal, 0);
    hashtab_put(t, key(10), key(110));
    hashtab_put(t, key(11), key(111));
    hashtab_put(t, key(12), key(112));
    EXPECT_EQ(t->slots[3].key, key(10));
    EXPECT_EQ(t->slots[5].key, key(12));
    hashtab_remove(t, key(10));
    // A removed slot is free but stays marked as used before. Lookups must step over such a slot:
    // if they stopped at slot 3, keys 11 and 12 in slots 4 and 5 could no longer be found.
    EXPECT_EQ(t->slots[3].in_use, 0);
    EXPECT_EQ(t->slots[3].ever_used, 1);
    EXPECT_EQ(hashtab_get(t, key(11)), key(111));
    EXPECT_EQ(hashtab_get(t, key(12)), key(112));
    EXPECT_EQ(hashtab_get(t, key(10)), nullptr);
    // The freed slot is the first one a new key takes.
    hashtab_put(t, key(13), key(113));
    EXPECT_EQ(t->slots[3].key, key(13));
    // The key list follows insertion time, not slot position: 13 took the slot of the oldest key,
    // yet it comes first.
    EXPECT_EQ(keys_of(t), (std::vector<uintptr_t>{13, 12, 11}));
    hashtab_destroy(t);
}

// Slot 15 is the last one, so the second key has to continue its search at slot 0.
TEST(HashTab, ProbingWrapsAroundTheEnd) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 0);
    hashtab_put(t, key(15), key(1));
    hashtab_put(t, key(31), key(2)); // 31 mod 16 = 15, wraps to slot 0
    EXPECT_EQ(t->slots[0].key, key(31));
    EXPECT_EQ(hashtab_get(t, key(31)), key(2));
    hashtab_destroy(t);
}

// Shows that the newest-first order does not survive a resize. The old slots are visited in
// ascending order and each key is put at the front of the new list, giving 14, 9, 5, 2, 1; key 7
// is inserted after that and lands in front.
TEST(HashTab, ResizeRebuildsKeyListInOldSlotOrder) {
    hashtab *t = hashtab_create(identity_hash, num_equal, 0);
    for (uintptr_t k : {9, 2, 14, 5, 1}) hashtab_put(t, key(k), key(k));
    EXPECT_EQ(keys_of(t), (std::vector<uintptr_t>{1, 5, 14, 2, 9}));
    hashtab_put(t, key(7), key(7)); // resize to 64 first: old slots 1, 2, 5, 9, 14
    EXPECT_EQ(keys_of(t), (std::vector<uintptr_t>{7, 14, 9, 5, 2, 1}));
    // A resize below the count does nothing.
    hashtab_resize(t, 4);
    EXPECT_EQ(t->capacity, 64);
    hashtab_destroy(t);
}

// Runs the same random operations on the table and on a std::map and compares them. The seed is
// fixed, so a failure can be repeated.
TEST(HashTab, RandomOperationsMatchAMap) {
    std::mt19937 rng(12345);
    for (uint8_t shrink : {0, 1}) {
        hashtab *t = hashtab_create(identity_hash, num_equal, shrink);
        std::map<uintptr_t, uintptr_t> model;
        for (int i = 0; i < 20000; ++i) {
            // Keys run from 1 to 300. The small range makes replacements, removals of present keys
            // and reuse of freed slots frequent, and key 0, which would be a null pointer, is
            // avoided.
            uintptr_t k = 1 + rng() % 300;
            if (rng() % 3 == 0) {
                hashtab_remove(t, key(k));
                model.erase(k);
            } else {
                // The stored value is at least 1, so a NULL from hashtab_get can only mean that
                // the key is absent.
                hashtab_put(t, key(k), key(i + 1));
                model[k] = static_cast<uintptr_t>(i + 1);
            }
            // Checked after each operation, so a wrong count stops the test at the step that
            // caused it.
            ASSERT_EQ(t->count, static_cast<int32_t>(model.size()));
        }
        for (uintptr_t k = 1; k <= 300; ++k) {
            auto it = model.find(k);
            EXPECT_EQ(hashtab_get(t, key(k)), it == model.end() ? nullptr : key(it->second)) << k;
        }
        EXPECT_EQ(keys_of(t).size(), model.size());
        hashtab_destroy(t);
    }
}

TEST(HashTab, StringKeys) {
    // With no bytes to mix in, the hash is its start value.
    EXPECT_EQ(hashtab_str_hash(""), 0xDEADBEEFu);
    // One byte: (0xDEADBEEF * 97 + 'a') * 31 in 32 bits.
    EXPECT_EQ(hashtab_str_hash("a"), static_cast<uint32_t>((0xDEADBEEFu * 97u + 97u) * 31u));
    // Bytes above 127 count as negative.
    EXPECT_EQ(hashtab_str_hash("\xff"), static_cast<uint32_t>((0xDEADBEEFu * 97u - 1u) * 31u));
    EXPECT_TRUE(hashtab_str_equal("abc", "abc"));
    EXPECT_FALSE(hashtab_str_equal("abc", "abd"));
    EXPECT_TRUE(hashtab_str_equal(nullptr, nullptr));
    // NULL equals only NULL; it differs from the empty string in either argument position.
    EXPECT_FALSE(hashtab_str_equal(nullptr, ""));
    EXPECT_FALSE(hashtab_str_equal("", nullptr));

    hashtab *t = hashtab_create(hashtab_str_hash, hashtab_str_equal, 1);
    // Two buffers with equal text, so that a lookup succeeds by content and not by address.
    std::string a = "alpha";
    std::string a2 = "alpha";
    hashtab_put(t, a.data(), key(1));
    EXPECT_EQ(hashtab_get(t, a2.c_str()), key(1));
    // The table gives back the pointer it was handed, not a copy of the text, so the key's buffer
    // must stay alive and unchanged while the entry exists.
    EXPECT_EQ(hashtab_find_key(t, a2.c_str()), a.data());
    hashtab_destroy(t);
}

TEST(HashTab, PointerKeys) {
    int x = 0;
    // The address is shifted right by two bits: 0x1234 / 4 = 0x48D.
    EXPECT_EQ(hashtab_ptr_hash(key(0x1234)), 0x48Du);
    EXPECT_TRUE(hashtab_ptr_equal(&x, &x));
    EXPECT_FALSE(hashtab_ptr_equal(&x, nullptr));
}

} // namespace
