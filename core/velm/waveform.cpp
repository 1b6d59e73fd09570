/*
 * Turns bits and symbols into complex baseband samples, converts decibel figures to noise scales
 * in single precision, builds raised-cosine and root-raised-cosine pulses, and spreads symbols by
 * a chip code. The pulse functions work out the removable 0/0 points in closed form. The batch
 * pulse functions and the tap builder share one beta range test and leave their outputs at zero
 * when it fails. velm_rrc_taps needs a buffer sized by velm_rrc_taps_count. Callers own every
 * buffer, and nothing here allocates.
 */
#include "velm/waveform.hpp"

#include <bit>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------
// Mappers and conversions.
// ---------------------------------------------------------------------------------
void velm_bpsk_map(const std::uint8_t* bits, std::size_t n, cf32* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i].re = (bits[i] & 1) ? -1.0f : 1.0f;
        out[i].im = 0.0f;
    }
}

void velm_qpsk_map(const std::uint8_t* syms, std::size_t n, cf32* out) {
    // a is 1/sqrt(2) in float, so each QPSK symbol has energy 2 * 0.5 = 1, the same as a BPSK
    // symbol.
    constexpr float a = 0.70710677f;
    for (std::size_t i = 0; i < n; ++i) {
        out[i].re = (syms[i] & 1) ? -a : a;
        out[i].im = (syms[i] & 2) ? -a : a;
    }
}

float velm_awgn_amplitude(float snr_db, float signal_power) {
    const float p = powf(10.0f, snr_db * 0.1f);
    return sqrtf(signal_power / (p + p));
}

float velm_ebno_to_snr_db(float ebno_db, int bits_per_symbol, float samples_per_symbol) {
    // For example, Eb/No 6 dB with 2 bits per symbol and 4 samples per symbol gives 6 + 10 *
    // (0.301 - 0.602) ≈ 2.99 dB.
    return ebno_db +
           (log10f(static_cast<float>(bits_per_symbol)) - log10f(samples_per_symbol)) * 10.0f;
}


// ---------------------------------------------------------------------------------
// Pulses.
// ---------------------------------------------------------------------------------
namespace {
constexpr double kPi = 3.14159265358979323846;

inline bool beta_ok(double beta) { return beta >= 0.0 && beta <= 1.0; }  // false for NaN
}  // namespace

double velm_rrc_value(double t, double beta) {
    const double at = std::fabs(t);
    // The general formula is 0/0 at t = 0, so this returns its limit. For beta = 0 the limit is 1,
    // the sinc peak.
    if (at < 1e-9) return 1.0 + beta * (4.0 / kPi - 1.0);
    // The denominator 1 - q*q vanishes at |t| = 1/(4 beta), for example t = ±1 when beta = 0.25.
    // The beta > 0 test keeps 1/(4*beta) from dividing by zero.
    if (beta > 0.0 && std::fabs(at - 1.0 / (4.0 * beta)) < 1e-9) {
        const double x = kPi / (4.0 * beta);
        return (beta / std::sqrt(2.0)) *
               ((1.0 + 2.0 / kPi) * std::sin(x) + (1.0 - 2.0 / kPi) * std::cos(x));
    }
    // When beta = 0, q is 0 and the expression reduces to sin(pi t)/(pi t).
    const double q = 4.0 * beta * t;
    return (std::sin(kPi * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(kPi * t * (1.0 + beta))) /
           (kPi * t * (1.0 - q * q));
}

double velm_rc_value(double t, double beta) {
    const double at = std::fabs(t);
    if (at < 1e-9) return 1.0;
    // The denominator vanishes at |t| = 1/(2 beta). For beta = 0.5 at t = 1 this returns 0.25 *
    // sin(pi), which is about 0.
    if (beta > 0.0 && std::fabs(at - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(kPi / (2.0 * beta));
    const double q = 2.0 * beta * t;
    return std::sin(kPi * t) / (kPi * t) * std::cos(kPi * beta * t) / (1.0 - q * q);
}

void velm_rrc_h(const double* t, std::size_t n, double beta, double* out) {
    if (!beta_ok(beta)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = velm_rrc_value(t[i], beta);
}

void velm_rc_h(const double* t, std::size_t n, double beta, double* out) {
    if (!beta_ok(beta)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = velm_rc_value(t[i], beta);
}

std::int64_t velm_rrc_taps_count(std::int32_t sps, std::int32_t span) {
    // |span * sps| <= 2^62, so the product is exact; doubling it overflows only at +2^62
    // (both arguments INT32_MIN), which saturates.
    const std::int64_t p = static_cast<std::int64_t>(span) * sps;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // (kMax - 1) / 2 is the largest p for which 2p + 1 still fits. A negative p passes through and
    // gives a negative count.
    if (p > (kMax - 1) / 2) return kMax;
    return 2 * p + 1;
}

void velm_rrc_taps(double beta, std::int32_t sps, std::int32_t span, float* out, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) out[j] = 0.0f;
    if (sps <= 0 || span <= 0 || !beta_ok(beta)) return;
    const std::int64_t centre = static_cast<std::int64_t>(span) * sps;
    const std::int64_t count = 2 * centre + 1;
    // Both arguments are positive here, so the product is below 2^62 and doubling it cannot
    // overflow. If n does not match, out keeps the zeros written above.
    if (n != static_cast<std::size_t>(count)) return;  // caller sized it with velm_rrc_taps_count
    const double step = 1.0 / sps;
    double energy = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        // j - centre maps each index to a time in symbol periods. For example, sps 4 and span 2
        // give centre 8 and 17 taps at t = -2, -1.75, …, 2.
        const double t = static_cast<double>(static_cast<std::int64_t>(j) - centre) * step;
        const double h = velm_rrc_value(t, beta);
        out[j] = static_cast<float>(h);
        energy += h * h;
    }
    // Scaling by 1/sqrt(energy) makes the squares of the taps sum to 1. A zero energy leaves the
    // taps unscaled.
    const double scale = energy != 0.0 ? 1.0 / std::sqrt(energy) : 1.0;
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(out[j]) * scale);
}

// ---------------------------------------------------------------------------------
// DSSS spreading: a sign flip is an XOR of both sign bits, exact for every value.
// ---------------------------------------------------------------------------------
void velm_dsss_spread(const cf32* syms, std::size_t nsyms, const std::uint8_t* code,
                      std::size_t code_len, std::int32_t sf, cf32* out) {
    if (sf <= 0) return;
    const std::size_t len = static_cast<std::size_t>(sf);
    if (code_len < len) {
        for (std::size_t i = 0; i < nsyms * len; ++i) out[i] = cf32{0.0f, 0.0f};
        return;
    }
    for (std::size_t i = 0; i < nsyms; ++i) {
        const std::uint32_t re = std::bit_cast<std::uint32_t>(syms[i].re);
        const std::uint32_t im = std::bit_cast<std::uint32_t>(syms[i].im);
        cf32* o = out + i * len;
        for (std::size_t k = 0; k < len; ++k) {
            // A code chip with bit 0 set moves a 1 into bit 31, the IEEE-754 sign bit. XOR then
            // negates exactly, so 0.5 becomes -0.5 and +0.0 becomes -0.0.
            const std::uint32_t flip = static_cast<std::uint32_t>(code[k] & 1u) << 31;
            o[k].re = std::bit_cast<float>(re ^ flip);
            o[k].im = std::bit_cast<float>(im ^ flip);
        }
    }
}
