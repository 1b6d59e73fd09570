// PN (maximal-length) sequence generator.
//
// Plain record and free functions; no Python, no exceptions, no printing. The creator
// allocates and returns NULL on failure; the generator allocates nothing and has a defined
// result for every input.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "velm/mls.hpp"

// ---------------------------------------------------------------------------------
// PN generator: one LFSR of 1..64 stages, Galois or Fibonacci form, one chip (0/1)
// per step. Right-shift convention: bit 0 of `reg` is the chip output next; bit k of
// `poly` set is a feedback tap at position k.
//
//   Galois:    chip = reg & 1;  reg = ((reg >> 1) ^ (chip ? poly : 0)) & mask
//   Fibonacci: chip = reg & 1;  f = parity(reg & fib_taps);
//              reg = (reg >> 1) | (f << top_bit),  fib_taps = (1 | poly << 1) & mask
//
// The Fibonacci register therefore runs the reciprocal of the Galois polynomial: for a
// `poly` with bit length - 1 set both have the same period, and the Fibonacci chips are
// the Galois chips in reverse order (up to a shift), not merely a phase of them. Blocks are produced eight chips per register update through
// jump tables built at creation; the result is identical to stepping chip by chip,
// whatever the block sizes.
// ---------------------------------------------------------------------------------
constexpr int PN_GALOIS = 0;
constexpr int PN_FIBONACCI = 1;

struct pn_t {
    std::uint64_t poly;       // Galois feedback mask, already ANDed with mask
    std::uint64_t seed;       // initial register, ANDed with mask; kept for reset
    std::uint64_t reg;        // current register (never has bits outside mask)
    std::uint64_t mask;       // low `length` bits
    std::uint32_t fibonacci;  // PN_FIBONACCI or PN_GALOIS
    std::uint64_t fib_taps;   // Fibonacci taps (0 in Galois form)
    std::uint32_t top_bit;    // length - 1: where the Fibonacci feedback enters
    std::uint32_t length;     // stages, 1..64
    // Eight-step jump tables (filled by pn_create).
    //   Galois, and Fibonacci below 8 stages:
    //     reg' = (reg >> 8) ^ jump_next[reg & 0xFF], chips = jump_chips[reg & 0xFF]
    //   Fibonacci, length >= 8: chips = reg & 0xFF, reg' = (reg >> 8) | (N << (length - 8))
    //     with N = XOR over the register bytes b of fib_feed[b][byte b of reg]
    std::uint64_t jump_next[256];
    std::uint8_t jump_chips[256];  // bit j = chip of step j
    std::uint8_t fib_feed[8][256];
};

// NULL when length is outside 1..64, seed is 0 (tested before masking) or memory runs
// out. lfsr 1 selects Fibonacci, any other value Galois. A zero poly is used as given.
pn_t* pn_create(std::uint64_t poly, std::uint64_t seed, std::uint32_t length, int lfsr);
void pn_destroy(pn_t* pn);
void pn_reset(pn_t* pn);
// Writes min(n, cap) chips (bytes 0/1) and returns that count.
std::size_t pn_generate(pn_t* pn, std::size_t n, std::uint8_t* out, std::size_t cap);
// No bound of its own: 0.
inline std::size_t pn_generate_max_out(const pn_t*) { return 0; }

// Single register steps of the two forms (the chip is bit 0 before the step).
inline std::uint64_t pn_next_galois(std::uint64_t reg, std::uint64_t poly, std::uint64_t mask) {
    return ((reg >> 1) ^ (poly & (0 - (reg & 1u)))) & mask;
}
inline std::uint64_t pn_next_fibonacci(std::uint64_t reg, std::uint64_t fib_taps, std::uint32_t top_bit) {
    return (reg >> 1) | (static_cast<std::uint64_t>(std::popcount(reg & fib_taps) & 1) << top_bit);
}

// One chip, then one register step in the generator's own form (for inline callers).
inline std::uint8_t pn_step(pn_t* pn) {
    const std::uint64_t reg = pn->reg;
    pn->reg = pn->fibonacci ? pn_next_fibonacci(reg, pn->fib_taps, pn->top_bit)
                            : pn_next_galois(reg, pn->poly, pn->mask);
    return static_cast<std::uint8_t>(reg & 1u);
}

// Snapshot: 16-byte header (tag "PN__", version 1) and the register, 24 bytes.
constexpr std::size_t PN_STATE_BYTES = 24;
inline std::size_t pn_state_bytes(const pn_t*) { return PN_STATE_BYTES; }
void pn_get_state(const pn_t* pn, std::uint8_t* dst);
// 0, or STATE_REJECTED (nothing changed) for a wrong tag, version, marker or size. The restored
// register is masked to this generator's length.
int pn_set_state(pn_t* pn, const std::uint8_t* src);
