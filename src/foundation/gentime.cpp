// Time values: clocks, arithmetic with carried microseconds, conversion to
// and from seconds in a double, and the readable duration text.
//
// Sums of seconds are wrapped 32-bit sums computed in unsigned arithmetic,
// so an overflow gives the wrapped value that the overflow tests look at
// instead of undefined behaviour.
#include "foundation/gentime.h"

#include "foundation/genalloc.h"
#include "foundation/genformat.h"
#include "foundation/gentime_clock.h"

namespace {

constexpr int32_t kMicro = 1000000;

bool usec_valid(int32_t usec) {
    return usec >= -kMicro && usec <= kMicro;
}

// Valid, and usec does not have the opposite sign of sec.
bool consistent(const gen_timeval *t) {
    return usec_valid(t->usec) && !(t->sec < 0 && t->usec > 0) && !(t->sec > 0 && t->usec < 0);
}

int32_t wrap_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

int32_t wrap_neg(int32_t a) {
    return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
}

} // namespace

gen_timeval *gen_time_alloc() {
    return static_cast<gen_timeval *>(gen_calloc_hook(1, sizeof(gen_timeval)));
}

void gen_time_free(gen_timeval *t) {
    gen_free_hook(t);
}

gen_timeval *gen_time_clear(gen_timeval *t) {
    if (t) *t = {0, 0};
    return t;
}

int gen_time_now(gen_timeval *t) {
    if (!t) return -1;
    static const uint64_t frequency = gen_time_counter_frequency();
    uint64_t c = gen_time_counter();
    uint64_t sec = c / frequency;
    uint64_t usec = (c - sec * frequency) * 1000000u / frequency;
    t->sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
    t->usec = static_cast<int32_t>(static_cast<uint32_t>(usec));
    return 0;
}

int gen_time_wallclock(gen_timeval *t) {
    if (!t) return -1;
    uint64_t ft = gen_time_filetime();
    uint64_t sec = ft / 10000000u - 11644473600u;
    t->sec = static_cast<int32_t>(static_cast<uint32_t>(sec));
    t->usec = static_cast<int32_t>((ft % 10000000u) / 10u);
    return 0;
}

int gen_time_cmp(const gen_timeval *a, const gen_timeval *b) {
    if (!a || !b) return -1;
    if (a->sec != b->sec) return a->sec < b->sec ? -1 : 1;
    if (a->usec != b->usec) return a->usec < b->usec ? -1 : 1;
    return 0;
}

int gen_time_sign(const gen_timeval *t) {
    static const gen_timeval zero = {0, 0};
    return gen_time_cmp(t, &zero);
}

int gen_time_copy(const gen_timeval *src, gen_timeval *dst) {
    if (!src || !dst) return -1;
    *dst = *src;
    return 0;
}

int gen_time_add(const gen_timeval *a, const gen_timeval *b, gen_timeval *out) {
    if (!a || !b || !out) return -1;
    if (!usec_valid(a->usec) || !usec_valid(b->usec)) return -1;
    const int32_t asec = a->sec, bsec = b->sec; // out may be a or b
    int32_t sec = wrap_add(asec, bsec);
    int32_t usec = a->usec + b->usec;
    if (usec > kMicro) {
        sec = wrap_add(sec, 1);
        usec -= kMicro;
    } else if (usec < -kMicro) {
        sec = wrap_add(sec, -1);
        usec += kMicro;
    }
    int rc = 0;
    if (sec >= 1) {
        if (usec < 0) {
            usec += kMicro;
            sec -= 1;
        }
        if (asec < 0 && bsec < 0) rc = -1;
    } else if (sec < 0) {
        if (usec > 0) {
            usec -= kMicro;
            sec += 1;
        }
        if (asec >= 1 && bsec >= 1) rc = -1;
    }
    out->sec = sec;
    out->usec = usec;
    return rc;
}

int gen_time_sub(const gen_timeval *a, const gen_timeval *b, gen_timeval *out) {
    if (!b) return -1;
    const gen_timeval negated = {wrap_neg(b->sec), wrap_neg(b->usec)};
    return gen_time_add(a, &negated, out);
}

int gen_time_mul(const gen_timeval *a, const gen_timeval *b, gen_timeval *out) {
    if (!a || !b || !out || !consistent(a) || !consistent(b)) return -1;
    double x = 0, y = 0;
    gen_time_to_double(a, &x);
    gen_time_to_double(b, &y);
    double r = x * y;
    return gen_time_from_double(&r, out);
}

int gen_time_div(const gen_timeval *a, const gen_timeval *b, gen_timeval *out) {
    if (!a || !b || !out || !consistent(a) || !consistent(b)) return -1;
    double x = 0, y = 0;
    gen_time_to_double(a, &x);
    gen_time_to_double(b, &y);
    double r = x / y; // a zero divisor gives an infinity or NaN, which the conversion refuses
    return gen_time_from_double(&r, out);
}

// A factor of 0 gives {0, 0}, like every other factor through the product.
int gen_time_mul_int(const gen_timeval *t, int n, gen_timeval *out) {
    const gen_timeval factor = {n, 0};
    return gen_time_mul(t, &factor, out);
}

int gen_time_div_int(const gen_timeval *t, int n, gen_timeval *out) {
    if (!t || !out || n == 0) return -1;
    int64_t sec = int64_t{t->sec} / n;
    if (sec > INT32_MAX) return -1; // the smallest value divided by -1
    int64_t usec = (kMicro / n) * (int64_t{t->sec} % n) + int64_t{t->usec} / n;
    out->sec = static_cast<int32_t>(sec);
    out->usec = static_cast<int32_t>(usec);
    return 0;
}

int gen_time_to_double(const gen_timeval *t, double *s) {
    if (!t || !s) return -1;
    *s = t->usec / 1000000.0 + t->sec;
    return 0;
}

int gen_time_from_double(const double *s, gen_timeval *t) {
    if (!s || !t) return -1;
    double v = *s;
    if (!(v <= 2147483647.0) || !(v >= -2147483648.0)) return -1; // NaN fails both
    int32_t sec = static_cast<int32_t>(v);
    t->sec = sec;
    t->usec = static_cast<int32_t>((v - sec) * 1000000.0);
    return 0;
}

char *gen_time_format(const gen_timeval *t) {
    if (!t) return nullptr;
    if (t->sec < 0) {
        // Negative whole seconds: the magnitude with a minus sign, so that
        // the seconds are not lost.
        long long total = static_cast<long long>(t->sec) * kMicro + t->usec;
        unsigned long long m = total < 0 ? 0ULL - static_cast<unsigned long long>(total)
                                         : static_cast<unsigned long long>(total);
        return gen_strdupf("%s%llu.%06llu sec", total < 0 ? "-" : "", m / kMicro, m % kMicro);
    }
    if (t->sec >= 1) return gen_strdupf("%lld.%06d sec", static_cast<long long>(t->sec), t->usec);
    if (t->usec > 1000)
        return gen_strdupf("%lld.%03d msec", static_cast<long long>(t->usec / 1000), t->usec % 1000);
    return gen_strdupf("%d usec", t->usec);
}
