// Detection: threshold-test sizing (Marcum Q, Gaussian, F-test, verify counts), the lock
// detector with level and time hysteresis, and the sync-marker finder.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"

// ---------------------------------------------------------------------------------------------
// Statistics. Float results are NaN for an argument they cannot serve (an out-of-range
// probability, NaN, a look or dwell count below 1); count results are -1 for an out-of-range
// probability or an unreachable target, and saturate at 2147483647.

// Generalised Marcum Q function Q_m(a, b) in [0, 1] (NaN for m < 1 or a NaN argument).
double marcum_q(int m, double a, double b);

// The dwell searches scan a short stretch in order; the _cancellable forms ask cancel(ctx)
// now and then during that scan and return DET_CANCELLED once it returns true.
using det_cancel_fn = bool (*)(void* ctx);
constexpr int DET_CANCELLED = -2;
int det_dwell_cancellable(double snr, double pd_min, double pfa, int max_dwell, det_cancel_fn cancel,
                          void* ctx);
int det_dwell_power_cancellable(double snr_power, double pd_min, double pfa, int max_dwell,
                                det_cancel_fn cancel, void* ctx);

// Amplitude detector: Rayleigh noise envelope, Rice signal, amplitude SNR = signal / noise.
double det_threshold(double pfa);                             // sqrt(-2 ln pfa)
double det_pd(double snr, int dwell, double threshold);       // Q_1(sqrt(2 dwell) snr, threshold)
int det_dwell(double snr, double pd_min, double pfa, int max_dwell);
double det_snr(int dwell, double pd_min, double pfa);

// Non-coherent detector: n_noncoh looks summed after detection (order-n Marcum Q).
double det_threshold_noncoherent(double pfa, int n_noncoh);
double det_pd_noncoherent(double snr, int n_coh, int n_noncoh, double threshold);
int det_n_noncoh(double snr, int n_coh, double pd_min, double pfa, int max_n_noncoh);

// Power detector: |z|^2 normalised to the noise power, Exponential(1) under noise.
double det_threshold_power(double pfa);                       // -ln pfa
double det_pd_power(double snr_power, int dwell, double power_threshold);
int det_dwell_power(double snr_power, double pd_min, double pfa, int max_dwell);
double det_snr_power(int dwell, double pd_min, double pfa);

// Gaussian statistics, smoothing, verify counts and the F(n, n) ratio test.
double det_q_inv(double p);                                   // upper-tail normal quantile
int det_dwell_gauss(double mean, double var, double pd, double pfa);
double det_threshold_gauss(double mean, double pd, double pfa);
double det_ema_alpha(double snr_in_db, double snr_out_db);
int det_verify_count(double p_look, double p_target);
double det_verify_delay(double p_look, int n);
double det_threshold_f(double pfa, int n);

// ---------------------------------------------------------------------------------------------
// Lock detector. A look is a hit while unlocked when x > up_thresh, a miss while locked when
// x < down_thresh; n_up consecutive hits declare, n_down consecutive misses drop. NaN looks
// count as -infinity.
struct lockdet_t {
    double up_thresh;
    double down_thresh;
    std::uint32_t n_up;    // >= 1 (0 is stored as 1)
    std::uint32_t n_down;  // >= 1
    std::uint32_t cnt;     // running verify counter
    std::uint32_t locked;  // decision, 0 or 1
};

constexpr std::size_t LOCKDET_STATE_BYTES = 48;

lockdet_t* lockdet_create(double up_thresh, double down_thresh, std::uint32_t n_up,
                          std::uint32_t n_down);
void lockdet_destroy(lockdet_t* s);
void lockdet_reset(lockdet_t* s);
void lockdet_configure(lockdet_t* s, double up_thresh, double down_thresh, std::uint32_t n_up,
                       std::uint32_t n_down);
int lockdet_step(lockdet_t* s, double x);
void lockdet_steps(lockdet_t* s, const double* x, std::int32_t* out, std::size_t n);
std::size_t lockdet_state_bytes(const lockdet_t* s);
// Field access for the binding's attributes.
double lockdet_get_up_thresh(const lockdet_t* s);
void lockdet_set_up_thresh(lockdet_t* s, double v);
double lockdet_get_down_thresh(const lockdet_t* s);
void lockdet_set_down_thresh(lockdet_t* s, double v);
std::uint32_t lockdet_get_n_up(const lockdet_t* s);
std::uint32_t lockdet_get_n_down(const lockdet_t* s);
std::uint32_t lockdet_get_cnt(const lockdet_t* s);
bool lockdet_get_locked(const lockdet_t* s);
void lockdet_get_state(const lockdet_t* s, std::uint8_t* dst);
int lockdet_set_state(lockdet_t* s, const std::uint8_t* src);

// ---------------------------------------------------------------------------------------------
// Sync-marker finder over unpacked bits (only bit 0 of each byte counts), either polarity.
struct syncfinder_t {
    std::uint8_t* bits;    // marker, one bit (0/1) per element
    std::size_t nbits;     // marker length, >= 1
    std::uint64_t* words;  // the marker packed 64 bits per word, bit j of word k = bits[64k + j]
    std::size_t nwords;    // ceil(nbits / 64)
};

struct synchit_t {
    std::int32_t found;     // 1 when a marker was found; all fields are 0 otherwise
    std::uint64_t offset;   // bit index where the marker starts
    std::int32_t inverted;  // 1 when the stream is complemented at that offset
    std::uint32_t errors;   // Hamming distance in the polarity reported
};

// NULL for an empty or missing marker, or when memory cannot be had.
syncfinder_t* syncfinder_create(const std::uint8_t* marker, std::size_t n);
void syncfinder_destroy(syncfinder_t* s);
std::size_t syncfinder_nbits(const syncfinder_t* s);
// First offset whose distance to the marker, or to its complement, is <= max_errors.
synchit_t syncfinder_find(const syncfinder_t* s, const std::uint8_t* stream, std::size_t len,
                          std::uint32_t max_errors);
// False-alarm probability of one offset at tolerance max_errors (both polarities).
double syncfinder_pfa(const syncfinder_t* s, std::uint32_t max_errors);
// Largest tolerance whose false-frame probability over window_bits offsets stays <= pfa.
std::int32_t syncfinder_max_errors_for(const syncfinder_t* s, std::uint64_t window_bits,
                                       double pfa);
