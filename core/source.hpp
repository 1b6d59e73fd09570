// Signal sources: a 32-bit phase-accumulator NCO, a quadrature LO reading the shared
// sine table, and a seeded complex AWGN generator (xoshiro256++ with Box-Muller).
//
// Plain records and free functions; no Python, no exceptions, no printing. Creators
// allocate and return NULL on failure; every stepper after creation is total (any
// input, NaN and infinities included, has a defined result) and allocates nothing.
#pragma once
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "common.hpp"

// ---------------------------------------------------------------------------------
// Normalised frequency -> 32-bit phase increment.
//
// a = (x - floor(x)) * 2^32 in double; 0 when a is not greater than 0 (NaN, and the
// infinities, whose fractional part is NaN), 0xFFFFFFFF when a >= 2^32 (a tiny negative
// x whose fractional part rounds to 1.0), otherwise a truncated toward zero.
//
// Written without branches, library calls or floating-to-integer conversions so that a
// loop over it vectorises, and so that no NaN, infinity or out-of-range value is ever
// converted to an integer.
// ---------------------------------------------------------------------------------

// Exact floor: for |x| < 2^52, (x + copysign(2^52, x)) - copysign(2^52, x) rounds x to
// an integer exactly, and one is taken off when that rounded up. Larger magnitudes,
// infinities and NaN are already integral (or pass through). The sign of a zero result
// may differ from std::floor's; nothing here depends on it.
inline double floor_exact(double x) {
    const double big = 4503599627370496.0;  // 2^52
    const double c = std::copysign(big, x);
    const double r = (x + c) - c;
    // Selections by bit mask, not by branches, so that the loop stays vectorisable.
    const std::uint64_t up = 0u - static_cast<std::uint64_t>(r > x);
    const double f = r - std::bit_cast<double>(std::bit_cast<std::uint64_t>(1.0) & up);
    const std::uint64_t small = 0u - static_cast<std::uint64_t>(std::fabs(x) < big);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(f) & small) |
                                 (std::bit_cast<std::uint64_t>(x) & ~small));
}

inline std::uint32_t phase_to_inc(double x) {
    const double a = (x - floor_exact(x)) * 4294967296.0;
    // floor(a) for 0 <= a < 2^52 sits in the low mantissa bits of floor(a) + 2^52 (an
    // exact sum); the two limits are then applied as bit masks.
    const double t = floor_exact(a) + 4503599627370496.0;
    const std::uint32_t r = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(t));
    const std::uint32_t pos = 0u - static_cast<std::uint32_t>(a > 0.0);  // NaN compares false
    const std::uint32_t sat = 0u - static_cast<std::uint32_t>(a >= 4294967296.0);
    return (r | sat) & pos;
}

// The state-only bound of every block stepper below: the room a caller should offer
// when it allocates on demand. A larger request is served in full.
constexpr std::size_t SOURCE_MAX_OUT = 65536;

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

// ---------------------------------------------------------------------------------
// Sine table: 65536 float32 entries, entry i = sinf(float(i) * float(2*pi/65536)).
// Built once per loaded module on the first LO or AWGN creation, read-only afterwards.
// A phase word indexes it by its top 16 bits; the cosine is 16384 entries further on.
// ---------------------------------------------------------------------------------
constexpr std::size_t SINE_LUT_SIZE = 65536;
constexpr std::uint32_t SINE_LUT_QUARTER = 16384;
extern float sine_lut[SINE_LUT_SIZE];
// Builds the table if it is not built yet; safe to call from several threads at once.
void sine_lut_init();

// ---------------------------------------------------------------------------------
// LO: unit phasors cos + j sin of a 32-bit phase accumulator, from the sine table.
// ---------------------------------------------------------------------------------
struct lo_t {
    std::uint32_t phase;
    std::uint32_t phase_inc;
    double norm_freq;
};

lo_t* lo_create(double norm_freq);
void lo_destroy(lo_t* s);
void lo_reset(lo_t* s);
void lo_set_norm_freq(lo_t* s, double norm_freq);

inline double lo_get_norm_freq(const lo_t* s) { return s->norm_freq; }
inline std::uint32_t lo_get_phase(const lo_t* s) { return s->phase; }
inline void lo_set_phase(lo_t* s, std::uint32_t phase) { s->phase = phase; }
inline std::uint32_t lo_get_phase_inc(const lo_t* s) { return s->phase_inc; }

std::size_t lo_steps(lo_t* s, std::size_t n, cf32* out, std::size_t cap);
std::size_t lo_steps_ctrl(lo_t* s, const double* ctrl, std::size_t len, cf32* out, std::size_t cap);
std::size_t lo_steps_max_out(const lo_t* s);

// Blob "LO__" v1, 20 bytes: header + phase (u32).
std::size_t lo_state_bytes(const lo_t* s);
void lo_get_state(const lo_t* s, std::uint8_t* dst);
int lo_set_state(lo_t* s, const std::uint8_t* src);

// ---------------------------------------------------------------------------------
// AWGN: complex Gaussian noise, each component with standard deviation `amplitude`.
// Generation draws from `s` only; the eight `lane` states (word j of lane k at
// lane[j][k]) are seeded and snapshotted with it but never influence the output.
// ---------------------------------------------------------------------------------
struct awgn_t {
    std::uint64_t s[4];
    std::uint64_t seed;
    float amplitude;
    std::uint64_t lane[4][8];
};

awgn_t* awgn_create(std::uint64_t seed, float amplitude);
void awgn_destroy(awgn_t* g);
void awgn_reset(awgn_t* g);
void awgn_reseed(awgn_t* g, std::uint64_t seed);
float awgn_get_amplitude(const awgn_t* g);
void awgn_set_amplitude(awgn_t* g, float amplitude);

std::size_t awgn_generate(awgn_t* g, std::size_t n, cf32* out, std::size_t cap);
std::size_t awgn_generate_max_out(const awgn_t* g);

// Blob "AWGN" v1, 304 bytes: header, s[0..3], then lane words in record order.
std::size_t awgn_state_bytes(const awgn_t* g);
void awgn_get_state(const awgn_t* g, std::uint8_t* dst);
int awgn_set_state(awgn_t* g, const std::uint8_t* src);
