// Sample-format conversion: the twelve float32 <-> fixed-point scale converters.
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

// create refuses (NULL) a scale that is not > 0 (NaN included), is infinite or has an infinite
// reciprocal, or when memory cannot be had; set_state refuses such a scale in a blob.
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
