// Direct-form FIR over complex64 samples with real taps: the synthesiser's pulse shaper
// for symbol rates that are not a power of two.
//
//   out[i] = sum_{k < ntaps} taps[k] * x[i - k]
//
// x is the concatenation of the kept history (the last ntaps - 1 inputs, newest last) and
// the new inputs. Each output is summed in the same order (k ascending, starting from the
// k = 0 product) however the inputs are split into calls, so a stream does not depend on
// its chunking. The work area is sized at creation for FIR_BLOCK inputs; longer calls are
// served FIR_BLOCK inputs at a time, so executing never allocates.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "state.hpp"

constexpr std::size_t FIR_BLOCK = 2048;

struct fir_t {
    float* taps;          // ntaps real coefficients
    cf32* history;        // ntaps - 1 inputs, newest last (null when ntaps is 1)
    cf32* scratch;        // ntaps - 1 + FIR_BLOCK: history followed by one chunk of inputs
    std::size_t ntaps;
};

// NULL for no taps, ntaps 0, or no memory. History starts at zero.
fir_t* fir_create(const float* taps, std::size_t ntaps);
void fir_destroy(fir_t* f);
// Zero history.
void fir_reset(fir_t* f);
// n outputs from n inputs; `in` and `out` may be the same array. Returns n.
std::size_t fir_execute(fir_t* f, const cf32* in, std::size_t n, cf32* out);

// Snapshot "FIR_" v1: header and the history, 16 + 8 * (ntaps - 1) bytes (16 when ntaps < 2).
std::size_t fir_state_bytes(const fir_t* f);
void fir_get_state(const fir_t* f, std::uint8_t* dst);
// True when `src` is a blob this filter accepts (tag, version, marker and length).
bool fir_state_valid(const fir_t* f, const std::uint8_t* src);
// 0, or -4 with nothing changed.
int fir_set_state(fir_t* f, const std::uint8_t* src);
