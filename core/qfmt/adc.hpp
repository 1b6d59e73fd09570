// The ADC model: an ideal N-bit converter with optional TPDF dither and a sticky clipped flag.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// ADC model
// ---------------------------------------------------------------------------------------------

// The snapshot payload is this record field by field (48 bytes, reserved bytes included).
struct adc_t {
    double scale;               // codes per unit of input: 2^(bits-1) * 10^(-dbfs/20)
    std::int64_t clip_max;      // largest code
    std::int64_t clip_min;      // smallest code
    std::int32_t bits;          // resolution, 1..64
    float dbfs;                 // full-scale reference level as given at creation
    std::int32_t dithering;     // 0: none; > 0: TPDF dither
    std::uint8_t clipped;       // sticky saturation flag
    std::uint8_t reserved0[3];
    std::uint32_t rng;          // xorshift32 dither state
    std::uint8_t reserved1[4];
};
static_assert(sizeof(adc_t) == 48, "ADC record is 48 bytes");

constexpr std::uint32_t ADC_RNG_SEED = 0x12345678u;
constexpr std::size_t ADC_STATE_BYTES = 64;

// Refuses bits outside 1..64, dithering < 0 and a scale that is not > 0 and finite (dbfs NaN,
// or so large that the scale underflows, or so small that it overflows); NULL also when memory
// cannot be had. set_state refuses what creation could not make, including clip bounds outside
// the code range of the bit width.
adc_t* adc_create(std::int32_t bits, float dbfs, std::int32_t dithering);
void adc_destroy(adc_t* a);
// Clears `clipped` and reseeds the dither generator; the configuration is kept.
void adc_reset(adc_t* a);
std::int64_t adc_step(adc_t* a, float x);
void adc_steps(adc_t* a, const float* in, std::int64_t* out, std::size_t n);
std::size_t adc_state_bytes(const adc_t* a);
void adc_get_state(const adc_t* a, std::uint8_t* dst);
// Overwrites the whole record, configuration included; STATE_REJECTED (nothing changed) for a bad header
// or a payload creation could not have produced (scale not > 0, bits outside 1..64,
// dithering < 0, clip_min > clip_max).
int adc_set_state(adc_t* a, const std::uint8_t* src);
