// Conversions between integers, hex text, unpacked bits and NRZ symbols.
#pragma once
#include <cstddef>
#include <cstdint>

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
