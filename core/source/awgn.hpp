// AWGN: seeded complex Gaussian noise (xoshiro256++ with Box-Muller).
//
// Plain record and free functions; no Python, no exceptions, no printing. The creator
// allocates and returns NULL on failure; the generator is total and allocates nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "source/phase.hpp"

// ---------------------------------------------------------------------------------
// AWGN: complex Gaussian noise, each component with standard deviation `amplitude`.
// Generation draws from `s` only; the eight `lane` states (word j of lane k at
// lane[j][k]) are seeded and snapshotted with it but never influence the output.
// ---------------------------------------------------------------------------------
struct awgn_t {
    std::uint64_t s[4];
    std::uint64_t seed;
    float amplitude;
    std::uint64_t lane[4][8];
};

awgn_t* awgn_create(std::uint64_t seed, float amplitude);
void awgn_destroy(awgn_t* g);
void awgn_reset(awgn_t* g);
void awgn_reseed(awgn_t* g, std::uint64_t seed);
float awgn_get_amplitude(const awgn_t* g);
void awgn_set_amplitude(awgn_t* g, float amplitude);

std::size_t awgn_generate(awgn_t* g, std::size_t n, cf32* out, std::size_t cap);
std::size_t awgn_generate_max_out(const awgn_t* g);

// Blob "AWGN" v1, 304 bytes: header, s[0..3], then lane words in record order.
std::size_t awgn_state_bytes(const awgn_t* g);
void awgn_get_state(const awgn_t* g, std::uint8_t* dst);
int awgn_set_state(awgn_t* g, const std::uint8_t* src);
