// Shared plain types of the cores: the complex64 sample and little-endian field access.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// One complex64 sample: two float32, real part first (the NumPy complex64 layout).
struct cf32 {
    float re;
    float im;
};
static_assert(sizeof(cf32) == 8, "cf32 must be two packed float32");

// Little-endian field access that never type-puns unaligned memory.
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_le32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline void put_lef32(std::uint8_t* p, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_le32(p, v);
}
inline float get_lef32(const std::uint8_t* p) {
    std::uint32_t v = get_le32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}
inline void put_lef64(std::uint8_t* p, double d) {
    std::uint64_t v;
    std::memcpy(&v, &d, 8);
    put_le64(p, v);
}
inline double get_lef64(const std::uint8_t* p) {
    std::uint64_t v = get_le64(p);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
}
