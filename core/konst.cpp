#include "konst.hpp"

#include <cfloat>
#include <cmath>
#include <numbers>

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;
constexpr double inv_two_pi = 1.0 / two_pi;

// m - 1 as a two's-complement mask, without signed overflow for any m.
std::uint32_t mask_of(int m) { return static_cast<std::uint32_t>(m) - 1u; }

std::uint32_t gray(std::uint32_t k) { return k ^ (k >> 1); }

std::uint32_t gray_decode(std::uint32_t g) {
    g ^= g >> 1;
    g ^= g >> 2;
    g ^= g >> 4;
    g ^= g >> 8;
    g ^= g >> 16;
    return g;
}

double phase0(int m) { return m == 4 ? std::numbers::pi / 4.0 : 0.0; }

cf32 point_of_index(std::uint32_t k, int m) {
    double theta = (static_cast<double>(k) * two_pi) * (1.0 / static_cast<double>(m)) + phase0(m);
    return {static_cast<float>(std::cos(theta)), static_cast<float>(std::sin(theta))};
}

// The slicer index, exactly: round((atan2 - phase0) * M / 2pi) half away from zero,
// masked; a NaN angle decides index 0.
std::uint32_t slice_exact(cf32 y, int m) {
    double a = std::atan2(static_cast<double>(y.im), static_cast<double>(y.re));
    double v = (a - phase0(m)) * (static_cast<double>(m) * inv_two_pi);
    long j = (v == v) ? std::lround(v) : 0;
    return static_cast<std::uint32_t>(static_cast<unsigned long>(j)) & mask_of(m);
}

// Decisions for M = 2, 4, 8 by comparisons, used only where the sample lies clearly
// inside a decision region (a relative margin of 1e-6 from every boundary, far above the
// rounding of the angle formula); anything near a boundary, zero, infinite or NaN goes
// through slice_exact, so the result is always the exact slicer's.
constexpr double margin = 1e-6;
constexpr double tan_pi_8 = 0.41421356237309504880;

template <int M>
std::uint32_t slice(cf32 y) {
    double x = y.re, z = y.im;
    double ax = std::fabs(x), az = std::fabs(z);
    if constexpr (M == 2) {
        // regions: index 0 right of the imaginary axis, 1 left of it
        if (ax > az * margin && ax < HUGE_VAL) return x > 0 ? 0u : 1u;
    } else if constexpr (M == 4) {
        // quadrants: index 0 first, 1 second, 2 third, 3 fourth
        if (ax > az * margin && az > ax * margin && ax < HUGE_VAL && az < HUGE_VAL) {
            if (x > 0) return z > 0 ? 0u : 3u;
            return z > 0 ? 1u : 2u;
        }
    } else {
        if (ax < HUGE_VAL && az < HUGE_VAL) {
            double lo = tan_pi_8 * (1.0 - margin), hi = tan_pi_8 * (1.0 + margin);
            std::uint32_t k = 4;  // 4: undecided
            if (az < ax * lo)
                k = 0;
            else if (az > ax * hi && ax > az * hi)
                k = 1;
            else if (ax < az * lo && az > 0)
                k = 2;
            if (k != 4 && (k == 0 ? ax > 0 : true)) {
                // fold the first-quadrant index into the sample's quadrant
                bool xneg = x < 0, zneg = z < 0;
                if (k == 0) return xneg ? 4u : 0u;
                if (k == 2) return zneg ? 6u : 2u;
                if (!xneg) return zneg ? 7u : 1u;
                return zneg ? 5u : 3u;
            }
        }
    }
    return slice_exact(y, M);
}

template <int M>
void demap_fixed(const cf32* x, std::size_t n, std::uint8_t* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(gray(slice<M>(x[i])));
}

template <int M>
void diff_demap_fixed(const cf32* x, std::size_t n, std::uint8_t* out) {
    std::uint32_t p = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t k = slice<M>(x[i]);
        out[i] = static_cast<std::uint8_t>(gray((k - p) & (M - 1)));
        p = k;
    }
}

template <int M, int B>
void soft_fixed(const cf32* x, std::size_t n, float* llr, float inv_n0) {
    float pr[M], pi[M];
    for (int l = 0; l < M; ++l) {
        cf32 p = point_of_index(gray_decode(static_cast<std::uint32_t>(l)), M);
        pr[l] = p.re;
        pi[l] = p.im;
    }
    for (std::size_t i = 0; i < n; ++i) {
        float yr = x[i].re, yi = x[i].im;
        float d[M];
        for (int l = 0; l < M; ++l) {
            float dr = yr - pr[l], di = yi - pi[l];
            d[l] = dr * dr + di * di;
        }
        for (int q = 0; q < B; ++q) {
            float min0 = FLT_MAX, min1 = FLT_MAX;
            for (int l = 0; l < M; ++l) {
                if ((l >> q) & 1) {
                    if (d[l] < min1) min1 = d[l];
                } else {
                    if (d[l] < min0) min0 = d[l];
                }
            }
            llr[i * B + q] = (min1 - min0) * inv_n0;
        }
    }
}

}  // namespace

int konst_bits_per_symbol(int m) {
    switch (m) {
        case 2: return 1;
        case 4: return 2;
        case 8: return 3;
        default: return 0;
    }
}

void konst_map(const std::uint8_t* labels, std::size_t n, cf32* out, int m) {
    std::uint32_t mask = mask_of(m);
    if (n < 64) {
        for (std::size_t i = 0; i < n; ++i) out[i] = point_of_index(gray_decode(labels[i] & mask), m);
        return;
    }
    // A label is one byte, so at most 256 distinct points: tabulate them (the same
    // formula, so the same bits) and look each label up.
    cf32 table[256];
    for (std::uint32_t l = 0; l < 256; ++l) table[l] = point_of_index(gray_decode(l & mask), m);
    for (std::size_t i = 0; i < n; ++i) out[i] = table[labels[i]];
}

void konst_demap(const cf32* x, std::size_t n, std::uint8_t* out, int m) {
    switch (m) {
        case 2: demap_fixed<2>(x, n, out); return;
        case 4: demap_fixed<4>(x, n, out); return;
        case 8: demap_fixed<8>(x, n, out); return;
        default:
            for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(gray(slice_exact(x[i], m)));
    }
}

void konst_diff_map(const std::uint8_t* labels, std::size_t n, cf32* out, int m) {
    std::uint32_t mask = mask_of(m);
    std::uint32_t s = 0;
    if (mask < 256 && n >= 64) {
        cf32 table[256];
        for (std::uint32_t k = 0; k <= mask; ++k) table[k] = point_of_index(k, m);
        for (std::size_t i = 0; i < n; ++i) {
            s = (s + gray_decode(labels[i] & mask)) & mask;
            out[i] = table[s];
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        s = (s + gray_decode(labels[i] & mask)) & mask;
        out[i] = point_of_index(s, m);
    }
}

void konst_diff_demap(const cf32* x, std::size_t n, std::uint8_t* out, int m) {
    switch (m) {
        case 2: diff_demap_fixed<2>(x, n, out); return;
        case 4: diff_demap_fixed<4>(x, n, out); return;
        case 8: diff_demap_fixed<8>(x, n, out); return;
        default: {
            std::uint32_t mask = mask_of(m), p = 0;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t k = slice_exact(x[i], m);
                out[i] = static_cast<std::uint8_t>(gray((k - p) & mask));
                p = k;
            }
        }
    }
}

std::size_t konst_soft_demap(const cf32* x, std::size_t n, float* llr, std::size_t llr_capacity, int m,
                             float n0) {
    int b = konst_bits_per_symbol(m);
    if (b == 0 || n0 <= 0.0f || llr_capacity / static_cast<std::size_t>(b) < n) return 0;
    float inv_n0 = 1.0f / n0;
    switch (m) {
        case 2: soft_fixed<2, 1>(x, n, llr, inv_n0); break;
        case 4: soft_fixed<4, 2>(x, n, llr, inv_n0); break;
        default: soft_fixed<8, 3>(x, n, llr, inv_n0); break;
    }
    return n * static_cast<std::size_t>(b);
}
