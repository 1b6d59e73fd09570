// The table of maximal-length feedback polynomials, and the register mask helper the
// shift-register kinds share.
#pragma once
#include <cstdint>

// ---------------------------------------------------------------------------------
// Maximal-length feedback polynomials for register lengths 2..64 (index n - 2), as
// Galois tap masks in the right-shift convention of pn_t: bit n - 1 is always set,
// and every entry gives the full period 2^n - 1 in both realisations.
// ---------------------------------------------------------------------------------
constexpr std::uint32_t VELM_MLS_POLY_COUNT = 63;
extern const std::uint64_t velm_synth_mls_poly[VELM_MLS_POLY_COUNT];

// Table entry for a register of n stages; 0 when n is outside 2..64.
std::uint64_t velm_mls_poly(std::uint32_t n);

// Mask of the low `length` bits; all 64 bits when length is 64 (no shift by 64).
inline std::uint64_t velm_length_mask(std::uint32_t length) {
    return length >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << length) - 1;
}
