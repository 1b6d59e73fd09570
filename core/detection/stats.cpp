// Detection statistics.
#include "detection/stats.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "detection/numeric.hpp"

namespace {

constexpr double INV_SQRT2 = 0.7071067811865476;

// Regularised upper incomplete gamma Q(n, x) = Gamma(n, x) / Gamma(n) for n > 0 and a finite
// x > 0, given g = x^n e^-x / Gamma(n) (gamma_q_prefactor).
double gamma_q_prefactor(double n, double x) { return std::exp(n * std::log(x) - x - std::lgamma(n)); }
double gamma_q_with(double n, double x, double g);

// Regularised upper incomplete gamma Q(n, x) = Gamma(n, x) / Gamma(n), n > 0.
double gamma_q(double n, double x) {
    if (std::isnan(x) || std::isnan(n)) return NaN;
    if (x <= 0.0) return 1.0;
    if (std::isinf(x)) return 0.0;
    return gamma_q_with(n, x, gamma_q_prefactor(n, x));
}

double gamma_q_with(double n, double x, double g) {
    const long maxit = iteration_budget(n + x);
    if (x < n + 1.0) {
        // Series for the lower function P(n, x); Q = 1 - P.
        double term = 1.0 / n;
        double sum = term;
        for (long i = 1; i <= maxit; ++i) {
            term *= x / (n + static_cast<double>(i));
            sum += term;
            if (std::fabs(term) < 1e-15 * std::fabs(sum)) break;
        }
        return 1.0 - sum * g;
    }
    // Modified Lentz continued fraction for Q.
    double b = x + 1.0 - n;
    double c = 1e300;
    double d = 1.0 / b;
    double h = d;
    for (long i = 1; i <= maxit; ++i) {
        const double fi = static_cast<double>(i);
        const double an = -fi * (fi - n);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = b + an / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1.0 / d;
        const double del = c * d;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-15) break;
    }
    return h * g;
}

double clamp01(double x) {
    if (x < 0.0) return 0.0;
    if (x > 1.0) return 1.0;
    return x;  // NaN passes through
}

// Above this non-centrality (u = a^2/2) the Poisson window of the series needs too many terms;
// the integral form below takes over. At such a u the series' incomplete gamma settles within
// 300 terms only where every term is 0 or 1, so the two agree wherever the series did.
constexpr double MARCUM_SERIES_MAX_U = 1e6;

// Q_m(a, b) for a large non-centrality, from R^2 = (a + X)^2 + S with X standard normal and
// S chi-square with 2m - 1 degrees of freedom:
//   Q_m(a, b) = E_S[ P(|a + X| > sqrt(b^2 - S)) ],
// integrated over t = sqrt(S) (chi law, log-concave) with the trapezoidal rule, which converges
// geometrically for this smooth, rapidly decaying integrand. Needs b > 0, finite a and b.
double marcum_q_integral(int m, double a, double b) {
    const double k = 2.0 * static_cast<double>(m) - 1.0;
    const double ts = std::sqrt(k - 1.0);  // mode of the chi density
    const double step = 0.125;
    const double half_width = 12.0;       // the log-density falls by >= 72 there
    double jlo_d = std::floor((ts - half_width) / step);
    if (jlo_d < 0.0) jlo_d = 0.0;
    const long jlo = static_cast<long>(jlo_d);
    const long jhi = static_cast<long>(std::ceil((ts + half_width) / step));
    double num = 0.0;
    double den = 0.0;
    for (long j = jlo; j <= jhi; ++j) {
        const double t = static_cast<double>(j) * step;
        double lw;
        if (m == 1) {
            lw = -0.5 * t * t;
        } else {
            if (t <= 0.0) continue;  // density is zero at the origin
            lw = (k - 1.0) * std::log1p((t - ts) / ts) - 0.5 * (t - ts) * (t + ts);
        }
        double w = std::exp(lw);
        if (j == 0) w *= 0.5;  // the even extension counts the origin once
        const double s = t * t;
        const double r = s / b / b;
        double g;
        if (r >= 1.0) {
            g = 1.0;
        } else {
            // c = sqrt(b^2 - s) = b - s / (b (1 + sqrt(1 - r))), kept free of cancellation.
            const double dlt = s / (b * (1.0 + std::sqrt(1.0 - r)));
            g = 0.5 * std::erfc(((b - a) - dlt) * INV_SQRT2) +
                0.5 * std::erfc(((b + a) - dlt) * INV_SQRT2);
        }
        num += w * g;
        den += w;
    }
    return num / den;
}

// Least count d in 1..max_count with pd(d) >= pd_min: the answer of trying d = 1, 2, ... in
// order, found with about 2 log2(max_count) evaluations and a short scan.
//
// Why it is the scan's answer. pd(d) = Q_1(a_d, b) with a_d = sqrt(2 d) snr (or
// sqrt(2 d snr_power)) and b > 0 fixed; the computed a_d never decreases with d (products by
// positive constants and sqrt are correctly rounded, hence monotone) and Q_1 increases with
// a for b > 0, so the exact value P(d) = Q_1(a_d, b) is non-decreasing in d. marcum_q agrees
// with P to within PD_TOL (its series stops at 1e-14 of the sum; against 40-digit references
// its error stays near 1e-12 for these arguments, far inside PD_TOL). Hence
//   pd(d) <  pd_min - 2 PD_TOL  =>  P(d') < pd_min - PD_TOL for every d' <= d
//                               =>  pd(d') < pd_min: every d' <= d fails;
//   pd(d) >= pd_min + 2 PD_TOL  =>  every d' >= d passes.
// Two bisections find such certificates lo (all of 1..lo fail) and hi (all of hi..max pass),
// each only by evaluating points and keeping the certificate it found, so they need no
// monotonicity of the computed values. Only the band between them, where P lies within
// about 3 PD_TOL of pd_min, is scanned in order; it is a few counts wide unless Pd is nearly
// flat there. The scan asks `cancel` every 64 evaluations and gives up with
// DET_CANCELLED when it says so.
constexpr double PD_TOL = 1e-9;

template <class Pd>
int first_reaching(int max_count, double pd_min, Pd pd, det_cancel_fn cancel, void* ctx) {
    if (max_count < 1) return -1;
    const long long top = static_cast<long long>(max_count) + 1;
    long long lo = 0;    // 0, or pd(lo) certifies that 1..lo fail
    long long hi = top;  // top, or pd(hi) did not certify a failure
    while (hi - lo > 1) {
        const long long mid = lo + (hi - lo) / 2;
        if (pd(static_cast<int>(mid)) < pd_min - 2.0 * PD_TOL)
            lo = mid;
        else
            hi = mid;
    }
    long long a = lo;   // lo, or pd(a) did not certify a pass
    long long b = top;  // top, or pd(b) certifies that b..max pass
    while (b - a > 1) {
        const long long mid = a + (b - a) / 2;
        if (pd(static_cast<int>(mid)) >= pd_min + 2.0 * PD_TOL)
            b = mid;
        else
            a = mid;
    }
    unsigned tick = 0;
    for (long long d = lo + 1; d < b; ++d) {
        if (pd(static_cast<int>(d)) >= pd_min) return static_cast<int>(d);
        if (cancel && (++tick & 63) == 0 && cancel(ctx)) return DET_CANCELLED;
    }
    return b < top ? static_cast<int>(b) : -1;
}

}  // namespace


// -------------------------------------------------------------------------------------------
// Marcum Q: Poisson-weighted sum of chi-square tails, summed outward from the Poisson mode.

double marcum_q(int m, double a, double b) {
    if (m < 1 || std::isnan(a) || std::isnan(b)) return NaN;
    a = std::fabs(a);  // Q_m depends on the non-centrality through a^2 only
    if (b <= 0.0) return 1.0;
    if (a > b && 0.5 * std::erfc((b - a) * INV_SQRT2) >= 0.99999999999999) return 1.0;
    if (std::isinf(b)) return a == b ? NaN : 0.0;  // Q_m(inf, inf) has no value
    const double v = b * b / 2.0;
    if (a < 1e-14) return clamp01(gamma_q(static_cast<double>(m), v));
    const double u = a * a / 2.0;
    if (u > MARCUM_SERIES_MAX_U) return clamp01(marcum_q_integral(m, a, b));
    if (std::isinf(v)) return 0.0;  // a is moderate here, b beyond 1e154

    const double md = static_cast<double>(m);
    const double k0 = std::floor(u + 0.5);
    const double h = std::floor(12.0 * std::sqrt(u + 1.0));
    const double w0 = std::exp(k0 * std::log(u) - std::lgamma(k0 + 1.0) - u);
    // g = v^n e^-v / (n - 1)! for n = m + k0 serves Q0 and both Poisson chains: the first
    // forward increment e^-v v^n / n! is g / n, the first backward term e^-v v^(n-1) / (n-1)!
    // is g / v.
    const double g = gamma_q_prefactor(md + k0, v);
    const double q0 = gamma_q_with(md + k0, v, g);
    const double lv = std::log(v);
    double t = g / (k0 + md);
    double sum = w0 * q0;

    double w = w0;
    double q = q0;
    const double kend = k0 + h + 60.0;
    double k = k0;
    bool settled = false;
    for (; k < kend; k += 1.0) {
        w *= u / (k + 1.0);
        q = q + t;
        t *= v / (k + md + 1.0);
        sum += w * q;
        if (w * q < 1e-14 * sum) {
            settled = true;
            break;
        }
    }
    if (!settled) {
        // The window ended while its terms still counted. Far in the upper tail (b well above
        // a) the terms peak near k = sqrt(u v), past the Poisson mode: carry on until they fade.
        const double kcap = kend + 4.0e6;
        for (; k < kcap; k += 1.0) {
            if (w == 0.0 || (t == 0.0 && q == 0.0)) break;  // nothing more can be added
            w *= u / (k + 1.0);
            q = q + t;
            t *= v / (k + md + 1.0);
            sum += w * q;
            if (w * q < 1e-14 * sum) break;
        }
    }

    // Backward, Q_n(0, b) = Q_{n+1}(0, b) - e^-v v^n / n!: each Poisson term comes from the one
    // before (times n / v), a multiply per step instead of an exp and an lgamma; a term too
    // small for that (zero or subnormal) is taken from its closed form again.
    w = w0;
    q = q0;
    double kstop = k0 - h - 60.0;
    if (kstop < 0.0) kstop = 0.0;
    if (k0 > kstop) {
        auto poisson = [&](double n) { return std::exp(n * lv - std::lgamma(n + 1.0) - v); };
        double n = k0 + md - 1.0;
        double p = v > 0.0 ? g / v : 0.0;  // v is 0 when b * b underflows
        if (p < std::numeric_limits<double>::min()) p = poisson(n);
        for (double kb = k0; kb > kstop; kb -= 1.0) {
            w *= kb / u;
            q = q - p;
            if (q < 0.0) q = 0.0;
            sum += w * q;
            if (w * q < 1e-14 * sum) break;
            p = p < std::numeric_limits<double>::min() ? poisson(n - 1.0) : p * (n / v);
            n -= 1.0;
        }
    }
    return clamp01(sum);
}

// -------------------------------------------------------------------------------------------
// Amplitude detector.

double det_threshold(double pfa) {
    if (!valid_prob(pfa)) return NaN;
    return std::sqrt(std::log(pfa) * -2.0);
}

double det_pd(double snr, int dwell, double threshold) {
    if (dwell < 1) return NaN;
    return marcum_q(1, std::sqrt(static_cast<double>(dwell) * 2.0) * snr, threshold);
}

int det_dwell_cancellable(double snr, double pd_min, double pfa, int max_dwell, det_cancel_fn cancel,
                          void* ctx) {
    if (!valid_prob(pd_min) || !valid_prob(pfa) || max_dwell < 1) return -1;
    const double eta = det_threshold(pfa);
    // Without a positive SNR the non-centrality is the same for every dwell (zero or NaN):
    // one evaluation answers for the whole range. (A negative SNR is only a sign: |a| counts.)
    if (!(snr > 0.0)) return det_pd(snr, 1, eta) >= pd_min ? 1 : -1;
    return first_reaching(max_dwell, pd_min, [&](int d) { return det_pd(snr, d, eta); }, cancel, ctx);
}

int det_dwell(double snr, double pd_min, double pfa, int max_dwell) {
    return det_dwell_cancellable(snr, pd_min, pfa, max_dwell, nullptr, nullptr);
}

double det_snr(int dwell, double pd_min, double pfa) {
    if (!valid_prob(pd_min) || !valid_prob(pfa) || dwell < 1) return NaN;
    const double eta = det_threshold(pfa);
    double hi = 1.0;
    // Ends at the latest when hi reaches infinity, where Pd is 1.
    while (det_pd(hi, dwell, eta) < pd_min) hi *= 2.0;
    double lo = 0.0;
    for (int i = 0; i < 64; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (det_pd(mid, dwell, eta) >= pd_min)
            hi = mid;
        else
            lo = mid;  // a NaN Pd moves lo
    }
    return (lo + hi) / 2.0;
}

// -------------------------------------------------------------------------------------------
// Non-coherent detector.

double det_threshold_noncoherent(double pfa, int n_noncoh) {
    if (!valid_prob(pfa)) return NaN;
    if (n_noncoh <= 1) return det_threshold(pfa);
    double hi = std::sqrt(-2.0 * std::log(pfa));
    if (hi < 1.0) hi = 1.0;
    while (marcum_q(n_noncoh, 0.0, hi) > pfa) hi *= 2.0;  // Q at infinity is 0
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (marcum_q(n_noncoh, 0.0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

double det_pd_noncoherent(double snr, int n_coh, int n_noncoh, double threshold) {
    if (n_coh < 1 || n_noncoh < 1) return NaN;
    const double a =
        std::sqrt(2.0 * static_cast<double>(n_noncoh) * static_cast<double>(n_coh)) * snr;
    return marcum_q(n_noncoh, a, threshold);
}

int det_n_noncoh(double snr, int n_coh, double pd_min, double pfa, int max_n_noncoh) {
    if (!valid_prob(pd_min) || !valid_prob(pfa) || max_n_noncoh < 1) return -1;
    auto pd = [&](int n) {
        return det_pd_noncoherent(snr, n_coh, n, det_threshold_noncoherent(pfa, n));
    };
    if (!(pd(max_n_noncoh) >= pd_min)) return -1;  // also when Pd is NaN
    int lo = 1;
    int hi = max_n_noncoh;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (pd(mid) >= pd_min)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// -------------------------------------------------------------------------------------------
// Power detector.

double det_threshold_power(double pfa) {
    if (!valid_prob(pfa)) return NaN;
    return -std::log(pfa);
}

double det_pd_power(double snr_power, int dwell, double power_threshold) {
    if (dwell < 1) return NaN;
    return marcum_q(1, std::sqrt(static_cast<double>(dwell) * 2.0 * snr_power),
                    std::sqrt(power_threshold * 2.0));
}

int det_dwell_power_cancellable(double snr_power, double pd_min, double pfa, int max_dwell,
                                det_cancel_fn cancel, void* ctx) {
    if (!valid_prob(pd_min) || !valid_prob(pfa) || max_dwell < 1) return -1;
    const double p = det_threshold_power(pfa);
    if (!(snr_power > 0.0)) return det_pd_power(snr_power, 1, p) >= pd_min ? 1 : -1;
    return first_reaching(max_dwell, pd_min, [&](int d) { return det_pd_power(snr_power, d, p); }, cancel, ctx);
}

int det_dwell_power(double snr_power, double pd_min, double pfa, int max_dwell) {
    return det_dwell_power_cancellable(snr_power, pd_min, pfa, max_dwell, nullptr, nullptr);
}

double det_snr_power(int dwell, double pd_min, double pfa) {
    const double s = det_snr(dwell, pd_min, pfa);
    return s * s;
}
