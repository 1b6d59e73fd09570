// Stateless waveform helpers of module velm: BPSK/QPSK mapping, noise and Eb/No
// conversions, raised-cosine and root-raised-cosine pulses and taps, DSSS spreading.
//
// Free functions; no Python, no exceptions, no printing; every function allocates nothing
// and has a defined result for every input.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"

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
