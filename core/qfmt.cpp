// Sample-format conversion cores: scale converters, ADC model, bit and text conversions.
//
// Every float -> integer path clamps in floating point before it converts, so NaN, infinities
// and huge values never reach an integer conversion out of range. Rounding is half away from
// zero, done exactly with arithmetic that vectorises (truncate, look at the exact fraction).
// The block loops call the same per-sample code as the single-sample steppers, so a block gives
// the same codes as stepping sample by sample, however a stream is chunked.
#include "qfmt.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "common.hpp"

// Hot block loops get an AVX2 clone beside the baseline one.
#if defined(__GNUC__) && !defined(__clang__) && (defined(__x86_64__) || defined(__i386__)) && \
    defined(__linux__)
#define QFMT_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define QFMT_KERNEL
#endif
// x86-64: the single-precision float-to-integer loops also have an explicit AVX2 path,
// chosen at run time.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define QFMT_AVX2 1
#include <immintrin.h>
#else
#define QFMT_AVX2 0
#endif
// The float-to-integer loops never read floating-point exception flags, so they may treat the
// float -> int conversion as non-trapping: that lets the clamp-then-convert sequence be
// if-converted and vectorised (the values are the same either way).
#if defined(__GNUC__) && !defined(__clang__)
#define QFMT_NOTRAP __attribute__((optimize("no-trapping-math")))
#else
#define QFMT_NOTRAP
#endif
#if defined(__GNUC__)
#define QFMT_INLINE __attribute__((always_inline)) inline
#else
#define QFMT_INLINE inline
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// Buffers that overlap other than element for element (same start, same element size) are
// processed strictly in order, one sample at a time, reading and writing through memcpy.
// ---------------------------------------------------------------------------------------------

template <class In, class Out>
bool overlaps_skewed(const In* in, const Out* out, std::size_t n) {
    const auto a = reinterpret_cast<std::uintptr_t>(in);
    const auto b = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t na = n * sizeof(In), nb = n * sizeof(Out);
    if (n == 0 || a >= b + nb || b >= a + na) return false;
    return !(a == b && sizeof(In) == sizeof(Out));
}

template <class In, class Out, class F>
void steps_in_order(const In* in, Out* out, std::size_t n, F&& f) {
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) {
        In v;
        std::memcpy(&v, src + i * sizeof(In), sizeof(In));
        const Out r = f(v);
        std::memcpy(dst + i * sizeof(Out), &r, sizeof(Out));
    }
}

// ---------------------------------------------------------------------------------------------
// Float-to-integer converters
// ---------------------------------------------------------------------------------------------

// Per-member traits: output type, bounds of the 16/8-bit code, packing of the code, tag.
struct k_i8 {
    using rec_t = f32_to_i8_t;
    using out_t = std::int8_t;
    static constexpr bool wide = false;
    static constexpr float lo = -128.0f, hi = 127.0f;
    static out_t pack(std::int32_t c) { return static_cast<out_t>(c); }
    static constexpr char tag[4] = {'F', '2', '_', '8'};
};
struct k_i16 {
    using rec_t = f32_to_i16_t;
    using out_t = std::int16_t;
    static constexpr bool wide = false;
    static constexpr float lo = -32768.0f, hi = 32767.0f;
    static out_t pack(std::int32_t c) { return static_cast<out_t>(c); }
    static constexpr char tag[4] = {'F', '2', '1', '6'};
};
struct k_i32 {
    using rec_t = f32_to_i32_t;
    using out_t = std::int32_t;
    static constexpr bool wide = true;  // works in double: 2147483647 is not a float32
    static constexpr char tag[4] = {'F', '2', '3', '2'};
};
struct k_i16u32 {
    using rec_t = f32_to_i16u32_t;
    using out_t = std::uint32_t;
    static constexpr bool wide = false;
    static constexpr float lo = -32768.0f, hi = 32767.0f;
    // 16-bit two's-complement pattern, zero-extended: -1 -> 65535, -32768 -> 0x8000.
    static out_t pack(std::int32_t c) { return static_cast<std::uint16_t>(c); }
    static constexpr char tag[4] = {'F', 'U', '3', '2'};
};
struct k_i16u64 {
    using rec_t = f32_to_i16u64_t;
    using out_t = std::uint64_t;
    static constexpr bool wide = false;
    static constexpr float lo = -32768.0f, hi = 32767.0f;
    static out_t pack(std::int32_t c) { return static_cast<std::uint16_t>(c); }
    static constexpr char tag[4] = {'F', 'U', '6', '4'};
};
struct k_uq15 {
    using rec_t = f32_to_uq15_t;
    using out_t = std::uint16_t;
    static constexpr bool wide = false;
    static constexpr float lo = -32768.0f, hi = 32767.0f;
    // Offset binary: the 16-bit pattern with its top bit flipped, i.e. code + 32768.
    static out_t pack(std::int32_t c) { return static_cast<out_t>(c + 32768); }
    static constexpr char tag[4] = {'F', 'U', '1', '5'};
};

// One sample: scale, flag a value outside the code range (tested before rounding), clamp (a
// NaN takes the lower bound and does not flag), round half away from zero, pack.
template <class K>
QFMT_INLINE typename K::out_t f2i_sample(float scale, float x, unsigned& flag) {
    if constexpr (K::wide) {
        constexpr double lo = -2147483648.0, hi = 2147483647.0;
        double s = static_cast<double>(x) * static_cast<double>(scale);  // exact
        flag |= static_cast<unsigned>(s < lo) | static_cast<unsigned>(s > hi);
        s = s > lo ? s : lo;
        s = s < hi ? s : hi;
        const std::int32_t t = static_cast<std::int32_t>(s);  // in range after the clamp
        const double f = s - static_cast<double>(t);         // exact fraction
        return t + static_cast<std::int32_t>(f >= 0.5) - static_cast<std::int32_t>(f <= -0.5);
    } else {
        float s = scale * x;
        flag |= static_cast<unsigned>(s < K::lo) | static_cast<unsigned>(s > K::hi);
        s = s > K::lo ? s : K::lo;
        s = s < K::hi ? s : K::hi;
        const std::int32_t t = static_cast<std::int32_t>(s);
        const float f = s - static_cast<float>(t);
        return K::pack(t + static_cast<std::int32_t>(f >= 0.5f) -
                       static_cast<std::int32_t>(f <= -0.5f));
    }
}

template <class K>
QFMT_INLINE unsigned f2i_loop(float scale, const float* in, typename K::out_t* out, std::size_t n) {
    unsigned flag = 0;
    for (std::size_t i = 0; i < n; ++i) out[i] = f2i_sample<K>(scale, in[i], flag);
    return flag;
}

// Portable block loops (auto-vectorised for the baseline instruction set).
QFMT_NOTRAP unsigned f2i_kernel_i8(float scale, const float* in, std::int8_t* out, std::size_t n) {
    return f2i_loop<k_i8>(scale, in, out, n);
}
QFMT_NOTRAP unsigned f2i_kernel_i16(float scale, const float* in, std::int16_t* out, std::size_t n) {
    return f2i_loop<k_i16>(scale, in, out, n);
}
QFMT_KERNEL QFMT_NOTRAP unsigned f2i_kernel_i32(float scale, const float* in, std::int32_t* out,
                                                std::size_t n) {
    return f2i_loop<k_i32>(scale, in, out, n);
}
QFMT_NOTRAP unsigned f2i_kernel_i16u32(float scale, const float* in, std::uint32_t* out, std::size_t n) {
    return f2i_loop<k_i16u32>(scale, in, out, n);
}
QFMT_NOTRAP unsigned f2i_kernel_i16u64(float scale, const float* in, std::uint64_t* out, std::size_t n) {
    return f2i_loop<k_i16u64>(scale, in, out, n);
}
QFMT_NOTRAP unsigned f2i_kernel_uq15(float scale, const float* in, std::uint16_t* out, std::size_t n) {
    return f2i_loop<k_uq15>(scale, in, out, n);
}

#if QFMT_AVX2
// AVX2 block loop of the single-precision members, sixteen samples per iteration. It is the
// per-sample rule lane by lane: vmaxps(s, lo) returns lo for a NaN s exactly as
// `s > lo ? s : lo` does, vminps(c, hi) is `c < hi ? c : hi`, the truncation is in range
// after the clamp, and the fraction test adds or subtracts one (compare masks are -1).
__attribute__((target("avx2"))) inline __m256i f2i_codes8(const float* in, __m256 scale, __m256 lo,
                                                          __m256 hi, __m256& flags) {
    const __m256 s = _mm256_mul_ps(scale, _mm256_loadu_ps(in));
    flags = _mm256_or_ps(flags, _mm256_or_ps(_mm256_cmp_ps(s, lo, _CMP_LT_OQ), _mm256_cmp_ps(s, hi, _CMP_GT_OQ)));
    const __m256 c = _mm256_min_ps(_mm256_max_ps(s, lo), hi);
    __m256i t = _mm256_cvttps_epi32(c);
    const __m256 f = _mm256_sub_ps(c, _mm256_cvtepi32_ps(t));
    t = _mm256_sub_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(f, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
    t = _mm256_add_epi32(t, _mm256_castps_si256(_mm256_cmp_ps(f, _mm256_set1_ps(-0.5f), _CMP_LE_OQ)));
    return t;
}

template <class K>
__attribute__((target("avx2"))) unsigned f2i_kernel_avx2(float scale, const float* in, typename K::out_t* out,
                                                         std::size_t n) {
    using out_t = typename K::out_t;
    const __m256 vs = _mm256_set1_ps(scale), lo = _mm256_set1_ps(K::lo), hi = _mm256_set1_ps(K::hi);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    __m256 flags = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m256i a = f2i_codes8(in + i, vs, lo, hi, flags);
        __m256i b = f2i_codes8(in + i + 8, vs, lo, hi, flags);
        if constexpr (std::is_same_v<out_t, std::int8_t>) {
            const __m256i w = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
            const __m128i v = _mm_packs_epi16(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        } else if constexpr (std::is_same_v<out_t, std::int16_t>) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8));
        } else if constexpr (std::is_same_v<out_t, std::uint16_t>) {  // offset binary
            const __m256i off = _mm256_set1_epi32(32768);
            a = _mm256_add_epi32(a, off);
            b = _mm256_add_epi32(b, off);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                                _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xD8));
        } else if constexpr (std::is_same_v<out_t, std::uint32_t>) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_and_si256(a, low16));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 8), _mm256_and_si256(b, low16));
        } else {
            static_assert(std::is_same_v<out_t, std::uint64_t>);
            a = _mm256_and_si256(a, low16);
            b = _mm256_and_si256(b, low16);
            auto* o = reinterpret_cast<__m256i*>(out + i);
            _mm256_storeu_si256(o + 0, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(a)));
            _mm256_storeu_si256(o + 1, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(a, 1)));
            _mm256_storeu_si256(o + 2, _mm256_cvtepu32_epi64(_mm256_castsi256_si128(b)));
            _mm256_storeu_si256(o + 3, _mm256_cvtepu32_epi64(_mm256_extracti128_si256(b, 1)));
        }
    }
    unsigned flag = _mm256_movemask_ps(flags) != 0 ? 1u : 0u;
    for (; i < n; ++i) out[i] = f2i_sample<K>(scale, in[i], flag);
    return flag;
}

bool cpu_has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

template <class K, class Out>
unsigned f2i_dispatch(unsigned (*portable)(float, const float*, Out*, std::size_t), float s, const float* in,
                      Out* out, std::size_t n) {
#if QFMT_AVX2
    if (cpu_has_avx2()) return f2i_kernel_avx2<K>(s, in, out, n);
#endif
    return portable(s, in, out, n);
}

unsigned f2i_kernel(k_i8, float s, const float* in, std::int8_t* out, std::size_t n) {
    return f2i_dispatch<k_i8>(f2i_kernel_i8, s, in, out, n);
}
unsigned f2i_kernel(k_i16, float s, const float* in, std::int16_t* out, std::size_t n) {
    return f2i_dispatch<k_i16>(f2i_kernel_i16, s, in, out, n);
}
unsigned f2i_kernel(k_i32, float s, const float* in, std::int32_t* out, std::size_t n) {
    return f2i_kernel_i32(s, in, out, n);
}
unsigned f2i_kernel(k_i16u32, float s, const float* in, std::uint32_t* out, std::size_t n) {
    return f2i_dispatch<k_i16u32>(f2i_kernel_i16u32, s, in, out, n);
}
unsigned f2i_kernel(k_i16u64, float s, const float* in, std::uint64_t* out, std::size_t n) {
    return f2i_dispatch<k_i16u64>(f2i_kernel_i16u64, s, in, out, n);
}
unsigned f2i_kernel(k_uq15, float s, const float* in, std::uint16_t* out, std::size_t n) {
    return f2i_dispatch<k_uq15>(f2i_kernel_uq15, s, in, out, n);
}

template <class K>
typename K::rec_t* f2i_create(float scale) {
    if (!(scale > 0.0f)) return nullptr;  // refuses NaN as well
    auto* c = new (std::nothrow) typename K::rec_t{};
    if (c) c->scale = scale;
    return c;
}

template <class K>
typename K::out_t f2i_step(typename K::rec_t* c, float x) {
    unsigned flag = 0;
    const typename K::out_t r = f2i_sample<K>(c->scale, x, flag);
    if (flag) c->clipped = 1;
    return r;
}

template <class K>
void f2i_steps(typename K::rec_t* c, const float* in, typename K::out_t* out, std::size_t n) {
    const float scale = c->scale;
    unsigned flag = 0;
    if (overlaps_skewed(in, out, n))
        steps_in_order(in, out, n, [&](float x) { return f2i_sample<K>(scale, x, flag); });
    else
        flag = f2i_kernel(K{}, scale, in, out, n);
    if (flag) c->clipped = 1;
}

template <class K>
void f2i_get_state(const typename K::rec_t* c, std::uint8_t* dst) {
    state_header_write(dst, K::tag, 1, QFMT_F2I_STATE_BYTES);
    put_lef32(dst + 16, c->scale);
    dst[20] = c->clipped;
    std::memcpy(dst + 21, c->reserved, 3);
}

template <class K>
int f2i_set_state(typename K::rec_t* c, const std::uint8_t* src) {
    if (!state_header_valid(src, K::tag, 1, QFMT_F2I_STATE_BYTES)) return -4;
    const float scale = get_lef32(src + 16);
    if (!(scale > 0.0f)) return -4;  // creation could not have made this record
    c->scale = scale;
    c->clipped = src[20];
    std::memcpy(c->reserved, src + 21, 3);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Integer-to-float converters
// ---------------------------------------------------------------------------------------------

// The code each input word carries.
QFMT_INLINE std::int32_t i2f_code(std::int8_t v) { return v; }
QFMT_INLINE std::int32_t i2f_code(std::int16_t v) { return v; }
QFMT_INLINE std::int32_t i2f_code(std::int32_t v) { return v; }
QFMT_INLINE std::int32_t i2f_code(std::uint32_t v) {  // low 16 bits as int16
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
QFMT_INLINE std::int32_t i2f_code(std::uint64_t v) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
struct uq15_word {
    std::uint16_t v;
};
QFMT_INLINE std::int32_t i2f_code(uq15_word w) { return static_cast<std::int32_t>(w.v) - 32768; }

template <class In>
QFMT_INLINE float i2f_sample(float iscale, In v) {
    return static_cast<float>(i2f_code(v)) * iscale;
}
QFMT_INLINE float i2f_uq15(float iscale, std::uint16_t v) { return i2f_sample(iscale, uq15_word{v}); }

QFMT_KERNEL void i2f_kernel_i8(float k, const std::int8_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_sample(k, in[i]);
}
QFMT_KERNEL void i2f_kernel_i16(float k, const std::int16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_sample(k, in[i]);
}
QFMT_KERNEL void i2f_kernel_i32(float k, const std::int32_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_sample(k, in[i]);
}
QFMT_KERNEL void i2f_kernel_i16u32(float k, const std::uint32_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_sample(k, in[i]);
}
QFMT_KERNEL void i2f_kernel_i16u64(float k, const std::uint64_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_sample(k, in[i]);
}
QFMT_KERNEL void i2f_kernel_uq15(float k, const std::uint16_t* in, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = i2f_uq15(k, in[i]);
}

template <class R>
R* i2f_create(float scale) {
    if (!(scale > 0.0f)) return nullptr;
    auto* c = new (std::nothrow) R{};
    if (c) c->iscale = 1.0f / scale;
    return c;
}

template <class In, class Sample, class Kernel>
void i2f_steps(const qfmt_i2f_t* c, const In* in, float* out, std::size_t n, Sample sample,
               Kernel kernel) {
    const float k = c->iscale;
    if (overlaps_skewed(in, out, n))
        steps_in_order(in, out, n, [&](In v) { return sample(k, v); });
    else
        kernel(k, in, out, n);
}

// ---------------------------------------------------------------------------------------------
// ADC
// ---------------------------------------------------------------------------------------------

constexpr double TWO63 = 9223372036854775808.0;  // 2^63
constexpr double TWO52 = 4503599627370496.0;     // 2^52
constexpr double TWO51 = 2251799813685248.0;     // 2^51

// The code bounds as doubles, and whether the double lies beyond the integer bound (for bounds
// past 2^53, e.g. 2^63 - 1 becomes 2^63): then a value equal to it is already out of range.
struct adc_edges {
    double lo, hi;
    bool lo_out, hi_out;
};

adc_edges adc_edges_of(const adc_t* a) {
    adc_edges e;
    e.hi = static_cast<double>(a->clip_max);
    e.lo = static_cast<double>(a->clip_min);
    e.hi_out = e.hi >= TWO63 || static_cast<std::int64_t>(e.hi) > a->clip_max;
    e.lo_out = e.lo < TWO63 && static_cast<std::int64_t>(e.lo) < a->clip_min;
    return e;
}

// xorshift32 (13, 17, 5), then the sum of two signed 32-bit readings of the new state scaled by
// 2^-32: a triangular value in [-1, 1) codes, exact in double.
QFMT_INLINE double adc_dither(std::uint32_t& rng) {
    std::uint32_t s = rng;
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    rng = s;
    const auto a = static_cast<std::int32_t>(s);
    const auto b = static_cast<std::int32_t>(s * 0x9E3779B1u);
    return (static_cast<double>(a) + static_cast<double>(b)) * 0x1p-32;
}

// Any bounds, any value: flag, clamp in double (NaN takes the lower bound), round half away
// from zero, convert (the upper bound may be 2^63, which saturates), clamp to the integer bounds.
QFMT_INLINE std::int64_t adc_quantise(const adc_t* a, const adc_edges& e, double v,
                                      unsigned& flag) {
    flag |= static_cast<unsigned>(v > e.hi) | static_cast<unsigned>(e.hi_out && v == e.hi) |
            static_cast<unsigned>(v < e.lo) | static_cast<unsigned>(e.lo_out && v == e.lo);
    double c = v > e.lo ? v : e.lo;
    c = c < e.hi ? c : e.hi;
    const double t = std::trunc(c);
    const double f = c - t;  // non-zero only below 2^52, where t + 1 is exact
    const double r = t + (f >= 0.5 ? 1.0 : 0.0) - (f <= -0.5 ? 1.0 : 0.0);
    std::int64_t q = r >= TWO63 ? std::numeric_limits<std::int64_t>::max()
                                : static_cast<std::int64_t>(r);  // r >= lo >= -2^63
    q = q < a->clip_max ? q : a->clip_max;
    q = q > a->clip_min ? q : a->clip_min;
    return q;
}

// Undithered block for bounds within +-2^51 (every width up to 52 bits): the bounds are exact
// doubles, so the clamped value rounds to a code inside them, and the rounding and the
// conversion use the 2^52 trick on |c|, which vectorises. Same codes as adc_quantise.
QFMT_KERNEL unsigned adc_kernel_narrow(double scale, double lo, double hi, const float* in,
                                       std::int64_t* out, std::size_t n) {
    unsigned flag = 0;
    const std::uint64_t two52_bits = std::bit_cast<std::uint64_t>(TWO52);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(in[i]) * scale;
        flag |= static_cast<unsigned>(v < lo) | static_cast<unsigned>(v > hi);
        double c = v > lo ? v : lo;
        c = c < hi ? c : hi;
        const double m = std::fabs(c);
        double k = (m + TWO52) - TWO52;  // nearest integer, ties to even
        k += (m - k == 0.5) ? 1.0 : 0.0;  // ties away from zero instead
        const auto mag = static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(k + TWO52) -
                                                   two52_bits);
        out[i] = c < 0.0 ? -mag : mag;
    }
    return flag;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Float-to-integer converters: public entry points
// ---------------------------------------------------------------------------------------------

#define QFMT_F2I_ENTRY(name, K)                                                                 \
    name##_t* name##_create(float scale) { return f2i_create<K>(scale); }                       \
    void name##_destroy(name##_t* c) { delete c; }                                              \
    void name##_reset(name##_t* c) { c->clipped = 0; }                                          \
    K::out_t name##_step(name##_t* c, float x) { return f2i_step<K>(c, x); }                    \
    void name##_steps(name##_t* c, const float* in, K::out_t* out, std::size_t n) {             \
        f2i_steps<K>(c, in, out, n);                                                            \
    }                                                                                           \
    std::size_t name##_state_bytes(const name##_t*) { return QFMT_F2I_STATE_BYTES; }            \
    void name##_get_state(const name##_t* c, std::uint8_t* dst) { f2i_get_state<K>(c, dst); }   \
    int name##_set_state(name##_t* c, const std::uint8_t* src) { return f2i_set_state<K>(c, src); }

QFMT_F2I_ENTRY(f32_to_i8, k_i8)
QFMT_F2I_ENTRY(f32_to_i16, k_i16)
QFMT_F2I_ENTRY(f32_to_i32, k_i32)
QFMT_F2I_ENTRY(f32_to_i16u32, k_i16u32)
QFMT_F2I_ENTRY(f32_to_i16u64, k_i16u64)
QFMT_F2I_ENTRY(f32_to_uq15, k_uq15)
#undef QFMT_F2I_ENTRY

// ---------------------------------------------------------------------------------------------
// Integer-to-float converters: public entry points
// ---------------------------------------------------------------------------------------------

#define QFMT_I2F_ENTRY(name, In, sample, kernel)                                                \
    name##_t* name##_create(float scale) { return i2f_create<name##_t>(scale); }                \
    void name##_destroy(name##_t* c) { delete c; }                                              \
    void name##_reset(name##_t*) {}                                                             \
    float name##_step(name##_t* c, In code) { return sample(c->iscale, code); }                 \
    void name##_steps(name##_t* c, const In* in, float* out, std::size_t n) {                   \
        i2f_steps(c, in, out, n, [](float k, In v) { return sample(k, v); }, kernel);           \
    }

QFMT_I2F_ENTRY(i8_to_f32, std::int8_t, i2f_sample, i2f_kernel_i8)
QFMT_I2F_ENTRY(i16_to_f32, std::int16_t, i2f_sample, i2f_kernel_i16)
QFMT_I2F_ENTRY(i32_to_f32, std::int32_t, i2f_sample, i2f_kernel_i32)
QFMT_I2F_ENTRY(i16u32_to_f32, std::uint32_t, i2f_sample, i2f_kernel_i16u32)
QFMT_I2F_ENTRY(i16u64_to_f32, std::uint64_t, i2f_sample, i2f_kernel_i16u64)
QFMT_I2F_ENTRY(uq15_to_f32, std::uint16_t, i2f_uq15, i2f_kernel_uq15)
#undef QFMT_I2F_ENTRY

// ---------------------------------------------------------------------------------------------
// ADC
// ---------------------------------------------------------------------------------------------

adc_t* adc_create(std::int32_t bits, float dbfs, std::int32_t dithering) {
    if (bits < 1 || bits > 64 || dithering < 0) return nullptr;
    const double scale =
        std::pow(10.0, static_cast<double>(dbfs) * -0.05) * std::ldexp(1.0, bits - 1);
    if (!(scale > 0.0)) return nullptr;  // dbfs NaN, or so large that the scale underflows
    auto* a = new (std::nothrow) adc_t{};
    if (!a) return nullptr;
    a->scale = scale;
    if (bits == 64) {
        a->clip_max = std::numeric_limits<std::int64_t>::max();
        a->clip_min = std::numeric_limits<std::int64_t>::min();
    } else {
        const std::int64_t d = std::int64_t{1} << (bits - 1);
        a->clip_max = d - 1;
        a->clip_min = -d;
    }
    a->bits = bits;
    a->dbfs = dbfs;
    a->dithering = dithering;
    a->clipped = 0;
    a->rng = ADC_RNG_SEED;
    return a;
}

void adc_destroy(adc_t* a) { delete a; }

void adc_reset(adc_t* a) {
    a->clipped = 0;
    a->rng = ADC_RNG_SEED;
}

std::int64_t adc_step(adc_t* a, float x) {
    const adc_edges e = adc_edges_of(a);
    double v = static_cast<double>(x) * a->scale;
    if (a->dithering != 0) v += adc_dither(a->rng);
    unsigned flag = 0;
    const std::int64_t q = adc_quantise(a, e, v, flag);
    if (flag) a->clipped = 1;
    return q;
}

void adc_steps(adc_t* a, const float* in, std::int64_t* out, std::size_t n) {
    const adc_edges e = adc_edges_of(a);
    const double scale = a->scale;
    unsigned flag = 0;
    if (a->dithering != 0) {
        // The generator advances once per sample, strictly in order.
        std::uint32_t rng = a->rng;
        steps_in_order(in, out, n, [&](float x) {
            const double v = static_cast<double>(x) * scale + adc_dither(rng);
            return adc_quantise(a, e, v, flag);
        });
        a->rng = rng;
    } else if (a->clip_min >= -static_cast<std::int64_t>(TWO51) &&
               a->clip_max <= static_cast<std::int64_t>(TWO51) && !overlaps_skewed(in, out, n)) {
        flag = adc_kernel_narrow(scale, e.lo, e.hi, in, out, n);
    } else {
        steps_in_order(in, out, n, [&](float x) {
            return adc_quantise(a, e, static_cast<double>(x) * scale, flag);
        });
    }
    if (flag) a->clipped = 1;
}

std::size_t adc_state_bytes(const adc_t*) { return ADC_STATE_BYTES; }

namespace {
constexpr char ADC_TAG[4] = {'A', 'D', 'C', ' '};
}

void adc_get_state(const adc_t* a, std::uint8_t* dst) {
    state_header_write(dst, ADC_TAG, 1, ADC_STATE_BYTES);
    std::uint8_t* p = dst + STATE_HEADER_BYTES;
    put_lef64(p + 0, a->scale);
    put_le64(p + 8, static_cast<std::uint64_t>(a->clip_max));
    put_le64(p + 16, static_cast<std::uint64_t>(a->clip_min));
    put_le32(p + 24, static_cast<std::uint32_t>(a->bits));
    put_lef32(p + 28, a->dbfs);
    put_le32(p + 32, static_cast<std::uint32_t>(a->dithering));
    p[36] = a->clipped;
    std::memcpy(p + 37, a->reserved0, 3);
    put_le32(p + 40, a->rng);
    std::memcpy(p + 44, a->reserved1, 4);
}

int adc_set_state(adc_t* a, const std::uint8_t* src) {
    if (!state_header_valid(src, ADC_TAG, 1, ADC_STATE_BYTES)) return -4;
    const std::uint8_t* p = src + STATE_HEADER_BYTES;
    adc_t r{};
    r.scale = get_lef64(p + 0);
    r.clip_max = static_cast<std::int64_t>(get_le64(p + 8));
    r.clip_min = static_cast<std::int64_t>(get_le64(p + 16));
    r.bits = static_cast<std::int32_t>(get_le32(p + 24));
    r.dbfs = get_lef32(p + 28);
    r.dithering = static_cast<std::int32_t>(get_le32(p + 32));
    r.clipped = p[36];
    std::memcpy(r.reserved0, p + 37, 3);
    r.rng = get_le32(p + 40);
    std::memcpy(r.reserved1, p + 44, 4);
    // Refuse a configuration creation could not have produced.
    if (!(r.scale > 0.0) || r.bits < 1 || r.bits > 64 || r.dithering < 0 ||
        r.clip_min > r.clip_max)
        return -4;
    *a = r;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Bits, integers, hex text and NRZ symbols
// ---------------------------------------------------------------------------------------------

namespace {

bool bitorder_ok(int bitorder) { return bitorder == ZQ_BITORDER_BIG || bitorder == ZQ_BITORDER_LITTLE; }

// Writes the m (1..8) low bits of `group`: most significant first (big) or least first (little).
inline void expand_group(std::uint8_t* out, unsigned group, unsigned m, int bitorder) {
    if (bitorder == ZQ_BITORDER_BIG)
        for (unsigned k = 0; k < m; ++k) out[k] = static_cast<std::uint8_t>((group >> (m - 1 - k)) & 1u);
    else
        for (unsigned k = 0; k < m; ++k) out[k] = static_cast<std::uint8_t>((group >> k) & 1u);
}

// Reads m (1..8) elements as a group value; any non-zero byte is a 1.
inline unsigned collect_group(const std::uint8_t* bits, unsigned m, int bitorder) {
    unsigned g = 0;
    if (bitorder == ZQ_BITORDER_BIG)
        for (unsigned k = 0; k < m; ++k) g = (g << 1) | (bits[k] != 0 ? 1u : 0u);
    else
        for (unsigned k = 0; k < m; ++k) g |= (bits[k] != 0 ? 1u : 0u) << k;
    return g;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

QFMT_KERNEL void nrz_kernel(const std::uint8_t* bits, float* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = bits[i] != 0 ? -1.0f : 1.0f;
}

QFMT_KERNEL void slice_kernel(const float* nrz, std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = nrz[i] < 0.0f ? 1 : 0;
}

}  // namespace

std::size_t int_to_bin(std::uint64_t v, std::uint32_t n_bits, std::uint8_t* out, std::size_t out_len,
                       int bitorder) {
    if (n_bits < 1 || n_bits > 64 || !out || !bitorder_ok(bitorder) || out_len < n_bits) return 0;
    for (unsigned s = 0; s < n_bits; s += 8) {
        const unsigned m = n_bits - s < 8 ? n_bits - s : 8;
        const unsigned group = static_cast<unsigned>(v >> (n_bits - s - m)) & ((1u << m) - 1u);
        expand_group(out + s, group, m, bitorder);
    }
    return n_bits;
}

std::size_t hex_to_bin(const char* hex, std::uint8_t* out, std::size_t out_len, int bitorder) {
    if (!hex || !out || !bitorder_ok(bitorder)) return 0;
    const std::size_t len = std::strlen(hex);
    if (len == 0 || len > out_len / 4) return 0;
    for (std::size_t i = 0; i < len; ++i)
        if (hex_value(hex[i]) < 0) return 0;
    std::size_t i = 0;
    for (; i + 1 < len; i += 2) {
        const unsigned byte = static_cast<unsigned>(hex_value(hex[i]) << 4 | hex_value(hex[i + 1]));
        expand_group(out + 4 * i, byte, 8, bitorder);
    }
    if (i < len) expand_group(out + 4 * i, static_cast<unsigned>(hex_value(hex[i])), 4, bitorder);
    return 4 * len;
}

std::uint64_t bin_to_int(const std::uint8_t* bits, std::size_t n_bits, int bitorder) {
    if (!bits || !bitorder_ok(bitorder) || n_bits < 1 || n_bits > 64) return 0;
    std::uint64_t v = 0;
    for (std::size_t s = 0; s < n_bits; s += 8) {
        const unsigned m = n_bits - s < 8 ? static_cast<unsigned>(n_bits - s) : 8u;
        v = (v << m) | collect_group(bits + s, m, bitorder);
    }
    return v;
}

std::size_t bin_to_hex(const std::uint8_t* bits, std::size_t n_bits, std::uint8_t* out,
                       std::size_t out_len, int bitorder) {
    static const char digits[] = "0123456789abcdef";
    if (!bits || !out || !bitorder_ok(bitorder) || n_bits == 0 || n_bits % 4 != 0 ||
        n_bits / 4 >= out_len)
        return 0;
    std::size_t d = 0;
    for (std::size_t s = 0; s < n_bits; s += 8) {
        if (n_bits - s >= 8) {
            const unsigned g = collect_group(bits + s, 8, bitorder);
            out[d++] = static_cast<std::uint8_t>(digits[g >> 4]);
            out[d++] = static_cast<std::uint8_t>(digits[g & 15u]);
        } else {
            out[d++] = static_cast<std::uint8_t>(digits[collect_group(bits + s, 4, bitorder)]);
        }
    }
    out[d] = 0;
    return d;
}

std::size_t bin_to_nrz(const std::uint8_t* bits, std::size_t n, float* out, std::size_t out_len) {
    if (!bits || !out || n == 0 || n > out_len) return 0;
    if (overlaps_skewed(bits, out, n))
        steps_in_order(bits, out, n, [](std::uint8_t b) { return b != 0 ? -1.0f : 1.0f; });
    else
        nrz_kernel(bits, out, n);
    return n;
}

std::size_t nrz_to_bin(const float* nrz, std::size_t n, std::uint8_t* out, std::size_t out_len) {
    if (!nrz || !out || n == 0 || n > out_len) return 0;
    if (overlaps_skewed(nrz, out, n))
        steps_in_order(nrz, out, n, [](float x) -> std::uint8_t { return x < 0.0f ? 1 : 0; });
    else
        slice_kernel(nrz, out, n);
    return n;
}
