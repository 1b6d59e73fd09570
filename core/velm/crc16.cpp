#include "velm/crc16.hpp"

#include "bitpack.hpp"

// ---------------------------------------------------------------------------------
// CRC-16-CCITT over unpacked bits. Whole groups of 64 bits are packed into eight bytes
// (first bit most significant) and folded with slicing-by-8 tables; the remainder runs
// bit by bit. Both paths compute the same polynomial division.
// ---------------------------------------------------------------------------------
namespace {

struct crc16_tables {
    std::uint16_t t[8][256];  // t[k][v]: CRC contribution of byte v followed by k zero bytes
};

constexpr crc16_tables make_crc16_tables() {
    crc16_tables c{};
    for (int v = 0; v < 256; ++v) {
        std::uint32_t r = static_cast<std::uint32_t>(v) << 8;
        for (int s = 0; s < 8; ++s) r = ((r & 0x8000u) ? (r << 1) ^ 0x1021u : (r << 1)) & 0xFFFFu;
        c.t[0][v] = static_cast<std::uint16_t>(r);
    }
    for (int k = 1; k < 8; ++k)
        for (int v = 0; v < 256; ++v) {
            const std::uint32_t p = c.t[k - 1][v];
            c.t[k][v] = static_cast<std::uint16_t>(((p << 8) ^ c.t[0][p >> 8]) & 0xFFFFu);
        }
    return c;
}

constexpr crc16_tables kCrc16 = make_crc16_tables();

}  // namespace

std::uint16_t velm_crc16_update(std::uint16_t crc0, const std::uint8_t* bits, std::size_t n) {
    std::uint32_t crc = crc0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const std::uint8_t* p = bits + i;
        const std::uint32_t d0 = pack8_msb(p) ^ (crc >> 8);
        const std::uint32_t d1 = pack8_msb(p + 8) ^ (crc & 0xFF);
        crc = static_cast<std::uint32_t>(kCrc16.t[7][d0]) ^ kCrc16.t[6][d1] ^
              kCrc16.t[5][pack8_msb(p + 16)] ^ kCrc16.t[4][pack8_msb(p + 24)] ^
              kCrc16.t[3][pack8_msb(p + 32)] ^ kCrc16.t[2][pack8_msb(p + 40)] ^
              kCrc16.t[1][pack8_msb(p + 48)] ^ kCrc16.t[0][pack8_msb(p + 56)];
    }
    for (; i < n; ++i) {
        const std::uint32_t top = ((crc >> 15) ^ bits[i]) & 1u;
        crc = ((crc << 1) ^ (top ? 0x1021u : 0u)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}
