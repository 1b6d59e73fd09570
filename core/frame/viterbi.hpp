// Soft-decision Viterbi decoder for the module's rate-1/2 convolutional inner code
// (constraint length 7, generators 0x79 and 0x5B, second output inverted, register
// starting at zero: the code the frame stage encodes).
//
// Input: float32 log-likelihood ratios log(P(0)/P(1)), two per information bit in the
// encoder's output order (first then second generator), as the soft demapper writes them;
// hard decisions work as +1/-1. Output: one uint8 bit (0/1) per information bit.
//
// Metrics. Path metrics are float32 correlations sum((1 - 2c) * L), renormalised every
// eighth step by subtracting the metric of state 0, so they stay bounded whatever the
// input. Before use every LLR is cleaned: NaN counts as 0 (an erasure: no information
// about that bit) and values, infinities included, are clamped to +-VITERBI_LLR_LIMIT
// (2^20), far beyond any LLR a real channel produces; a clamped infinity still outweighs
// any run of ordinary LLRs. No quantisation: the decision for given LLRs does not depend
// on their scale (until the clamp).
//
// Ties: an add-compare-select keeps the predecessor whose oldest register bit is 0 unless
// the other path is strictly better; the end state of a block (and the start state of a
// traceback) is the best metric, the lowest-numbered state on a tie. The vector (AVX2)
// kernel, chosen at run time when the processor has it, and the portable kernel perform
// the same float operations in the same order and give identical bits and metrics.
//
// Plain records and free functions; no Python, no exceptions, no printing. Only
// conv_decoder_create allocates; conv_decode works in a decision buffer the caller supplies.
#pragma once
#include <cstddef>
#include <cstdint>

#include "common.hpp"

constexpr std::uint32_t VITERBI_STATES = 64;
constexpr float VITERBI_LLR_LIMIT = 1048576.0f;  // 2^20

// ---------------------------------------------------------------------------------
// One block: maximum-likelihood decoding of a block encoded from the all-zero register,
// the end state not assumed (the best final metric wins).
// ---------------------------------------------------------------------------------

// Decision words conv_decode needs for `n_llr` LLRs: one 64-bit word per information bit.
inline std::size_t conv_decode_work_words(std::size_t n_llr) { return n_llr / 2; }

// Decodes n_llr / 2 bits into `out`. Returns the number written, or -4 (nothing written)
// when n_llr is odd, `cap` is below n_llr / 2 or `work` (conv_decode_work_words(n_llr)
// words) is NULL while bits are due. `portable` forces the portable kernel (for checking).
std::int64_t conv_decode(const float* llr, std::size_t n_llr, std::uint8_t* out, std::size_t cap,
                         std::uint64_t* work, bool portable = false);

// ---------------------------------------------------------------------------------
// Streaming decoder with a fixed traceback depth D. Decisions are kept for the last
// D + B steps, B = max(D, VITERBI_BLOCK_MIN); each time D + B are held, the best path is
// traced back from the newest step, the oldest B bits are emitted (each has at least D
// later steps behind it) and the buffer keeps the newest D. The schedule depends only on
// the number of steps since the start, so chunked input gives the same bits as one call.
// flush() decides every held bit from the best current state and starts a new stream.
// ---------------------------------------------------------------------------------
constexpr std::uint32_t VITERBI_TRACEBACK_DEFAULT = 64;   // about nine constraint lengths
constexpr std::uint32_t VITERBI_TRACEBACK_MAX = 1u << 20;
constexpr std::uint32_t VITERBI_BLOCK_MIN = 256;

struct conv_decoder_t {
    std::uint32_t traceback;  // D, 1..VITERBI_TRACEBACK_MAX
    std::uint32_t block;      // B = max(D, VITERBI_BLOCK_MIN)
    std::uint64_t held;       // decision words in `dec`, always < D + B
    std::uint64_t steps;      // steps since the start of the stream (sets the renormalisation)
    float metric[VITERBI_STATES];  // path metrics, state index = register bit-reversed
    std::uint64_t* dec;       // D + B decision words
};

// NULL when traceback is outside 1..VITERBI_TRACEBACK_MAX or memory runs out.
conv_decoder_t* conv_decoder_create(std::uint32_t traceback);
void conv_decoder_destroy(conv_decoder_t* d);
// Back to the all-zero register with nothing held.
void conv_decoder_reset(conv_decoder_t* d);
// Bits the next decode of n_llr LLRs emits (n_llr odd: as for n_llr - 1).
std::size_t conv_decoder_decode_max_out(const conv_decoder_t* d, std::size_t n_llr);
// Runs n_llr / 2 steps and writes the bits they decide. Returns the count, or -4 with the
// state unchanged when n_llr is odd or `cap` is below conv_decoder_decode_max_out.
std::int64_t conv_decoder_decode(conv_decoder_t* d, const float* llr, std::size_t n_llr, std::uint8_t* out,
                                 std::size_t cap);
// Bits held (decided by the next flush).
inline std::size_t conv_decoder_pending(const conv_decoder_t* d) { return static_cast<std::size_t>(d->held); }
// Writes the held bits (traced back from the best state) and resets. Returns the count,
// or -4 with the state unchanged when `cap` is below conv_decoder_pending.
std::int64_t conv_decoder_flush(conv_decoder_t* d, std::uint8_t* out, std::size_t cap);

// Snapshot "VITD" version 1: header, u32 traceback, u32 reserved, u64 held, u64 steps,
// 64 x f32 metrics, (D + B) x u64 decision words.
constexpr char VITERBI_STATE_TAG[4] = {'V', 'I', 'T', 'D'};
constexpr std::uint16_t VITERBI_STATE_VERSION = 1;
std::size_t conv_decoder_state_bytes(const conv_decoder_t* d);
void conv_decoder_get_state(const conv_decoder_t* d, std::uint8_t* dst);
// 0, or -4 with nothing changed: bad header, another traceback depth, held >= D + B, or a
// metric that is not finite or beyond what a running decoder can hold.
int conv_decoder_set_state(conv_decoder_t* d, const std::uint8_t* src);
