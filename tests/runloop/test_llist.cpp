// Lists: head handling of every operation, the constant-time append and its
// checks, and node reuse through the pool.
#include <gtest/gtest.h>

#include <vector>

#include "runloop/llist.h"
#include "runloop/pool.h"

namespace {

// Only the addresses of these elements are used, as distinct data pointers; their values do not
// matter.
int v[8];

// The data of a list, checking the prev links on the way.
std::vector<void *> items(llist_node *list) {
    std::vector<void *> out;
    llist_node *prev = nullptr;
    for (llist_node *n = list; n; n = n->next) {
        // The head must have a null prev, and the prev of a later node must be the node visited
        // just before it.
        EXPECT_EQ(n->prev, prev);
        out.push_back(n->data);
        prev = n;
    }
    return out;
}

// Builds a list whose data point to the given elements of v, in the given order. The caller owns
// the nodes and frees them with llist_free.
llist_node *make(std::initializer_list<int> indexes) {
    llist_node *list = nullptr;
    // llist_append returns the head, which changes when the list was empty, so the result must be
    // stored each time.
    for (int i : indexes) list = llist_append(list, &v[i]);
    return list;
}

// NULL is the empty list. Both functions turn it into a list of one node with both links cleared.
TEST(LList, AppendAndPrependOnEmpty) {
    llist_node *a = llist_append(nullptr, &v[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->prev, nullptr);
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(a->data, &v[0]);
    llist_node *b = llist_prepend(nullptr, &v[1]);
    EXPECT_EQ(items(b), std::vector<void *>{&v[1]});
    llist_free(a);
    llist_free(b);
}

TEST(LList, OrderOfAppendPrependInsert) {
    llist_node *list = make({1, 2});
    list = llist_prepend(list, &v[0]);
    list = llist_append(list, &v[4]);
    // llist_insert_before takes a node, not data, so the position is looked up first. Putting 3
    // before the node of 4 closes the gap in 0, 1, 2, 4.
    list = llist_insert_before(list, llist_find(list, &v[4]), &v[3]);
    EXPECT_EQ(items(list), (std::vector<void *>{&v[0], &v[1], &v[2], &v[3], &v[4]}));
    // Before the head prepends; before NULL appends.
    list = llist_insert_before(list, list, &v[5]);
    list = llist_insert_before(list, nullptr, &v[6]);
    EXPECT_EQ(items(list), (std::vector<void *>{&v[5], &v[0], &v[1], &v[2], &v[3], &v[4], &v[6]}));
    EXPECT_EQ(llist_length(list), 7);
    EXPECT_EQ(llist_last(list)->data, &v[6]);
    llist_free(list);
}

// The removal functions return the head to use from then on. Dropping that result would leave the
// caller with a removed node whenever the head itself goes.
TEST(LList, Removal) {
    llist_node *list = make({0, 1, 2, 1});
    // The first node holding the data goes.
    list = llist_remove(list, &v[1]);
    EXPECT_EQ(items(list), (std::vector<void *>{&v[0], &v[2], &v[1]}));
    // Absent data: unchanged.
    llist_node *same = llist_remove(list, &v[7]);
    EXPECT_EQ(same, list);
    EXPECT_EQ(llist_length(list), 3);
    // The head: its successor becomes the head with prev cleared.
    list = llist_remove_node(list, list);
    EXPECT_EQ(items(list), (std::vector<void *>{&v[2], &v[1]}));
    EXPECT_EQ(list->prev, nullptr);
    // The last node.
    list = llist_remove_node(list, llist_last(list));
    EXPECT_EQ(items(list), std::vector<void *>{&v[2]});
    // The only node: empty.
    EXPECT_EQ(llist_remove_node(list, list), nullptr);
    EXPECT_EQ(llist_remove(nullptr, &v[0]), nullptr);
}

TEST(LList, ConcatLengthFindLast) {
    EXPECT_EQ(llist_length(nullptr), 0);
    EXPECT_EQ(llist_last(nullptr), nullptr);
    EXPECT_EQ(llist_find(nullptr, &v[0]), nullptr);
    llist_node *b = make({2, 3});
    // When one side is empty, the other list is returned as it is, in either argument order.
    EXPECT_EQ(llist_concat(nullptr, b), b);
    EXPECT_EQ(llist_concat(b, nullptr), b);
    llist_node *a = make({0, 1});
    // Concatenation links the existing nodes and copies none: the result is a itself, and the node
    // found for element 2 is the old head b. From here on b is part of ab, so the single
    // llist_free(ab) covers both lists and b must not be freed on its own.
    llist_node *ab = llist_concat(a, b);
    EXPECT_EQ(ab, a);
    EXPECT_EQ(items(ab), (std::vector<void *>{&v[0], &v[1], &v[2], &v[3]}));
    EXPECT_EQ(llist_find(ab, &v[2]), b);
    llist_free(ab);
}

TEST(LList, CopyForeachFree) {
    llist_node *list = make({0, 1, 2});
    llist_node *copy = llist_copy(list);
    EXPECT_NE(copy, list);
    // The copy has its own nodes but shares the data pointers, so the two lists are freed
    // separately below.
    EXPECT_EQ(items(copy), items(list));
    EXPECT_EQ(llist_copy(nullptr), nullptr);
    std::vector<void *> seen;
    // A lambda can become a plain function pointer only if it captures nothing, so the vector
    // travels through the extra argument.
    llist_foreach(
        copy, [](void *data, void *arg) { static_cast<std::vector<void *> *>(arg)->push_back(data); }, &seen);
    EXPECT_EQ(seen, items(list));
    llist_free(list);
    llist_free(copy);
    llist_free(nullptr);
}

// The caller keeps both the head and the tail, starting from NULL for an empty list. The first
// append sets both to the new node; later ones move only the tail.
TEST(LList, AppendTailKeepsHeadAndTail) {
    llist_node *list = nullptr;
    llist_node *tail = nullptr;
    llist_append_tail(&list, &tail, &v[0]);
    EXPECT_EQ(list, tail);
    llist_append_tail(&list, &tail, &v[1]);
    llist_append_tail(&list, &tail, &v[2]);
    EXPECT_EQ(items(list), (std::vector<void *>{&v[0], &v[1], &v[2]}));
    EXPECT_EQ(tail, llist_last(list));
    llist_free(list);
}

TEST(LList, NodesComeBackFromThePool) {
    llist_free(llist_append(nullptr, &v[0])); // makes sure the node class exists
    // A size class does not exist before its size is first used, which is why a node is made and
    // freed first; otherwise this would be NULL.
    const pool_size_class *cls = pool_find_class(sizeof(llist_node));
    ASSERT_NE(cls, nullptr);
    // The class's tail is its number of free items, so a list of three nodes lowers it by 3 and
    // freeing the list restores it. This holds while at least three items are free, as a class
    // that runs empty is enlarged.
    int32_t free_before = cls->tail;
    llist_node *list = make({0, 1, 2});
    EXPECT_EQ(cls->tail, free_before - 3);
    llist_free(list);
    EXPECT_EQ(cls->tail, free_before);
}

// One bad call of llist_append_tail: the flags choose what is wrong with the arguments, and
// message is the pattern for the assertion text.
struct TailCase {
    const char *name;
    bool null_list_ptr;
    bool null_tail_ptr;
    bool list_without_tail;
    bool tail_not_last;
    const char *message;
};

class LListTailDeath : public ::testing::TestWithParam<TailCase> {};

TEST_P(LListTailDeath, ChecksItsArguments) {
    const TailCase &c = GetParam();
    // The arguments are built inside the statement, which runs in a child process. Should no check
    // fire, exit(0) ends the child with a status other than the expected 1 and the test fails.
    EXPECT_EXIT(
        {
            llist_node *list = nullptr;
            llist_node *tail = nullptr;
            if (c.list_without_tail) list = llist_append(nullptr, &v[0]);
            if (c.tail_not_last) {
                // Makes tail the first of two nodes. Head and tail are both set, so the earlier
                // checks pass, and only the condition on the tail's next link fails.
                list = make({0, 1});
                tail = list;
            }
            llist_append_tail(c.null_list_ptr ? nullptr : &list, c.null_tail_ptr ? nullptr : &tail, &v[2]);
            exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
}

// The parentheses and bars of the assertion text are escaped because the message is a regular
// expression. Line numbers are matched as digits or left out, so edits to the list code do not
// break the cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, LListTailDeath,
    ::testing::Values(
        TailCase{"NullList", true, false, false, false,
                 "^Assertion \\(tail != NULL && list != NULL\\) failed in 'llist' on line [0-9]+"},
        TailCase{"NullTail", false, true, false, false,
                 "^Assertion \\(tail != NULL && list != NULL\\) failed in 'llist' on line [0-9]+"},
        TailCase{"ListWithoutTail", false, false, true, false,
                 "^Assertion \\(\\(\\*list == NULL\\) == \\(\\*tail == NULL\\)\\) failed in 'llist'"},
        TailCase{"TailNotLast", false, false, false, true,
                 "^Assertion \\(\\*list == NULL \\|\\| \\(\\(\\*list\\)->prev == NULL && \\(\\*tail\\)->next == "
                 "NULL\\)\\) failed in 'llist'"}),
    [](const ::testing::TestParamInfo<TailCase> &info) { return std::string(info.param.name); });

} // namespace
