// PN and Gold generators, the MLS polynomial table and the stateless waveform helpers.
#include "velm.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace {

// ---------------------------------------------------------------------------------
// Byte -> eight 0/1 chip bytes. kChipsLsb: chip j is bit j; kChipsMsb: chip j is bit 7 - j.
// ---------------------------------------------------------------------------------
struct chip_table {
    std::uint8_t v[256][8];
};

constexpr chip_table make_chip_table(bool msb_first) {
    chip_table t{};
    for (int b = 0; b < 256; ++b)
        for (int j = 0; j < 8; ++j)
            t.v[b][j] = static_cast<std::uint8_t>((b >> (msb_first ? 7 - j : j)) & 1);
    return t;
}

constexpr chip_table kChipsLsb = make_chip_table(false);
constexpr chip_table kChipsMsb = make_chip_table(true);

inline std::uint64_t parity64(std::uint64_t x) {
    return static_cast<std::uint64_t>(std::popcount(x) & 1);
}

// One Gold register step (left shift, feedback into bit 0).
inline std::uint64_t gold_next(std::uint64_t reg, std::uint64_t taps, std::uint64_t mask) {
    return ((reg << 1) | parity64(reg & taps)) & mask;
}

// Feedback byte tables for a register whose eight-step update is linear: feed[b][v] is
// the XOR of the responses of the set bits of v placed at byte b. `resp[i]` is the
// response of the single register bit i (0 for bits the register does not have).
void build_feed(std::uint8_t feed[8][256], const std::uint8_t resp[64]) {
    for (int b = 0; b < 8; ++b) {
        feed[b][0] = 0;
        for (int v = 1; v < 256; ++v) {
            const int low = std::countr_zero(static_cast<unsigned>(v));
            feed[b][v] = static_cast<std::uint8_t>(feed[b][v & (v - 1)] ^ resp[8 * b + low]);
        }
    }
}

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

// XOR of the feed-table entries of the low NB bytes of reg (the higher bytes are zero).
template <int NB>
inline std::uint64_t feed_bytes(const std::uint8_t feed[8][256], std::uint64_t reg) {
    std::uint32_t x = 0;
    for (int b = 0; b < NB; ++b) x ^= feed[b][(reg >> (8 * b)) & 0xFF];
    return x;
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

// Bytes a register of `length` stages occupies, 1..8.
inline int register_bytes(std::uint32_t length) { return static_cast<int>((length + 7) / 8); }

constexpr char kPnTag[4] = {'P', 'N', '_', '_'};
constexpr char kGoldTag[4] = {'G', 'O', 'L', 'D'};

}  // namespace

// ---------------------------------------------------------------------------------
// MLS polynomial table.
// ---------------------------------------------------------------------------------
const std::uint64_t velm_synth_mls_poly[VELM_MLS_POLY_COUNT] = {
    0x3ull,                  // 2
    0x5ull,                  // 3
    0x9ull,                  // 4
    0x12ull,                 // 5
    0x21ull,                 // 6
    0x41ull,                 // 7
    0x8eull,                 // 8
    0x108ull,                // 9
    0x204ull,                // 10
    0x402ull,                // 11
    0x829ull,                // 12
    0x100dull,               // 13
    0x2015ull,               // 14
    0x4001ull,               // 15
    0x8016ull,               // 16
    0x10004ull,              // 17
    0x20013ull,              // 18
    0x40013ull,              // 19
    0x80004ull,              // 20
    0x100002ull,             // 21
    0x200001ull,             // 22
    0x400010ull,             // 23
    0x80000dull,             // 24
    0x1000004ull,            // 25
    0x2000023ull,            // 26
    0x4000013ull,            // 27
    0x8000004ull,            // 28
    0x10000002ull,           // 29
    0x20000029ull,           // 30
    0x40000004ull,           // 31
    0x80000057ull,           // 32
    0x100000029ull,          // 33
    0x200000073ull,          // 34
    0x400000002ull,          // 35
    0x80000003bull,          // 36
    0x100000001full,         // 37
    0x2000000031ull,         // 38
    0x4000000008ull,         // 39
    0x800000001cull,         // 40
    0x10000000004ull,        // 41
    0x2000000001full,        // 42
    0x4000000002cull,        // 43
    0x80000000032ull,        // 44
    0x10000000000dull,       // 45
    0x200000000097ull,       // 46
    0x400000000010ull,       // 47
    0x80000000005bull,       // 48
    0x1000000000038ull,      // 49
    0x200000000000eull,      // 50
    0x4000000000025ull,      // 51
    0x8000000000004ull,      // 52
    0x10000000000023ull,     // 53
    0x2000000000003eull,     // 54
    0x40000000000023ull,     // 55
    0x8000000000004aull,     // 56
    0x100000000000016ull,    // 57
    0x200000000000031ull,    // 58
    0x40000000000003dull,    // 59
    0x800000000000001ull,    // 60
    0x1000000000000013ull,   // 61
    0x2000000000000034ull,   // 62
    0x4000000000000001ull,   // 63
    0x800000000000000dull,   // 64
};

std::uint64_t velm_mls_poly(std::uint32_t n) {
    return (n >= 2 && n <= 64) ? velm_synth_mls_poly[n - 2] : 0;
}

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
    state_header_write(dst, kPnTag, 1, PN_STATE_BYTES);
    put_le64(dst + 16, pn->reg);
}

int pn_set_state(pn_t* pn, const std::uint8_t* src) {
    if (!state_header_valid(src, kPnTag, 1, PN_STATE_BYTES)) return -4;
    pn->reg = get_le64(src + 16) & pn->mask;
    return 0;
}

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
    state_header_write(dst, kGoldTag, 1, GOLD_STATE_BYTES);
    put_le64(dst + 16, g->reg_a);
    put_le64(dst + 24, g->reg_b);
}

int gold_set_state(gold_t* g, const std::uint8_t* src) {
    if (!state_header_valid(src, kGoldTag, 1, GOLD_STATE_BYTES)) return -4;
    g->reg_a = get_le64(src + 16) & g->mask;
    g->reg_b = get_le64(src + 24) & g->mask;
    return 0;
}

// ---------------------------------------------------------------------------------
// Mappers and conversions.
// ---------------------------------------------------------------------------------
void velm_bpsk_map(const std::uint8_t* bits, std::size_t n, cf32* out) {
    for (std::size_t i = 0; i < n; ++i) {
        out[i].re = (bits[i] & 1) ? -1.0f : 1.0f;
        out[i].im = 0.0f;
    }
}

void velm_qpsk_map(const std::uint8_t* syms, std::size_t n, cf32* out) {
    constexpr float a = 0.70710677f;
    for (std::size_t i = 0; i < n; ++i) {
        out[i].re = (syms[i] & 1) ? -a : a;
        out[i].im = (syms[i] & 2) ? -a : a;
    }
}

float velm_awgn_amplitude(float snr_db, float signal_power) {
    const float p = powf(10.0f, snr_db * 0.1f);
    return sqrtf(signal_power / (p + p));
}

float velm_ebno_to_snr_db(float ebno_db, int bits_per_symbol, float samples_per_symbol) {
    return ebno_db +
           (log10f(static_cast<float>(bits_per_symbol)) - log10f(samples_per_symbol)) * 10.0f;
}

// ---------------------------------------------------------------------------------
// CRC-16-CCITT over unpacked bits. Whole groups of 64 bits are packed into eight bytes
// (first bit most significant) and folded with slicing-by-8 tables; the remainder runs
// bit by bit. Both paths compute the same polynomial division.
// ---------------------------------------------------------------------------------
namespace {

struct crc16_tables {
    std::uint16_t t[8][256];  // t[k][v]: CRC contribution of byte v followed by k zero bytes
};

constexpr crc16_tables make_crc16_tables() {
    crc16_tables c{};
    for (int v = 0; v < 256; ++v) {
        std::uint32_t r = static_cast<std::uint32_t>(v) << 8;
        for (int s = 0; s < 8; ++s) r = ((r & 0x8000u) ? (r << 1) ^ 0x1021u : (r << 1)) & 0xFFFFu;
        c.t[0][v] = static_cast<std::uint16_t>(r);
    }
    for (int k = 1; k < 8; ++k)
        for (int v = 0; v < 256; ++v) {
            const std::uint32_t p = c.t[k - 1][v];
            c.t[k][v] = static_cast<std::uint16_t>(((p << 8) ^ c.t[0][p >> 8]) & 0xFFFFu);
        }
    return c;
}

constexpr crc16_tables kCrc16 = make_crc16_tables();

// Bit 0 of eight consecutive bytes -> one byte, the first byte's bit most significant.
inline std::uint32_t pack8_msb(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t y = 0;
        for (int i = 0; i < 8; ++i) y |= ((x >> (8 * i)) & 0xFF) << (8 * (7 - i));
        x = y;
    }
    // Byte k of x sits at bits 8k..8k+7; its bit 0 lands at bit 63 - k of the product and
    // no two partial products share a bit position, so nothing carries.
    return static_cast<std::uint32_t>(((x & 0x0101010101010101ull) * 0x8040201008040201ull) >> 56);
}

}  // namespace

std::uint16_t velm_crc16_update(std::uint16_t crc0, const std::uint8_t* bits, std::size_t n) {
    std::uint32_t crc = crc0;
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const std::uint8_t* p = bits + i;
        const std::uint32_t d0 = pack8_msb(p) ^ (crc >> 8);
        const std::uint32_t d1 = pack8_msb(p + 8) ^ (crc & 0xFF);
        crc = static_cast<std::uint32_t>(kCrc16.t[7][d0]) ^ kCrc16.t[6][d1] ^
              kCrc16.t[5][pack8_msb(p + 16)] ^ kCrc16.t[4][pack8_msb(p + 24)] ^
              kCrc16.t[3][pack8_msb(p + 32)] ^ kCrc16.t[2][pack8_msb(p + 40)] ^
              kCrc16.t[1][pack8_msb(p + 48)] ^ kCrc16.t[0][pack8_msb(p + 56)];
    }
    for (; i < n; ++i) {
        const std::uint32_t top = ((crc >> 15) ^ bits[i]) & 1u;
        crc = ((crc << 1) ^ (top ? 0x1021u : 0u)) & 0xFFFFu;
    }
    return static_cast<std::uint16_t>(crc);
}

// ---------------------------------------------------------------------------------
// Pulses.
// ---------------------------------------------------------------------------------
namespace {
constexpr double kPi = 3.14159265358979323846;

inline bool beta_ok(double beta) { return beta >= 0.0 && beta <= 1.0; }  // false for NaN
}  // namespace

double velm_rrc_value(double t, double beta) {
    const double at = std::fabs(t);
    if (at < 1e-9) return 1.0 + beta * (4.0 / kPi - 1.0);
    if (beta > 0.0 && std::fabs(at - 1.0 / (4.0 * beta)) < 1e-9) {
        const double x = kPi / (4.0 * beta);
        return (beta / std::sqrt(2.0)) *
               ((1.0 + 2.0 / kPi) * std::sin(x) + (1.0 - 2.0 / kPi) * std::cos(x));
    }
    const double q = 4.0 * beta * t;
    return (std::sin(kPi * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(kPi * t * (1.0 + beta))) /
           (kPi * t * (1.0 - q * q));
}

double velm_rc_value(double t, double beta) {
    const double at = std::fabs(t);
    if (at < 1e-9) return 1.0;
    if (beta > 0.0 && std::fabs(at - 1.0 / (2.0 * beta)) < 1e-9)
        return (beta / 2.0) * std::sin(kPi / (2.0 * beta));
    const double q = 2.0 * beta * t;
    return std::sin(kPi * t) / (kPi * t) * std::cos(kPi * beta * t) / (1.0 - q * q);
}

void velm_rrc_h(const double* t, std::size_t n, double beta, double* out) {
    if (!beta_ok(beta)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = velm_rrc_value(t[i], beta);
}

void velm_rc_h(const double* t, std::size_t n, double beta, double* out) {
    if (!beta_ok(beta)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = velm_rc_value(t[i], beta);
}

std::int64_t velm_rrc_taps_count(std::int32_t sps, std::int32_t span) {
    // |span * sps| <= 2^62, so the product is exact; doubling it overflows only at +2^62
    // (both arguments INT32_MIN), which saturates.
    const std::int64_t p = static_cast<std::int64_t>(span) * sps;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (p > (kMax - 1) / 2) return kMax;
    return 2 * p + 1;
}

void velm_rrc_taps(double beta, std::int32_t sps, std::int32_t span, float* out, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) out[j] = 0.0f;
    if (sps <= 0 || span <= 0 || !beta_ok(beta)) return;
    const std::int64_t centre = static_cast<std::int64_t>(span) * sps;
    const std::int64_t count = 2 * centre + 1;
    if (n != static_cast<std::size_t>(count)) return;  // caller sized it with velm_rrc_taps_count
    const double step = 1.0 / sps;
    double energy = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        const double t = static_cast<double>(static_cast<std::int64_t>(j) - centre) * step;
        const double h = velm_rrc_value(t, beta);
        out[j] = static_cast<float>(h);
        energy += h * h;
    }
    const double scale = energy != 0.0 ? 1.0 / std::sqrt(energy) : 1.0;
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<float>(static_cast<double>(out[j]) * scale);
}

// ---------------------------------------------------------------------------------
// DSSS spreading: a sign flip is an XOR of both sign bits, exact for every value.
// ---------------------------------------------------------------------------------
void velm_dsss_spread(const cf32* syms, std::size_t nsyms, const std::uint8_t* code,
                      std::size_t code_len, std::int32_t sf, cf32* out) {
    if (sf <= 0) return;
    const std::size_t len = static_cast<std::size_t>(sf);
    if (code_len < len) {
        for (std::size_t i = 0; i < nsyms * len; ++i) out[i] = cf32{0.0f, 0.0f};
        return;
    }
    for (std::size_t i = 0; i < nsyms; ++i) {
        const std::uint32_t re = std::bit_cast<std::uint32_t>(syms[i].re);
        const std::uint32_t im = std::bit_cast<std::uint32_t>(syms[i].im);
        cf32* o = out + i * len;
        for (std::size_t k = 0; k < len; ++k) {
            const std::uint32_t flip = static_cast<std::uint32_t>(code[k] & 1u) << 31;
            o[k].re = std::bit_cast<float>(re ^ flip);
            o[k].im = std::bit_cast<float>(im ^ flip);
        }
    }
}
