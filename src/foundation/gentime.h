// gen_timeval: whole seconds and microseconds, with a monotonic and a wall clock,
// arithmetic, conversion to and from seconds and a readable duration.
// Functions returning int give 0 on success and -1 on failure (NULL included).
#pragma once

#include <cstdint>

struct gen_timeval {
    int32_t sec;
    int32_t usec;
};

gen_timeval *gen_time_alloc();
void gen_time_free(gen_timeval *t);
gen_timeval *gen_time_clear(gen_timeval *t);
int gen_time_now(gen_timeval *t);
int gen_time_wallclock(gen_timeval *t);
int gen_time_cmp(const gen_timeval *a, const gen_timeval *b);
int gen_time_sign(const gen_timeval *t);
int gen_time_copy(const gen_timeval *src, gen_timeval *dst);
int gen_time_add(const gen_timeval *a, const gen_timeval *b, gen_timeval *out);
int gen_time_sub(const gen_timeval *a, const gen_timeval *b, gen_timeval *out);
int gen_time_mul(const gen_timeval *a, const gen_timeval *b, gen_timeval *out);
int gen_time_div(const gen_timeval *a, const gen_timeval *b, gen_timeval *out);
int gen_time_mul_int(const gen_timeval *t, int n, gen_timeval *out);
int gen_time_div_int(const gen_timeval *t, int n, gen_timeval *out);
int gen_time_to_double(const gen_timeval *t, double *s);
int gen_time_from_double(const double *s, gen_timeval *t);
char *gen_time_format(const gen_timeval *t);
