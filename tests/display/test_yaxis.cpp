// The value axis: preferred sizes, scale and conversions, label steps and
// texts in every mode, ticks, the self check, hit tests and the dump.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "display/yaxis.h"
#include "display/yaxis_value.h"
#include "foundation/genalloc.h"
#include "yaxis_fixture.h"

namespace {

using namespace yaxis_test;

struct LayoutCase {
    const char *name;
    YAxisNum min, max, dataMin, dataMax;
    bool integral;
    int32_t mode;
    int32_t plot;
};

class YAxisLayout : public YAxisTest {};

TEST_F(YAxisLayout, Explore) {
    const LayoutCase cases[] = {
        {"0..100", d(0), d(100), d(0), d(100), false, 0, 200},
        {"int 0..1000", u(0), u(1000), u(0), u(1000), true, 0, 200},
        {"neg", d(-3.5), d(2.25), d(-3.5), d(2.25), false, 0, 200},
        {"small", d(0.001), d(0.002), d(0.001), d(0.002), false, 0, 200},
        {"big int", u(0), u(3000000000ull), u(0), u(3000000000ull), true, 0, 200},
        {"prefix", u(0), u(3000000000ull), u(0), u(3000000000ull), true, 1, 200},
        {"byte", u(0), u(5000), u(0), u(5000), true, 2, 200},
        {"hex", u(0), u(5000), u(0), u(5000), true, 3, 200},
        {"max", u(0), u(UINT64_MAX), u(0), u(UINT64_MAX), true, 0, 200},
        {"tiny", d(1), d(1 + 1e-14), d(1), d(1 + 1e-14), false, 0, 200},
    };
    for (const LayoutCase &c : cases) {
        YAxisParams p = params(c.min, c.max, c.dataMin, c.dataMax, c.integral, c.plot);
        YAxis *axis = YAxis_Create(&p, c.mode);
        char msg[512] = "";
        YAxisParams q = p;
        bool valid = YAxis_ValidateParams(axis, &q, msg, false, false);
        bool ok = YAxis_ComputeLabels(axis, nullptr);
        char check[512] = "ok";
        bool sc = ok && YAxis_SelfCheck(axis, check);
        printf("%s: valid=%d (%s) ok=%d ticks=%d check=%d %s | %s\n", c.name, valid, msg, ok, axis->tickCount, sc,
               check, ok ? labels_of(axis).c_str() : "");
        YAxis_Destroy(axis);
    }
}

} // namespace
