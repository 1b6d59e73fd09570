// LO: quadrature unit phasors of a 32-bit phase accumulator, read from the sine table.
//
// Plain record and free functions; no Python, no exceptions, no printing. The creator
// allocates and returns NULL on failure; the steppers are total and allocate nothing.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"
#include "source/phase.hpp"

// ---------------------------------------------------------------------------------
// LO: unit phasors cos + j sin of a 32-bit phase accumulator, from the sine table.
// ---------------------------------------------------------------------------------
struct lo_t {
    std::uint32_t phase;
    std::uint32_t phase_inc;
    double norm_freq;
};

lo_t* lo_create(double norm_freq);
void lo_destroy(lo_t* s);
void lo_reset(lo_t* s);
void lo_set_norm_freq(lo_t* s, double norm_freq);

inline double lo_get_norm_freq(const lo_t* s) { return s->norm_freq; }
inline std::uint32_t lo_get_phase(const lo_t* s) { return s->phase; }
inline void lo_set_phase(lo_t* s, std::uint32_t phase) { s->phase = phase; }
inline std::uint32_t lo_get_phase_inc(const lo_t* s) { return s->phase_inc; }

std::size_t lo_steps(lo_t* s, std::size_t n, cf32* out, std::size_t cap);
std::size_t lo_steps_ctrl(lo_t* s, const double* ctrl, std::size_t len, cf32* out, std::size_t cap);
std::size_t lo_steps_max_out(const lo_t* s);

// Blob "LO__" v1, 20 bytes: header + phase (u32).
std::size_t lo_state_bytes(const lo_t* s);
void lo_get_state(const lo_t* s, std::uint8_t* dst);
int lo_set_state(lo_t* s, const std::uint8_t* src);
