// Little-endian loads and stores of the trace-file layouts.
//
// Records on disk are packed and little-endian, with 64-bit fields on odd
// boundaries, so every field is read and written through these helpers rather
// than by casting a packed struct over the bytes.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint16_t ZOQ_GetU16(const void *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    return v;
}

inline uint32_t ZOQ_GetU32(const void *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

inline uint64_t ZOQ_GetU64(const void *p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

inline void ZOQ_PutU16(void *p, uint16_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap16(v);
    std::memcpy(p, &v, sizeof v);
}

inline void ZOQ_PutU32(void *p, uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    std::memcpy(p, &v, sizeof v);
}

inline void ZOQ_PutU64(void *p, uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    std::memcpy(p, &v, sizeof v);
}
