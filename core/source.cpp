// NCO, LO, sine table and AWGN generator.
//
// The hot loops are written so that every output element is a function of its index
// (the phase ramp p + i*inc, mod 2^32) or of values already staged in a small local block; the
// compiler vectorises them, and the vector body and its scalar remainder run the same
// integer and IEEE single-precision operations (no FMA in either clone), so a stream
// comes out bit-identical however the caller chunks it.
#include "source.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#define SOURCE_HOT __attribute__((target_clones("avx2", "default")))

namespace {

constexpr char NCO_TAG[4] = {'N', 'C', 'O', '_'};
constexpr char LO_TAG[4] = {'L', 'O', '_', '_'};
constexpr char AWGN_TAG[4] = {'A', 'W', 'G', 'N'};
constexpr std::uint16_t SOURCE_STATE_VERSION = 1;
constexpr std::uint32_t NCO_STATE_BYTES = STATE_HEADER_BYTES + 4;
constexpr std::uint32_t LO_STATE_BYTES = STATE_HEADER_BYTES + 4;
constexpr std::uint32_t AWGN_STATE_BYTES = STATE_HEADER_BYTES + 4 * 8 + 4 * 8 * 8;
static_assert(NCO_STATE_BYTES == 20 && LO_STATE_BYTES == 20 && AWGN_STATE_BYTES == 304);

// Control steppers convert their control values a block at a time (vectorised), then
// accumulate serially.
constexpr std::size_t CTRL_BLOCK = 512;

// ---- phase ramps: element i is p + i*inc (mod 2^32) ----
// Written as a running 32-bit sum: the vectoriser turns it into a vector of phases
// stepped by 8*inc, with no multiply and no 64-bit index arithmetic per element.

SOURCE_HOT void ramp_raw(std::uint32_t p, std::uint32_t inc, std::uint32_t* out, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
        out[i] = p;
        p += inc;
    }
}

SOURCE_HOT void ramp_scaled(std::uint32_t p, std::uint32_t inc, std::uint32_t nmax,
                            std::uint32_t* out, std::size_t m) {
    const std::uint64_t nm = nmax;
    for (std::size_t i = 0; i < m; ++i) {
        out[i] = static_cast<std::uint32_t>((p * nm) >> 32);
        p += inc;
    }
}

SOURCE_HOT void ramp_carry(std::uint32_t p, std::uint32_t inc, std::uint32_t* out,
                           std::uint8_t* carry, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t nx = p + inc;
        out[i] = p;
        carry[i] = static_cast<std::uint8_t>(nx < p);
        p = nx;
    }
}

// d[i] = base + phase_to_inc(ctrl[i])
SOURCE_HOT void ctrl_incs(std::uint32_t base, const double* ctrl, std::uint32_t* d, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) d[i] = base + phase_to_inc(ctrl[i]);
}

inline std::uint32_t scale_phase(std::uint32_t ph, std::uint32_t nmax) {
    return static_cast<std::uint32_t>((static_cast<std::uint64_t>(ph) * nmax) >> 32);
}

// ---- sine-table phasors ----

inline cf32 phasor(std::uint32_t ph) {
    const std::uint32_t j = ph >> 16;
    return cf32{sine_lut[(j + SINE_LUT_QUARTER) & (SINE_LUT_SIZE - 1)], sine_lut[j]};
}

// The table is passed as a restrict pointer: an output block never overlaps it, and
// saying so lets the table loads become vector gathers.
SOURCE_HOT void lo_ramp(const float* __restrict lut, std::uint32_t p, std::uint32_t inc,
                        cf32* __restrict out, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint32_t j = p >> 16;
        out[i].re = lut[(j + SINE_LUT_QUARTER) & (SINE_LUT_SIZE - 1)];
        out[i].im = lut[j];
        p += inc;
    }
}

// ---- AWGN ----

constexpr std::uint64_t SPLITMIX_G = 0x9E3779B97F4A7C15ull;

constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::uint64_t rotl64(std::uint64_t x, int k) {  // 0 < k < 64
    return (x << k) | (x >> (64 - k));
}

void awgn_seed(awgn_t* g) {
    // SplitMix64 output k (k >= 1) of the stream started at `seed` is mix(seed + k*G).
    const std::uint64_t seed = g->seed;
    for (int j = 0; j < 4; ++j) g->s[j] = splitmix64_mix(seed + static_cast<std::uint64_t>(j + 1) * SPLITMIX_G);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 8; ++k)
            g->lane[j][k] = splitmix64_mix(seed + static_cast<std::uint64_t>(k + j + 1) * SPLITMIX_G);
}

// Natural logarithm of a positive normal float32, branch-free so that it vectorises.
// x = 2^e * m with m in [sqrt(2)/2, sqrt(2)); log(m) = log1p(f) from s = f / (2 + f):
// log1p(f) = f - f^2/2 + s*(f^2/2 + R(s^2)) with the classic minimax R, then
// e*ln2 split in a high and a low part. Error below 1 ulp; log(1) is exactly 0.
inline float log_pos(float x) {
    constexpr float ln2_hi = 6.9313812256e-01f;  // 0x3f317180, low bits clear
    constexpr float ln2_lo = 9.0580006145e-06f;  // 0x3717f7d1
    constexpr float lg1 = 0.66666662693f;        // 0xaaaaaa.0p-24
    constexpr float lg2 = 0.40000972152f;        // 0xccce13.0p-25
    constexpr float lg3 = 0.28498786688f;        // 0x91e9ee.0p-25
    constexpr float lg4 = 0.24279078841f;        // 0xf89e26.0p-26
    std::uint32_t ix = std::bit_cast<std::uint32_t>(x);
    ix += 0x3f800000u - 0x3f3504f3u;  // move the mantissa range to start at sqrt(2)/2
    const std::int32_t e = static_cast<std::int32_t>(ix >> 23) - 0x7f;
    ix = (ix & 0x007fffffu) + 0x3f3504f3u;
    const float f = std::bit_cast<float>(ix) - 1.0f;
    const float s = f / (2.0f + f);
    const float z = s * s;
    const float w = z * z;
    const float t1 = w * (lg2 + w * lg4);
    const float t2 = z * (lg1 + w * lg3);
    const float r = t2 + t1;
    const float hfsq = 0.5f * f * f;
    const float dk = static_cast<float>(e);
    return s * (hfsq + r) + dk * ln2_lo - hfsq + f + dk * ln2_hi;
}

constexpr std::size_t AWGN_BLOCK = 256;

// Box-Muller on staged draws: a[i] = (r1 >> 40) + 1 in [1, 2^24], b[i] = r2 >> 48.
SOURCE_HOT void awgn_shape(const float* __restrict lut, const std::int32_t* a,
                           const std::uint32_t* b, float amp, cf32* __restrict out, std::size_t m) {
    for (std::size_t i = 0; i < m; ++i) {
        const float u = static_cast<float>(a[i]) * 0x1p-24f;  // exact, in (0, 1]
        const float rho = std::sqrt(log_pos(u) * -2.0f) * amp;
        const std::uint32_t k = b[i];
        out[i].re = rho * lut[(k + SINE_LUT_QUARTER) & (SINE_LUT_SIZE - 1)];
        out[i].im = rho * lut[k];
    }
}

void sine_lut_build() {
    constexpr float k = static_cast<float>(2.0 * 3.14159265358979323846 / 65536.0);
    static_assert(std::bit_cast<std::uint32_t>(k) == 0x38C90FDBu);
    for (std::size_t i = 0; i < SINE_LUT_SIZE; ++i) {
        const float x = static_cast<float>(i) * k;  // rounded to float32
        sine_lut[i] = std::sin(x);                 // single-precision sine
    }
}

}  // namespace

// =====================================================================================
// NCO
// =====================================================================================

nco_t* nco_create(double norm_freq, std::uint32_t nmax) {
    nco_t* s = new (std::nothrow) nco_t{};
    if (!s) return nullptr;
    s->phase = 0;
    s->phase_inc = phase_to_inc(norm_freq);
    s->norm_freq = norm_freq;
    s->nmax = nmax;
    return s;
}

void nco_destroy(nco_t* s) { delete s; }

void nco_reset(nco_t* s) { s->phase = 0; }

void nco_set_norm_freq(nco_t* s, double norm_freq) {
    s->norm_freq = norm_freq;
    s->phase_inc = phase_to_inc(norm_freq);
}

std::size_t nco_steps_u32(nco_t* s, std::size_t n, std::uint32_t* out, std::size_t cap) {
    const std::size_t m = std::min(n, cap);
    ramp_raw(s->phase, s->phase_inc, out, m);
    s->phase += static_cast<std::uint32_t>(m) * s->phase_inc;
    return m;
}

std::size_t nco_steps_u32_scaled(nco_t* s, std::size_t n, std::uint32_t* out, std::size_t cap) {
    const std::size_t m = std::min(n, cap);
    if (s->nmax == 0)
        ramp_raw(s->phase, s->phase_inc, out, m);
    else
        ramp_scaled(s->phase, s->phase_inc, s->nmax, out, m);
    s->phase += static_cast<std::uint32_t>(m) * s->phase_inc;
    return m;
}

std::size_t nco_steps_u32_ovf(nco_t* s, std::size_t n, std::uint32_t* out, std::uint8_t* carry,
                              std::size_t cap) {
    const std::size_t m = std::min(n, cap);
    ramp_carry(s->phase, s->phase_inc, out, carry, m);
    s->phase += static_cast<std::uint32_t>(m) * s->phase_inc;
    return m;
}

std::size_t nco_steps_u32_ctrl(nco_t* s, const double* ctrl, std::size_t len, std::uint32_t* out,
                               std::size_t cap) {
    const std::size_t m = std::min(len, cap);
    std::uint32_t d[CTRL_BLOCK];
    std::uint32_t p = s->phase;
    for (std::size_t base = 0; base < m; base += CTRL_BLOCK) {
        const std::size_t blk = std::min(CTRL_BLOCK, m - base);
        ctrl_incs(s->phase_inc, ctrl + base, d, blk);
        for (std::size_t i = 0; i < blk; ++i) {
            out[base + i] = p;
            p += d[i];
        }
    }
    s->phase = p;
    return m;
}

std::size_t nco_steps_u32_scaled_ctrl(nco_t* s, const double* ctrl, std::size_t len,
                                      std::uint32_t* out, std::size_t cap) {
    const std::size_t m = std::min(len, cap);
    const std::uint32_t nmax = s->nmax;
    std::uint32_t d[CTRL_BLOCK];
    std::uint32_t p = s->phase;
    for (std::size_t base = 0; base < m; base += CTRL_BLOCK) {
        const std::size_t blk = std::min(CTRL_BLOCK, m - base);
        ctrl_incs(s->phase_inc, ctrl + base, d, blk);
        for (std::size_t i = 0; i < blk; ++i) {
            out[base + i] = nmax ? scale_phase(p, nmax) : p;
            p += d[i];
        }
    }
    s->phase = p;
    return m;
}

std::size_t nco_steps_u32_ovf_ctrl(nco_t* s, const double* ctrl, std::size_t len,
                                   std::uint32_t* out, std::uint8_t* carry, std::size_t cap) {
    const std::size_t m = std::min(len, cap);
    const double nf = s->norm_freq;
    std::uint32_t d[CTRL_BLOCK];
    std::uint32_t p = s->phase;
    for (std::size_t base = 0; base < m; base += CTRL_BLOCK) {
        const std::size_t blk = std::min(CTRL_BLOCK, m - base);
        ctrl_incs(s->phase_inc, ctrl + base, d, blk);
        for (std::size_t i = 0; i < blk; ++i) {
            const std::uint32_t nx = p + d[i];
            // The true signed advance of this sample, before folding into a word.
            const double t = ctrl[base + i] + nf;
            bool c = false;
            if (t > 0.0)
                c = nx < p || t >= 1.0;
            else if (t < 0.0)
                c = nx > p || t <= -1.0;
            out[base + i] = p;
            carry[base + i] = static_cast<std::uint8_t>(c);
            p = nx;
        }
    }
    s->phase = p;
    return m;
}

std::size_t nco_steps_u32_max_out(const nco_t*) { return SOURCE_MAX_OUT; }

std::size_t nco_state_bytes(const nco_t*) { return NCO_STATE_BYTES; }

void nco_get_state(const nco_t* s, std::uint8_t* dst) {
    state_header_write(dst, NCO_TAG, SOURCE_STATE_VERSION, NCO_STATE_BYTES);
    put_le32(dst + STATE_HEADER_BYTES, s->phase);
}

int nco_set_state(nco_t* s, const std::uint8_t* src) {
    if (!state_header_valid(src, NCO_TAG, SOURCE_STATE_VERSION, NCO_STATE_BYTES)) return -4;
    s->phase = get_le32(src + STATE_HEADER_BYTES);
    return 0;
}

// =====================================================================================
// Sine table
// =====================================================================================

alignas(64) float sine_lut[SINE_LUT_SIZE];

// Built once per module; the language runtime makes the first caller build it while
// concurrent callers wait.
void sine_lut_init() {
    static const bool built = (sine_lut_build(), true);
    (void)built;
}

// =====================================================================================
// LO
// =====================================================================================

lo_t* lo_create(double norm_freq) {
    lo_t* s = new (std::nothrow) lo_t{};
    if (!s) return nullptr;
    sine_lut_init();
    s->phase = 0;
    s->phase_inc = phase_to_inc(norm_freq);
    s->norm_freq = norm_freq;
    return s;
}

void lo_destroy(lo_t* s) { delete s; }

void lo_reset(lo_t* s) { s->phase = 0; }

void lo_set_norm_freq(lo_t* s, double norm_freq) {
    s->norm_freq = norm_freq;
    s->phase_inc = phase_to_inc(norm_freq);
}

std::size_t lo_steps(lo_t* s, std::size_t n, cf32* out, std::size_t cap) {
    const std::size_t m = std::min(n, cap);
    lo_ramp(sine_lut, s->phase, s->phase_inc, out, m);
    s->phase += static_cast<std::uint32_t>(m) * s->phase_inc;
    return m;
}

std::size_t lo_steps_ctrl(lo_t* s, const double* ctrl, std::size_t len, cf32* out, std::size_t cap) {
    const std::size_t m = std::min(len, cap);
    std::uint32_t d[CTRL_BLOCK];
    std::uint32_t p = s->phase;
    for (std::size_t base = 0; base < m; base += CTRL_BLOCK) {
        const std::size_t blk = std::min(CTRL_BLOCK, m - base);
        ctrl_incs(s->phase_inc, ctrl + base, d, blk);
        for (std::size_t i = 0; i < blk; ++i) {
            out[base + i] = phasor(p);
            p += d[i];
        }
    }
    s->phase = p;
    return m;
}

std::size_t lo_steps_max_out(const lo_t*) { return SOURCE_MAX_OUT; }

std::size_t lo_state_bytes(const lo_t*) { return LO_STATE_BYTES; }

void lo_get_state(const lo_t* s, std::uint8_t* dst) {
    state_header_write(dst, LO_TAG, SOURCE_STATE_VERSION, LO_STATE_BYTES);
    put_le32(dst + STATE_HEADER_BYTES, s->phase);
}

int lo_set_state(lo_t* s, const std::uint8_t* src) {
    if (!state_header_valid(src, LO_TAG, SOURCE_STATE_VERSION, LO_STATE_BYTES)) return -4;
    s->phase = get_le32(src + STATE_HEADER_BYTES);
    return 0;
}

// =====================================================================================
// AWGN
// =====================================================================================

awgn_t* awgn_create(std::uint64_t seed, float amplitude) {
    sine_lut_init();
    awgn_t* g = new (std::nothrow) awgn_t{};
    if (!g) return nullptr;
    g->seed = seed;
    g->amplitude = amplitude;
    awgn_seed(g);
    return g;
}

void awgn_destroy(awgn_t* g) { delete g; }

void awgn_reset(awgn_t* g) { awgn_seed(g); }

void awgn_reseed(awgn_t* g, std::uint64_t seed) {
    g->seed = seed;
    awgn_seed(g);
}

float awgn_get_amplitude(const awgn_t* g) { return g->amplitude; }

void awgn_set_amplitude(awgn_t* g, float amplitude) { g->amplitude = amplitude; }

std::size_t awgn_generate(awgn_t* g, std::size_t n, cf32* out, std::size_t cap) {
    const std::size_t m = std::min(n, cap);
    const float amp = g->amplitude;
    std::uint64_t s0 = g->s[0], s1 = g->s[1], s2 = g->s[2], s3 = g->s[3];
    std::int32_t a[AWGN_BLOCK];
    std::uint32_t b[AWGN_BLOCK];
    for (std::size_t base = 0; base < m; base += AWGN_BLOCK) {
        const std::size_t blk = std::min(AWGN_BLOCK, m - base);
        // Two xoshiro256++ steps per sample, always r1 then r2.
        for (std::size_t i = 0; i < blk; ++i) {
            std::uint64_t r = rotl64(s0 + s3, 23) + s0;
            std::uint64_t t = s1 << 17;
            s2 ^= s0; s3 ^= s1; s1 ^= s2; s0 ^= s3; s2 ^= t; s3 = rotl64(s3, 45);
            a[i] = static_cast<std::int32_t>(r >> 40) + 1;
            r = rotl64(s0 + s3, 23) + s0;
            t = s1 << 17;
            s2 ^= s0; s3 ^= s1; s1 ^= s2; s0 ^= s3; s2 ^= t; s3 = rotl64(s3, 45);
            b[i] = static_cast<std::uint32_t>(r >> 48);
        }
        awgn_shape(sine_lut, a, b, amp, out + base, blk);
    }
    g->s[0] = s0; g->s[1] = s1; g->s[2] = s2; g->s[3] = s3;
    return m;
}

std::size_t awgn_generate_max_out(const awgn_t*) { return SOURCE_MAX_OUT; }

std::size_t awgn_state_bytes(const awgn_t*) { return AWGN_STATE_BYTES; }

void awgn_get_state(const awgn_t* g, std::uint8_t* dst) {
    state_header_write(dst, AWGN_TAG, SOURCE_STATE_VERSION, AWGN_STATE_BYTES);
    std::uint8_t* p = dst + STATE_HEADER_BYTES;
    for (int j = 0; j < 4; ++j, p += 8) put_le64(p, g->s[j]);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 8; ++k, p += 8) put_le64(p, g->lane[j][k]);
}

int awgn_set_state(awgn_t* g, const std::uint8_t* src) {
    if (!state_header_valid(src, AWGN_TAG, SOURCE_STATE_VERSION, AWGN_STATE_BYTES)) return -4;
    const std::uint8_t* p = src + STATE_HEADER_BYTES;
    for (int j = 0; j < 4; ++j, p += 8) g->s[j] = get_le64(p);
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 8; ++k, p += 8) g->lane[j][k] = get_le64(p);
    return 0;
}
