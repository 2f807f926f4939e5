// What the value-axis tests share: the built-in font in both drawing slots,
// the preferred sizes measured with it, and axis parameters made from
// doubles or integers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "display/qdraw/qdraw.h"
#include "display/yaxis.h"
#include "runloop/xswitch.h"

namespace yaxis_test {

// The built-in font's margins: ascent 11 + 4 above, height 15 / 2 + 1 below.
constexpr int32_t kTop = 15;
constexpr int32_t kBottom = 8;

inline YAxisNum d(double v) {
    YAxisNum n;
    YAxisNum_FromDouble(&n, v);
    return n;
}
inline YAxisNum u(uint64_t v) {
    YAxisNum n;
    YAxisNum_FromUInt64(&n, v);
    return n;
}
inline YAxisNum i(int64_t v) {
    YAxisNum n;
    YAxisNum_FromInt64(&n, v);
    return n;
}

// An axis area whose plot is plot + 1 rows high (rows 0 to plot).
inline YAxisParams params(YAxisNum min, YAxisNum max, YAxisNum dataMin, YAxisNum dataMax, bool integral,
                          int32_t plot = 200, int32_t width = 120) {
    YAxisParams p = {};
    p.Min = min;
    p.Max = max;
    p.DataMin = dataMin;
    p.DataMax = dataMax;
    p.Integral = integral ? 1 : 0;
    p.Width = width;
    p.TopMargin = kTop;
    p.BottomMargin = kBottom;
    p.Height = kTop + kBottom + plot + 1;
    return p;
}

// An axis freed at the end of the scope.
struct AxisHolder {
    YAxis *axis;
    explicit AxisHolder(const YAxisParams &p, int32_t mode = 0) : axis(YAxis_Create(&p, mode)) {}
    ~AxisHolder() { YAxis_Destroy(axis); }
    AxisHolder(const AxisHolder &) = delete;
    AxisHolder &operator=(const AxisHolder &) = delete;
};

inline double dmin(const YAxis *a) { return YAxisNum_ToDouble(&a->params.Min); }
inline double dmax(const YAxis *a) { return YAxisNum_ToDouble(&a->params.Max); }

class YAxisTest : public ::testing::Test {
protected:
    void SetUp() override {
        xswitch_init();
        qdraw_init(false);
        measure = qdraw_create(1, 1);
        YAxis_PreferredSizes(0, measure, sizes);
    }
    void TearDown() override {
        qdraw_destroy(measure);
        qdraw_fini();
        xswitch_init();
    }

    static std::string labels_of(const YAxis *axis) {
        std::string s;
        for (int32_t k = 0; k < axis->labelCount; k++) {
            const YAxisLabel &l = axis->labelList->labels[k];
            s += std::string(l.displayLabel) + l.exponent + (k + 1 < axis->labelCount ? " " : "");
        }
        return s;
    }

    qdraw_surface *measure = nullptr;
    int32_t sizes[8] = {};
};

} // namespace yaxis_test
