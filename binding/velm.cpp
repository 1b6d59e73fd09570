// Module velm: PN and Gold code generators, the streaming synthesiser and the stateless
// waveform helpers.
#include <limits>

#include "frame.hpp"
#include "velm/crc16.hpp"
#include "velm/gold.hpp"
#include "velm/mls.hpp"
#include "velm/pn.hpp"
#include "velm/synth.hpp"
#include "velm/waveform.hpp"

namespace {

// ---------------------------------------------------------------------------------------
// PN

struct PN {
    using rec = pn_t;
    static constexpr const char* type_name = "velm.PN";
    static constexpr const char* doc =
        "PN(poly=0, seed=0, length=0, lfsr=\"galois\")\n\n"
        "Maximal-length (PN) sequence generator: one linear-feedback shift register of 1 to 64\n"
        "stages producing one chip (0 or 1) per step.\n\n"
        "poly    feedback tap mask (bit k = tap at position k, right-shift convention); 0 with\n"
        "        length >= 2 selects the maximal-length polynomial mls_poly(length)\n"
        "seed    initial register value, must be non-zero (it is masked to `length` bits)\n"
        "length  register stages, 1..64\n"
        "lfsr    \"galois\" or \"fibonacci\"; the Fibonacci register taps (1 | poly << 1) and so\n"
        "        runs the reciprocal polynomial: its chips are the Galois chips reversed in time\n\n"
        "A generator needs at least `seed` and `length`: with the defaults the constructor raises\n"
        "MemoryError \"pn_create returned NULL\", as it does for a length outside 1..64 or a zero seed.";
    static constexpr const char* create_name = "pn_create";
    static constexpr auto destroy = pn_destroy;
    static int create(PyObject* args, PyObject* kw, pn_t** out) {
        unsigned long long poly = 0, seed = 0;
        unsigned long length = 0;
        const char* lfsr = "galois";
        if (!ox::parse(args, kw, "|KKks:PN", {"poly", "seed", "length", "lfsr"}, &poly, &seed, &length, &lfsr))
            return -1;
        const int form =
            ox::choose(lfsr, {"galois", "fibonacci"}, "lfsr must be one of \"galois\", \"fibonacci\", got '%s'");
        if (form < 0) return -1;
        const auto len = static_cast<std::uint32_t>(length);
        std::uint64_t p = poly;
        if (p == 0 && len >= 2) p = velm_mls_poly(len);
        *out = pn_create(p, seed, len, form == 1 ? PN_FIBONACCI : PN_GALOIS);
        return 0;
    }
    static ox::Methods methods() {
        return {
            ox::noargs<"reset", pn_reset>("reset() -> None\n\nSet the register back to its seed."),
            ox::producer<"generate", pn_generate, pn_generate_max_out>(
                "generate(count=1, out=None) -> ndarray\n\n"
                "The next `count` chips as a uint8 array of 0/1. With `out` (a writable, C-contiguous\n"
                "uint8 array of at least `count` elements) the chips are written to its start and a\n"
                "view of them is returned. The sequence does not depend on how it is split into calls."),
            ox::bound<"generate_max_out", pn_generate_max_out>(
                "generate_max_out() -> int\n\n0: the generator sets no bound of its own on one call."),
        };
    }
    using snapshot = ox::snapshot<pn_state_bytes, pn_get_state, pn_set_state>;
};

// ---------------------------------------------------------------------------------------
// _SynthEngine: the streaming synthesiser

// An array argument for which None stands for an empty array.
template <class T>
bool optional_array(PyObject* obj, const char* argname, ox::Ref& arr, const T*& ptr, std::size_t& n) {
    ptr = nullptr;
    n = 0;
    if (obj == Py_None) return true;
    arr = ox::input<T>(obj, argname);
    if (!arr) return false;
    ptr = ox::data<T>(arr.arr());
    n = ox::size(arr.arr());
    return true;
}

using SynthCall = ox::Call<velm_synth_t>;

PyObject* synth_step(SynthCall& c, PyObject* args, PyObject* kw) {
    if (!ox::no_args(args, kw, ":step")) return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    const cf32 y = velm_synth_step(s);
    return PyComplex_FromDoubles(y.re, y.im);
}

PyObject* synth_set_rrc(SynthCall& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:set_rrc", {"taps"}, &obj)) return nullptr;
    ox::Ref taps = ox::input<float>(obj, "taps");
    if (!taps) return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    if (velm_synth_set_rrc(s, ox::data<float>(taps.arr()), ox::size(taps.arr())) < 0) {
        PyErr_SetString(PyExc_ValueError, "set_rrc: empty taps or alloc failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_symbols(SynthCall& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:set_symbols", {"symbols"}, &obj)) return nullptr;
    // The one conversion that forces the cast (complex128 and friends are narrowed).
    PyArray_Descr* d = PyArray_DescrFromType(NPY_COMPLEX64);
    if (!d) return nullptr;
    ox::Ref syms(PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_IN_ARRAY | NPY_ARRAY_FORCECAST, nullptr));
    if (!syms) return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    if (velm_synth_set_symbols(s, ox::data<cf32>(syms.arr()), ox::size(syms.arr())) < 0) {
        PyErr_SetString(PyExc_ValueError, "set_symbols: empty stream or not a symbols synth");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_dsss_cont(SynthCall& c, PyObject* args, PyObject* kw) {
    PyObject *code_obj, *payload_obj = Py_None;
    double cps;
    const char* data = "prbs";
    if (!ox::parse(args, kw, "Od|sO:set_dsss_cont", {"code", "chips_per_symbol", "data", "payload"}, &code_obj, &cps,
                   &data, &payload_obj))
        return nullptr;
    std::uint32_t mode = 1;  // a payload means data bits, whatever `data` says
    if (payload_obj == Py_None) {
        const int m = ox::choose(data, {"none", "bits", "prbs"}, "set_dsss_cont: data must be 'none', 'prbs', or 'bits'");
        if (m < 0) return nullptr;
        mode = static_cast<std::uint32_t>(m);
    }
    ox::Ref code, payload;
    const std::uint8_t *cp, *pp;
    std::size_t nc, np;
    if (!optional_array(code_obj, "code", code, cp, nc) || !optional_array(payload_obj, "payload", payload, pp, np))
        return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    if (velm_synth_set_dsss_cont(s, cp, nc, cps, mode, pp, np) < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
                        "data='bits', a valid pn_length for data='prbs'), or not a dsss synth");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_dsss_window(SynthCall& c, PyObject* args, PyObject* kw) {
    Py_ssize_t code_only, frame;
    if (!ox::parse(args, kw, "nn:set_dsss_window", {"code_only_symbols", "frame_symbols"}, &code_only, &frame))
        return nullptr;
    if (code_only < 0 || frame < 0) {
        PyErr_SetString(PyExc_ValueError, "set_dsss_window: symbol counts must be >= 0");
        return nullptr;
    }
    auto* s = c.ready();
    if (!s) return nullptr;
    if (velm_synth_set_dsss_window(s, static_cast<std::uint64_t>(code_only), static_cast<std::uint64_t>(frame)) < 0) {
        PyErr_SetString(PyExc_ValueError, "set_dsss_window: code_only_symbols must not exceed a non-zero frame_symbols");
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* synth_set_bits(SynthCall& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    int modulation = 1;
    if (!ox::parse(args, kw, "O|i:set_bits", {"pattern", "modulation"}, &obj, &modulation)) return nullptr;
    ox::Ref pattern = ox::input<std::uint8_t>(obj, "pattern");
    if (!pattern) return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    if (velm_synth_set_bits(s, ox::data<std::uint8_t>(pattern.arr()), ox::size(pattern.arr()), modulation) < 0) {
        PyErr_SetString(PyExc_ValueError, "set_bits: empty pattern, modulation not in 0..2, or not a bits synth");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// set_X(v): one positional value, parsed with code C, handed to the core setter.
template <ox::name N, auto Set, char C>
PyMethodDef synth_set(const char* doc) {
    ox::Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        SynthCall c(self);
        if (!c) return nullptr;
        typename ox::code<C>::type v;
        static constexpr char f[2] = {C, 0};
        if (!ox::positional(args, kw, N.s, ox::fmt<N, f>(), &v)) return nullptr;
        auto* s = c.ready();
        if (!s) return nullptr;
        Set(s, static_cast<ox::arg_of<Set, 1>>(v));
        Py_RETURN_NONE;
    };
    return ox::def(N.s, impl, doc);
}

struct Synth {
    using rec = velm_synth_t;
    static constexpr const char* type_name = "velmgen._SynthEngine";
    static constexpr const char* doc =
        "_SynthEngine(type=\"tone\", snr_mode=\"auto\", fs=1000000.0, freq=0.0, snr=100.0, seed=0, sps=8,\n"
        "             pn_length=7, pn_poly=0, lfsr=\"galois\", f_end=0.0)\n\n"
        "Streaming waveform synthesiser: every complex64 sample is sym * carrier + noise.\n\n"
        "type       \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", \"symbols\" or \"dsss\"\n"
        "snr_mode   reference of `snr`: \"auto\" (\"esno\" for bpsk/qpsk, else \"fs\"), \"fs\" (full band),\n"
        "           \"ebno\" or \"esno\"\n"
        "fs, freq   sample rate and carrier frequency (Hz); a non-zero freq adds an LO carrier\n"
        "snr        dB for a unit-power signal; 100 or more means no noise (the noise type always\n"
        "           has unit-power noise)\n"
        "seed       noise seed (unsigned 32-bit), also the PN seed (0 becomes 1)\n"
        "sps        samples per symbol (below 2: 1)\n"
        "pn_length  PN register stages; pn_poly 0 takes mls_poly(pn_length)\n"
        "lfsr       \"galois\" or \"fibonacci\"\n"
        "f_end      chirp end frequency (Hz), swept once set_chirp_span() pins the sweep\n\n"
        "MemoryError \"velm_synth_create returned NULL\" when the PN register cannot be built (pn,\n"
        "bpsk, qpsk with pn_poly 0 and pn_length outside 2..64, or pn_length outside 1..64).";
    static constexpr const char* create_name = "velm_synth_create";
    static constexpr auto destroy = velm_synth_destroy;
    static int create(PyObject* args, PyObject* kw, velm_synth_t** out) {
        const char *type = "tone", *snr_mode = "auto", *lfsr = "galois";
        double fs = 1000000.0, freq = 0.0, snr = 100.0, f_end = 0.0;
        unsigned long seed = 0;
        int sps = 8, pn_length = 7;
        unsigned long long pn_poly = 0;
        if (!ox::parse(args, kw, "|ssdddkiiKsd:_SynthEngine",
                       {"type", "snr_mode", "fs", "freq", "snr", "seed", "sps", "pn_length", "pn_poly", "lfsr", "f_end"},
                       &type, &snr_mode, &fs, &freq, &snr, &seed, &sps, &pn_length, &pn_poly, &lfsr, &f_end))
            return -1;
        const int t = ox::choose(type, {"tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"},
                                 "type must be one of \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", "
                                 "\"bits\", \"symbols\", \"dsss\", got '%s'");
        if (t < 0) return -1;
        const int mode = ox::choose(snr_mode, {"auto", "fs", "ebno", "esno"},
                                    "snr_mode must be one of \"auto\", \"fs\", \"ebno\", \"esno\", got '%s'");
        if (mode < 0) return -1;
        const int form = ox::choose(lfsr, {"galois", "fibonacci"}, "lfsr must be \"galois\" or \"fibonacci\", got '%s'");
        if (form < 0) return -1;
        *out = velm_synth_create(static_cast<std::uint32_t>(t), fs, freq, snr, mode, static_cast<std::uint32_t>(seed),
                                 sps, static_cast<std::uint32_t>(pn_length), pn_poly, form, f_end);
        return 0;
    }
    using snapshot = ox::snapshot<velm_synth_state_bytes, velm_synth_get_state, velm_synth_set_state>;
    // The type lists its methods in a fixed order, the lifecycle and snapshot ones included.
    static ox::Methods methods() {
        ox::Methods m = {
            ox::noargs<"reset", velm_synth_reset>(
                "reset() -> None\n\nBack to the state after construction: symbol position, held symbol, pattern,\n"
                "stream, chirp and DSSS positions, shaper memory, LO phase, noise stream and PN register.\n"
                "Configuration (type, sps, patterns, codes, window, shaper taps, chirp span) stays."),
            ox::method<"step", synth_step>("step() -> complex\n\nOne sample, as a Python complex."),
            ox::fixed<"steps", velm_synth_steps>(
                "steps(n=1) -> ndarray\n\n"
                "The next n samples as a fresh complex64 array; n is positional. Equal to n calls of\n"
                "step(), however the stream is split into calls."),
            ox::method<"set_rrc", synth_set_rrc>(
                "set_rrc(taps) -> None\n\n"
                "Pulse-shape the symbols with real FIR taps (float32, e.g. rrc_taps()), scaled by sqrt(sps):\n"
                "the output is the zero-stuffed symbol stream convolved with taps*sqrt(sps). A polyphase\n"
                "interpolator when sps is a power of two, a direct-form filter otherwise. Acts on the pn,\n"
                "bpsk, qpsk, bits, symbols and dsss types (other types: no effect). ValueError\n"
                "\"set_rrc: empty taps or alloc failed\" for no taps."),
            ox::method<"set_symbols", synth_set_symbols>(
                "set_symbols(symbols) -> None\n\n"
                "The complex symbol stream of a symbols synthesiser (cast to complex64), each held or shaped\n"
                "over sps samples, repeating. Other types: no effect. ValueError for an empty stream."),
            // set_dsss (burst mode) belongs here, between set_symbols and set_dsss_cont: it lays
            // the burst out with the frame layout and hands the chips to velm_synth_set_burst_chips.
            ox::method<"set_dsss_cont", synth_set_dsss_cont>(
                "set_dsss_cont(code, chips_per_symbol, data='prbs', payload=None) -> None\n\n"
                "Continuous DSSS (dsss type): the 0/1 `code` repeats, one chip per sps samples, and data\n"
                "symbols of chips_per_symbol chips (>= 1, may be fractional) invert it. Data: 'none', 'prbs'\n"
                "(the synthesiser's PN register, one bit per data symbol) or 'bits' (the payload bits, which\n"
                "a payload selects on its own). Other types: no effect."),
            ox::method<"set_dsss_window", synth_set_dsss_window>(
                "set_dsss_window(code_only_symbols, frame_symbols) -> None\n\n"
                "Frame the continuous data clock: of every frame_symbols symbols the first code_only_symbols\n"
                "carry the bare code and consume no data. frame_symbols 0 removes the window. Other types:\n"
                "no effect."),
            ox::method<"set_bits", synth_set_bits>(
                "set_bits(pattern, modulation=1) -> None\n\n"
                "The bit pattern of a bits synthesiser (uint8, non-zero is 1), repeating, mapped with\n"
                "`modulation` bits per symbol, first bit most significant, Gray coded: 0 on-off (0/1),\n"
                "1 BPSK (0 -> +1), 2 QPSK (first bit: sign of Q, second: sign of I), 3 8-PSK. Other types:\n"
                "no effect."),
            ox::noargs<"get_wtype", velm_synth_get_wtype>("get_wtype() -> int\n\nThe waveform type number (0 tone .. 8 dsss)."),
            synth_set<"set_wtype", velm_synth_set_wtype, 'i'>(
                "set_wtype(v) -> None\n\nOverride the waveform type number; nothing else is re-initialised."),
            ox::noargs<"get_nsps", velm_synth_get_nsps>("get_nsps() -> int\n\nSamples per symbol."),
            synth_set<"set_nsps", velm_synth_set_nsps, 'i'>(
                "set_nsps(v) -> None\n\nOverride samples per symbol (not clamped; the symbol position is kept)."),
            ox::noargs<"get_sym_pos", velm_synth_get_sym_pos>("get_sym_pos() -> int\n\nPosition inside the current symbol."),
            synth_set<"set_sym_pos", velm_synth_set_sym_pos, 'i'>(
                "set_sym_pos(v) -> None\n\nOverride the symbol position: 0 latches a new symbol on the next step."),
            ox::noargs<"get_cur_re", velm_synth_get_cur_re>("get_cur_re() -> float\n\nReal part of the held symbol."),
            synth_set<"set_cur_re", velm_synth_set_cur_re, 'f'>(
                "set_cur_re(v) -> None\n\nOverride the real part of the held symbol (single precision)."),
            ox::noargs<"get_cur_im", velm_synth_get_cur_im>("get_cur_im() -> float\n\nImaginary part of the held symbol."),
            synth_set<"set_cur_im", velm_synth_set_cur_im, 'f'>(
                "set_cur_im(v) -> None\n\nOverride the imaginary part of the held symbol (single precision)."),
        };
        for (const ox::Methods& g : {ox::lifecycle<Synth>(), snapshot::methods()}) m.insert(m.end(), g.begin(), g.end());
        m.push_back(ox::call<"set_chirp_span", velm_synth_set_chirp_span, "K", "span">(
            "set_chirp_span(span) -> None\n\n"
            "Pin the chirp sweep: from f(freq) to f(f_end) over `span` samples, then held. Only the\n"
            "first non-zero span of a chirp synthesiser counts; other calls do nothing."));
        return m;
    }
};

// ---------------------------------------------------------------------------------------
// Gold

struct Gold {
    using rec = gold_t;
    static constexpr const char* type_name = "velm.Gold";
    static constexpr const char* doc =
        "Gold(taps_a=934, seed_a=350, taps_b=567, seed_b=73, length=10)\n\n"
        "Gold code generator: two Fibonacci shift registers of `length` stages (1..64) run in\n"
        "lock step and each chip is the XOR of their top stages. Bit k of a register or tap mask\n"
        "is stage k + 1; the feedback (parity of register & taps) enters at stage 1.\n\n"
        "The defaults are the CCSDS command-link pair x^10+x^9+x^8+x^6+x^3+x^2+1 (A) and\n"
        "stages 1, 2, 3, 5, 6, 10 (B) with B's fixed start 1001001000: period 1023. Varying\n"
        "seed_a walks the members of the Gold family.\n\n"
        "MemoryError \"gold_create returned NULL\" for a length outside 1..64 or a zero seed.";
    static constexpr const char* create_name = "gold_create";
    static constexpr auto destroy = gold_destroy;
    static int create(PyObject* args, PyObject* kw, gold_t** out) {
        unsigned long long taps_a = 934, seed_a = 350, taps_b = 567, seed_b = 73;
        unsigned long length = 10;
        if (!ox::parse(args, kw, "|KKKKk:Gold", {"taps_a", "seed_a", "taps_b", "seed_b", "length"}, &taps_a,
                       &seed_a, &taps_b, &seed_b, &length))
            return -1;
        *out = gold_create(taps_a, seed_a, taps_b, seed_b, static_cast<std::uint32_t>(length));
        return 0;
    }
    static ox::Methods methods() {
        return {
            ox::noargs<"reset", gold_reset>("reset() -> None\n\nSet both registers back to their seeds."),
            ox::producer<"generate", gold_generate, gold_generate_max_out>(
                "generate(count=1, out=None) -> ndarray\n\n"
                "The next `count` chips as a uint8 array of 0/1. With `out` (a writable, C-contiguous\n"
                "uint8 array of at least `count` elements) the chips are written to its start and a\n"
                "view of them is returned. The sequence does not depend on how it is split into calls."),
            ox::bound<"generate_max_out", gold_generate_max_out>(
                "generate_max_out() -> int\n\n0: the generator sets no bound of its own on one call."),
        };
    }
    using snapshot = ox::snapshot<gold_state_bytes, gold_get_state, gold_set_state>;
};

// ---------------------------------------------------------------------------------------
// Module functions

// A length computed in 64 bits, clamped to what an array dimension can hold, so that the
// array library refuses it ("array is too big") instead of receiving a wrapped value.
npy_intp dimension(std::int64_t n) {
    constexpr std::int64_t hi = static_cast<std::int64_t>(NPY_MAX_INTP);
    constexpr std::int64_t lo = -hi;
    return static_cast<npy_intp>(n > hi ? hi : (n < lo ? lo : n));
}

PyObject* bpsk_map(PyObject*, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:bpsk_map", {"bits"}, &obj)) return nullptr;
    return ox::map_1to1<std::uint8_t, cf32>(obj, "bits", velm_bpsk_map);
}

PyObject* qpsk_map(PyObject*, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:qpsk_map", {"syms"}, &obj)) return nullptr;
    return ox::map_1to1<std::uint8_t, cf32>(obj, "syms", velm_qpsk_map);
}

PyObject* crc16(PyObject*, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:crc16", {"bits"}, &obj)) return nullptr;
    ox::Ref bits = ox::input<std::uint8_t>(obj, "bits");
    if (!bits) return nullptr;
    return PyLong_FromLong(velm_crc16(ox::data<std::uint8_t>(bits.arr()), ox::size(bits.arr())));
}

template <ox::name Fn, void (*Core)(const double*, std::size_t, double, double*)>
PyObject* pulse(PyObject*, PyObject* args, PyObject* kw) {
    PyObject* obj;
    double beta;
    if (!ox::parse(args, kw, ox::fmt<Fn, "Od">(), {"t", "beta"}, &obj, &beta)) return nullptr;
    return ox::map_1to1<double, double>(obj, "t",
                                        [beta](const double* t, std::size_t n, double* y) { Core(t, n, beta, y); });
}

PyObject* rrc_taps(PyObject*, PyObject* args, PyObject* kw) {
    double beta;
    int sps, span;
    if (!ox::parse(args, kw, "dii:rrc_taps", {"beta", "sps", "span"}, &beta, &sps, &span)) return nullptr;
    ox::Ref taps = ox::fresh<float>(dimension(velm_rrc_taps_count(sps, span)));
    if (!taps) return nullptr;
    velm_rrc_taps(beta, sps, span, ox::data<float>(taps.arr()), ox::size(taps.arr()));
    return taps.release();
}

PyObject* dsss_spread(PyObject*, PyObject* args, PyObject* kw) {
    PyObject *syms_obj, *code_obj;
    int sf;
    if (!ox::parse(args, kw, "OOi:dsss_spread", {"syms", "code", "sf"}, &syms_obj, &code_obj, &sf)) return nullptr;
    ox::Ref syms = ox::input<cf32>(syms_obj, "syms");
    if (!syms) return nullptr;
    ox::Ref code = ox::input<std::uint8_t>(code_obj, "code");
    if (!code) return nullptr;
    const std::size_t nsyms = ox::size(syms.arr());
    // nsyms * sf, saturated: any negative product is refused, and so is any too large.
    constexpr std::int64_t big = std::numeric_limits<std::int64_t>::max();
    const std::int64_t m = sf < 0 ? -static_cast<std::int64_t>(sf) : sf;
    std::int64_t total;
    if (nsyms != 0 && static_cast<std::uint64_t>(m) > static_cast<std::uint64_t>(big) / nsyms)
        total = sf < 0 ? -big : big;
    else
        total = static_cast<std::int64_t>(nsyms) * sf;
    ox::Ref out = ox::fresh<cf32>(dimension(total));
    if (!out) return nullptr;
    velm_dsss_spread(ox::data<cf32>(syms.arr()), nsyms, ox::data<std::uint8_t>(code.arr()), ox::size(code.arr()), sf,
                     ox::data<cf32>(out.arr()));
    return out.release();
}

std::vector<PyMethodDef> functions = {
    ox::def("bpsk_map", bpsk_map,
            "bpsk_map(bits) -> ndarray\n\n"
            "Map bits (uint8, read flat, bit 0 of each element) to BPSK points: 0 -> +1, 1 -> -1.\n"
            "Returns a complex64 array with one point per element."),
    ox::def("qpsk_map", qpsk_map,
            "qpsk_map(syms) -> ndarray\n\n"
            "Map 2-bit symbols (uint8, higher bits ignored) to Gray QPSK points: bit 0 sets the sign\n"
            "of I, bit 1 the sign of Q (0 -> +0.70710677, 1 -> -0.70710677). Returns complex64."),
    ox::function<"velm_awgn_amplitude", velm_awgn_amplitude, "snr_db", "signal_power">(
            "velm_awgn_amplitude(snr_db, signal_power) -> float\n\n"
            "Per-component standard deviation of complex Gaussian noise giving `snr_db` over the full\n"
            "sample-rate band for a signal of power `signal_power`: sqrt(P / (2 * 10^(snr_db/10))),\n"
            "computed in single precision."),
    ox::function<"velm_ebno_to_snr_db", velm_ebno_to_snr_db, "ebno_db", "bits_per_symbol", "samples_per_symbol">(
            "velm_ebno_to_snr_db(ebno_db, bits_per_symbol, samples_per_symbol) -> float\n\n"
            "Full-band SNR in dB for an Eb/No: ebno_db + 10*log10(bits_per_symbol / samples_per_symbol),\n"
            "computed in single precision."),
    ox::function<"mls_poly", velm_mls_poly, "n">(
            "mls_poly(n) -> int\n\n"
            "The maximal-length feedback polynomial (PN tap mask) for a register of n stages,\n"
            "n = 2..64; 0 for any other n."),
    ox::def("crc16", crc16,
            "crc16(bits) -> int\n\n"
            "CRC-16-CCITT (polynomial 0x1021, initial 0xFFFF, most significant bit first, no final\n"
            "XOR) over unpacked bits, one per uint8 element (bit 0 used). Empty input gives 0xFFFF;\n"
            "the bits of b\"123456789\" give 0x29B1."),
    ox::def("rrc_h", pulse<"rrc_h", velm_rrc_h>,
            "rrc_h(t, beta) -> ndarray\n\n"
            "Root-raised-cosine pulse (unit symbol period, roll-off beta) at each time in t, as\n"
            "float64, with the limits taken at t = 0 and |t| = 1/(4*beta). All zeros when beta is\n"
            "outside [0, 1] or NaN."),
    ox::def("rc_h", pulse<"rc_h", velm_rc_h>,
            "rc_h(t, beta) -> ndarray\n\n"
            "Raised-cosine (Nyquist) pulse (unit symbol period, roll-off beta) at each time in t, as\n"
            "float64, with the limits taken at t = 0 and |t| = 1/(2*beta). All zeros when beta is\n"
            "outside [0, 1] or NaN."),
    ox::def("rrc_taps", rrc_taps,
            "rrc_taps(beta, sps, span) -> ndarray\n\n"
            "2*span*sps + 1 float32 root-raised-cosine taps sampled at sps samples per symbol over\n"
            "span symbols each side, symmetric about the centre tap, scaled to unit energy. All zeros\n"
            "unless sps > 0, span > 0 and 0 <= beta <= 1 (a single 0 when sps or span is 0); a\n"
            "negative or too large length is refused by the array allocation."),
    ox::def("dsss_spread", dsss_spread,
            "dsss_spread(syms, code, sf) -> ndarray\n\n"
            "Spread complex64 symbols by the first sf chips of a 0/1 code: output i*sf + k is syms[i],\n"
            "negated where code[k] & 1 is 1. Returns len(syms)*sf complex64 values, all zero when the\n"
            "code has fewer than sf chips; sf 0 gives an empty array, a negative sf is refused by the\n"
            "array allocation."),
};

PyModuleDef module_def = ox::module_def(
    "velm",
    "Waveform synthesis: PN (maximal-length) and CCSDS Gold code generators, the streaming\n"
    "synthesiser _SynthEngine (tones, noise, PN/BPSK/QPSK, chirps, bit patterns, symbol streams and\n"
    "DSSS, optionally pulse-shaped, with carrier and noise at a requested SNR), BPSK/QPSK\n"
    "mapping, noise-level and Eb/No conversions, the maximal-length polynomial table, CRC-16-CCITT\n"
    "over unpacked bits, raised-cosine and root-raised-cosine pulses and taps, and DSSS spreading.",
    functions);

}  // namespace

PyMODINIT_FUNC PyInit_velm(void) {
    import_array();
    return ox::module(&module_def,
                      {{"PN", ox::type<PN>()}, {"_SynthEngine", ox::type<Synth>()}, {"Gold", ox::type<Gold>()}});
}
