#include "velm/pn.hpp"

#include <cstring>
#include <new>

#include "state.hpp"
#include "velm/lfsr.hpp"

namespace {

// Eight new Fibonacci bits (right-shift PN form, length >= 8) of each register bit.
void pn_fib_responses(const pn_t* pn, std::uint8_t resp[64]) {
    for (std::uint32_t i = 0; i < 64; ++i) {
        if (i >= pn->length) {
            resp[i] = 0;
            continue;
        }
        std::uint64_t r = std::uint64_t{1} << i;
        for (int s = 0; s < 8; ++s) r = pn_next_fibonacci(r, pn->fib_taps, pn->top_bit);
        resp[i] = static_cast<std::uint8_t>(r >> (pn->length - 8));
    }
}

// Fibonacci PN of 8..64 stages, eight chips per update; returns the chips written.
template <int NB>
std::size_t pn_fib_blocks(const pn_t* pn, std::uint64_t& reg_io, std::uint8_t* out, std::size_t m) {
    const std::uint32_t shift = pn->length - 8;
    std::uint64_t reg = reg_io;
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        std::memcpy(out + i, kChipsLsb.v[reg & 0xFF], 8);
        reg = (reg >> 8) | (feed_bytes<NB>(pn->fib_feed, reg) << shift);
    }
    reg_io = reg;
    return i;
}

constexpr char kPnTag[4] = {'P', 'N', '_', '_'};

}  // namespace

// ---------------------------------------------------------------------------------
// PN generator.
// ---------------------------------------------------------------------------------
pn_t* pn_create(std::uint64_t poly, std::uint64_t seed, std::uint32_t length, int lfsr) {
    if (length < 1 || length > 64 || seed == 0) return nullptr;
    pn_t* pn = new (std::nothrow) pn_t{};
    if (!pn) return nullptr;
    pn->mask = velm_length_mask(length);
    pn->poly = poly & pn->mask;
    pn->seed = seed & pn->mask;
    pn->reg = pn->seed;
    pn->fibonacci = lfsr == PN_FIBONACCI ? 1u : 0u;
    pn->fib_taps = pn->fibonacci ? ((1 | (poly << 1)) & pn->mask) : 0;
    pn->top_bit = length - 1;
    pn->length = length;

    if (pn->fibonacci && length >= 8) {
        std::uint8_t resp[64];
        pn_fib_responses(pn, resp);
        build_feed(pn->fib_feed, resp);
    } else {
        // Eight-step map on the low byte. Galois: the low byte alone decides the next eight
        // chips and the high part simply shifts down by eight (its bits reach bit 0 only
        // afterwards). Fibonacci below 8 stages: the low byte is the whole register.
        for (std::uint32_t lo = 0; lo < 256; ++lo) {
            std::uint64_t r = lo & pn->mask;
            std::uint8_t chips = 0;
            for (int s = 0; s < 8; ++s) {
                chips = static_cast<std::uint8_t>(chips | ((r & 1u) << s));
                r = pn->fibonacci ? pn_next_fibonacci(r, pn->fib_taps, pn->top_bit)
                                  : pn_next_galois(r, pn->poly, pn->mask);
            }
            pn->jump_next[lo] = r;
            pn->jump_chips[lo] = chips;
        }
    }
    return pn;
}

void pn_destroy(pn_t* pn) { delete pn; }

void pn_reset(pn_t* pn) { pn->reg = pn->seed; }

std::size_t pn_generate(pn_t* pn, std::size_t n, std::uint8_t* out, std::size_t cap) {
    const std::size_t m = n < cap ? n : cap;
    std::uint64_t reg = pn->reg;
    std::size_t i = 0;
    if (pn->fibonacci && pn->length >= 8) {
        switch (register_bytes(pn->length)) {
            case 1: i = pn_fib_blocks<1>(pn, reg, out, m); break;
            case 2: i = pn_fib_blocks<2>(pn, reg, out, m); break;
            case 3: i = pn_fib_blocks<3>(pn, reg, out, m); break;
            case 4: i = pn_fib_blocks<4>(pn, reg, out, m); break;
            case 5: i = pn_fib_blocks<5>(pn, reg, out, m); break;
            case 6: i = pn_fib_blocks<6>(pn, reg, out, m); break;
            case 7: i = pn_fib_blocks<7>(pn, reg, out, m); break;
            default: i = pn_fib_blocks<8>(pn, reg, out, m); break;
        }
    } else {
        for (; i + 8 <= m; i += 8) {
            const std::uint64_t lo = reg & 0xFF;
            std::memcpy(out + i, kChipsLsb.v[pn->jump_chips[lo]], 8);
            reg = (reg >> 8) ^ pn->jump_next[lo];
        }
    }
    for (; i < m; ++i) {
        out[i] = static_cast<std::uint8_t>(reg & 1u);
        reg = pn->fibonacci ? pn_next_fibonacci(reg, pn->fib_taps, pn->top_bit)
                            : pn_next_galois(reg, pn->poly, pn->mask);
    }
    pn->reg = reg;
    return m;
}

void pn_get_state(const pn_t* pn, std::uint8_t* dst) {
    state_writer w(dst, PN_STATE_BYTES, kPnTag, 1);
    w.u64(pn->reg);
}

int pn_set_state(pn_t* pn, const std::uint8_t* src) {
    state_reader r(src, PN_STATE_BYTES, kPnTag, 1);
    const std::uint64_t reg = r.u64() & pn->mask;
    if (!r.done()) return STATE_REJECTED;
    // Zero is a fixed point of both realisations. A generator reaches it only from a seed with
    // no bits inside the mask, or in Galois form when the feedback lacks the top stage (then
    // reg = (poly << 1) | 1 steps to 0). Fibonacci form never: the one-bit register 1 feeds a
    // 1 back through the bit-0 tap. Elsewhere a zero register is refused, as seed 0 is.
    const bool zero_reachable = pn->seed == 0 || (!pn->fibonacci && ((pn->poly >> pn->top_bit) & 1) == 0);
    if (reg == 0 && !zero_reachable) return STATE_REJECTED;
    pn->reg = reg;
    return 0;
}
