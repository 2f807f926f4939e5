// Time values: carried microseconds, overflow, conversions, the duration
// text and the two clocks.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

#include "foundation/genalloc.h"
#include "foundation/gentime.h"

namespace {

// Takes ownership of the string gen_time_format returns: it is copied into a std::string, then
// released with gen_free_hook. A null result becomes "<NULL>", because building a std::string from
// a null pointer is undefined; a failed format then shows up as an ordinary mismatch.
std::string text(const gen_timeval &t) {
    char *s = gen_time_format(&t);
    std::string r = s ? s : "<NULL>";
    gen_free_hook(s);
    return r;
}

// Compares field by field, not by duration: {1, 0} and {0, 1000000} count as different. The tests
// rely on this to pin down exactly when microseconds carry into seconds.
bool same(const gen_timeval &a, const gen_timeval &b) {
    return a.sec == b.sec && a.usec == b.usec;
}

// Prints the raw fields instead of calling gen_time_format, so failure messages do not depend on
// the code under test and show unnormalized values as they are.
std::string show(const gen_timeval &t) {
    return "{" + std::to_string(t.sec) + ", " + std::to_string(t.usec) + "}";
}

enum class Op { add, sub };

struct ArithCase {
    Op op;
    gen_timeval a, b;
    int rc;
    gen_timeval out; // checked when rc is 0
};

// A carry happens only when the microseconds pass 1000000 in magnitude: {1, 600000} + {0, 600000}
// sums to 1200000 usec, so one second moves over and gives {2, 200000}, while 500000 + 500000
// stays {0, 1000000}. After that, usec is brought to the sign of a nonzero sec: {2, 0} + {-1,
// -500000} is first {1, -500000}, then {0, 500000}.
TEST(TimeArithmetic, AddAndSub) {
    const ArithCase cases[] = {
        {Op::add, {1, 600000}, {0, 600000}, 0, {2, 200000}},
        {Op::sub, {1, 0}, {0, 1}, 0, {0, 999999}},
        {Op::sub, {0, 0}, {0, 5}, 0, {0, -5}},
        {Op::add, {0, 600000}, {0, 600000}, 0, {1, 200000}},
        {Op::add, {-1, -600000}, {0, -600000}, 0, {-2, -200000}},
        {Op::add, {0, 1000000}, {0, 0}, 0, {0, 1000000}}, // exactly 1000000 stays
        {Op::add, {0, 500000}, {0, 500000}, 0, {0, 1000000}},
        {Op::add, {0, -500000}, {0, -500000}, 0, {0, -1000000}},
        {Op::add, {2, 0}, {-1, -500000}, 0, {0, 500000}}, // usec takes the sign of sec
        {Op::add, {-2, 0}, {1, 500000}, 0, {0, -500000}},
        {Op::add, {5, 0}, {-1, -200000}, 0, {3, 800000}},
        {Op::add, {-5, 0}, {1, 200000}, 0, {-3, -800000}},
        {Op::add, {0, 300000}, {0, -500000}, 0, {0, -200000}}, // with sec 0 any sign
        {Op::sub, {3, 250000}, {1, 500000}, 0, {1, 750000}},
        {Op::sub, {1, 0}, {3, 0}, 0, {-2, 0}},
        {Op::add, {INT_MAX, 0}, {-1, 0}, 0, {INT_MAX - 1, 0}},
        {Op::add, {INT_MIN, 0}, {1, 0}, 0, {INT_MIN + 1, 0}},
        // Seconds beyond the 32-bit range.
        {Op::add, {INT_MAX, 0}, {1, 0}, -1, {}},
        {Op::add, {INT_MAX, 0}, {INT_MAX, 0}, -1, {}},
        {Op::add, {INT_MIN, 0}, {-1, 0}, -1, {}},
        {Op::sub, {INT_MIN, 0}, {1, 0}, -1, {}},
        {Op::sub, {INT_MAX, 0}, {-1, 0}, -1, {}},
        // Operands out of range.
        {Op::add, {0, 1000001}, {0, 0}, -1, {}},
        {Op::add, {0, 0}, {0, -1000001}, -1, {}},
        {Op::sub, {0, 0}, {0, INT_MIN}, -1, {}},
    };
    for (const ArithCase &c : cases) {
        // No row expects {77, 77}, so a call that returns 0 without storing a result fails the
        // comparison. When rc is -1 the content of out is not checked.
        gen_timeval out = {77, 77};
        int rc = c.op == Op::add ? gen_time_add(&c.a, &c.b, &out) : gen_time_sub(&c.a, &c.b, &out);
        std::string where = show(c.a) + (c.op == Op::add ? " + " : " - ") + show(c.b);
        EXPECT_EQ(rc, c.rc) << where;
        if (c.rc == 0) {
            EXPECT_TRUE(same(out, c.out)) << where << " gave " << show(out);
        }
    }
}

// The output pointer may equal an input pointer, so both operands have to be read before the
// result is stored over them.
TEST(TimeArithmetic, ResultMayOverwriteAnOperand) {
    gen_timeval a = {1, 600000};
    const gen_timeval b = {0, 600000};
    EXPECT_EQ(gen_time_add(&a, &b, &a), 0);
    EXPECT_TRUE(same(a, {2, 200000}));

    // All three pointers are the same here. An overflow test that looked at an operand again after
    // the store would be comparing the result with itself.
    gen_timeval big = {INT_MAX, 0};
    EXPECT_EQ(gen_time_add(&big, &big, &big), -1); // judged on the operands, not the result
}

// Both operands are durations taken as numbers of seconds: 2.5 * 2 gives 5 and 2.5 / 2 gives 1.25.
// Unlike add and sub, these calls reject an operand whose sec and usec have opposite signs.
TEST(TimeArithmetic, MultiplyAndDivide) {
    gen_timeval out = {};
    const gen_timeval t = {2, 500000};
    const gen_timeval two = {2, 0};
    EXPECT_EQ(gen_time_mul(&t, &two, &out), 0);
    EXPECT_TRUE(same(out, {5, 0})) << show(out);
    EXPECT_EQ(gen_time_div(&t, &two, &out), 0);
    EXPECT_TRUE(same(out, {1, 250000})) << show(out);
    const gen_timeval neg = {-1, -500000};
    EXPECT_EQ(gen_time_mul(&neg, &two, &out), 0);
    EXPECT_TRUE(same(out, {-3, 0})) << show(out);

    // Signs that disagree, usec out of range, a zero divisor, a product too large.
    const gen_timeval mixed1 = {1, -5}, mixed2 = {-1, 5}, wide = {0, 1000001}, zero = {0, 0};
    // 100000 * 100000 is 10^10 seconds, far above INT_MAX (2147483647).
    const gen_timeval large = {100000, 0};
    EXPECT_EQ(gen_time_mul(&mixed1, &two, &out), -1);
    EXPECT_EQ(gen_time_mul(&two, &mixed2, &out), -1);
    EXPECT_EQ(gen_time_div(&wide, &two, &out), -1);
    EXPECT_EQ(gen_time_div(&t, &zero, &out), -1);
    EXPECT_EQ(gen_time_div(&zero, &zero, &out), -1);
    EXPECT_EQ(gen_time_mul(&large, &large, &out), -1);

    EXPECT_EQ(gen_time_mul_int(&t, 3, &out), 0);
    EXPECT_TRUE(same(out, {7, 500000})) << show(out);
    EXPECT_EQ(gen_time_mul_int(&t, -2, &out), 0);
    EXPECT_TRUE(same(out, {-5, 0})) << show(out);
    // out still holds {-5, 0} from the call before, so the zero must really be written.
    EXPECT_EQ(gen_time_mul_int(&t, 0, &out), 0); // a factor of 0 gives zero
    EXPECT_TRUE(same(out, {0, 0})) << show(out);
}

// The seconds left over from the division continue into the microseconds: {7, 400000} / 2 gives 3
// with 1 second left, and (1000000 + 400000) / 2 gives 700000. Fractions of a microsecond are cut
// off, as 1 / 3 shows. INT_MIN / -1 would be 2147483648, one more than an int holds.
TEST(TimeArithmetic, DivideByInteger) {
    struct Case {
        gen_timeval t;
        int n;
        int rc;
        gen_timeval out;
    } cases[] = {
        {{7, 0}, 2, 0, {3, 500000}},        {{-7, 0}, 2, 0, {-3, -500000}}, {{7, 400000}, 2, 0, {3, 700000}},
        {{1, 0}, 3, 0, {0, 333333}},        {{9, 0}, -3, 0, {-3, 0}},       {{7, 0}, 0, -1, {}},
        {{INT_MIN, 0}, -1, -1, {}}, // the quotient does not fit
        {{INT_MIN, 0}, 1, 0, {INT_MIN, 0}},
    };
    for (const Case &c : cases) {
        gen_timeval out = {};
        EXPECT_EQ(gen_time_div_int(&c.t, c.n, &out), c.rc) << show(c.t) << " / " << c.n;
        if (c.rc == 0) {
            EXPECT_TRUE(same(out, c.out)) << show(c.t) << " / " << c.n << " gave " << show(out);
        }
    }
}

// The limits apply to the whole value, not to its truncated seconds: 2147483647.5 is refused
// although its integer part fits. NaN needs to be caught too, and it compares false against both
// bounds.
TEST(TimeConversion, ToAndFromDouble) {
    struct Case {
        double s;
        int rc;
        gen_timeval t;
    } cases[] = {
        {-1.5, 0, {-1, -500000}},
        {1.25, 0, {1, 250000}},
        {0.0, 0, {0, 0}},
        {2147483647.0, 0, {INT_MAX, 0}},
        {-2147483648.0, 0, {INT_MIN, 0}},
        {3e9, -1, {}},
        {2147483647.5, -1, {}},
        {-2147483648.5, -1, {}},
        {std::nan(""), -1, {}},
        {INFINITY, -1, {}},
        {-INFINITY, -1, {}},
    };
    for (const Case &c : cases) {
        gen_timeval t = {};
        EXPECT_EQ(gen_time_from_double(&c.s, &t), c.rc) << c.s;
        if (c.rc == 0) {
            EXPECT_TRUE(same(t, c.t)) << c.s << " gave " << show(t);
        }
    }

    double s = 0;
    const gen_timeval t = {-1, -500000};
    EXPECT_EQ(gen_time_to_double(&t, &s), 0);
    // Exact equality is sound here because -1.5 has an exact binary representation.
    EXPECT_EQ(s, -1.5);
}

// Microseconds decide only when the seconds are equal, or zero in the case of the sign. The
// results are exactly -1, 0 or 1.
TEST(TimeCompare, OrderAndSign) {
    const gen_timeval a = {1, 0}, b = {0, 999999}, c = {0, -1}, z = {0, 0}, d = {-1, 5};
    EXPECT_EQ(gen_time_cmp(&a, &b), 1);
    EXPECT_EQ(gen_time_cmp(&b, &a), -1);
    EXPECT_EQ(gen_time_cmp(&a, &a), 0);
    EXPECT_EQ(gen_time_sign(&c), -1);
    EXPECT_EQ(gen_time_sign(&z), 0);
    EXPECT_EQ(gen_time_sign(&b), 1);
    EXPECT_EQ(gen_time_sign(&d), -1); // seconds first
}

// The unit depends on the size: nonzero seconds print as sec with six decimals, otherwise more
// than 1000 usec prints as msec with three, and the rest as whole usec. So 1000 stays "1000 usec"
// and 1001 becomes "1.001 msec". The minus sign appears once, in front, even for INT_MIN, whose
// magnitude does not fit an int.
TEST(TimeFormat, DurationText) {
    struct Case {
        gen_timeval t;
        const char *expected;
    } cases[] = {
        {{2, 5}, "2.000005 sec"},
        {{0, 1500}, "1.500 msec"},
        {{0, 1000}, "1000 usec"},
        {{0, 1001}, "1.001 msec"},
        {{1, 0}, "1.000000 sec"},
        {{0, 0}, "0 usec"},
        {{0, 999999}, "999.999 msec"},
        {{INT_MAX, 999999}, "2147483647.999999 sec"},
        {{0, -5}, "-5 usec"},
        // Negative seconds keep their seconds.
        {{-2, -5}, "-2.000005 sec"},
        {{-1, 0}, "-1.000000 sec"},
        {{INT_MIN, -999999}, "-2147483648.999999 sec"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(text(c.t), c.expected) << show(c.t);
    // Called directly because text() would turn the null result into "<NULL>".
    EXPECT_EQ(gen_time_format(nullptr), nullptr);
}

// A null in any tested position gives -1, output pointers included. For gen_time_cmp and
// gen_time_sign that is also the ordinary answer for "less" and "negative", so the return value
// alone does not tell the cases apart. gen_time_clear returns its argument, hence null for null.
TEST(TimeValues, NullArgumentsFail) {
    gen_timeval t = {1, 0};
    double s = 0;
    EXPECT_EQ(gen_time_now(nullptr), -1);
    EXPECT_EQ(gen_time_wallclock(nullptr), -1);
    EXPECT_EQ(gen_time_cmp(nullptr, &t), -1);
    EXPECT_EQ(gen_time_sign(nullptr), -1);
    EXPECT_EQ(gen_time_copy(nullptr, &t), -1);
    EXPECT_EQ(gen_time_copy(&t, nullptr), -1);
    EXPECT_EQ(gen_time_add(&t, nullptr, &t), -1);
    EXPECT_EQ(gen_time_add(&t, &t, nullptr), -1);
    EXPECT_EQ(gen_time_sub(nullptr, &t, &t), -1);
    EXPECT_EQ(gen_time_sub(&t, nullptr, &t), -1);
    EXPECT_EQ(gen_time_mul(&t, &t, nullptr), -1);
    EXPECT_EQ(gen_time_div(nullptr, &t, &t), -1);
    EXPECT_EQ(gen_time_mul_int(nullptr, 2, &t), -1);
    EXPECT_EQ(gen_time_div_int(&t, 2, nullptr), -1);
    EXPECT_EQ(gen_time_to_double(&t, nullptr), -1);
    EXPECT_EQ(gen_time_from_double(nullptr, &t), -1);
    EXPECT_EQ(gen_time_from_double(&s, nullptr), -1);
    EXPECT_EQ(gen_time_clear(nullptr), nullptr);
}

// A new value starts at zero, so it is set to {4, 5} first to give the copy and the clear
// something visible to act on. The value is released with gen_time_free, which accepts null as
// well.
TEST(TimeValues, AllocClearCopy) {
    gen_timeval *t = gen_time_alloc();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(same(*t, {0, 0}));
    *t = {4, 5};
    gen_timeval copy = {};
    EXPECT_EQ(gen_time_copy(t, &copy), 0);
    EXPECT_TRUE(same(copy, {4, 5}));
    EXPECT_EQ(gen_time_clear(t), t);
    EXPECT_TRUE(same(*t, {0, 0}));
    gen_time_free(t);
    gen_time_free(nullptr);
}

TEST(TimeClocks, MonotonicAndWallClock) {
    gen_timeval a = {}, b = {};
    ASSERT_EQ(gen_time_now(&a), 0);
    ASSERT_EQ(gen_time_now(&b), 0);
    EXPECT_GE(a.usec, 0);
    EXPECT_LT(a.usec, 1000000);
    // Two readings may fall in the same microsecond, so equality is allowed.
    EXPECT_GE(gen_time_cmp(&b, &a), 0); // never goes back

    gen_timeval w = {};
    // The two time() calls bracket the wall clock reading, which must lie between them.
    time_t before = time(nullptr);
    ASSERT_EQ(gen_time_wallclock(&w), 0);
    time_t after = time(nullptr);
    EXPECT_GE(w.usec, 0);
    EXPECT_LT(w.usec, 1000000);
    // Seconds since 1970, kept modulo 2^32; time() may read a coarser
    // clock, hence the second of slack on either side.
    EXPECT_GE(static_cast<uint32_t>(w.sec), static_cast<uint32_t>(before) - 1u);
    // The unsigned casts keep the comparison valid once the seconds pass INT_MAX: 2147483648 is
    // held in sec as INT_MIN and casts back to 2147483648.
    EXPECT_LE(static_cast<uint32_t>(w.sec), static_cast<uint32_t>(after) + 1u);
}

} // namespace
