// Table-driven helpers the shift-register generators (PN, Gold) share: chip expansion of a
// byte, parity, and the feedback byte tables that advance a register eight steps at once.
#pragma once
#include <bit>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Byte -> eight 0/1 chip bytes. kChipsLsb: chip j is bit j; kChipsMsb: chip j is bit 7 - j.
// ---------------------------------------------------------------------------------
struct chip_table {
    std::uint8_t v[256][8];
};

constexpr chip_table make_chip_table(bool msb_first) {
    chip_table t{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j)
            t.v[b][j] = static_cast<std::uint8_t>((b >> (msb_first ? 7 - j : j)) & 1);
    return t;
}

inline constexpr chip_table kChipsLsb = make_chip_table(false);
inline constexpr chip_table kChipsMsb = make_chip_table(true);

inline std::uint64_t parity64(std::uint64_t x) {
    return static_cast<std::uint64_t>(std::popcount(x) & 1);
}

// Feedback byte tables for a register whose eight-step update is linear: feed[b][v] is
// the XOR of the responses of the set bits of v placed at byte b. `resp[i]` is the
// response of the single register bit i (0 for bits the register does not have).
inline void build_feed(std::uint8_t feed[8][256], const std::uint8_t resp[64]) {
    for (int b = 0; b < 8; ++b) {
        feed[b][0] = 0;
        for (int v = 1; v < 256; ++v) {
            const int low = std::countr_zero(static_cast<unsigned>(v));
            feed[b][v] = static_cast<std::uint8_t>(feed[b][v & (v - 1)] ^ resp[8 * b + low]);
        }
    }
}

// XOR of the feed-table entries of the low NB bytes of reg (the higher bytes are zero).
template <int NB>
inline std::uint64_t feed_bytes(const std::uint8_t feed[8][256], std::uint64_t reg) {
    std::uint32_t x = 0;
    for (int b = 0; b < NB; ++b) x ^= feed[b][(reg >> (8 * b)) & 0xFF];
    return x;
}

// Bytes a register of `length` stages occupies, 1..8.
inline int register_bytes(std::uint32_t length) { return static_cast<int>((length + 7) / 8); }
