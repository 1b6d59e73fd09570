// Detection statistics: Marcum Q and the amplitude, non-coherent and power detectors.
#pragma once
#include <cstddef>
#include <cstdint>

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
