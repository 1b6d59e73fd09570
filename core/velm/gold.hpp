// Gold code generator: two Fibonacci registers in lock step.
//
// Plain record and free functions; no Python, no exceptions, no printing. The creator
// allocates and returns NULL on failure; the generator allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "velm/mls.hpp"

// ---------------------------------------------------------------------------------
// Gold generator: two Fibonacci registers of the same length stepped in lock step;
// the chip is the XOR of their top stages. Left-shift convention: bit k of a register
// is stage k + 1, bit k of a tap mask feeds stage k + 1 into the feedback, and the top
// stage (bit length - 1) leaves the register.
//
//   chip = ((reg_a ^ reg_b) >> (length - 1)) & 1
//   R = ((R << 1) | parity(R & T)) & mask      for (R, T) = (reg_a, taps_a), (reg_b, taps_b)
//
// Registers of 8 stages or more are advanced eight chips per update through feedback
// tables built at creation; the chips are identical to single steps.
// ---------------------------------------------------------------------------------
struct gold_t {
    std::uint64_t reg_a;
    std::uint64_t reg_b;
    std::uint64_t taps_a;  // ANDed with mask
    std::uint64_t taps_b;  // ANDed with mask
    std::uint64_t seed_a;  // ANDed with mask
    std::uint64_t seed_b;  // ANDed with mask
    std::uint64_t mask;
    std::uint32_t length;  // 1..64
    // length >= 8: the 8 bits a register shifts in over eight steps, newest in bit 0,
    // as the XOR over its bytes b of feed[b][byte b of the register].
    std::uint8_t feed_a[8][256];
    std::uint8_t feed_b[8][256];
};

// NULL when length is outside 1..64, either seed is 0 (tested before masking) or
// memory runs out. Both registers start at their masked seeds.
gold_t* gold_create(std::uint64_t taps_a, std::uint64_t seed_a, std::uint64_t taps_b,
                    std::uint64_t seed_b, std::uint32_t length);
void gold_destroy(gold_t* g);
void gold_reset(gold_t* g);
std::size_t gold_generate(gold_t* g, std::size_t n, std::uint8_t* out, std::size_t cap);
inline std::size_t gold_generate_max_out(const gold_t*) { return 0; }

// Snapshot: 16-byte header (tag "GOLD", version 1), reg_a, reg_b: 32 bytes.
constexpr std::size_t GOLD_STATE_BYTES = 32;
inline std::size_t gold_state_bytes(const gold_t*) { return GOLD_STATE_BYTES; }
void gold_get_state(const gold_t* g, std::uint8_t* dst);
// 0, or STATE_REJECTED (nothing changed). Restored registers are masked to this generator's length.
int gold_set_state(gold_t* g, const std::uint8_t* src);
