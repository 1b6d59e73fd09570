#include "velm/gold.hpp"

#include <cstring>
#include <new>

#include "state.hpp"
#include "velm/lfsr.hpp"

namespace {

// One Gold register step (left shift, feedback into bit 0).
inline std::uint64_t gold_next(std::uint64_t reg, std::uint64_t taps, std::uint64_t mask) {
    return ((reg << 1) | parity64(reg & taps)) & mask;
}

// Eight new Gold-register bits (left-shift form, length >= 8) of each register bit.
void gold_responses(std::uint64_t taps, std::uint64_t mask, std::uint32_t length,
                    std::uint8_t resp[64]) {
    for (std::uint32_t i = 0; i < 64; ++i) {
        if (i >= length) {
            resp[i] = 0;
            continue;
        }
        std::uint64_t r = std::uint64_t{1} << i;
        for (int s = 0; s < 8; ++s) r = gold_next(r, taps, mask);
        resp[i] = static_cast<std::uint8_t>(r & 0xFF);
    }
}

// Gold registers of 8..64 stages, eight chips per update: the next eight chips are the
// top eight stages of A ^ B, highest first.
template <int NB>
std::size_t gold_blocks(const gold_t* g, std::uint64_t& a_io, std::uint64_t& b_io, std::uint8_t* out,
                        std::size_t m) {
    const std::uint32_t shift = g->length - 8;
    const std::uint64_t mask = g->mask;
    std::uint64_t a = a_io, b = b_io;
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
        std::memcpy(out + i, kChipsMsb.v[((a ^ b) >> shift) & 0xFF], 8);
        const std::uint64_t fa = feed_bytes<NB>(g->feed_a, a);
        const std::uint64_t fb = feed_bytes<NB>(g->feed_b, b);
        a = ((a << 8) | fa) & mask;
        b = ((b << 8) | fb) & mask;
    }
    a_io = a;
    b_io = b;
    return i;
}

constexpr char kGoldTag[4] = {'G', 'O', 'L', 'D'};

}  // namespace

// ---------------------------------------------------------------------------------
// Gold generator.
// ---------------------------------------------------------------------------------
gold_t* gold_create(std::uint64_t taps_a, std::uint64_t seed_a, std::uint64_t taps_b,
                    std::uint64_t seed_b, std::uint32_t length) {
    if (length < 1 || length > 64 || seed_a == 0 || seed_b == 0) return nullptr;
    gold_t* g = new (std::nothrow) gold_t{};
    if (!g) return nullptr;
    g->mask = velm_length_mask(length);
    g->taps_a = taps_a & g->mask;
    g->taps_b = taps_b & g->mask;
    g->seed_a = seed_a & g->mask;
    g->seed_b = seed_b & g->mask;
    g->reg_a = g->seed_a;
    g->reg_b = g->seed_b;
    g->length = length;
    if (length >= 8) {
        std::uint8_t resp[64];
        gold_responses(g->taps_a, g->mask, length, resp);
        build_feed(g->feed_a, resp);
        gold_responses(g->taps_b, g->mask, length, resp);
        build_feed(g->feed_b, resp);
    }
    return g;
}

void gold_destroy(gold_t* g) { delete g; }

void gold_reset(gold_t* g) {
    g->reg_a = g->seed_a;
    g->reg_b = g->seed_b;
}

std::size_t gold_generate(gold_t* g, std::size_t n, std::uint8_t* out, std::size_t cap) {
    const std::size_t m = n < cap ? n : cap;
    std::uint64_t a = g->reg_a, b = g->reg_b;
    const std::uint64_t mask = g->mask;
    const std::uint32_t top = g->length - 1;
    std::size_t i = 0;
    if (g->length >= 8) {
        switch (register_bytes(g->length)) {
            case 1: i = gold_blocks<1>(g, a, b, out, m); break;
            case 2: i = gold_blocks<2>(g, a, b, out, m); break;
            case 3: i = gold_blocks<3>(g, a, b, out, m); break;
            case 4: i = gold_blocks<4>(g, a, b, out, m); break;
            case 5: i = gold_blocks<5>(g, a, b, out, m); break;
            case 6: i = gold_blocks<6>(g, a, b, out, m); break;
            case 7: i = gold_blocks<7>(g, a, b, out, m); break;
            default: i = gold_blocks<8>(g, a, b, out, m); break;
        }
    }
    for (; i < m; ++i) {
        out[i] = static_cast<std::uint8_t>(((a ^ b) >> top) & 1u);
        a = gold_next(a, g->taps_a, mask);
        b = gold_next(b, g->taps_b, mask);
    }
    g->reg_a = a;
    g->reg_b = b;
    return m;
}

void gold_get_state(const gold_t* g, std::uint8_t* dst) {
    state_writer w(dst, GOLD_STATE_BYTES, kGoldTag, 1);
    w.u64(g->reg_a);
    w.u64(g->reg_b);
}

namespace {
// Whether a register of this generator can be zero: it starts there (a seed with no bits inside
// the mask), or a register holding only the top stage shifts to zero because the taps leave
// the top stage out. Otherwise zero is unreachable, as creation refuses seed 0.
bool gold_zero_reachable(const gold_t* g, std::uint64_t seed, std::uint64_t taps) {
    return seed == 0 || ((taps >> (g->length - 1)) & 1) == 0;
}
}  // namespace

int gold_set_state(gold_t* g, const std::uint8_t* src) {
    state_reader r(src, GOLD_STATE_BYTES, kGoldTag, 1);
    const std::uint64_t a = r.u64() & g->mask;
    const std::uint64_t b = r.u64() & g->mask;
    if (!r.done()) return STATE_REJECTED;
    if ((a == 0 && !gold_zero_reachable(g, g->seed_a, g->taps_a)) ||
        (b == 0 && !gold_zero_reachable(g, g->seed_b, g->taps_b)))
        return STATE_REJECTED;
    g->reg_a = a;
    g->reg_b = b;
    return 0;
}
