// Snapshot blobs: the common 16-byte header every kind's blob starts with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common.hpp"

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
