// NCO: a 32-bit phase accumulator emitting raw, scaled and carry outputs.
//
// Plain record and free functions; no Python, no exceptions, no printing. The creator
// allocates and returns NULL on failure; every stepper is total (any input, NaN and
// infinities included, has a defined result) and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "source/phase.hpp"

// ---------------------------------------------------------------------------------
// NCO: one full cycle is 2^32; every step emits the phase before the advance.
// ---------------------------------------------------------------------------------
struct nco_t {
    std::uint32_t phase;      // current phase word
    std::uint32_t phase_inc;  // phase_to_inc(norm_freq)
    double norm_freq;         // cycles per sample, as last given (not reduced)
    std::uint32_t nmax;       // range of the scaled outputs; 0 selects the raw phase
};

nco_t* nco_create(double norm_freq, std::uint32_t nmax);
void nco_destroy(nco_t* s);
void nco_reset(nco_t* s);
void nco_set_norm_freq(nco_t* s, double norm_freq);

inline double nco_get_norm_freq(const nco_t* s) { return s->norm_freq; }
inline std::uint32_t nco_get_phase(const nco_t* s) { return s->phase; }
inline void nco_set_phase(nco_t* s, std::uint32_t phase) { s->phase = phase; }
inline std::uint32_t nco_get_phase_inc(const nco_t* s) { return s->phase_inc; }

// Raw phase ramp.
std::size_t nco_steps_u32(nco_t* s, std::size_t n, std::uint32_t* out, std::size_t cap);
// Phase scaled onto [0, nmax) as (phase * nmax) >> 32; the raw phase when nmax is 0.
std::size_t nco_steps_u32_scaled(nco_t* s, std::size_t n, std::uint32_t* out, std::size_t cap);
// Raw phase plus a flag per sample: 1 when that sample's advance wrapped past 2^32.
std::size_t nco_steps_u32_ovf(nco_t* s, std::size_t n, std::uint32_t* out, std::uint8_t* carry,
                              std::size_t cap);
// Control forms: sample i advances by phase_inc + phase_to_inc(ctrl[i]), for that step only.
std::size_t nco_steps_u32_ctrl(nco_t* s, const double* ctrl, std::size_t len, std::uint32_t* out,
                               std::size_t cap);
std::size_t nco_steps_u32_scaled_ctrl(nco_t* s, const double* ctrl, std::size_t len,
                                      std::uint32_t* out, std::size_t cap);
// The flag follows the signed advance t = ctrl[i] + norm_freq: a forward crossing of a
// cycle boundary (t > 0) and a backward one (t < 0) are both flagged 1.
std::size_t nco_steps_u32_ovf_ctrl(nco_t* s, const double* ctrl, std::size_t len,
                                   std::uint32_t* out, std::uint8_t* carry, std::size_t cap);
std::size_t nco_steps_u32_max_out(const nco_t* s);

// Blob "NCO_" v1, 20 bytes: header + phase (u32).
std::size_t nco_state_bytes(const nco_t* s);
void nco_get_state(const nco_t* s, std::uint8_t* dst);
int nco_set_state(nco_t* s, const std::uint8_t* src);
