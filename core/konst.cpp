#include "konst.hpp"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

#include "simd.hpp"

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

// Decisions for M = 2, 4, 8 by comparisons, trusted only where the sample lies clearly
// inside a decision region (a relative margin of 1e-6 from every boundary, far above the
// rounding of the angle formula). Anything near a boundary, zero, infinite or NaN goes
// through slice_exact, so the result is always the exact slicer's.
constexpr double margin = 1e-6;
constexpr double tan_pi_8 = 0.41421356237309504880;

// Returns the index, or M when the sample is not clearly inside one region. Branch-free
// apart from the final select, so random data does not stall on mispredictions.
template <int M>
std::uint32_t slice_fast(cf32 y) {
    double x = y.re, z = y.im;
    double ax = std::fabs(x), az = std::fabs(z);
    unsigned finite = (ax < HUGE_VAL) & (az < HUGE_VAL);
    unsigned xneg = x < 0, zneg = z < 0;
    if constexpr (M == 2) {
        // index 0 right of the imaginary axis, 1 left of it
        unsigned clear = finite & (ax > az * margin);
        return clear ? xneg : M;
    } else if constexpr (M == 4) {
        // quadrant I, II, III, IV -> index 0, 1, 2, 3
        unsigned clear = finite & (ax > az * margin) & (az > ax * margin);
        std::uint32_t k = (0x2130u >> (4 * ((xneg << 1) | zneg))) & 0xF;
        return clear ? k : M;
    } else {
        constexpr double lo = tan_pi_8 * (1.0 - margin), hi = tan_pi_8 * (1.0 + margin);
        unsigned r0 = az < ax * lo;                      // near the real axis
        unsigned r2 = ax < az * lo;                      // near the imaginary axis
        unsigned r1 = (az > ax * hi) & (ax > az * hi);  // near a diagonal
        unsigned clear = finite & (r0 | r1 | r2);
        // first-quadrant index q (0, 1, 2) folded into the sample's quadrant
        unsigned q = r1 | (r2 << 1);
        static constexpr std::uint8_t fold[3][4] = {{0, 0, 4, 4}, {1, 7, 3, 5}, {2, 6, 2, 6}};
        std::uint32_t k = fold[q < 3 ? q : 0][(xneg << 1) | zneg];
        return clear ? k : M;
    }
}

template <int M>
std::uint32_t slice(cf32 y) {
    std::uint32_t k = slice_fast<M>(y);
    if (__builtin_expect(k == M, 0)) k = slice_exact(y, M);
    return k;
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

namespace {
OX_CLONES void lookup(const std::uint8_t* labels, std::size_t n,
                                                             std::uint64_t* out, const std::uint64_t* table) {
    for (std::size_t i = 0; i < n; ++i) out[i] = table[labels[i]];
}
}  // namespace

void konst_map(const std::uint8_t* labels, std::size_t n, cf32* out, int m) {
    std::uint32_t mask = mask_of(m);
    if (n < 64) {
        for (std::size_t i = 0; i < n; ++i) out[i] = point_of_index(gray_decode(labels[i] & mask), m);
        return;
    }
    // A label is one byte, so at most 256 distinct points: tabulate them (the same
    // formula, so the same bits; each distinct masked label computed once) and look
    // each label up, moving a point as one 64-bit word.
    std::uint64_t table[256];
    for (std::uint32_t l = 0; l < 256; ++l) {
        std::uint32_t r = l & mask;
        if (r < l) {
            table[l] = table[r];
        } else {
            cf32 p = point_of_index(gray_decode(r), m);
            std::memcpy(&table[l], &p, sizeof p);
        }
    }
    static_assert(sizeof(cf32) == sizeof(std::uint64_t));
    // cf32 and uint64 are both trivially copyable 8-byte objects; the bytes are copied as is.
    lookup(labels, n, reinterpret_cast<std::uint64_t*>(static_cast<void*>(out)), table);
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
