// Sample-format conversion: float32 <-> fixed-point scale converters, an N-bit ADC model with
// TPDF dither, and conversions between integers, hex text, unpacked bits and NRZ symbols.
//
// Converters come in two record shapes. A float-to-integer converter scales, rounds half away
// from zero, saturates and latches a sticky `clipped` flag; its snapshot payload is the record
// byte for byte. An integer-to-float converter multiplies each code by a stored reciprocal and
// has no mutable state.
#pragma once
#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Float-to-integer converters
// ---------------------------------------------------------------------------------------------

// Shared layout of the six float-to-integer records (8 bytes, zero-filled at creation).
struct qfmt_f2i_t {
    float scale;               // multiplier applied before rounding, > 0
    std::uint8_t clipped;      // 1 once any sample saturated since creation or the last reset
    std::uint8_t reserved[3];  // kept as a restore wrote them, returned by later snapshots
};
static_assert(sizeof(qfmt_f2i_t) == 8, "float-to-integer record is 8 bytes");

struct f32_to_i8_t : qfmt_f2i_t {};     // int8 codes in [-128, 127]
struct f32_to_i16_t : qfmt_f2i_t {};    // int16 codes in [-32768, 32767]
struct f32_to_i32_t : qfmt_f2i_t {};    // int32 codes, double arithmetic
struct f32_to_i16u32_t : qfmt_f2i_t {}; // int16 code zero-extended into a uint32
struct f32_to_i16u64_t : qfmt_f2i_t {}; // int16 code zero-extended into a uint64
struct f32_to_uq15_t : qfmt_f2i_t {};   // int16 code + 32768 (offset binary) as uint16

// Snapshot blob size of every float-to-integer converter: 16-byte header + the 8-byte record.
constexpr std::size_t QFMT_F2I_STATE_BYTES = 24;

// create refuses (NULL) a scale that is not > 0 (NaN included) or when memory cannot be had.
f32_to_i8_t* f32_to_i8_create(float scale);
void f32_to_i8_destroy(f32_to_i8_t* c);
void f32_to_i8_reset(f32_to_i8_t* c);
std::int8_t f32_to_i8_step(f32_to_i8_t* c, float x);
void f32_to_i8_steps(f32_to_i8_t* c, const float* in, std::int8_t* out, std::size_t n);
std::size_t f32_to_i8_state_bytes(const f32_to_i8_t* c);
void f32_to_i8_get_state(const f32_to_i8_t* c, std::uint8_t* dst);
int f32_to_i8_set_state(f32_to_i8_t* c, const std::uint8_t* src);

f32_to_i16_t* f32_to_i16_create(float scale);
void f32_to_i16_destroy(f32_to_i16_t* c);
void f32_to_i16_reset(f32_to_i16_t* c);
std::int16_t f32_to_i16_step(f32_to_i16_t* c, float x);
void f32_to_i16_steps(f32_to_i16_t* c, const float* in, std::int16_t* out, std::size_t n);
std::size_t f32_to_i16_state_bytes(const f32_to_i16_t* c);
void f32_to_i16_get_state(const f32_to_i16_t* c, std::uint8_t* dst);
int f32_to_i16_set_state(f32_to_i16_t* c, const std::uint8_t* src);

f32_to_i32_t* f32_to_i32_create(float scale);
void f32_to_i32_destroy(f32_to_i32_t* c);
void f32_to_i32_reset(f32_to_i32_t* c);
std::int32_t f32_to_i32_step(f32_to_i32_t* c, float x);
void f32_to_i32_steps(f32_to_i32_t* c, const float* in, std::int32_t* out, std::size_t n);
std::size_t f32_to_i32_state_bytes(const f32_to_i32_t* c);
void f32_to_i32_get_state(const f32_to_i32_t* c, std::uint8_t* dst);
int f32_to_i32_set_state(f32_to_i32_t* c, const std::uint8_t* src);

f32_to_i16u32_t* f32_to_i16u32_create(float scale);
void f32_to_i16u32_destroy(f32_to_i16u32_t* c);
void f32_to_i16u32_reset(f32_to_i16u32_t* c);
std::uint32_t f32_to_i16u32_step(f32_to_i16u32_t* c, float x);
void f32_to_i16u32_steps(f32_to_i16u32_t* c, const float* in, std::uint32_t* out, std::size_t n);
std::size_t f32_to_i16u32_state_bytes(const f32_to_i16u32_t* c);
void f32_to_i16u32_get_state(const f32_to_i16u32_t* c, std::uint8_t* dst);
int f32_to_i16u32_set_state(f32_to_i16u32_t* c, const std::uint8_t* src);

f32_to_i16u64_t* f32_to_i16u64_create(float scale);
void f32_to_i16u64_destroy(f32_to_i16u64_t* c);
void f32_to_i16u64_reset(f32_to_i16u64_t* c);
std::uint64_t f32_to_i16u64_step(f32_to_i16u64_t* c, float x);
void f32_to_i16u64_steps(f32_to_i16u64_t* c, const float* in, std::uint64_t* out, std::size_t n);
std::size_t f32_to_i16u64_state_bytes(const f32_to_i16u64_t* c);
void f32_to_i16u64_get_state(const f32_to_i16u64_t* c, std::uint8_t* dst);
int f32_to_i16u64_set_state(f32_to_i16u64_t* c, const std::uint8_t* src);

f32_to_uq15_t* f32_to_uq15_create(float scale);
void f32_to_uq15_destroy(f32_to_uq15_t* c);
void f32_to_uq15_reset(f32_to_uq15_t* c);
std::uint16_t f32_to_uq15_step(f32_to_uq15_t* c, float x);
void f32_to_uq15_steps(f32_to_uq15_t* c, const float* in, std::uint16_t* out, std::size_t n);
std::size_t f32_to_uq15_state_bytes(const f32_to_uq15_t* c);
void f32_to_uq15_get_state(const f32_to_uq15_t* c, std::uint8_t* dst);
int f32_to_uq15_set_state(f32_to_uq15_t* c, const std::uint8_t* src);

// ---------------------------------------------------------------------------------------------
// Integer-to-float converters: out = (float)code * iscale, no mutable state
// ---------------------------------------------------------------------------------------------

struct qfmt_i2f_t {
    float iscale;  // 1.0f / scale, computed once in single precision
};

struct i8_to_f32_t : qfmt_i2f_t {};
struct i16_to_f32_t : qfmt_i2f_t {};
struct i32_to_f32_t : qfmt_i2f_t {};
struct i16u32_to_f32_t : qfmt_i2f_t {};  // low 16 bits of the word read as int16
struct i16u64_to_f32_t : qfmt_i2f_t {};  // low 16 bits of the word read as int16
struct uq15_to_f32_t : qfmt_i2f_t {};    // offset binary: code - 32768

i8_to_f32_t* i8_to_f32_create(float scale);
void i8_to_f32_destroy(i8_to_f32_t* c);
void i8_to_f32_reset(i8_to_f32_t* c);
float i8_to_f32_step(i8_to_f32_t* c, std::int8_t code);
void i8_to_f32_steps(i8_to_f32_t* c, const std::int8_t* in, float* out, std::size_t n);

i16_to_f32_t* i16_to_f32_create(float scale);
void i16_to_f32_destroy(i16_to_f32_t* c);
void i16_to_f32_reset(i16_to_f32_t* c);
float i16_to_f32_step(i16_to_f32_t* c, std::int16_t code);
void i16_to_f32_steps(i16_to_f32_t* c, const std::int16_t* in, float* out, std::size_t n);

i32_to_f32_t* i32_to_f32_create(float scale);
void i32_to_f32_destroy(i32_to_f32_t* c);
void i32_to_f32_reset(i32_to_f32_t* c);
float i32_to_f32_step(i32_to_f32_t* c, std::int32_t code);
void i32_to_f32_steps(i32_to_f32_t* c, const std::int32_t* in, float* out, std::size_t n);

i16u32_to_f32_t* i16u32_to_f32_create(float scale);
void i16u32_to_f32_destroy(i16u32_to_f32_t* c);
void i16u32_to_f32_reset(i16u32_to_f32_t* c);
float i16u32_to_f32_step(i16u32_to_f32_t* c, std::uint32_t code);
void i16u32_to_f32_steps(i16u32_to_f32_t* c, const std::uint32_t* in, float* out, std::size_t n);

i16u64_to_f32_t* i16u64_to_f32_create(float scale);
void i16u64_to_f32_destroy(i16u64_to_f32_t* c);
void i16u64_to_f32_reset(i16u64_to_f32_t* c);
float i16u64_to_f32_step(i16u64_to_f32_t* c, std::uint64_t code);
void i16u64_to_f32_steps(i16u64_to_f32_t* c, const std::uint64_t* in, float* out, std::size_t n);

uq15_to_f32_t* uq15_to_f32_create(float scale);
void uq15_to_f32_destroy(uq15_to_f32_t* c);
void uq15_to_f32_reset(uq15_to_f32_t* c);
float uq15_to_f32_step(uq15_to_f32_t* c, std::uint16_t code);
void uq15_to_f32_steps(uq15_to_f32_t* c, const std::uint16_t* in, float* out, std::size_t n);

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

// Refuses bits outside 1..64, dithering < 0 and a scale that is not > 0 (dbfs NaN, or so large
// that the scale underflows); NULL also when memory cannot be had.
adc_t* adc_create(std::int32_t bits, float dbfs, std::int32_t dithering);
void adc_destroy(adc_t* a);
// Clears `clipped` and reseeds the dither generator; the configuration is kept.
void adc_reset(adc_t* a);
std::int64_t adc_step(adc_t* a, float x);
void adc_steps(adc_t* a, const float* in, std::int64_t* out, std::size_t n);
std::size_t adc_state_bytes(const adc_t* a);
void adc_get_state(const adc_t* a, std::uint8_t* dst);
// Overwrites the whole record, configuration included; -4 (nothing changed) for a bad header
// or a payload creation could not have produced (scale not > 0, bits outside 1..64,
// dithering < 0, clip_min > clip_max).
int adc_set_state(adc_t* a, const std::uint8_t* src);

// ---------------------------------------------------------------------------------------------
// Bits, integers, hex text and NRZ symbols
// ---------------------------------------------------------------------------------------------
// Unpacked bits are one per uint8 element; outputs are 0/1, inputs read any non-zero byte as 1.
// A field is cut into groups of eight from its most significant end (the last group may be
// shorter); the bit order selects the order of bits inside each group, never a byte order.
// Every function returns 0 on refusal and then writes nothing.

constexpr int ZQ_BITORDER_BIG = 0;     // most significant bit of each group first
constexpr int ZQ_BITORDER_LITTLE = 1;  // least significant bit of each group first

// The low n_bits (1..64) of v; returns n_bits.
std::size_t int_to_bin(std::uint64_t v, std::uint32_t n_bits, std::uint8_t* out, std::size_t out_len,
                       int bitorder);
// Hex digits (0-9, a-f, A-F only, NUL-terminated, non-empty), 4 bits per digit; returns 4*strlen.
std::size_t hex_to_bin(const char* hex, std::uint8_t* out, std::size_t out_len, int bitorder);
// Inverse of int_to_bin for 1..64 bits; 0 is both the value zero and a refusal.
std::uint64_t bin_to_int(const std::uint8_t* bits, std::size_t n_bits, int bitorder);
// Lowercase hex digits followed by a NUL (out_len > n_bits/4); returns the digit count.
std::size_t bin_to_hex(const std::uint8_t* bits, std::size_t n_bits, std::uint8_t* out,
                       std::size_t out_len, int bitorder);
// Bit 0 -> +1.0f, non-zero -> -1.0f; returns n.
std::size_t bin_to_nrz(const std::uint8_t* bits, std::size_t n, float* out, std::size_t out_len);
// Negative -> 1, anything else (zeros and NaN included) -> 0; returns n.
std::size_t nrz_to_bin(const float* nrz, std::size_t n, std::uint8_t* out, std::size_t out_len);
