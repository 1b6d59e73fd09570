// CCSDS Reed-Solomon (255,223): table-driven encoder and decoder over GF(256).
//
// Decoding works on the remainder of the received word modulo the generator: a zero
// remainder is a codeword (the common clean case costs one shift-register pass), and
// otherwise the 32 syndromes follow from the 32 remainder symbols, since every root of the
// generator is a root of the codeword part. Berlekamp-Massey finds the error locator, a
// Chien search its roots (locators beta^p, beta = alpha^11, for the coefficient of x^p),
// and Forney's formula the error values, with the first-root offset 112.
#include "frame/rs255.hpp"

#include <bit>
#include <cstring>

#include "frame/kernels.hpp"
#include "simd.hpp"

// x^8 + x^7 + x^2 + x + 1 with the x^8 term implied; 32 roots from alpha^(11 * 112).
const rs_params_t rs_ccsds_params = {8u, 0x87u, 32u, 112u, 11u};

namespace {

constexpr std::uint32_t kNN = 255;        // field size - 1
constexpr std::uint32_t kLogZero = 512;   // log of 0: any sum with it lands in the zero tail

// Rows XORed for bits 7 .. 0 of an octet.
constexpr std::uint8_t kDualToConvRows[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
constexpr std::uint8_t kConvToDualRows[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};

std::uint32_t gcd_u32(std::uint32_t a, std::uint32_t b) {
    while (b) {
        const std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

struct rs_codec_t {
    bool valid = false;
    rs_params_t params{};
    std::uint32_t n = RS_N, k = RS_K, t = RS_T;
    std::uint8_t exp[1025]{};   // alpha^i for i < 510, zero from 510 on
    std::uint16_t log[256]{};   // log[0] = kLogZero
    std::uint8_t genpoly[33]{};  // g_0 .. g_32, g_32 = 1
    // gen_mul[f] = f * g_(31 - m) at byte m, byte m in word m / 8 at bits 8 * (m % 8).
    std::uint64_t gen_mul[256][4]{};
    std::uint8_t root_mul[RS_PARITY][256]{};  // multiply by the i-th root
    std::uint8_t chien_mul[RS_T + 1][256]{};  // multiply by beta^-j
    // Vector paths: products by a scalar c through two 16-entry tables,
    // c * v = nib_lo[c][v & 15] ^ nib_hi[c][v >> 4].
    alignas(16) std::uint8_t nib_lo[256][16]{};
    alignas(16) std::uint8_t nib_hi[256][16]{};
    alignas(32) std::uint8_t syn_pow[RS_PARITY][RS_PARITY]{};  // [m][i] = root_i^(31 - m)
    alignas(32) std::uint8_t chien_pow[RS_T + 1][256]{};      // [j][p] = beta^(-p j mod 255)
    std::uint8_t to_conv[256]{};
    std::uint8_t to_dual[256]{};

    std::uint8_t mul(std::uint8_t a, std::uint8_t b) const { return exp[log[a] + log[b]]; }

    explicit rs_codec_t(const rs_params_t& p) : params(p) {
        for (int v = 0; v < 256; ++v) {
            std::uint8_t c = 0, d = 0;
            for (int b = 7; b >= 0; --b)
                if ((v >> b) & 1) {
                    c = static_cast<std::uint8_t>(c ^ kDualToConvRows[7 - b]);
                    d = static_cast<std::uint8_t>(d ^ kConvToDualRows[7 - b]);
                }
            to_conv[v] = c;
            to_dual[v] = d;
        }
        const std::uint32_t size = p.symbol_bits;
        if (size < 2 || size > 8) return;
        const std::uint32_t nn = (1u << size) - 1u;
        if (nn != kNN) return;  // the tables are for octet symbols
        if ((p.field_poly & 1u) == 0 || p.field_poly >= (1u << size)) return;
        if (p.roots < 2 || p.roots > 64 || (p.roots & 1u) || p.roots >= nn) return;
        if (p.roots != RS_PARITY) return;
        if (p.prim == 0 || gcd_u32(p.prim, nn) != 1) return;

        // Antilog by repeated multiplication by x; it must come back to 1 after nn steps
        // and not before.
        for (int v = 0; v < 256; ++v) log[v] = kLogZero;
        std::uint32_t x = 1;
        for (std::uint32_t i = 0; i < nn; ++i) {
            if (i > 0 && x == 1) return;
            exp[i] = static_cast<std::uint8_t>(x);
            log[x] = static_cast<std::uint16_t>(i);
            x <<= 1;
            if (x & (1u << size)) x = (x ^ p.field_poly) & nn;
        }
        if (x != 1) return;
        for (std::uint32_t i = nn; i < 2 * nn; ++i) exp[i] = exp[i - nn];
        // exp[510 ..] stays 0: every sum with log 0 lands there.

        // g(x) = prod (x - alpha^(prim * (first_root + i))), i = 0 .. roots - 1.
        std::uint8_t g[33] = {1};
        for (std::uint32_t i = 0; i < p.roots; ++i) {
            const std::uint8_t root = exp[(p.prim * (p.first_root + i)) % nn];
            // g <- g * (x + root): coefficient j of the product is g_(j-1) + root * g_j.
            for (std::uint32_t j = i + 1; j > 0; --j)
                g[j] = static_cast<std::uint8_t>(g[j - 1] ^ mul(root, g[j]));
            g[0] = mul(root, g[0]);
            root_mul[i][0] = 0;
            for (int v = 1; v < 256; ++v) root_mul[i][v] = mul(root, static_cast<std::uint8_t>(v));
        }
        std::memcpy(genpoly, g, sizeof genpoly);
        for (int f = 0; f < 256; ++f)
            for (std::uint32_t m = 0; m < RS_PARITY; ++m) {
                const std::uint64_t prod = mul(static_cast<std::uint8_t>(f), g[31 - m]);
                gen_mul[f][m / 8] |= prod << (8 * (m % 8));
            }
        for (std::uint32_t j = 0; j <= RS_T; ++j) {
            const std::uint8_t step = exp[(nn - (p.prim * j) % nn) % nn];
            for (int v = 0; v < 256; ++v) chien_mul[j][v] = mul(step, static_cast<std::uint8_t>(v));
            for (std::uint32_t q = 0; q < 256; ++q)
                chien_pow[j][q] = exp[(nn - (p.prim * j % nn) * (q % nn) % nn) % nn];
        }
        for (int c = 0; c < 256; ++c)
            for (int v = 0; v < 16; ++v) {
                nib_lo[c][v] = mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(v));
                nib_hi[c][v] = mul(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(v << 4));
            }
        for (std::uint32_t i = 0; i < RS_PARITY; ++i) {
            const std::uint32_t lroot = (p.prim * (p.first_root + i)) % nn;
            for (std::uint32_t m = 0; m < RS_PARITY; ++m)
                syn_pow[m][i] = exp[(lroot * (RS_PARITY - 1 - m)) % nn];
        }
        valid = true;
    }
};

// Built on first use; the language makes the first initialisation thread-safe and every
// other caller waits for it.
const rs_codec_t& codec() {
    static const rs_codec_t c(rs_ccsds_params);
    return c;
}

// Remainder of data(x) * x^32 modulo g(x) over `count` conventional symbols (highest
// coefficient first); byte m of w is the coefficient of x^(31 - m).
inline void lfsr_remainder(const rs_codec_t& cd, const std::uint8_t* sym, std::uint32_t count,
                           std::uint64_t w[4]) {
    std::uint64_t w0 = 0, w1 = 0, w2 = 0, w3 = 0;
    for (std::uint32_t s = 0; s < count; ++s) {
        const std::uint32_t f = (sym[s] ^ static_cast<std::uint32_t>(w0)) & 0xFFu;
        const std::uint64_t* row = cd.gen_mul[f];
        w0 = ((w0 >> 8) | (w1 << 56)) ^ row[0];
        w1 = ((w1 >> 8) | (w2 << 56)) ^ row[1];
        w2 = ((w2 >> 8) | (w3 << 56)) ^ row[2];
        w3 = (w3 >> 8) ^ row[3];
    }
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = w3;
}

inline std::uint8_t word_byte(const std::uint64_t w[4], std::uint32_t m) {
    return static_cast<std::uint8_t>(w[m / 8] >> (8 * (m % 8)));
}

inline std::uint32_t mod_nn(std::uint32_t v) { return v % kNN; }

// Syndromes S_i = r(root_i) from the 32 remainder symbols (r[0] the highest coefficient).
void syndromes_scalar(const rs_codec_t& cd, const std::uint8_t r[RS_PARITY],
                      std::uint8_t S[RS_PARITY]) {
    std::uint8_t acc[RS_PARITY] = {};
    for (std::uint32_t m = 0; m < RS_PARITY; ++m)  // 32 independent Horner chains
        for (std::uint32_t i = 0; i < RS_PARITY; ++i)
            acc[i] = static_cast<std::uint8_t>(cd.root_mul[i][acc[i]] ^ r[m]);
    std::memcpy(S, acc, RS_PARITY);
}

// Roots of Lambda (degree bound L) among beta^-p, p = 0 .. 254, in increasing p; stops
// after L roots, which is all a polynomial of degree L can have.
std::uint32_t chien_scalar(const rs_codec_t& cd, const std::uint8_t* C, std::uint32_t L,
                           std::uint32_t pos[RS_T]) {
    std::uint8_t term[RS_T + 1];
    for (std::uint32_t j = 0; j <= L; ++j) term[j] = C[j];
    std::uint32_t found = 0;
    for (std::uint32_t p = 0; p < kNN && found < L; ++p) {
        std::uint8_t sum = C[0];
        for (std::uint32_t j = 1; j <= L; ++j) {
            sum = static_cast<std::uint8_t>(sum ^ term[j]);
            term[j] = cd.chien_mul[j][term[j]];
        }
        if (sum == 0) pos[found++] = p;
    }
    return found;
}

#if OX_AVX2
// The same sums, 32 lanes at a time: a product by a scalar is two nibble-table shuffles.
OX_TARGET_AVX2 inline __m256i mul_scalar_avx2(__m256i v, __m256i lo, __m256i hi, __m256i nib) {
    const __m256i pl = _mm256_shuffle_epi8(lo, _mm256_and_si256(v, nib));
    const __m256i ph = _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(v, 4), nib));
    return _mm256_xor_si256(pl, ph);
}

OX_TARGET_AVX2 inline __m256i nib_table_avx2(const std::uint8_t* t) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

OX_TARGET_AVX2 void syndromes_avx2(const rs_codec_t& cd, const std::uint8_t r[RS_PARITY],
                                   std::uint8_t S[RS_PARITY]) {
    const __m256i nib = _mm256_set1_epi8(0x0F);
    __m256i acc = _mm256_setzero_si256();
    for (std::uint32_t m = 0; m < RS_PARITY; ++m) {
        if (!r[m]) continue;
        const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(cd.syn_pow[m]));
        acc = _mm256_xor_si256(acc, mul_scalar_avx2(v, nib_table_avx2(cd.nib_lo[r[m]]),
                                                    nib_table_avx2(cd.nib_hi[r[m]]), nib));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(S), acc);
}

OX_TARGET_AVX2 std::uint32_t chien_avx2(const rs_codec_t& cd, const std::uint8_t* C,
                                        std::uint32_t L, std::uint32_t pos[RS_T]) {
    const __m256i nib = _mm256_set1_epi8(0x0F);
    __m256i acc[8];
    for (int q = 0; q < 8; ++q) acc[q] = _mm256_set1_epi8(static_cast<char>(C[0]));
    for (std::uint32_t j = 1; j <= L; ++j) {
        if (!C[j]) continue;
        const __m256i lo = nib_table_avx2(cd.nib_lo[C[j]]);
        const __m256i hi = nib_table_avx2(cd.nib_hi[C[j]]);
        const __m256i* row = reinterpret_cast<const __m256i*>(cd.chien_pow[j]);
        for (int q = 0; q < 8; ++q)
            acc[q] = _mm256_xor_si256(acc[q], mul_scalar_avx2(_mm256_load_si256(row + q), lo, hi, nib));
    }
    std::uint32_t found = 0;
    const __m256i zero = _mm256_setzero_si256();
    for (int q = 0; q < 8; ++q) {
        std::uint32_t z = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(acc[q], zero)));
        if (q == 7) z &= 0x7FFFFFFFu;  // p = 255 repeats p = 0
        while (z && found < L) {
            pos[found++] = static_cast<std::uint32_t>(q) * 32u + static_cast<std::uint32_t>(std::countr_zero(z));
            z &= z - 1;
        }
    }
    return found;
}
#endif

// Decodes one codeword in the conventional basis. Returns the number of corrected symbols
// (written into c) or -1, with c untouched.
int decode_conv(const rs_codec_t& cd, std::uint8_t c[RS_N]) {
    std::uint64_t w[4];
    lfsr_remainder(cd, c, RS_K, w);
    std::uint8_t r[RS_PARITY];
    std::uint32_t any = 0;
    for (std::uint32_t m = 0; m < RS_PARITY; ++m) {
        r[m] = static_cast<std::uint8_t>(word_byte(w, m) ^ c[RS_K + m]);
        any |= r[m];
    }
    if (!any) return 0;

    // Syndromes S_i = r(root_i): the codeword part of the word vanishes at every root.
    std::uint8_t S[RS_PARITY];
#if OX_AVX2
    static const bool avx2 = cpu_has_avx2();
    if (avx2)
        syndromes_avx2(cd, r, S);
    else
#endif
        syndromes_scalar(cd, r, S);

    // Berlekamp-Massey.
    std::uint8_t C[RS_PARITY + 1] = {1};
    std::uint8_t B[RS_PARITY + 1] = {1};
    std::uint8_t T[RS_PARITY + 1];
    std::uint32_t L = 0, shift = 1;
    std::uint32_t degB = 0;  // B has no terms above x^degB
    std::uint8_t bprev = 1;
    for (std::uint32_t n = 0; n < RS_PARITY; ++n) {
        std::uint8_t d = S[n];
        for (std::uint32_t i = 1; i <= L; ++i) d = static_cast<std::uint8_t>(d ^ cd.mul(C[i], S[n - i]));
        if (d == 0) {
            ++shift;
            continue;
        }
        const std::uint32_t lcoef = mod_nn(cd.log[d] + kNN - cd.log[bprev]);  // log(d / b)
        const bool grow = 2 * L <= n;
        if (grow) std::memcpy(T, C, sizeof C);
        for (std::uint32_t i = 0; i <= degB && i + shift <= RS_PARITY; ++i)
            C[i + shift] = static_cast<std::uint8_t>(C[i + shift] ^ cd.exp[lcoef + cd.log[B[i]]]);
        if (grow) {
            L = n + 1 - L;
            std::memcpy(B, T, sizeof T);
            degB = RS_PARITY;
            while (degB > 0 && B[degB] == 0) --degB;
            bprev = d;
            shift = 1;
        } else {
            ++shift;
        }
    }
    if (L == 0 || L > RS_T) return -1;

    // Chien search: Lambda(beta^-p) for p = 0 .. 254.
    std::uint32_t pos[RS_T];
#if OX_AVX2
    const std::uint32_t found = avx2 ? chien_avx2(cd, C, L, pos) : chien_scalar(cd, C, L, pos);
#else
    const std::uint32_t found = chien_scalar(cd, C, L, pos);
#endif
    if (found != L) return -1;

    // Error evaluator Omega = S * Lambda mod x^L (its higher terms vanish).
    std::uint8_t omega[RS_T];
    for (std::uint32_t j = 0; j < L; ++j) {
        std::uint8_t v = 0;
        for (std::uint32_t i = 0; i <= j; ++i) v = static_cast<std::uint8_t>(v ^ cd.mul(C[i], S[j - i]));
        omega[j] = v;
    }

    // Forney: e = X^(1 - first_root) * Omega(X^-1) / Lambda'(X^-1), X = beta^p.
    const std::uint32_t prim = cd.params.prim;
    const std::uint32_t xpow = mod_nn(1u + kNN - cd.params.first_root % kNN);
    std::uint8_t val[RS_T];
    for (std::uint32_t e = 0; e < L; ++e) {
        const std::uint32_t lx = mod_nn(prim * pos[e]);  // log X
        const std::uint32_t lxinv = mod_nn(kNN - lx);
        std::uint8_t om = 0;
        for (std::uint32_t j = 0; j < L; ++j)
            if (omega[j]) om = static_cast<std::uint8_t>(om ^ cd.exp[mod_nn(cd.log[omega[j]] + j * lxinv)]);
        std::uint8_t der = 0;
        for (std::uint32_t j = 1; j <= L; j += 2)
            if (C[j]) der = static_cast<std::uint8_t>(der ^ cd.exp[mod_nn(cd.log[C[j]] + (j - 1) * lxinv)]);
        if (om == 0 || der == 0) return -1;
        val[e] = cd.exp[mod_nn(lx * xpow + cd.log[om] + kNN - cd.log[der])];
    }
    for (std::uint32_t e = 0; e < L; ++e) c[RS_N - 1 - pos[e]] ^= val[e];
    return static_cast<int>(L);
}

}  // namespace

bool rs_depth_ok(std::uint32_t depth) {
    return (depth >= 1 && depth <= 5) || depth == 8;
}

std::uint8_t rs_dual_to_conv(std::uint8_t v) { return codec().to_conv[v]; }
std::uint8_t rs_conv_to_dual(std::uint8_t v) { return codec().to_dual[v]; }

void rs_encode_codeword(const std::uint8_t data[223], std::uint8_t parity[32]) {
    const rs_codec_t& cd = codec();
    if (!cd.valid) {
        std::memset(parity, 0, RS_PARITY);
        return;
    }
    std::uint8_t conv[RS_K];
    for (std::uint32_t s = 0; s < RS_K; ++s) conv[s] = cd.to_conv[data[s]];
    std::uint64_t w[4];
    lfsr_remainder(cd, conv, RS_K, w);
    for (std::uint32_t m = 0; m < RS_PARITY; ++m) parity[m] = cd.to_dual[word_byte(w, m)];
}

int rs_decode_codeword(std::uint8_t cw[255]) {
    const rs_codec_t& cd = codec();
    if (!cd.valid) return -1;
    std::uint8_t conv[RS_N];
    for (std::uint32_t s = 0; s < RS_N; ++s) conv[s] = cd.to_conv[cw[s]];
    const int nerr = decode_conv(cd, conv);
    if (nerr > 0)
        for (std::uint32_t s = 0; s < RS_N; ++s) cw[s] = cd.to_dual[conv[s]];
    return nerr;
}

std::uint32_t rs_encode_block(const std::uint8_t* data, std::uint32_t depth, std::uint8_t* block) {
    if (!data || !block || !rs_depth_ok(depth)) return 0;
    std::memmove(block, data, static_cast<std::size_t>(depth) * RS_K);
    std::uint8_t cw[RS_K];
    std::uint8_t parity[RS_PARITY];
    for (std::uint32_t w = 0; w < depth; ++w) {
        for (std::uint32_t s = 0; s < RS_K; ++s) cw[s] = block[s * depth + w];
        rs_encode_codeword(cw, parity);
        for (std::uint32_t j = 0; j < RS_PARITY; ++j) block[(RS_K + j) * depth + w] = parity[j];
    }
    return depth * RS_N;
}

std::uint32_t rs_decode_block(std::uint8_t* block, std::uint32_t depth, rs_counts_t* counts) {
    if (!block || !rs_depth_ok(depth)) return 0;
    rs_counts_t c{depth, 0, 0, 0};
    std::uint8_t cw[RS_N];
    for (std::uint32_t w = 0; w < depth; ++w) {
        for (std::uint32_t s = 0; s < RS_N; ++s) cw[s] = block[s * depth + w];
        const int r = rs_decode_codeword(cw);
        if (r < 0) {
            ++c.failed;
        } else if (r > 0) {
            for (std::uint32_t s = 0; s < RS_N; ++s) block[s * depth + w] = cw[s];
            ++c.corrected;
            c.symbols += static_cast<std::uint32_t>(r);
        }
    }
    if (counts) *counts = c;
    return depth * RS_K;
}

namespace {
// The outer code's span: depth * 2040 bits at a supported depth.
bool rs_span_ok(const frame_stage_t* stage, const std::uint8_t* bits, std::uint64_t nbits) {
    if (!stage || !bits) return false;
    const std::uint32_t depth = stage->depth;
    return depth >= 1 && depth <= RS_MAX_DEPTH &&
           nbits == static_cast<std::uint64_t>(depth) * RS_N * 8u;
}
}  // namespace

int rs_stage_apply(const frame_stage_t* stage, std::uint8_t* bits, std::uint64_t nbits, void*) {
    if (!rs_span_ok(stage, bits, nbits)) return -1;
    const std::uint32_t depth = stage->depth;
    std::uint8_t data[RS_MAX_DEPTH * RS_K];
    std::uint8_t block[RS_MAX_DEPTH * RS_N];
    frame_pack_octets(bits, static_cast<std::uint64_t>(depth) * RS_K, data);
    if (rs_encode_block(data, depth, block) == 0) return -1;
    frame_unpack_octets(block, static_cast<std::uint64_t>(depth) * RS_N, bits);
    return 0;
}

int rs_stage_undo(const frame_stage_t* stage, std::uint8_t* bits, std::uint64_t nbits,
                  frame_stage_result_t* result, void*) {
    if (!rs_span_ok(stage, bits, nbits)) return -1;
    const std::uint32_t depth = stage->depth;
    std::uint8_t block[RS_MAX_DEPTH * RS_N];
    frame_pack_octets(bits, static_cast<std::uint64_t>(depth) * RS_N, block);
    rs_counts_t counts{};
    if (rs_decode_block(block, depth, &counts) == 0) return -1;
    frame_unpack_octets(block, static_cast<std::uint64_t>(depth) * RS_N, bits);
    if (result) {
        result->units = depth;
        result->ok = depth - counts.failed;
        result->corrected = counts.corrected;
        result->symbols = counts.symbols;
        result->checked = 1;
    }
    return 0;
}
