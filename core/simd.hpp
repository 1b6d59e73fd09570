// CPU-feature dispatch, the one mechanism every core uses.
//
// Two ways to get a vector path beside the baseline one, both chosen once at load time:
//   OX_CLONES      the compiler builds an AVX2 clone of a plain loop next to the default one
//                  (`target_clones`); used for loops the vectoriser handles on its own.
//   OX_CLONES_V3   the same with the x86-64-v3 level (AVX2 plus BMI, LZCNT, POPCNT), for
//                  loops whose speed comes from the bit-manipulation instructions.
//   OX_AVX2 / OX_TARGET_AVX2 / cpu_has_avx2()
//                  hand-written intrinsics: a function marked OX_TARGET_AVX2 is called only
//                  after cpu_has_avx2() said yes; builds without x86-64 have OX_AVX2 0.
// The clones and the baseline run the same operations (no FMA contraction: the build is
// strict ISO C++), so results never depend on which one runs.
#pragma once

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define OX_CLONES __attribute__((target_clones("avx2", "default")))
#define OX_CLONES_V3 __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define OX_CLONES
#define OX_CLONES_V3
#endif

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define OX_AVX2 1
#define OX_TARGET_AVX2 __attribute__((target("avx2")))
#include <immintrin.h>
// True when the running CPU has AVX2; asked once per module.
inline bool cpu_has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}
#else
#define OX_AVX2 0
#define OX_TARGET_AVX2
inline bool cpu_has_avx2() { return false; }
#endif

// Loops that never read floating-point exception flags may treat float -> int conversion as
// non-trapping, so that a clamp-then-convert sequence is if-converted and vectorised (the
// values are the same either way).
#if defined(__GNUC__) && !defined(__clang__)
#define OX_NOTRAP __attribute__((optimize("no-trapping-math")))
#else
#define OX_NOTRAP
#endif

#if defined(__GNUC__)
#define OX_INLINE __attribute__((always_inline)) inline
#define OX_UNROLL_16 _Pragma("GCC unroll 16")
#else
#define OX_INLINE inline
#define OX_UNROLL_16
#endif
