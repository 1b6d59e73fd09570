// CCSDS Reed-Solomon (255,223) outer code: GF(256) over x^8 + x^7 + x^2 + x + 1 (0x187),
// 32 roots alpha^(11 j) for j = 112 .. 143, symbols in the Berlekamp dual basis, codewords
// interleaved to depth 1, 2, 3, 4, 5 or 8. Tables are built once per process on first use
// (thread-safe); encoder and decoder are re-entrant and allocate nothing.
#pragma once
#include <cstdint>

#include "frame/stage.hpp"

constexpr std::uint32_t RS_N = 255;
constexpr std::uint32_t RS_K = 223;
constexpr std::uint32_t RS_PARITY = 32;
constexpr std::uint32_t RS_T = 16;
constexpr std::uint32_t RS_MAX_DEPTH = 8;

// Code parameters (one constant instance, validated when the tables are built).
struct rs_params_t {
    std::uint32_t symbol_bits;  // 8
    std::uint32_t field_poly;   // 0x87: x^8 + x^7 + x^2 + x + 1, the x^8 term implied
    std::uint32_t roots;        // 32
    std::uint32_t first_root;   // 112
    std::uint32_t prim;         // root spacing: the generator's roots step by alpha^prim (11)
};
extern const rs_params_t rs_ccsds_params;

// What a block decode reports.
struct rs_counts_t {
    std::uint32_t codewords;  // depth
    std::uint32_t corrected;  // codewords that needed and received repair
    std::uint32_t failed;     // codewords left as received
    std::uint32_t symbols;    // symbols corrected
};

// True for the interleaving depths the code supports: 1, 2, 3, 4, 5, 8.
bool rs_depth_ok(std::uint32_t depth);

// Dual basis <-> conventional representation of one symbol.
std::uint8_t rs_dual_to_conv(std::uint8_t v);
std::uint8_t rs_conv_to_dual(std::uint8_t v);

// One codeword, dual basis in and out. encode: 32 check symbols for 223 data symbols.
// decode: corrects cw in place; returns the symbols corrected (0..16), or -1 when it is
// uncorrectable (cw left as received).
void rs_encode_codeword(const std::uint8_t data[223], std::uint8_t parity[32]);
int rs_decode_codeword(std::uint8_t cw[255]);

// Codeblock: symbol s of codeword w at octet s * depth + w. encode: data holds
// depth * 223 interleaved data octets, block receives depth * 255 octets; returns
// depth * 255. decode: corrects block in place; returns depth * 223. Both return 0 for a
// depth outside 1, 2, 3, 4, 5, 8. counts may be NULL.
std::uint32_t rs_encode_block(const std::uint8_t* data, std::uint32_t depth, std::uint8_t* block);
std::uint32_t rs_decode_block(std::uint8_t* block, std::uint32_t depth, rs_counts_t* counts);

// Stage kernels over a span of depth * 2040 bits (data fields first, the derived field of
// depth * 256 check bits last).
int rs_stage_apply(const frame_stage_t* stage, std::uint8_t* bits, std::uint64_t nbits,
                   void* ctx);
int rs_stage_undo(const frame_stage_t* stage, std::uint8_t* bits, std::uint64_t nbits,
                  frame_stage_result_t* result, void* ctx);
