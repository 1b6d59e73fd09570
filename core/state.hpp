// Snapshot blobs: the common 16-byte header every kind's blob starts with, and the writer and
// reader every kind encodes and decodes its payload with.
//
// get_state:   state_writer w(dst, K_STATE_BYTES, K_TAG, K_VERSION);
//              w.u32(s->phase); w.u64(s->reg); ...
// set_state:   state_reader r(src, K_STATE_BYTES, K_TAG, K_VERSION);
//              k_t next = *s;                 // decode and validate into a local copy
//              next.phase = r.u32(); ...
//              if (!r.done() || !valid(next)) return STATE_REJECTED;
//              *s = next;                     // assign only at the end
//              return 0;
// A composite kind embeds the complete blobs of its parts: w.sub(n) / r.sub(n) hand out the
// n bytes of one part (NULL when they do not fit), which the part's own get/set fills or reads.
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

// The core's code for a rejected argument or snapshot: nothing was changed.
constexpr int STATE_REJECTED = -4;

// Writes a blob of exactly `size` bytes: the header, then the fields in order. A field that
// would run past `size` is not written and makes ok() false.
class state_writer {
  public:
    state_writer(std::uint8_t* dst, std::size_t size, const char tag[4], std::uint16_t version)
        : p_(dst), size_(size) {
        if (size_ < STATE_HEADER_BYTES) {
            ok_ = false;
            return;
        }
        state_header_write(p_, tag, version, static_cast<std::uint32_t>(size_));
        at_ = STATE_HEADER_BYTES;
    }
    void u8(std::uint8_t v) {
        if (std::uint8_t* q = take(1)) *q = v;
    }
    void u32(std::uint32_t v) {
        if (std::uint8_t* q = take(4)) put_le32(q, v);
    }
    void u64(std::uint64_t v) {
        if (std::uint8_t* q = take(8)) put_le64(q, v);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f32(float v) {
        if (std::uint8_t* q = take(4)) put_lef32(q, v);
    }
    void f64(double v) {
        if (std::uint8_t* q = take(8)) put_lef64(q, v);
    }
    void bytes(const void* src, std::size_t n) {
        if (std::uint8_t* q = take(n)) std::memcpy(q, src, n);
    }
    // The next n bytes, for a part's complete blob; NULL when they do not fit.
    std::uint8_t* sub(std::size_t n) { return take(n); }
    // Every field fitted and the blob is full.
    bool done() const { return ok_ && at_ == size_; }

  private:
    std::uint8_t* take(std::size_t n) {
        if (!ok_ || n > size_ - at_) {
            ok_ = false;
            return nullptr;
        }
        std::uint8_t* q = p_ + at_;
        at_ += n;
        return q;
    }
    std::uint8_t* p_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// Reads a blob of exactly `size` bytes: checks the header (tag, version, marker 1, size field;
// the reserved bytes are ignored), then hands out the fields in order. A field past `size`
// reads as 0 and makes done() false, as does a header that does not match.
class state_reader {
  public:
    state_reader(const std::uint8_t* src, std::size_t size, const char tag[4], std::uint16_t version)
        : p_(src), size_(size) {
        ok_ = size_ >= STATE_HEADER_BYTES &&
              state_header_valid(p_, tag, version, static_cast<std::uint32_t>(size_));
        at_ = STATE_HEADER_BYTES;
    }
    std::uint8_t u8() {
        const std::uint8_t* q = take(1);
        return q ? *q : 0;
    }
    std::uint32_t u32() {
        const std::uint8_t* q = take(4);
        return q ? get_le32(q) : 0;
    }
    std::uint64_t u64() {
        const std::uint8_t* q = take(8);
        return q ? get_le64(q) : 0;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    float f32() {
        const std::uint8_t* q = take(4);
        return q ? get_lef32(q) : 0.0f;
    }
    double f64() {
        const std::uint8_t* q = take(8);
        return q ? get_lef64(q) : 0.0;
    }
    void bytes(void* dst, std::size_t n) {
        if (const std::uint8_t* q = take(n)) std::memcpy(dst, q, n);
    }
    // The next n bytes, a part's complete blob; NULL when they do not fit.
    const std::uint8_t* sub(std::size_t n) { return take(n); }
    // The header matched, every field was there and the whole blob was read.
    bool done() const { return ok_ && at_ == size_; }

  private:
    const std::uint8_t* take(std::size_t n) {
        if (!ok_ || n > size_ - at_) {
            ok_ = false;
            return nullptr;
        }
        const std::uint8_t* q = p_ + at_;
        at_ += n;
        return q;
    }
    const std::uint8_t* p_;
    std::size_t size_;
    std::size_t at_ = 0;
    bool ok_ = true;
};
