// Pictures of drawn surfaces for a look: written as PNG files into the
// pictures folder of the build tree and locked by a checksum of their pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "display/qdraw/qdraw.h"
#include "png_writer.h"

namespace testutil {

// Writes s as name in the pictures folder, each pixel a zoom x zoom square,
// and returns the checksum of its pixels.
inline uint32_t save_picture(qdraw_surface *s, const std::string &name, int zoom) {
    int32_t w = 0, h = 0;
    uint32_t stride = 0;
    qdraw_get_size(s, &w, &h);
    const pixel_t *data = qdraw_get_data(s, &stride);
    std::string path = std::string(DISPLAY_TEST_PICTURE_DIR) + "/" + name;
    EXPECT_TRUE(write_png(path, data, w, h, static_cast<int>(stride / 4), zoom)) << path;
    return pixel_crc(data, w, h, static_cast<int>(stride / 4));
}

} // namespace testutil
