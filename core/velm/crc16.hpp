// CRC-16-CCITT over unpacked bits.
#pragma once
#include <cstddef>
#include <cstdint>

// CRC-16-CCITT (polynomial 0x1021, MSB first, no reflection, no final XOR) over unpacked
// bits, one bit per byte, bit 0 of each byte used. velm_crc16 starts at 0xFFFF; the
// update form continues a running CRC, so a message may be fed in pieces.
std::uint16_t velm_crc16_update(std::uint16_t crc, const std::uint8_t* bits, std::size_t n);
inline std::uint16_t velm_crc16(const std::uint8_t* bits, std::size_t n) {
    return velm_crc16_update(0xFFFF, bits, n);
}
