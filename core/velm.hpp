// Waveform building blocks of module velm: the PN (maximal-length) and Gold code
// generators, the table of maximal-length feedback polynomials, and the stateless
// helpers (BPSK/QPSK mapping, noise and Eb/No conversions, CRC-16-CCITT over unpacked
// bits, raised-cosine and root-raised-cosine pulses, RRC taps, DSSS spreading).
//
// Plain records and free functions; no Python, no exceptions, no printing. Creators
// allocate and return NULL on failure; steppers and helpers allocate nothing and have a
// defined result for every input.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>

#include "common.hpp"

// ---------------------------------------------------------------------------------
// Maximal-length feedback polynomials for register lengths 2..64 (index n - 2), as
// Galois tap masks in the right-shift convention of pn_t: bit n - 1 is always set,
// and every entry gives the full period 2^n - 1 in both realisations.
// ---------------------------------------------------------------------------------
constexpr std::uint32_t VELM_MLS_POLY_COUNT = 63;
extern const std::uint64_t velm_synth_mls_poly[VELM_MLS_POLY_COUNT];

// Table entry for a register of n stages; 0 when n is outside 2..64.
std::uint64_t velm_mls_poly(std::uint32_t n);

// Mask of the low `length` bits; all 64 bits when length is 64 (no shift by 64).
inline std::uint64_t velm_length_mask(std::uint32_t length) {
    return length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
}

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
// 0, or -4 (nothing changed) for a wrong tag, version, marker or size. The restored
// register is masked to this generator's length.
int pn_set_state(pn_t* pn, const std::uint8_t* src);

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
// 0, or -4 (nothing changed). Restored registers are masked to this generator's length.
int gold_set_state(gold_t* g, const std::uint8_t* src);

// ---------------------------------------------------------------------------------
// Stateless helpers.
// ---------------------------------------------------------------------------------

// out[i] = -1+0j when bits[i] & 1, else +1+0j.
void velm_bpsk_map(const std::uint8_t* bits, std::size_t n, cf32* out);
// Gray QPSK: bit 0 -> sign of I, bit 1 -> sign of Q (0 -> +0.70710677, 1 -> -0.70710677).
void velm_qpsk_map(const std::uint8_t* syms, std::size_t n, cf32* out);

// Per-component noise standard deviation for an SNR over the full band, in single
// precision: sqrtf(signal_power / (2 * 10^(snr_db / 10))).
float velm_awgn_amplitude(float snr_db, float signal_power);
// ebno_db + 10 * (log10(bits_per_symbol) - log10(samples_per_symbol)), single precision.
float velm_ebno_to_snr_db(float ebno_db, int bits_per_symbol, float samples_per_symbol);

// CRC-16-CCITT (polynomial 0x1021, MSB first, no reflection, no final XOR) over unpacked
// bits, one bit per byte, bit 0 of each byte used. velm_crc16 starts at 0xFFFF; the
// update form continues a running CRC, so a message may be fed in pieces.
std::uint16_t velm_crc16_update(std::uint16_t crc, const std::uint8_t* bits, std::size_t n);
inline std::uint16_t velm_crc16(const std::uint8_t* bits, std::size_t n) {
    return velm_crc16_update(0xFFFF, bits, n);
}

// Root-raised-cosine pulse at time t (unit symbol period), roll-off beta, with the
// limits at t = 0 and |t| = 1/(4 beta). No range test on beta.
double velm_rrc_value(double t, double beta);
// Raised-cosine (Nyquist) pulse with the limits at t = 0 and |t| = 1/(2 beta).
double velm_rc_value(double t, double beta);
// Element-wise pulses; every output is 0 when beta is outside [0, 1] or NaN.
void velm_rrc_h(const double* t, std::size_t n, double beta, double* out);
void velm_rc_h(const double* t, std::size_t n, double beta, double* out);

// Number of RRC taps, 2 * span * sps + 1, computed exactly; INT64_MAX when it does not
// fit (only for both arguments at INT32_MIN). Negative when the product is negative.
std::int64_t velm_rrc_taps_count(std::int32_t sps, std::int32_t span);
// Fills out[0..n) with n = velm_rrc_taps_count(sps, span) unit-energy RRC taps centred on
// tap span * sps; all zeros unless sps > 0, span > 0 and beta is in [0, 1].
void velm_rrc_taps(double beta, std::int32_t sps, std::int32_t span, float* out, std::size_t n);

// Direct-sequence spreading: out[i * sf + k] = syms[i], sign-flipped when code[k] & 1,
// for i < nsyms and k < sf (sf > 0); all nsyms * sf outputs are 0 when the code has
// fewer than sf chips. Nothing is written for sf <= 0.
void velm_dsss_spread(const cf32* syms, std::size_t nsyms, const std::uint8_t* code,
                      std::size_t code_len, std::int32_t sf, cf32* out);
