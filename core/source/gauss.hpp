// Full-tail complex Gaussian noise: eight interleaved xoshiro256++ lanes and a Box-Muller
// transform in double precision on 64-bit uniforms, rounded to float32 at the end.
//
// Unlike AWGN (24-bit uniforms, radius capped at 5.77 sigma), the radius law here is exact
// to well beyond 9 sigma and ends at 9.49 sigma (see gauss.cpp), so error-rate simulations
// can go below 1e-9 without the noise running out of tail.
//
// Plain record and free functions; no Python, no exceptions, no printing. Only create
// allocates; every stepper after creation is total and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"

// Lanes of the generator. Sample n (counted from the seeding) is drawn from lane n mod 8,
// so the stream does not depend on how it is chunked.
constexpr std::size_t GAUSS_LANES = 8;

struct gauss_t {
    std::uint64_t s[4][GAUSS_LANES];  // xoshiro256++ states: word j of lane k at s[j][k]
    std::uint32_t pos;                // lane of the next sample, 0..7
    std::uint64_t seed;               // seed given at create or by the last reseed
    float amplitude;                  // per-component standard deviation, used as given
};

gauss_t* gauss_create(std::uint64_t seed, float amplitude);
void gauss_destroy(gauss_t* g);
void gauss_reset(gauss_t* g);
void gauss_reseed(gauss_t* g, std::uint64_t seed);
float gauss_get_amplitude(const gauss_t* g);
void gauss_set_amplitude(gauss_t* g, float amplitude);

// Fills min(n, cap) complex64 samples and returns that count.
std::size_t gauss_generate(gauss_t* g, std::size_t n, cf32* out, std::size_t cap);
// 65536, like every source stepper.
std::size_t gauss_generate_max_out(const gauss_t* g);

// The transform alone, for one pair of generator words at amplitude 1: r1 sets the radius,
// r2 the angle. The generator feeds exactly this function (the same code path).
cf32 gauss_transform(std::uint64_t r1, std::uint64_t r2);

// Blob "GAUS" v1, 280 bytes: header, the 32 lane words in record order (word j of lane k
// at offset 16 + 8*(8j + k)), pos (u32), 4 reserved bytes (0). seed and amplitude are not
// in the blob. set_state rejects a pos above 7 and a lane whose four words are all zero.
std::size_t gauss_state_bytes(const gauss_t* g);
void gauss_get_state(const gauss_t* g, std::uint8_t* dst);
int gauss_set_state(gauss_t* g, const std::uint8_t* src);
