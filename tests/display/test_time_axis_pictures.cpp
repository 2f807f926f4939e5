// Pictures of drawn time axes over spans of seconds, days and years (UTC)
// and of milliseconds (elapsed), written as PNGs into the build tree and
// locked by a checksum of their pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "display/qdraw/qdraw.h"
#include "display/time_axis/time_axis.h"
#include "picture.h"

namespace {

struct Case {
    const char *name;
    int32_t mode;
    Time start, end;
    uint32_t crc;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class TimeAxisPictures : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        TimeAxis_ResetZoneNames();
        qdraw_init(false);
        TimeAxis_Init();
    }
    void TearDown() override { qdraw_fini(); }
};

TEST_P(TimeAxisPictures, Drawn) {
    const Case &c = GetParam();
    TimeAxisParams p{};
    strcpy(p.DateFormat, "%Y %b %d");
    strcpy(p.MonthFormat, "%Y %b");
    p.TimeMode = c.mode;
    p.LabelFont = 0;
    p.ContextFont = 1;
    int32_t w = 0, h = 0;
    ASSERT_TRUE(TimeAxis_SetParams(&p, &w, &h, nullptr));
    constexpr int32_t width = 480, height = 52;
    qdraw_surface *s = qdraw_create(width, height);
    TimeAxisView v{};
    v.BaseTime = Time{0, 0};
    v.StartTime = c.start;
    v.EndTime = c.end;
    v.Width = width;
    v.Height = height;
    ASSERT_TRUE(TimeAxis_Layout(&v, s, true));
    EXPECT_EQ(testutil::save_picture(s, std::string("time_axis_") + c.name + ".png", 2), c.crc) << c.name;
    // The label under a tick label's first pixel reads its full time.
    char hit[TIMEAXIS_TEXT_SIZE];
    bool any = false;
    for (int x = 0; x < width && !any; x++)
        any = TimeAxis_LabelAt(x, 20, hit) && hit[0];
    EXPECT_TRUE(any) << c.name;
    qdraw_destroy(s);
}

// 2017-05-09 12:00:00 UTC.
constexpr int64_t kMay = 1494331200;

INSTANTIATE_TEST_SUITE_P(Spans, TimeAxisPictures,
                         ::testing::Values(Case{"seconds", TIMEMODE_UTC, {kMay + 1, 0}, {kMay + 11, 0}, 926451801u},
                                           Case{"days", TIMEMODE_UTC, {kMay, 0}, {kMay + 20 * 86400, 0}, 2500108135u},
                                           Case{"years", TIMEMODE_UTC, {kMay, 0}, {kMay + 18 * 31536000LL, 0}, 2842857953u},
                                           Case{"elapsed_ms", TIMEMODE_ELAPSED, {3, 1ull << 62}, {3, 3ull << 62}, 2731906849u}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
