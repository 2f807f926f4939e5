// The 80-bit primitives on the hardware's extended type. The rounding
// direction of each operation is set with fesetround for that operation
// only. GCC ignores FENV_ACCESS, so this file is built with -frounding-math
// and every operand passes through a volatile in a function that is not
// inlined: otherwise 1/3 rounded down and up would be folded into one value.
#include "display/yaxis_num.h"

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>

static_assert(LDBL_MANT_DIG == 64, "the value axis needs the 80-bit extended type");

namespace {

int rounding_of(uint16_t selector) {
    switch ((selector >> 10) & 3) {
    case 1:
        return FE_DOWNWARD;
    case 2:
        return FE_UPWARD;
    case 3:
        return FE_TOWARDZERO;
    default:
        return FE_TONEAREST;
    }
}

// Sets the selector's rounding for its lifetime, then restores the caller's.
class rounding_scope {
public:
    explicit rounding_scope(uint16_t selector) : _saved(std::fegetround()) { std::fesetround(rounding_of(selector)); }
    ~rounding_scope() { std::fesetround(_saved); }
    rounding_scope(const rounding_scope &) = delete;
    rounding_scope &operator=(const rounding_scope &) = delete;

private:
    int _saved;
};

[[gnu::noinline]] long double fyl2x(long double x, long double y) {
    long double r;
    asm volatile("fyl2x" : "=t"(r) : "0"(x), "u"(y) : "st(1)");
    return r;
}

[[gnu::noinline]] long double compute(ext80_operation op, long double a, long double b) {
    volatile long double va = a, vb = b;
    volatile long double r;
    switch (op) {
    case ext80_add:
        r = va + vb;
        break;
    case ext80_sub:
        r = va - vb;
        break;
    case ext80_mul:
        r = va * vb;
        break;
    case ext80_div:
        r = va / vb;
        break;
    case ext80_yl2x:
        r = fyl2x(va, vb);
        break;
    case ext80_round:
        r = rintl(vb);
        break;
    default:
        r = 0.0L;
        break;
    }
    return r;
}

[[gnu::noinline]] double narrow(long double v) {
    volatile long double vv = v;
    volatile double d = static_cast<double>(vv);
    return d;
}

} // namespace

long double ext80_get(const ext80 *v) {
    long double x = 0.0L;
    std::memcpy(&x, v->bytes, sizeof v->bytes);
    return x;
}

void ext80_set(ext80 *out, long double value) {
    // Only the 10 value bytes: the rest of the type's storage is padding.
    std::memcpy(out->bytes, &value, sizeof out->bytes);
}

double ext80_to_double(const ext80 *v, uint16_t selector) {
    long double x = ext80_get(v);
    rounding_scope scope(selector);
    return narrow(x);
}

void ext80_from_double(ext80 *out, double d) { ext80_set(out, static_cast<long double>(d)); }

int64_t ext80_to_int64(const ext80 *v) {
    long double r;
    {
        rounding_scope scope(EXT80_NEAREST);
        r = compute(ext80_round, 0.0L, ext80_get(v));
    }
    // An explicit range check: the conversion of a value outside the range
    // is undefined behaviour in C++ (the hardware gives INT64_MIN).
    if (!(r >= -9223372036854775808.0L && r < 9223372036854775808.0L))
        return INT64_MIN;
    return static_cast<int64_t>(r);
}

void ext80_from_int64(ext80 *out, int64_t i) { ext80_set(out, static_cast<long double>(i)); }

void ext80_binop(ext80 *out, ext80_operation op, uint16_t selector, const ext80 *a, const ext80 *b) {
    long double x = ext80_get(a), y = ext80_get(b);
    long double r;
    {
        rounding_scope scope(selector);
        r = compute(op, x, y);
    }
    ext80_set(out, r);
}

int32_t ext80_compare(const ext80 *a, const ext80 *b) {
    long double x = ext80_get(a), y = ext80_get(b);
    if (x > y)
        return 1;
    if (x == y)
        return 0;
    return -1; // below, or unordered
}
