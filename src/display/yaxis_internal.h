// What the value axis's source files share: the module state (font slot,
// preferred sizes, the metrics of the widest label) and small helpers.
#pragma once

#include <cstdint>

#include "display/qfont/qfont.h"
#include "display/yaxis.h"

struct yaxis_module_state {
    int32_t font_slot = 0;
    int32_t sizes[8] = {0, 0, 0, YAXIS_MAX_HEIGHT, 0, 0, 0, 0};
    qfont_metrics widest = {}; // "-_0,000"
    bool plain_point_set = false;
};

extern yaxis_module_state yaxis_module;

namespace yaxis_detail {

// The text measured in the axis font (all zero without a font).
qfont_metrics measure(const char *text);
int32_t text_width(const char *text);
// The height of the axis texts: that of "-_0,000".
int32_t text_height();

inline YAxisNum num(double d) {
    YAxisNum n;
    YAxisNum_FromDouble(&n, d);
    return n;
}
inline long double value_of(const YAxisNum &n) { return ext80_get(&n.value); }
// a - b, a + b, a * b of the values only, to nearest; origin and padding of a.
YAxisNum sub(const YAxisNum &a, const YAxisNum &b);
YAxisNum add(const YAxisNum &a, const YAxisNum &b);
YAxisNum mul(const YAxisNum &a, const YAxisNum &b);
// A whole value of an integral axis prints as an integer: origin 1, or 2
// below 0; other values print as doubles.
void set_origin(YAxisNum *v, bool integral);
bool values_equal(const YAxisNum &a, const YAxisNum &b);
void copy_message(char message[512], const char *text);

} // namespace yaxis_detail
