// Pictures of value axes: several ranges and label modes side by side, each
// with its shared exponent above it, written as a PNG into the build tree
// for a look and locked by a checksum of the pixels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "display/qdraw/qdraw.h"
#include "display/yaxis.h"
#include "picture.h"
#include "yaxis_fixture.h"

namespace {

using namespace yaxis_test;

class YAxisPictures : public YAxisTest {
protected:
    struct Panel {
        YAxisParams params;
        int32_t mode;
    };

    // Draws each axis into its own column (the exponent strip above it) and
    // returns the checksum of the whole picture.
    uint32_t draw(const char *name, const std::vector<Panel> &panels) {
        const int32_t expHeight = 16;
        int32_t width = 0, height = 0;
        for (const Panel &p : panels) {
            width += p.params.Width + 8;
            height = std::max(height, p.params.Height + expHeight);
        }
        qdraw_surface *picture = qdraw_create(width, height);
        qdraw_set_color(picture, 0xFFFFFFFF);
        qdraw_fill_rect(picture, 0, 0, width, height);
        int32_t x = 0;
        for (const Panel &p : panels) {
            YAxis *axis = YAxis_Create(&p.params, p.mode);
            qdraw_surface *area = qdraw_create(p.params.Width, p.params.Height);
            // The shared exponent goes into the top margin, over the axis.
            qdraw_surface *exp = qdraw_create(p.params.Width, p.params.Height);
            qdraw_set_color(area, 0xFFF4F4F8);
            qdraw_fill_rect(area, 0, 0, p.params.Width, p.params.Height);
            // The plot's rows in a lighter band, the axis line at the right.
            qdraw_set_color(area, 0xFFFFFFFF);
            qdraw_fill_rect(area, 0, p.params.TopMargin, p.params.Width, YAxis_PlotHeight(axis) + 1);
            int32_t expWidth = -1;
            EXPECT_TRUE(YAxis_Layout(axis, area, exp, &expWidth));
            EXPECT_GE(expWidth, 0);
            char message[512] = "";
            EXPECT_TRUE(YAxis_SelfCheck(axis, message)) << message;
            qdraw_composite(picture, x, expHeight, p.params.Width, p.params.Height, area, 0, 0);
            qdraw_composite(picture, x, expHeight, p.params.Width, p.params.Height, exp, 0, 0);
            x += p.params.Width + 8;
            qdraw_destroy(area);
            qdraw_destroy(exp);
            YAxis_Destroy(axis);
        }
        uint32_t crc = testutil::save_picture(picture, name, 2);
        qdraw_destroy(picture);
        return crc;
    }
};

TEST_F(YAxisPictures, DecimalRanges) {
    uint32_t crc = draw("yaxis_decimal.png",
                        {
                            {params(d(0), d(100), d(0), d(100), false, 200, 90), 0},
                            {params(d(-3.5), d(2.25), d(-3.5), d(2.25), false, 200, 90), 0},
                            {params(d(0.001), d(0.002), d(0.001), d(0.002), false, 200, 110), 0},
                            {params(u(0), u(1000), u(0), u(1000), true, 120, 90), 0},
                            {params(u(0), u(3000000000ull), u(0), u(3000000000ull), true, 200, 90), 0},
                        });
    EXPECT_EQ(crc, 2232506547u);
}

TEST_F(YAxisPictures, LabelModesAndCutLabels) {
    uint32_t crc = draw("yaxis_modes.png",
                        {
                            {params(u(0), u(3000000000ull), u(0), u(3000000000ull), true, 200, 90), 1},
                            {params(u(0), u(5000), u(0), u(5000), true, 200, 90), 2},
                            {params(u(0), u(5000), u(0), u(5000), true, 200, 90), 3},
                            {params(d(1), d(1 + 1e-14), d(1), d(1 + 1e-14), false, 200, 110), 0},
                            {params(d(-1000001), d(-1000000), d(-1000001), d(-1000000), false, 100, 70), 0},
                        });
    EXPECT_EQ(crc, 42416257u);
}

} // namespace
