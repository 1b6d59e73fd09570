// The shared sine table read by the LO and the AWGN generator.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------
// Sine table: 65536 float32 entries, entry i = sinf(float(i) * float(2*pi/65536)).
// Built once per loaded module on the first LO or AWGN creation, read-only afterwards.
// A phase word indexes it by its top 16 bits; the cosine is 16384 entries further on.
// ---------------------------------------------------------------------------------
constexpr std::size_t SINE_LUT_SIZE = 65536;
constexpr std::uint32_t SINE_LUT_QUARTER = 16384;
extern float sine_lut[SINE_LUT_SIZE];
// Builds the table if it is not built yet; safe to call from several threads at once.
void sine_lut_init();
