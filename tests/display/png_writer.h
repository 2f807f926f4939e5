// A small PNG writer for looking at drawn surfaces: 8-bit RGBA, one IDAT
// chunk compressed by zlib. The pixels are associated-alpha 0xAARRGGBB;
// they are written over an opaque background so the picture shows what a
// screen would.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testutil {

inline void png_put32(std::vector<uint8_t> &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

inline void png_chunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data) {
    png_put32(out, static_cast<uint32_t>(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    png_put32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// Writes width x height pixels (rows stride pixels apart) composed over the
// opaque background, each pixel as a zoom x zoom square; false when the file
// cannot be written.
inline bool write_png(const std::string &path, const uint32_t *pixels, int width, int height, int stride, int zoom = 1,
                      uint32_t background = 0xFFFFFFFFu) {
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(height) * zoom * (1 + 4 * width * zoom));
    for (int y = 0; y < height * zoom; y++) {
        raw.push_back(0); // no filter
        for (int x = 0; x < width * zoom; x++) {
            uint32_t p = pixels[static_cast<size_t>(y / zoom) * stride + x / zoom];
            uint32_t a = p >> 24;
            for (int shift : {16, 8, 0}) {
                uint32_t s = (p >> shift) & 0xFF, b = (background >> shift) & 0xFF;
                uint32_t v = s + ((255 - a) * b + 127) / 255;
                raw.push_back(static_cast<uint8_t>(v > 255 ? 255 : v));
            }
            raw.push_back(255);
        }
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packed_size);
    if (compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK)
        return false;
    packed.resize(packed_size);
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    png_put32(header, static_cast<uint32_t>(width * zoom));
    png_put32(header, static_cast<uint32_t>(height * zoom));
    header.insert(header.end(), {8, 6, 0, 0, 0}); // 8 bits, RGBA, deflate, no filter, no interlace
    png_chunk(out, "IHDR", header);
    png_chunk(out, "IDAT", packed);
    png_chunk(out, "IEND", {});
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    return fclose(f) == 0 && ok;
}

// The CRC-32 of a drawn buffer's pixels, row by row, little-endian.
inline uint32_t pixel_crc(const uint32_t *pixels, int width, int height, int stride) {
    uLong crc = crc32(0, nullptr, 0);
    for (int y = 0; y < height; y++) {
        std::vector<uint8_t> row;
        for (int x = 0; x < width; x++) {
            uint32_t p = pixels[static_cast<size_t>(y) * stride + x];
            for (int shift = 0; shift < 32; shift += 8)
                row.push_back(static_cast<uint8_t>(p >> shift));
        }
        crc = crc32(crc, row.data(), static_cast<uInt>(row.size()));
    }
    return static_cast<uint32_t>(crc);
}

} // namespace testutil
