// Gaussian, F-test and verify-count sizing of detectors.
#pragma once
#include <cstddef>
#include <cstdint>

// Float results are NaN for an argument they cannot serve; count results are -1 for an
// out-of-range probability or an unreachable target, and saturate at 2147483647.
// Gaussian statistics, smoothing, verify counts and the F(n, n) ratio test.
double det_q_inv(double p);                                   // upper-tail normal quantile
int det_dwell_gauss(double mean, double var, double pd, double pfa);
double det_threshold_gauss(double mean, double pd, double pfa);
double det_ema_alpha(double snr_in_db, double snr_out_db);
int det_verify_count(double p_look, double p_target);
double det_verify_delay(double p_look, int n);
double det_threshold_f(double pfa, int n);
