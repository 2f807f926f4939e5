/*
 * Checks the path of a command line from text to handler. Parsing splits the text into name and
 * value pairs in a gen_cmd_ctx, the lookups read them back with defaults, and dispatch picks a
 * handler from a table or its parent and builds a message from the context's error and result.
 * Contexts start zeroed and end with gen_cmd_clear. The handlers record their calls in a shared
 * vector, which the table-driven dispatch test empties before each case; strings returned by the
 * library are freed by the test.
 */
#include "foundation/gencmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/genalloc.h"
#include "foundation/genstr.h"
#include "test_files.h"

namespace {

// The arguments as "name=value" ("name" alone without a value).
std::vector<std::string> args_of(const gen_cmd_ctx &ctx) {
    // A NULL value gives the bare name, while an empty value would give "name=", so the two stay
    // distinguishable in the comparisons.
    std::vector<std::string> out;
    for (int32_t i = 0; i < ctx.count; ++i)
        out.push_back(std::string(ctx.args[i].name) + (ctx.args[i].value ? std::string("=") + ctx.args[i].value : ""));
    return out;
}

// On a failed parse args still lists what was read before the offending word, because the parser
// keeps it.
struct ParseCase {
    const char *text;
    int result;
    std::vector<std::string> args;
    const char *error; // NULL: none
};

TEST(GenCmdParse, TableOfCases) {
    // A dash followed by a whole number is a value, so "-n -5" gives n=-5, but "-5x" is no number
    // and becomes an argument named 5x. A lone dash is an argument with an empty name. Only double
    // quotes group words, and backslashes escape only inside them. Parsing stops at the first
    // stray word: in "-a 1 2 -b" the b is never reached.
    const ParseCase cases[] = {
        {"-a 1 -b -c x", 1, {"a=1", "b", "c=x"}, nullptr},
        {"-n -5", 1, {"n=-5"}, nullptr},
        {"-n -0x1f -m +7", 1, {"n=-0x1f", "m=+7"}, nullptr},
        {"-n -5x", 1, {"n", "5x"}, nullptr},
        {"x -a", 0, {}, "Expect an argument name but got x.\n"},
        {"-a 1 2 -b", 0, {"a=1"}, "Expect an argument name but got 2.\n"},
        {"", 1, {}, nullptr},
        {"   \t ", 1, {}, nullptr},
        {"-flag", 1, {"flag"}, nullptr},
        {"-a\t1\t-b  2", 1, {"a=1", "b=2"}, nullptr},
        {"-s \"hello world\" -t 'x'", 1, {"s=hello world", "t='x'"}, nullptr},
        {"-s \"a\\\"b\\\\c\"", 1, {"s=a\"b\\c"}, nullptr},
        {"-s \"unterminated text", 1, {"s=unterminated text"}, nullptr},
        {"-a -", 1, {"a", ""}, nullptr},
        {"-path C:\\dir\\file", 1, {"path=C:\\dir\\file"}, nullptr},
        {"\"quoted\" -a", 0, {}, "Expect an argument name but got \"quoted\".\n"},
    };
    for (const auto &c : cases) {
        // A new context for each case keeps one case's error text from being joined to the next
        // one's.
        gen_cmd_ctx ctx{};
        EXPECT_EQ(gen_cmd_parse(&ctx, nullptr, 0, c.text), c.result) << c.text;
        EXPECT_EQ(ctx.status, c.result) << c.text;
        EXPECT_EQ(args_of(ctx), c.args) << c.text;
        if (c.error)
            EXPECT_STREQ(ctx.error, c.error) << c.text;
        else
            EXPECT_EQ(ctx.error, nullptr) << c.text;
        gen_cmd_clear(&ctx);
    }
}

TEST(GenCmdParse, ErrorsOfSeveralParsesAreJoined) {
    gen_cmd_ctx ctx{};
    gen_cmd_init(&ctx, nullptr, 0, nullptr);
    EXPECT_EQ(gen_cmd_parse_args(&ctx, "one"), 0);
    // Unlike gen_cmd_parse, parse_args adds to what the context holds. The first call fails
    // without adding anything; the second stores a=1 before it fails at "two", and its error
    // follows the first.
    EXPECT_EQ(gen_cmd_parse_args(&ctx, "-a 1 two"), 0);
    EXPECT_STREQ(ctx.error, "Expect an argument name but got one.\nExpect an argument name but got two.\n");
    EXPECT_EQ(args_of(ctx), (std::vector<std::string>{"a=1"}));
    // Called with true, reset drops arguments and error and sets the status back to 1 but keeps
    // the separators; clear releases those too.
    gen_cmd_reset(&ctx, true);
    EXPECT_EQ(ctx.status, 1);
    EXPECT_EQ(ctx.error, nullptr);
    EXPECT_EQ(ctx.count, 0);
    ASSERT_NE(ctx.seps, nullptr);
    gen_cmd_clear(&ctx);
    EXPECT_EQ(ctx.seps, nullptr);
}

TEST(GenCmdParse, SeparatorsGetQuoteBlankAndTab) {
    // Init appends whichever of quote, blank and tab the given set lacks, in that order: a lone
    // tab becomes tab, quote, blank. A length of -1 means the whole string, while "ab" with 1 uses
    // only the a.
    const struct {
        const char *seps;
        int n;
        std::string expected;
    } cases[] = {
        {"=", -1, "=\" \t"},
        {" \t\"", 3, " \t\""},
        {"ab", 1, "a\" \t"},
        {nullptr, 0, "\" \t"},
        {"\t", -1, "\t\" "},
    };
    int user = 0;
    for (const auto &c : cases) {
        gen_cmd_ctx ctx{};
        gen_cmd_init(&ctx, c.seps, c.n, &user);
        // Takes the length from seps_length, so the comparison does not depend on a terminator.
        EXPECT_EQ(std::string(ctx.seps, static_cast<size_t>(ctx.seps_length)), c.expected);
        EXPECT_EQ(ctx.status, 1);
        EXPECT_EQ(ctx.user, &user);
        gen_cmd_clear(&ctx);
        EXPECT_EQ(ctx.user, nullptr);
    }
}

TEST(GenCmdArgs, LookupsAndConversions) {
    gen_cmd_ctx ctx{};
    ASSERT_EQ(gen_cmd_parse(&ctx, nullptr, 0, "-hex 0x10 -neg -5 -big 18446744073709551615 -bare -word abc -oct 010"), 1);
    // Set to the opposite of the expected answer, so that the first lookup has to write it. A
    // failed lookup writes false as well.
    bool has_value = true;
    EXPECT_TRUE(gen_cmd_hasarg(&ctx, "bare", &has_value));
    EXPECT_FALSE(has_value);
    EXPECT_TRUE(gen_cmd_hasarg(&ctx, "hex", &has_value));
    EXPECT_TRUE(has_value);
    EXPECT_FALSE(gen_cmd_hasarg(&ctx, "HEX", &has_value));
    EXPECT_FALSE(has_value);
    EXPECT_FALSE(gen_cmd_hasarg(&ctx, "he", nullptr));
    EXPECT_STREQ(gen_cmd_getarg(&ctx, "word", "d"), "abc");
    // An argument without a value yields the default, just as a missing one does; only hasarg
    // tells them apart.
    EXPECT_STREQ(gen_cmd_getarg(&ctx, "bare", "d"), "d");
    EXPECT_STREQ(gen_cmd_getarg(&ctx, "missing", "d"), "d");
    EXPECT_EQ(gen_cmd_getarg_int(&ctx, "hex", 7), 16);
    EXPECT_EQ(gen_cmd_getarg_int(&ctx, "neg", 7), -5);
    // The prefix picks the base as in C: 010 is octal 8 and 0x10 is 16.
    EXPECT_EQ(gen_cmd_getarg_int(&ctx, "oct", 7), 8);
    EXPECT_EQ(gen_cmd_getarg_int(&ctx, "bare", 7), 7);
    EXPECT_EQ(gen_cmd_getarg_int(&ctx, "missing", 7), 7);
    // 18446744073709551615 is 2^64 - 1, which a signed conversion could not hold.
    EXPECT_EQ(gen_cmd_getarg_u64(&ctx, "big", 1), UINT64_MAX);
    EXPECT_EQ(gen_cmd_getarg_u64(&ctx, "hex", 1), 16u);
    EXPECT_EQ(gen_cmd_getarg_u64(&ctx, "missing", 99), 99u);
    gen_cmd_add_arg(&ctx, "added", "v");
    EXPECT_STREQ(gen_cmd_getarg(&ctx, "added", nullptr), "v");
    // Past the first growth step of ten.
    for (int i = 0; i < 25; ++i) gen_cmd_add_arg(&ctx, ("k" + std::to_string(i)).c_str(), nullptr);
    // Six parsed arguments, one added and 25 more make 32.
    EXPECT_EQ(ctx.count, 32);
    EXPECT_GE(ctx.capacity, 32);
    EXPECT_TRUE(gen_cmd_hasarg(&ctx, "k24", nullptr));
    gen_cmd_clear(&ctx);
    EXPECT_FALSE(gen_cmd_hasarg(nullptr, "x", nullptr));
    EXPECT_STREQ(gen_cmd_getarg(nullptr, "x", "d"), "d");
}

TEST(GenCmdMessage, ErrorAndResult) {
    gen_cmd_ctx ctx{};
    gen_cmd_init(&ctx, nullptr, 0, nullptr);
    EXPECT_EQ(gen_cmd_message(&ctx), nullptr);
    // The context owns this string from here on, so it must come from the library's allocator.
    ctx.result = gen_strdup("done 3");
    // The message is a separate copy: take frees it, yet the next message still contains the same
    // result text.
    EXPECT_EQ(take(gen_cmd_message(&ctx)), "done 3");
    ctx.error = gen_strdup("say \"hi\"");
    // The error comes first as a quoted -error argument with its inner quotes escaped, the form
    // that the parse cases above turn back into plain text.
    EXPECT_EQ(take(gen_cmd_message(&ctx)), "-error \"say \\\"hi\\\"\" done 3");
    gen_free_and_null(reinterpret_cast<void **>(&ctx.result));
    EXPECT_EQ(take(gen_cmd_message(&ctx)), "-error \"say \\\"hi\\\"\"");
    gen_cmd_clear(&ctx);
    EXPECT_EQ(gen_cmd_message(nullptr), nullptr);
}

// ---- Dispatching ----

std::vector<std::string> calls;

// Dereferences user without a check, so any dispatch that reaches this handler must pass an int.
int run_handler(gen_cmd_ctx *ctx, void *user) {
    calls.push_back("run n=" + std::string(gen_cmd_getarg(ctx, "n", "-")) + " user=" +
                    std::to_string(*static_cast<int *>(user)));
    gen_strassign(&ctx->result, "ran");
    return 1;
}

// Returns 1 but sets status to 0; the "fail" case expects 0 from dispatch, so a failed status wins
// over the handler's return value.
int failing_handler(gen_cmd_ctx *ctx, void *) {
    calls.push_back("fail");
    ctx->status = 0;
    gen_strassign(&ctx->error, "bad input");
    return 1;
}

// The unusual 5 shows that dispatch passes on a handler's own return value while the status is
// good.
int count_handler(gen_cmd_ctx *ctx, void *) {
    calls.push_back("count " + std::to_string(ctx->count));
    return 5;
}

// The parent's "run" points to the failing handler, so a lookup that tried the parent before the
// child would show up as "fail". A pair of NULLs ends each table.
const gen_cmd_entry kParentEntries[] = {{"help", count_handler}, {"run", failing_handler}, {nullptr, nullptr}};
const gen_cmd_table kParent = {nullptr, kParentEntries};
const gen_cmd_entry kChildEntries[] = {{"run", run_handler}, {"fail", failing_handler}, {nullptr, nullptr}};
const gen_cmd_table kChild = {&kParent, kChildEntries};

std::vector<std::string> unknown_texts;
void unknown_handler(gen_cmd_ctx *, const char *text, char **line) { unknown_texts.push_back(std::string(text) + "|" + *line); }

// Empty calls means that no handler ran; the loop then also expects the message on standard error.
struct DispatchCase {
    const char *line;
    int result;
    std::vector<std::string> calls;
    const char *message; // NULL: none
};

TEST(GenCmdDispatch, TableOfCases) {
    // The command name is unquoted, matched by case and left out of the argument count. In "run x"
    // the handler still runs although the arguments are bad: the result is 0 and the message
    // carries both the error and "ran".
    const DispatchCase cases[] = {
        {"run -n 3", 1, {"run n=3 user=42"}, "ran"},
        {"\"run\" -n 4", 1, {"run n=4 user=42"}, "ran"},
        {"  run", 1, {"run n=- user=42"}, "ran"},
        {"help -a -b 1", 5, {"count 2"}, nullptr},
        {"fail", 0, {"fail"}, "-error \"bad input\""},
        {"run x", 0, {"run n=- user=42"}, "-error \"Expect an argument name but got x.\n\" ran"},
        {"Run", 0, {}, "Unknown command \"Run\".\n"},
        {"nope -x 1", 0, {}, "Unknown command \"nope\".\n"},
        {"\" \"", 0, {}, "Unknown command \" \".\n"},
    };
    int user = 42;
    for (const auto &c : cases) {
        calls.clear();
        char *line = gen_strdup(c.line);
        // A junk pointer rather than NULL, so that a NULL afterwards proves dispatch stored it.
        char *message = reinterpret_cast<char *>(1);
        testing::internal::CaptureStderr();
        int r = gen_cmd_dispatch(nullptr, &kChild, nullptr, 0, nullptr, &user, &line, &message);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r, c.result) << c.line;
        EXPECT_EQ(calls, c.calls) << c.line;
        std::string got = message ? message : "(null)";
        EXPECT_EQ(got, c.message ? c.message : "(null)") << c.line;
        EXPECT_EQ(err, c.calls.empty() ? got : "") << c.line;
        gen_free_hook(message);
        gen_free_hook(line);
    }
}

TEST(GenCmdDispatch, UnknownHandlerGetsTheTextInsteadOfStandardError) {
    unknown_texts.clear();
    char *line = gen_strdup("what now");
    char *message = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(gen_cmd_dispatch(nullptr, &kChild, nullptr, 0, unknown_handler, nullptr, &line, &message), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The handler sees the whole line, though the text names only its first word. The caller still
    // gets the message.
    EXPECT_EQ(unknown_texts, (std::vector<std::string>{"Unknown command \"what\".\n|what now"}));
    EXPECT_EQ(take(message), "Unknown command \"what\".\n");
    gen_free_hook(line);
}

TEST(GenCmdDispatch, NothingToRun) {
    char *message = reinterpret_cast<char *>(1);
    char *empty = gen_strdup("");
    // An empty line, a missing table and a missing line each give 0 and no message, not an
    // unknown-command text.
    EXPECT_EQ(gen_cmd_dispatch(nullptr, &kChild, nullptr, 0, nullptr, nullptr, &empty, &message), 0);
    EXPECT_EQ(message, nullptr);
    char *line = gen_strdup("run");
    message = reinterpret_cast<char *>(1);
    EXPECT_EQ(gen_cmd_dispatch(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &line, &message), 0);
    EXPECT_EQ(message, nullptr);
    EXPECT_EQ(gen_cmd_dispatch(nullptr, &kChild, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    gen_free_hook(line);
    gen_free_hook(empty);
    EXPECT_EQ(gen_cmd_lookup(&kChild, nullptr), nullptr);
    EXPECT_EQ(gen_cmd_lookup(nullptr, "run"), nullptr);
    EXPECT_EQ(gen_cmd_lookup(&kChild, "run"), run_handler);
    EXPECT_EQ(gen_cmd_lookup(&kChild, "help"), count_handler);
    // Lookup goes from child to parent only; the parent does not see the child's entries.
    EXPECT_EQ(gen_cmd_lookup(&kParent, "fail"), nullptr);
}

TEST(GenCmdDispatch, ACallersContextKeepsTheArgumentsAndTexts) {
    gen_cmd_ctx ctx{};
    int user = 7;
    char *line = gen_strdup("run -n 9 -v");
    char *message = nullptr;
    EXPECT_EQ(gen_cmd_dispatch(&ctx, &kChild, nullptr, 0, nullptr, &user, &line, &message), 1);
    EXPECT_EQ(take(message), "ran");
    EXPECT_EQ(args_of(ctx), (std::vector<std::string>{"n=9", "v"}));
    // The context still holds its result after take has freed the message, as the two are separate
    // strings.
    EXPECT_STREQ(ctx.result, "ran");
    EXPECT_EQ(ctx.user, &user);
    // A second dispatch starts afresh.
    gen_free_hook(line);
    line = gen_strdup("help");
    EXPECT_EQ(gen_cmd_dispatch(&ctx, &kChild, nullptr, 0, nullptr, &user, &line, nullptr), 5);
    // The first run's two arguments and its result are gone, since count_handler sets no result of
    // its own.
    EXPECT_EQ(ctx.count, 0);
    EXPECT_EQ(ctx.result, nullptr);
    gen_cmd_clear(&ctx);
    gen_free_hook(line);
}

} // namespace
