// Packing unpacked bits (one bit per byte, bit 0 used) eight at a time, without branches or
// unaligned type punning.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>

// Bit 0 of each of 8 bytes -> 8 bits, byte j to bit j.
inline std::uint64_t pack8_lsb(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    x &= 0x0101010101010101ull;
    return (x * 0x0102040810204080ull) >> 56;
}

// Bit 0 of each of 8 bytes -> one byte, the first byte's bit most significant.
inline std::uint32_t pack8_msb(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    // Byte k of x sits at bits 8k..8k+7; its bit 0 lands at bit 63 - k of the product and
    // no two partial products share a bit position, so nothing carries.
    return static_cast<std::uint32_t>(((x & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}
