// Shared plain types of the cores: the complex64 sample and the state-blob header.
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

// Every snapshot blob starts with this 16-byte header:
//   0: 4-char tag, 4: u16 version, 6: u8 marker (1), 7: reserved,
//   8: u32 total size (header included), 12: 4 reserved bytes.
constexpr std::size_t STATE_HEADER_BYTES = 16;

inline void state_header_write(std::uint8_t* dst, const char tag[4], std::uint16_t version,
                               std::uint32_t size) {
    std::memcpy(dst, tag, 4);
    put_le16(dst + 4, version);
    dst[6] = 1;
    dst[7] = 0;
    put_le32(dst + 8, size);
    put_le32(dst + 12, 0);
}

// Reserved bytes are not looked at.
inline bool state_header_valid(const std::uint8_t* src, const char tag[4], std::uint16_t version,
                               std::uint32_t size) {
    return std::memcmp(src, tag, 4) == 0 && get_le16(src + 4) == version && src[6] == 1 &&
           get_le32(src + 8) == size;
}
