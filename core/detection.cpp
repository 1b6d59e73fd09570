// Detection statistics, lock detector and sync-marker finder.
#include "detection.hpp"

#include <bit>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INV_SQRT2 = 0.7071067811865476;
constexpr double LN2 = 0.6931471805599453;
constexpr std::int32_t INT32_SAT = 2147483647;

// Iteration budget of the series and continued fractions below. 300 terms serve moderate
// arguments; near the transition (x close to n, or a close to the median of the beta law) the
// number of terms needed grows like the square root of the argument, so the budget grows with
// it. A method that converges within 300 terms stops at the same term whatever the budget.
long iteration_budget(double scale) {
    double extra = 12.0 * std::sqrt(scale);
    if (!(extra < 4.0e6)) extra = 4.0e6;  // also catches NaN / infinity
    return 300 + static_cast<long>(extra);
}

// Regularised upper incomplete gamma Q(n, x) = Gamma(n, x) / Gamma(n), n > 0.
double gamma_q(double n, double x) {
    if (std::isnan(x) || std::isnan(n)) return NaN;
    if (x <= 0.0) return 1.0;
    if (std::isinf(x)) return 0.0;
    const double g = std::exp(n * std::log(x) - x - std::lgamma(n));
    const long maxit = iteration_budget(n + x);
    if (x < n + 1.0) {
        // Series for the lower function P(n, x); Q = 1 - P.
        double term = 1.0 / n;
        double sum = term;
        for (long i = 1; i <= maxit; ++i) {
            term = term * x / (n + static_cast<double>(i));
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

bool valid_prob(double p) { return p > 0.0 && p < 1.0; }

// Bit 0 of each of 8 bytes -> 8 bits, byte j to bit j.
inline std::uint64_t pack8(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    x &= 0x0101010101010101ull;
    return (x * 0x0102040810204080ull) >> 56;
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
    const double q0 = gamma_q(md + k0, v);
    const double lv = std::log(v);
    double t = std::exp((k0 + md) * lv - std::lgamma(k0 + md + 1.0) - v);
    double sum = w0 * q0;

    double w = w0;
    double q = q0;
    const double kend = k0 + h + 60.0;
    double k = k0;
    bool settled = false;
    for (; k < kend; k += 1.0) {
        w = w * u / (k + 1.0);
        q = q + t;
        t = t * v / (k + md + 1.0);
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
            w = w * u / (k + 1.0);
            q = q + t;
            t = t * v / (k + md + 1.0);
            sum += w * q;
            if (w * q < 1e-14 * sum) break;
        }
    }

    w = w0;
    q = q0;
    double kstop = k0 - h - 60.0;
    if (kstop < 0.0) kstop = 0.0;
    for (double kb = k0; kb > kstop; kb -= 1.0) {
        w = w * kb / u;
        const double n = kb + md - 1.0;
        q = q - std::exp(n * lv - std::lgamma(n + 1.0) - v);
        if (q < 0.0) q = 0.0;
        sum += w * q;
        if (w * q < 1e-14 * sum) break;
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

// -------------------------------------------------------------------------------------------
// Gaussian statistics, smoothing and verify counts.

double det_q_inv(double p) {
    if (!valid_prob(p)) return NaN;
    const double x = 1.0 - 2.0 * p;
    // ln(1 - x^2) written as ln(4p(1 - p)): exact for tiny p, where 1 - x^2 would round to 0.
    const double L = std::log(4.0 * p * (1.0 - p));
    const double c = 0.5 * L + 4.330746750799873;  // 2 / (pi * 0.147)
    double s = c * c - L * 6.802721088435375;      // 1 / 0.147
    if (s < 0.0) s = 0.0;
    s = std::sqrt(s) - c;
    if (s < 0.0) s = 0.0;
    double e = std::copysign(std::sqrt(s), x);
    // Four Newton steps on erfc(e) = 2p settle every p down to about 1e-20. Further out the
    // start is too far for quadratic convergence, so steps continue (at most 16 in all) while
    // the last one still moved e by more than 1e-9 of itself.
    for (int i = 0; i < 16; ++i) {
        const double den = std::exp(-e * e) * 1.1283791670955126;  // 2 / sqrt(pi)
        const double dx = (std::erfc(e) - 2.0 * p) / den;
        if (!std::isfinite(dx)) break;  // the slope underflowed far in the tail
        e = e + dx;
        if (i >= 3 && !(std::fabs(dx) > 1e-9 * std::fabs(e))) break;
    }
    return e * 1.4142135623730951;
}

int det_dwell_gauss(double mean, double var, double pd, double pfa) {
    if (!(mean > 0.0 && var > 0.0 && pd > pfa && valid_prob(pd) && valid_prob(pfa))) return -1;
    const double r = (det_q_inv(pfa) - det_q_inv(pd)) / mean;
    const double n = var * (r * r);
    if (!(n >= 1.0)) return 1;
    if (n > 2147483647.0) return INT32_SAT;
    return static_cast<int>(std::ceil(n));
}

double det_threshold_gauss(double mean, double pd, double pfa) {
    if (!(mean > 0.0 && pd > pfa && valid_prob(pd) && valid_prob(pfa))) return NaN;
    const double qa = det_q_inv(pfa);
    const double qd = det_q_inv(pd);
    if (qa - qd > 0.0) return qa * mean / (qa - qd);
    return NaN;
}

double det_ema_alpha(double snr_in_db, double snr_out_db) {
    const double c = std::pow(10.0, snr_in_db * 0.1);
    const double d = std::pow(10.0, snr_out_db * 0.1);
    const double lim = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::min();
    if (c >= tiny && d >= tiny && c <= lim && d <= lim && d + c <= lim) {
        if (c >= d) return 1.0;
        return 2.0 * c / (d + c);
    }
    // A linear SNR overflowed or underflowed (beyond about +-3080 dB): only the ratio d / c
    // matters, 2c / (d + c) = 2 / (d / c + 1), and the ratio comes from the dB difference.
    if (std::isnan(snr_in_db) || std::isnan(snr_out_db)) return NaN;
    if (snr_in_db >= snr_out_db) return 1.0;
    return 2.0 / (std::pow(10.0, (snr_out_db - snr_in_db) * 0.1) + 1.0);
}

int det_verify_count(double p_look, double p_target) {
    if (!(valid_prob(p_target) && p_look >= 0.0 && p_look <= 1.0)) return -1;
    if (p_look <= 0.0 || p_target >= p_look) return 1;
    if (p_look >= 1.0) return INT32_SAT;
    const double n = std::ceil(std::log(p_target) / std::log(p_look) - 1e-9);
    if (!(n >= 1.0)) return 1;
    if (n > 2147483647.0) return INT32_SAT;
    return static_cast<int>(n);
}

double det_verify_delay(double p_look, int n) {
    if (!(p_look >= 0.0 && p_look <= 1.0)) return NaN;
    const double r = n < 2 ? 1.0 : static_cast<double>(n);
    if (p_look >= 1.0) return r;
    if (p_look <= 0.0) return std::numeric_limits<double>::infinity();
    const double x = r * std::log(p_look);
    return std::expm1(x) / (std::exp(x) * (p_look - 1.0));
}

// -------------------------------------------------------------------------------------------
// F(n, n) ratio test through the symmetric regularised incomplete beta I_x(a, a), a = n / 2.

namespace {

double beta_cf_sym(double a, double x) {
    const double qab = 2.0 * a;
    const double qap = a + 1.0;
    const double qam = a - 1.0;
    const long maxit = iteration_budget(a);
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    d = 1.0 / d;
    double h = d;
    for (long i = 1; i <= maxit; ++i) {
        const double m = static_cast<double>(i);
        const double m2 = 2.0 * m;
        double aa = m * (a - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = 1.0 + aa / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = 1.0 + aa / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < 1e-15) break;
    }
    return h;
}

double beta_inc_sym(double nd, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double a = nd / 2.0;
    const double bt = std::exp(std::lgamma(nd) - 2.0 * std::lgamma(a) +
                               a * (std::log(x) + std::log(1.0 - x)));
    if (x < (a + 1.0) / (nd + 2.0)) return bt * beta_cf_sym(a, x) / a;
    return 1.0 - bt * beta_cf_sym(a, 1.0 - x) / a;
}

}  // namespace

double det_threshold_f(double pfa, int n) {
    if (n < 1 || !valid_prob(pfa)) return NaN;
    const double nd = static_cast<double>(n);
    double lo = 0.0;
    double hi = 1.0;
    // 200 halvings resolve x to the last bit wherever x >= 2^-140. A smaller x (a tiny pfa at
    // small n, where g is astronomically large) is still unresolved then, so the halving goes
    // on towards the subnormal range instead of stopping at g = 2^201.
    for (int i = 0; i < 200 || (hi < 0x1p-140 && i < 1200); ++i) {
        const double mid = (lo + hi) / 2.0;
        const double I = beta_inc_sym(nd, mid);
        if (pfa > I)
            lo = mid;
        else
            hi = mid;
    }
    const double x = (lo + hi) / 2.0;
    return (1.0 - x) / x;
}

// -------------------------------------------------------------------------------------------
// Lock detector.

lockdet_t* lockdet_create(double up_thresh, double down_thresh, std::uint32_t n_up,
                          std::uint32_t n_down) {
    lockdet_t* s = new (std::nothrow) lockdet_t{};
    if (!s) return nullptr;
    lockdet_configure(s, up_thresh, down_thresh, n_up, n_down);
    return s;
}

void lockdet_destroy(lockdet_t* s) { delete s; }

void lockdet_reset(lockdet_t* s) {
    s->cnt = 0;
    s->locked = 0;
}

void lockdet_configure(lockdet_t* s, double up_thresh, double down_thresh, std::uint32_t n_up,
                       std::uint32_t n_down) {
    s->up_thresh = up_thresh;
    s->down_thresh = down_thresh;
    s->n_up = n_up ? n_up : 1;
    s->n_down = n_down ? n_down : 1;
    s->cnt = 0;
}

namespace {

// One look. `locked` is 0 or 1; the run counter wraps like the uint32 it is.
inline std::uint32_t lockdet_look(double x, double up, double down, std::uint32_t n_up,
                                  std::uint32_t n_down, std::uint32_t& cnt,
                                  std::uint32_t locked) {
    x = (x != x) ? -std::numeric_limits<double>::infinity() : x;
    const bool event = locked ? (x < down) : (x > up);
    const std::uint32_t need = locked ? n_down : n_up;
    const std::uint32_t c1 = event ? cnt + 1u : 0u;
    const bool flip = event && c1 >= need;
    cnt = flip ? 0u : c1;
    return flip ? locked ^ 1u : locked;
}

}  // namespace

int lockdet_step(lockdet_t* s, double x) {
    std::uint32_t cnt = s->cnt;
    const std::uint32_t locked =
        lockdet_look(x, s->up_thresh, s->down_thresh, s->n_up, s->n_down, cnt, s->locked != 0);
    s->cnt = cnt;
    s->locked = locked;
    return static_cast<int>(locked);
}

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRIX_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define ONDRIX_CLONES
#endif
#if defined(__GNUC__)
#define ONDRIX_UNROLL_16 _Pragma("GCC unroll 16")
#else
#define ONDRIX_UNROLL_16
#endif

// Event masks of whole 64-look words: bit j of hit[w] is x[64w + j] > up, bit j of miss[w]
// is x[64w + j] < down with a NaN look counting as -infinity. When down is -infinity or NaN
// nothing is ever a miss (nan_miss false); otherwise "not x >= down" is exactly the miss rule
// (it holds for x < down and for a NaN x).
void lockdet_masks_generic(const double* x, std::size_t words, double up, double down, bool nan_miss,
                           std::uint64_t* hit, std::uint64_t* miss) {
    for (std::size_t w = 0; w < words; ++w) {
        alignas(64) std::uint8_t hb[64];
        alignas(64) std::uint8_t mb[64];
        const double* xw = x + 64 * w;
        for (std::size_t j = 0; j < 64; ++j) {
            hb[j] = xw[j] > up;
            mb[j] = nan_miss & !(xw[j] >= down);
        }
        std::uint64_t h = 0;
        std::uint64_t m = 0;
        for (int b = 0; b < 8; ++b) {
            h |= pack8(hb + 8 * b) << (8 * b);
            m |= pack8(mb + 8 * b) << (8 * b);
        }
        hit[w] = h;
        miss[w] = m;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define ONDRIX_X86_DISPATCH 1
__attribute__((target("avx2"))) void lockdet_masks_avx2(const double* x, std::size_t words, double up,
                                                        double down, bool nan_miss, std::uint64_t* hit,
                                                        std::uint64_t* miss) {
    const __m256d vu = _mm256_set1_pd(up);
    const __m256d vd = _mm256_set1_pd(down);
    const std::uint64_t keep = nan_miss ? ~std::uint64_t{0} : 0;
    for (std::size_t w = 0; w < words; ++w) {
        const double* xw = x + 64 * w;
        std::uint64_t h = 0;
        std::uint64_t m = 0;
        for (unsigned k = 0; k < 16; ++k) {
            const __m256d v = _mm256_loadu_pd(xw + 4 * k);
            h |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, vu, _CMP_GT_OQ))) << (4 * k);
            m |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, vd, _CMP_NGE_UQ))) << (4 * k);
        }
        hit[w] = h;
        miss[w] = m & keep;
    }
}

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

void lockdet_masks(const double* x, std::size_t words, double up, double down, bool nan_miss,
                   std::uint64_t* hit, std::uint64_t* miss) {
#ifdef ONDRIX_X86_DISPATCH
    static const bool avx2 = cpu_has_avx2();
    if (avx2) {
        lockdet_masks_avx2(x, words, up, down, nan_miss, hit, miss);
        return;
    }
#endif
    lockdet_masks_generic(x, words, up, down, nan_miss, hit, miss);
}

// Bits j where e holds a run of at least n ones ending at j (1 <= n <= 64); runs do not
// extend below bit 0.
inline std::uint64_t runs_at_least(std::uint64_t e, std::uint32_t n) {
    std::uint64_t a = e;
    std::uint32_t k = 1;
    while (2 * k <= n) {
        a &= a << k;
        k *= 2;
    }
    if (k < n) a &= a << (n - k);
    return a;
}

// The look-by-look rule over 64 looks at a time: inside a word the decision only changes
// where a run of events (hits while unlocked, misses while locked) reaches its count, and
// those positions are found with bit operations. Needs n_up, n_down >= 1 and cnt below the
// count of the current state, which every state reached by create, configure, reset or a
// look satisfies. Returns the decision bits of the word (bit j: locked after look j).
inline std::uint64_t lockdet_word(std::uint64_t hit, std::uint64_t miss, std::size_t len,
                                  std::uint64_t n_up, std::uint64_t n_down, std::uint64_t& c,
                                  std::uint32_t& locked) {
    const std::uint64_t valid = len == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << len) - 1;
    std::uint64_t decided = 0;
    std::size_t p = 0;
    while (p < len) {
        const std::uint64_t need = locked ? n_down : n_up;
        const std::uint64_t from_p = valid & (~std::uint64_t{0} << p);
        const std::uint64_t e = (locked ? miss : hit) & from_p;
        // First non-event at or after p (64 when the events run to the end of the word).
        const std::uint64_t gaps = ~e & (~std::uint64_t{0} << p);
        const std::size_t z = gaps ? static_cast<std::size_t>(std::countr_zero(gaps)) : 64;
        std::size_t j = 64;  // the look at which the decision flips
        const std::uint64_t jc = p + (need - c) - 1;  // where the run carried into p completes
        if (jc < z) {
            j = static_cast<std::size_t>(jc);
        } else if (need <= 64) {
            const std::uint64_t a = runs_at_least(e, static_cast<std::uint32_t>(need));
            if (a) j = static_cast<std::size_t>(std::countr_zero(a));
        }
        if (j < len) {
            if (locked) decided |= from_p & ~(~std::uint64_t{0} << j);  // p .. j-1 stay locked
            locked ^= 1u;
            if (locked) decided |= std::uint64_t{1} << j;
            c = 0;
            p = j + 1;
        } else {
            if (locked) decided |= from_p;
            if (z >= len)
                c += len - p;  // the run goes on into the next word
            else
                c = static_cast<std::uint64_t>(std::countl_one(e << (64 - len)));
            p = len;
        }
    }
    return decided;
}

ONDRIX_CLONES
void lockdet_expand(std::uint64_t decided, std::int32_t* o) {
    const auto lo32 = static_cast<std::uint32_t>(decided);
    const auto hi32 = static_cast<std::uint32_t>(decided >> 32);
    for (unsigned k = 0; k < 32; ++k) o[k] = static_cast<std::int32_t>((lo32 >> k) & 1u);
    for (unsigned k = 0; k < 32; ++k) o[32 + k] = static_cast<std::int32_t>((hi32 >> k) & 1u);
}

constexpr std::size_t LOCKDET_CHUNK_WORDS = 64;

void lockdet_steps_words(const double* x, std::int32_t* out, std::size_t n, double up, double down,
                         std::uint32_t n_up, std::uint32_t n_down, std::uint32_t& cnt_io,
                         std::uint32_t& locked_io) {
    const bool nan_miss = -std::numeric_limits<double>::infinity() < down;
    std::uint64_t c = cnt_io;
    std::uint32_t locked = locked_io;
    std::uint64_t hit[LOCKDET_CHUNK_WORDS];
    std::uint64_t miss[LOCKDET_CHUNK_WORDS];
    const std::size_t full = n / 64;
    for (std::size_t w0 = 0; w0 < full; w0 += LOCKDET_CHUNK_WORDS) {
        const std::size_t words = full - w0 < LOCKDET_CHUNK_WORDS ? full - w0 : LOCKDET_CHUNK_WORDS;
        lockdet_masks(x + 64 * w0, words, up, down, nan_miss, hit, miss);
        for (std::size_t w = 0; w < words; ++w) {
            const std::uint64_t decided = lockdet_word(hit[w], miss[w], 64, n_up, n_down, c, locked);
            lockdet_expand(decided, out + 64 * (w0 + w));
        }
    }
    // The last, partial word look by look through the same word logic.
    const std::size_t base = 64 * full;
    const std::size_t len = n - base;
    if (len > 0) {
        std::uint64_t h = 0;
        std::uint64_t m = 0;
        for (std::size_t j = 0; j < len; ++j) {
            const double v = x[base + j];
            h |= static_cast<std::uint64_t>(v > up) << j;
            m |= static_cast<std::uint64_t>(nan_miss & !(v >= down)) << j;
        }
        const std::uint64_t decided = lockdet_word(h, m, len, n_up, n_down, c, locked);
        for (std::size_t j = 0; j < len; ++j) out[base + j] = static_cast<std::int32_t>((decided >> j) & 1u);
    }
    cnt_io = static_cast<std::uint32_t>(c);
    locked_io = locked;
}

}  // namespace

void lockdet_steps(lockdet_t* s, const double* x, std::int32_t* out, std::size_t n) {
    const double up = s->up_thresh;
    const double down = s->down_thresh;
    const std::uint32_t n_up = s->n_up;
    const std::uint32_t n_down = s->n_down;
    std::uint32_t cnt = s->cnt;
    std::uint32_t locked = s->locked != 0;
    std::size_t i = 0;
    // A state restored from a blob may hold a zero count or a run already past its count;
    // such states (and only they) take the look-by-look path.
    const bool regular = n_up != 0 && n_down != 0;
    if (regular && n > 0 && cnt >= (locked ? n_down : n_up)) {
        locked = lockdet_look(x[0], up, down, n_up, n_down, cnt, locked);
        out[0] = static_cast<std::int32_t>(locked);
        i = 1;
    }
    if (regular) {
        lockdet_steps_words(x + i, out + i, n - i, up, down, n_up, n_down, cnt, locked);
    } else {
        for (; i < n; ++i) {
            locked = lockdet_look(x[i], up, down, n_up, n_down, cnt, locked);
            out[i] = static_cast<std::int32_t>(locked);
        }
    }
    s->cnt = cnt;
    s->locked = locked;
}

std::size_t lockdet_state_bytes(const lockdet_t*) { return LOCKDET_STATE_BYTES; }

double lockdet_get_up_thresh(const lockdet_t* s) { return s->up_thresh; }
void lockdet_set_up_thresh(lockdet_t* s, double v) { s->up_thresh = v; }
double lockdet_get_down_thresh(const lockdet_t* s) { return s->down_thresh; }
void lockdet_set_down_thresh(lockdet_t* s, double v) { s->down_thresh = v; }
std::uint32_t lockdet_get_n_up(const lockdet_t* s) { return s->n_up; }
std::uint32_t lockdet_get_n_down(const lockdet_t* s) { return s->n_down; }
std::uint32_t lockdet_get_cnt(const lockdet_t* s) { return s->cnt; }
bool lockdet_get_locked(const lockdet_t* s) { return s->locked != 0; }

void lockdet_get_state(const lockdet_t* s, std::uint8_t* dst) {
    state_header_write(dst, "LKDT", 1, static_cast<std::uint32_t>(LOCKDET_STATE_BYTES));
    put_lef64(dst + 16, s->up_thresh);
    put_lef64(dst + 24, s->down_thresh);
    put_le32(dst + 32, s->n_up);
    put_le32(dst + 36, s->n_down);
    put_le32(dst + 40, s->cnt);
    put_le32(dst + 44, s->locked);
}

int lockdet_set_state(lockdet_t* s, const std::uint8_t* src) {
    if (!state_header_valid(src, "LKDT", 1, static_cast<std::uint32_t>(LOCKDET_STATE_BYTES)))
        return -4;
    s->up_thresh = get_lef64(src + 16);
    s->down_thresh = get_lef64(src + 24);
    s->n_up = get_le32(src + 32);
    s->n_down = get_le32(src + 36);
    s->cnt = get_le32(src + 40);
    s->locked = get_le32(src + 44);
    return 0;
}

// -------------------------------------------------------------------------------------------
// Sync-marker finder. The stream is packed 64 bits to a word (bit j of a word = bit 0 of byte
// j) block by block on the stack; each offset's distance is XOR + popcount per marker word.

namespace {


// Stream bits [p, p + 64) as one word, zero beyond len.
inline std::uint64_t pack_word(const std::uint8_t* stream, std::size_t len, std::size_t p) {
    std::uint64_t v = 0;
    if (p < len && len - p >= 64) {
        const std::uint8_t* q = stream + p;
        for (int b = 0; b < 8; ++b) v |= pack8(q + 8 * b) << (8 * b);
    } else {
        for (std::size_t j = 0; p + j < len && j < 64; ++j)
            v |= static_cast<std::uint64_t>(stream[p + j] & 1u) << j;
    }
    return v;
}

constexpr std::size_t NO_OFFSET = ~std::size_t{0};

// An offset fails exactly when lo <= d <= lo + span (t < d < n - t); one unsigned compare.
inline bool qualifies(std::uint64_t d, std::uint64_t lo, std::uint64_t span) { return d - lo > span; }

// Markers of up to 64 bits: 64 offsets per stream word, the window of offset base + sh
// funnel-shifted out of two packed words, one XOR + popcount each.
ONDRIX_CLONES
std::size_t find_short(const std::uint8_t* stream, std::size_t len, std::size_t noff, std::uint64_t mk,
                       std::uint64_t mask, std::uint64_t lo, std::uint64_t span) {
    const std::uint64_t hi = lo + span;
    std::uint64_t w0 = pack_word(stream, len, 0);
    for (std::size_t base = 0; base < noff; base += 64) {
        const std::uint64_t w1 = pack_word(stream, len, base + 64);
        const std::uint64_t w1s = w1 << 1;  // (w1 << 1) << (63 - sh) == w1 << (64 - sh), also at sh = 0
        const unsigned count = noff - base < 64 ? static_cast<unsigned>(noff - base) : 64u;
        // First pass: does any offset of this word qualify (d < lo or d > hi)? d - lo or
        // hi - d then goes below zero, setting the top bit of their OR: no branch per offset.
        std::uint64_t any = 0;
        if (count == 64) {
ONDRIX_UNROLL_16
            for (unsigned sh = 0; sh < 64; ++sh) {
                const std::uint64_t win = (w0 >> sh) | (w1s << (63 - sh));
                const auto d = static_cast<std::uint64_t>(std::popcount((win ^ mk) & mask));
                any |= (d - lo) | (hi - d);
            }
        } else {
            any = ~std::uint64_t{0};  // the last, partial word: straight to the exact scan
        }
        if (any >> 63) {
            for (unsigned sh = 0; sh < count; ++sh) {
                const std::uint64_t win = (w0 >> sh) | (w1s << (63 - sh));
                const auto d = static_cast<std::uint64_t>(std::popcount((win ^ mk) & mask));
                if (qualifies(d, lo, span)) return base + sh;
            }
        }
        w0 = w1;
    }
    return NO_OFFSET;
}

constexpr std::size_t FIND_BLOCK = 1024;  // offsets per block, a multiple of 64
constexpr std::size_t FIND_WORDS = FIND_BLOCK / 64 + 1;

// dist[o] += popcount((window(o) ^ mk) & mask) for the offsets o < count of a block.
ONDRIX_CLONES
void add_distances(const std::uint64_t* words, std::uint64_t mk, std::uint64_t mask,
                   std::size_t count, std::uint64_t* dist) {
    for (std::size_t o = 0; o < count; ++o) {
        const std::size_t q = o >> 6;
        const unsigned sh = static_cast<unsigned>(o & 63);
        const std::uint64_t win = (words[q] >> sh) | ((words[q + 1] << 1) << (63 - sh));
        dist[o] += static_cast<std::uint64_t>(std::popcount((win ^ mk) & mask));
    }
}

// Longer markers: blocks of offsets, distances summed marker word by marker word over the
// block's stream bits packed on the stack.
std::size_t find_long(const syncfinder_t* s, const std::uint8_t* stream, std::size_t len,
                      std::size_t noff, std::uint64_t lo, std::uint64_t span) {
    const std::size_t tail = s->nbits & 63;
    std::uint64_t words[FIND_WORDS];
    std::uint64_t dist[FIND_BLOCK];
    for (std::size_t i0 = 0; i0 < noff; i0 += FIND_BLOCK) {
        const std::size_t count = noff - i0 < FIND_BLOCK ? noff - i0 : FIND_BLOCK;
        const std::size_t nw = (count + 63) / 64 + 1;
        std::memset(dist, 0, count * sizeof dist[0]);
        for (std::size_t k = 0; k < s->nwords; ++k) {
            for (std::size_t w = 0; w < nw; ++w) words[w] = pack_word(stream, len, i0 + 64 * k + 64 * w);
            const bool last = k + 1 == s->nwords;
            const std::uint64_t mask = (last && tail) ? (std::uint64_t{1} << tail) - 1 : ~std::uint64_t{0};
            add_distances(words, s->words[k], mask, count, dist);
        }
        for (std::size_t o = 0; o < count; ++o)
            if (qualifies(dist[o], lo, span)) return i0 + o;
    }
    return NO_OFFSET;
}

}  // namespace

syncfinder_t* syncfinder_create(const std::uint8_t* marker, std::size_t n) {
    if (!marker || n == 0) return nullptr;
    syncfinder_t* s = new (std::nothrow) syncfinder_t{};
    if (!s) return nullptr;
    s->nbits = n;
    s->nwords = (n + 63) / 64;
    s->bits = new (std::nothrow) std::uint8_t[n];
    s->words = new (std::nothrow) std::uint64_t[s->nwords]();
    if (!s->bits || !s->words) {
        syncfinder_destroy(s);
        return nullptr;
    }
    for (std::size_t j = 0; j < n; ++j) {
        s->bits[j] = marker[j] & 1u;
        s->words[j >> 6] |= static_cast<std::uint64_t>(s->bits[j]) << (j & 63);
    }
    return s;
}

std::size_t syncfinder_nbits(const syncfinder_t* s) { return s->nbits; }

void syncfinder_destroy(syncfinder_t* s) {
    if (!s) return;
    delete[] s->bits;
    delete[] s->words;
    delete s;
}

synchit_t syncfinder_find(const syncfinder_t* s, const std::uint8_t* stream, std::size_t len,
                          std::uint32_t max_errors) {
    synchit_t hit{};
    const std::size_t n = s->nbits;
    if (n - 1 >= len) return hit;  // marker longer than the stream
    const std::size_t noff = len - n + 1;
    const std::uint64_t t = max_errors;
    std::size_t at;
    if (2 * t + 2 > n) {
        at = 0;  // t >= n - t - 1: every distance qualifies in one polarity or the other
    } else {
        const std::uint64_t lo = t + 1;
        const std::uint64_t span = (n - t - 1) - lo;
        if (n <= 64) {
            const std::uint64_t mask = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
            at = find_short(stream, len, noff, s->words[0], mask, lo, span);
        } else {
            at = find_long(s, stream, len, noff, lo, span);
        }
        if (at == NO_OFFSET) return hit;
    }
    std::size_t d = 0;
    for (std::size_t j = 0; j < n; ++j) d += (stream[at + j] ^ s->bits[j]) & 1u;
    const std::size_t dc = n - d;
    hit.found = 1;
    hit.offset = at;
    hit.inverted = dc < d ? 1 : 0;
    hit.errors = static_cast<std::uint32_t>(dc < d ? dc : d);
    return hit;
}

namespace {

// C(n, i) / 2^n through log-gamma.
inline double binom_half(double lf, double nd, std::size_t i) {
    const double id = static_cast<double>(i);
    return std::exp(lf - std::lgamma(nd + 1.0 - id) - std::lgamma(id + 1.0) - nd * LN2);
}

}  // namespace

double syncfinder_pfa(const syncfinder_t* s, std::uint32_t max_errors) {
    const std::size_t n = s->nbits;
    const std::size_t top = max_errors < n ? max_errors : n;
    const double nd = static_cast<double>(n);
    const double lf = std::lgamma(nd + 1.0);
    double sum = 0.0;
    for (std::size_t i = 0; i <= top; ++i) {
        sum += binom_half(lf, nd, i);
        if (2.0 * sum >= 1.0) return 1.0;  // the terms are positive: capped from here on
    }
    const double p = 2.0 * sum;
    return p > 1.0 ? 1.0 : p;
}

std::int32_t syncfinder_max_errors_for(const syncfinder_t* s, std::uint64_t window_bits,
                                       double pfa) {
    if (std::isnan(pfa)) return -1;
    const std::size_t n = s->nbits;
    const double nd = static_cast<double>(n);
    const double lf = std::lgamma(nd + 1.0);
    const double wb = static_cast<double>(window_bits);
    // p(t) is a running sum in increasing i, so extending it term by term gives the same
    // value as summing from scratch for every t.
    double sum = 0.0;
    for (std::size_t t = 0; t <= n; ++t) {
        sum += binom_half(lf, nd, t);
        double p = 2.0 * sum;
        if (p > 1.0) p = 1.0;
        const double P = -std::expm1(std::log1p(-p) * wb);
        if (P > pfa) {
            if (t == 0) return -1;
            return t - 1 > static_cast<std::size_t>(INT32_SAT) ? INT32_SAT
                                                               : static_cast<std::int32_t>(t - 1);
        }
    }
    return n > static_cast<std::size_t>(INT32_SAT) ? INT32_SAT : static_cast<std::int32_t>(n);
}
