// Module velm: PN and Gold code generators, the streaming synthesiser and the stateless
// waveform helpers.
#include <limits>

#include "frame.hpp"
#include "frame/build.hpp"
#include "frame/burst.hpp"
#include "frame/chain.hpp"
#include "frame/deframe.hpp"
#include "frame/desc.hpp"
#include "frame/viterbi.hpp"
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

PyObject* synth_set_dsss(SynthCall& c, PyObject* args, PyObject* kw) {
    PyObject *acq_obj = Py_None, *data_obj = Py_None, *payload_obj = Py_None, *sync_obj = Py_None;
    Py_ssize_t acq_reps = 1;
    int crc = 1;
    if (!ox::parse(args, kw, "|OnOOOi:set_dsss", {"acq_code", "acq_reps", "data_code", "payload", "sync", "crc"},
                   &acq_obj, &acq_reps, &data_obj, &payload_obj, &sync_obj, &crc))
        return nullptr;
    ox::Ref acq, data, payload, sync;
    const std::uint8_t *ap, *dp, *pp, *sp;
    std::size_t na, nd, np, ns;
    if (!optional_array(acq_obj, "acq_code", acq, ap, na) || !optional_array(data_obj, "data_code", data, dp, nd) ||
        !optional_array(payload_obj, "payload", payload, pp, np) || !optional_array(sync_obj, "sync", sync, sp, ns))
        return nullptr;
    auto* s = c.ready();
    if (!s) return nullptr;
    const std::uint64_t reps = acq_reps < 1 ? 0 : static_cast<std::uint64_t>(acq_reps);
    if (velm_synth_set_dsss(s, ap, na, reps, dp, nd, sp, ns, pp, np, crc) < 0) {
        PyErr_SetString(PyExc_ValueError,
                        "set_dsss: invalid burst geometry (frame bits need a data code; burst must be non-empty), or "
                        "not a dsss synth");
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
            ox::method<"set_dsss", synth_set_dsss>(
                "set_dsss(acq_code=None, acq_reps=1, data_code=None, payload=None, sync=None, crc=1) -> None\n\n"
                "Burst DSSS (dsss type): acq_reps copies of the 0/1 acquisition code (unmodulated), then\n"
                "the frame [sync | payload | CRC-16 of the payload when crc is non-zero and the payload is\n"
                "not empty] with every frame bit b spread as data_code XOR b. The burst repeats, one chip\n"
                "per sps samples; None is an empty array and acq_reps below 1 means none. Other types:\n"
                "no effect. ValueError \"set_dsss: invalid burst geometry ...\" when frame bits have no\n"
                "data code, the burst is empty or too long, or memory runs out."),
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
// Frames: FrameLayout, FrameCheck, Frame and FrameDesc

PyStructSequence_Field framelayout_fields[] = {
    {"preamble_off", "bit offset of the preamble"},
    {"preamble_bits", "preamble length in bits (0: no preamble)"},
    {"sync_off", "bit offset of the sync word"},
    {"sync_bits", "sync word length in bits"},
    {"payload_off", "bit offset of the payload"},
    {"payload_bits", "payload length in bits"},
    {"crc_off", "bit offset of the CRC-16 trailer"},
    {"crc_bits", "16, or 0 when crc is unset or the payload is empty"},
    {"total_bits", "bits of one frame"},
    {nullptr, nullptr},
};
PyStructSequence_Desc framelayout_desc = {
    "ondrix.velm.FrameLayout",
    "FrameLayout(preamble_off, preamble_bits, sync_off, sync_bits, payload_off, payload_bits, crc_off,\n"
    "crc_bits, total_bits)\n\n"
    "Named layout of a four-field Frame: offset and length of each field in bits, and the frame\n"
    "length. A description assembled field by field reports zeros here; read it with field_off()\n"
    "and field_bits().",
    framelayout_fields,
    9,
};
PyTypeObject framelayout_type{};

PyStructSequence_Field framecheck_fields[] = {
    {"passed", "1 when every check was good; 0 when any was not, and 0 when nothing was checked"},
    {"stages", "stages in the description"},
    {"checked", "stages reversed here (0: the description carries no reversible stage)"},
    {"units", "checks performed: one per CRC, per outer-code codeword, per randomiser or interleaver"},
    {"ok", "checks that came out good, clean or repaired"},
    {"corrected", "checks that needed and received repair (outer-code codewords)"},
    {"symbols", "symbol errors repaired across the frame"},
    {nullptr, nullptr},
};
PyStructSequence_Desc framecheck_desc = {
    "ondrix.velm.FrameCheck",
    "FrameCheck(passed, stages, checked, units, ok, corrected, symbols)\n\n"
    "Verdict of check() over one received frame. checked == 0 means nothing could be checked,\n"
    "which is reported with passed 0: it is not a pass.",
    framecheck_fields,
    7,
};
PyTypeObject framecheck_type{};

// A struct sequence of n unsigned values.
PyObject* make_record(PyTypeObject* type, PyStructSequence_Desc* desc, std::initializer_list<long long> values) {
    if (ox::struct_type(type, desc) < 0) return nullptr;
    ox::Ref r(PyStructSequence_New(type));
    if (!r) return nullptr;
    Py_ssize_t i = 0;
    bool ok = true;
    for (long long v : values) {
        PyObject* item = PyLong_FromLongLong(v);
        if (!item) ok = false;
        PyStructSequence_SetItem(r.get(), i++, item);  // steals; a NULL item is left empty
    }
    return ok ? r.release() : nullptr;
}

// The refusal of a description method: ValueError "<sentence> (rc=<code>)".
PyObject* refused(const char* sentence, long long rc) {
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", sentence, rc);
    return nullptr;
}

constexpr const char* kind_names[] = {"literal", "pn", "gold", "dotted"};
constexpr const char* lfsr_names[] = {"galois", "fibonacci"};

// Both classes: the four-field configuration, made into a Frame (built) or a FrameDesc.
template <bool Built>
struct FrameClass {
    using rec = frame_t;
    static constexpr const char* type_name = Built ? "velm.Frame" : "velm.FrameDesc";
    static constexpr const char* create_name = Built ? "frame_create" : "frame_desc_create";
    static constexpr const char* doc =
        Built ? "Frame(preamble, sync, payload, preamble_kind=\"literal\", preamble_nbits=0, preamble_reps=0,\n"
                "      preamble_poly=0, preamble_seed=0, preamble_reg_bits=0, preamble_lfsr=\"galois\",\n"
                "      preamble_taps_a=0, preamble_seed_a=0, preamble_taps_b=0, preamble_seed_b=0,\n"
                "      sync_kind=\"literal\", sync_nbits=0, sync_poly=0, sync_seed=0, sync_reg_bits=0,\n"
                "      sync_lfsr=\"galois\", sync_taps_a=0, sync_seed_a=0, sync_taps_b=0, sync_seed_b=0,\n"
                "      payload_kind=\"literal\", payload_nbits=0, payload_poly=0, payload_seed=0,\n"
                "      payload_reg_bits=0, payload_lfsr=\"galois\", payload_taps_a=0, payload_seed_a=0,\n"
                "      payload_taps_b=0, payload_seed_b=0, crc=\"none\")\n\n"
                "A four-field frame [preamble x preamble_reps | sync | payload | CRC-16], built at once.\n"
                "preamble, sync and payload are array-likes of 0/1 bits for \"literal\" fields (pass an\n"
                "empty array for an absent or generated field). A generated field (\"pn\", \"gold\",\n"
                "\"dotted\") produces *_nbits bits: pn from *_poly (0: the maximal-length polynomial of\n"
                "*_reg_bits), *_seed (0: 1) and *_lfsr; gold from the *_taps_a/b and *_seed_a/b registers\n"
                "of *_reg_bits stages. preamble_reps 0 means no preamble. crc \"crc16\" appends the\n"
                "CRC-16-CCITT of the payload (none for an empty payload).\n\n"
                "ValueError \"frame geometry is empty or a field is unbuildable ...\" when no field holds\n"
                "bits or a field cannot be generated. Append methods always refuse: a Frame is built."
              : "FrameDesc(preamble, sync, payload, preamble_kind=\"literal\", preamble_nbits=0,\n"
                "          preamble_reps=0, preamble_poly=0, preamble_seed=0, preamble_reg_bits=0,\n"
                "          preamble_lfsr=\"galois\", preamble_taps_a=0, preamble_seed_a=0, preamble_taps_b=0,\n"
                "          preamble_seed_b=0, sync_kind=\"literal\", sync_nbits=0, sync_poly=0, sync_seed=0,\n"
                "          sync_reg_bits=0, sync_lfsr=\"galois\", sync_taps_a=0, sync_seed_a=0, sync_taps_b=0,\n"
                "          sync_seed_b=0, payload_kind=\"literal\", payload_nbits=0, payload_poly=0,\n"
                "          payload_seed=0, payload_reg_bits=0, payload_lfsr=\"galois\", payload_taps_a=0,\n"
                "          payload_seed_a=0, payload_taps_b=0, payload_seed_b=0, crc=\"none\")\n\n"
                "A frame description to extend and build(): the same arguments as Frame. When the four\n"
                "fields hold any bits they become fields 0..3 (preamble, sync, payload, CRC trailer) and\n"
                "stage 0 (the CRC-16 over payload and trailer); otherwise the description starts empty.\n"
                "Extend it with add_field / add_value / add_hex / add_derived, name fields, append stages\n"
                "(add_stage, add_stage_over; kinds 0 CRC-16, 1 Reed-Solomon (255,223), 2 randomiser,\n"
                "3 rate-1/2 convolutional code, 4 block interleaver), then build(). bits(), deframe()\n"
                "and check() need a build.";
    static constexpr auto destroy = frame_destroy;

    static int create(PyObject* args, PyObject* kw, frame_t** out) {
        static constexpr const char* kws[] = {
            "preamble", "sync", "payload",
            "preamble_kind", "preamble_nbits", "preamble_reps", "preamble_poly", "preamble_seed",
            "preamble_reg_bits", "preamble_lfsr", "preamble_taps_a", "preamble_seed_a", "preamble_taps_b",
            "preamble_seed_b",
            "sync_kind", "sync_nbits", "sync_poly", "sync_seed", "sync_reg_bits", "sync_lfsr", "sync_taps_a",
            "sync_seed_a", "sync_taps_b", "sync_seed_b",
            "payload_kind", "payload_nbits", "payload_poly", "payload_seed", "payload_reg_bits", "payload_lfsr",
            "payload_taps_a", "payload_seed_a", "payload_taps_b", "payload_seed_b",
            "crc"};
        struct Src {
            PyObject* obj = nullptr;
            const char* kind = "literal";
            unsigned long long nbits = 0, reps = 0, poly = 0, seed = 0;
            unsigned long reg_bits = 0;
            const char* lfsr = "galois";
            unsigned long long taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0;
        } p, s, d;
        const char* crc = "none";
        static const std::string format =
            std::string("OOO|sKKKKksKKKKsKKKksKKKKsKKKksKKKKs:") + (Built ? "Frame" : "FrameDesc");
        if (!ox::parse(
                args, kw, format.c_str(), kws, &p.obj, &s.obj, &d.obj,
                &p.kind, &p.nbits, &p.reps, &p.poly, &p.seed, &p.reg_bits, &p.lfsr, &p.taps_a, &p.seed_a, &p.taps_b,
                &p.seed_b,
                &s.kind, &s.nbits, &s.poly, &s.seed, &s.reg_bits, &s.lfsr, &s.taps_a, &s.seed_a, &s.taps_b,
                &s.seed_b,
                &d.kind, &d.nbits, &d.poly, &d.seed, &d.reg_bits, &d.lfsr, &d.taps_a, &d.seed_a, &d.taps_b,
                &d.seed_b, &crc))
            return -1;
        const auto kinds = {kind_names[0], kind_names[1], kind_names[2], kind_names[3]};
        const auto lfsrs = {lfsr_names[0], lfsr_names[1]};
        const int pk = ox::choose(p.kind, kinds,
                                  "preamble_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got '%s'");
        if (pk < 0) return -1;
        const int pl = ox::choose(p.lfsr, lfsrs, "preamble_lfsr must be one of \"galois\", \"fibonacci\", got '%s'");
        if (pl < 0) return -1;
        const int sk =
            ox::choose(s.kind, kinds, "sync_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got '%s'");
        if (sk < 0) return -1;
        const int sl = ox::choose(s.lfsr, lfsrs, "sync_lfsr must be one of \"galois\", \"fibonacci\", got '%s'");
        if (sl < 0) return -1;
        const int dk = ox::choose(d.kind, kinds,
                                  "payload_kind must be one of \"literal\", \"pn\", \"gold\", \"dotted\", got '%s'");
        if (dk < 0) return -1;
        const int dl = ox::choose(d.lfsr, lfsrs, "payload_lfsr must be one of \"galois\", \"fibonacci\", got '%s'");
        if (dl < 0) return -1;
        const int c = ox::choose(crc, {"none", "crc16"}, "crc must be one of \"none\", \"crc16\", got '%s'");
        if (c < 0) return -1;
        ox::Ref pa = ox::input<std::uint8_t>(p.obj, "preamble");
        if (!pa) return -1;
        ox::Ref sa = ox::input<std::uint8_t>(s.obj, "sync");
        if (!sa) return -1;
        ox::Ref da = ox::input<std::uint8_t>(d.obj, "payload");
        if (!da) return -1;
        auto seq = [](const Src& v, int kind, int lfsr, const ox::Ref& a) {
            velm_seq_t q{};
            q.kind = static_cast<std::uint32_t>(kind);
            if (kind == VELM_SEQ_LITERAL) {
                q.len = ox::size(a.arr());
                q.bits = q.len ? ox::data<std::uint8_t>(a.arr()) : nullptr;
            } else {
                q.len = v.nbits;
            }
            q.poly = v.poly;
            q.seed = v.seed;
            q.reg_bits = static_cast<std::uint32_t>(v.reg_bits);
            q.lfsr = static_cast<std::uint32_t>(lfsr);
            q.taps_a = v.taps_a;
            q.seed_a = v.seed_a;
            q.taps_b = v.taps_b;
            q.seed_b = v.seed_b;
            return q;
        };
        velm_frame_t cfg{};
        cfg.preamble = seq(p, pk, pl, pa);
        cfg.preamble_reps = p.reps;
        cfg.sync = seq(s, sk, sl, sa);
        cfg.payload = seq(d, dk, dl, da);
        cfg.crc = static_cast<std::uint32_t>(c);
        *out = Built ? frame_create(&cfg) : frame_desc_create(&cfg);
        if (!*out)
            PyErr_SetString(PyExc_ValueError,
                            "frame geometry is empty or a field is unbuildable (a literal with no array, or a "
                            "generated field with no register width)");
        return 0;
    }
    static ox::Methods methods();
    static ox::Props props();
};
using Frame = FrameClass<true>;
using FrameDesc = FrameClass<false>;

// Every method below follows the frame's safety rule: parse and convert first, then take
// the record from call.ready(). bits(), check() and the queries only read the record;
// bits() and check() run their core call without the interpreter lock.
using Reading = ox::Call<const frame_t>;
using Changing = ox::Call<frame_t>;

// bits(count=1, out=None): count frames, the copy made without the interpreter lock.
PyObject* frame_bits_method(Reading& c, PyObject* args, PyObject* kw) {
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    if (!ox::parse(args, kw, "|nO:bits", {"count", "out"}, &count, &out)) return nullptr;
    if (count < 0 && out == Py_None) return ox::fresh<std::uint8_t>(static_cast<npy_intp>(count)).release();
    const auto request = static_cast<std::uint64_t>(static_cast<std::size_t>(count));
    const std::uint64_t nbits = c.pinned()->nbits;
    std::uint64_t need;
    if (__builtin_mul_overflow(request, nbits, &need)) {
        PyErr_Format(PyExc_OverflowError, "bits: %zd frames of %llu bits do not fit in one array", count,
                     static_cast<unsigned long long>(nbits));
        return nullptr;
    }
    if (out == Py_None && need > static_cast<std::uint64_t>(NPY_MAX_INTP)) {
        PyErr_Format(PyExc_MemoryError, "bits: %llu bits do not fit in one array", static_cast<unsigned long long>(need));
        return nullptr;
    }
    return ox::produce<std::uint8_t>(c, static_cast<std::size_t>(need), out,
                                     [&](const frame_t* f, std::uint8_t* o, std::size_t cap) {
                                         return static_cast<std::size_t>(
                                             c.unlocked([&] { return frame_bits(f, request, o, cap); }));
                                     });
}

PyObject* frame_bits_max_out_method(Reading& c, PyObject* args, PyObject* kw) {
    Py_ssize_t n;
    if (!ox::positional(args, kw, "bits_max_out", "n:bits_max_out", &n)) return nullptr;
    const frame_t* f = c.ready();
    if (!f) return nullptr;
    std::uint64_t r;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(static_cast<std::size_t>(n)), f->nbits, &r)) {
        PyErr_Format(PyExc_OverflowError, "bits_max_out: %zd frames of %llu bits do not fit in one array", n,
                     static_cast<unsigned long long>(f->nbits));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(r);
}

PyObject* frame_layout_method(Reading& c, PyObject* args, PyObject* kw) {
    if (!ox::no_args(args, kw, ":layout")) return nullptr;
    const frame_t* f = c.ready();
    if (!f) return nullptr;
    frame_named_layout_t l{};
    frame_layout(f, &l);
    auto v = [](std::uint64_t x) { return static_cast<long long>(x > INT64_MAX ? INT64_MAX : x); };
    return make_record(&framelayout_type, &framelayout_desc,
                       {v(l.preamble_off), v(l.preamble_bits), v(l.sync_off), v(l.sync_bits), v(l.payload_off),
                        v(l.payload_bits), v(l.crc_off), v(l.crc_bits), v(l.total_bits)});
}

PyObject* frame_crc_ok_method(Reading& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:crc_ok", {"rx_bits"}, &obj)) return nullptr;
    ox::Ref rx = ox::input<std::uint8_t>(obj, "rx_bits");
    if (!rx) return nullptr;
    const frame_t* f = c.ready();
    if (!f) return nullptr;
    return PyLong_FromLong(frame_crc_ok(f, ox::data<std::uint8_t>(rx.arr()), ox::size(rx.arr())));
}

PyObject* frame_check_method(Reading& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    if (!ox::parse(args, kw, "O:check", {"rx_bits"}, &obj)) return nullptr;
    ox::Ref rx = ox::input<std::uint8_t>(obj, "rx_bits");
    if (!rx) return nullptr;
    if (ox::struct_type(&framecheck_type, &framecheck_desc) < 0) return nullptr;
    const frame_t* f = c.ready();
    if (!f) return nullptr;
    const std::uint8_t* p = ox::data<std::uint8_t>(rx.arr());
    const std::size_t n = ox::size(rx.arr());
    const frame_check_t r = c.unlocked([&] { return frame_check(f, p, n); });
    return make_record(&framecheck_type, &framecheck_desc,
                       {r.passed, r.stages, r.checked, r.units, r.ok, r.corrected, r.symbols});
}

PyObject* frame_add_field_method(Changing& c, PyObject* args, PyObject* kw) {
    PyObject* obj;
    const char *kind = "literal", *lfsr = "galois";
    unsigned long long gen_len = 0, reps = 0, poly = 0, seed = 0, taps_a = 0, seed_a = 0, taps_b = 0, seed_b = 0,
                       derived_bits = 0;
    unsigned long reg_bits = 0, derived_by = 0;
    if (!ox::parse(args, kw, "O|sKKKKksKKKKkK:add_field",
                   {"lit", "kind", "gen_len", "reps", "poly", "seed", "reg_bits", "lfsr", "taps_a", "seed_a",
                    "taps_b", "seed_b", "derived_by", "derived_bits"},
                   &obj, &kind, &gen_len, &reps, &poly, &seed, &reg_bits, &lfsr, &taps_a, &seed_a, &taps_b, &seed_b,
                   &derived_by, &derived_bits))
        return nullptr;
    const int k = ox::choose(kind, {kind_names[0], kind_names[1], kind_names[2], kind_names[3]},
                             "invalid kind '%s' (choices: literal, pn, gold, dotted)");
    if (k < 0) return nullptr;
    const int l = ox::choose(lfsr, {lfsr_names[0], lfsr_names[1]}, "invalid lfsr '%s' (choices: galois, fibonacci)");
    if (l < 0) return nullptr;
    ox::Ref lit = ox::input<std::uint8_t>(obj, "lit");
    if (!lit) return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_add_field(f, ox::data<std::uint8_t>(lit.arr()), ox::size(lit.arr()),
                                   static_cast<std::uint32_t>(k), gen_len, reps, poly, seed,
                                   static_cast<std::uint32_t>(reg_bits), static_cast<std::uint32_t>(l), taps_a, seed_a,
                                   taps_b, seed_b, static_cast<std::uint32_t>(derived_by), derived_bits);
    if (rc < 0)
        return refused("cannot append a field: the description is full, already built, or the literal could not be "
                       "copied",
                       rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_add_stage_method(Changing& c, PyObject* args, PyObject* kw) {
    int kind = 0;
    unsigned long first = 0, n = 0, depth = 0, num = 0, den = 0, unit = 0;
    if (!ox::parse(args, kw, "|ikkkkkk:add_stage",
                   {"kind", "first_field", "n_fields", "depth", "emit_num", "emit_den", "unit_bits"}, &kind, &first, &n,
                   &depth, &num, &den, &unit))
        return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    auto u = [](unsigned long v) { return static_cast<std::uint32_t>(v); };
    const int rc =
        frame_add_stage(f, static_cast<std::uint32_t>(kind), u(first), u(n), u(depth), u(num), u(den), u(unit));
    if (rc < 0) return refused("cannot append a stage: the description is full or already built", rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_field_index_method(Reading& c, PyObject* args, PyObject* kw) {
    const char* name;
    if (!ox::parse(args, kw, "s:field_index", {"name"}, &name)) return nullptr;
    const frame_t* f = c.ready();
    if (!f) return nullptr;
    return PyLong_FromLong(frame_field_index(f, name));
}

PyObject* frame_name_field_method(Changing& c, PyObject* args, PyObject* kw) {
    unsigned long index;
    const char* name;
    if (!ox::parse(args, kw, "ks:name_field", {"index", "name"}, &index, &name)) return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_name_field(f, static_cast<std::uint32_t>(index), name);
    if (rc != 0)
        return refused("cannot name a field: the index is out of range, another field already carries the name, or "
                       "the frame is already built",
                       rc);
    Py_RETURN_NONE;
}

PyObject* frame_add_hex_method(Changing& c, PyObject* args, PyObject* kw) {
    const char *name, *hex;
    unsigned long long reps = 0;
    if (!ox::parse(args, kw, "ss|K:add_hex", {"name", "hex", "reps"}, &name, &hex, &reps)) return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_add_hex(f, name, hex, reps);
    if (rc < 0)
        return refused("cannot append a hex field: the description is full, already built, or the digits could not "
                       "be expanded",
                       rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_add_value_method(Changing& c, PyObject* args, PyObject* kw) {
    const char* name;
    unsigned long long value, reps = 0;
    unsigned long bits;
    if (!ox::parse(args, kw, "sKk|K:add_value", {"name", "value", "bits", "reps"}, &name, &value, &bits, &reps))
        return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_add_value(f, name, value, static_cast<std::uint32_t>(bits), reps);
    if (rc < 0)
        return refused("cannot append a value field: the description is full, already built, or the value does not "
                       "fit the declared width",
                       rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_add_derived_method(Changing& c, PyObject* args, PyObject* kw) {
    const char* name;
    unsigned long long bits;
    if (!ox::parse(args, kw, "sK:add_derived", {"name", "bits"}, &name, &bits)) return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_add_derived(f, name, bits);
    if (rc < 0) return refused("cannot append a derived field: the description is full or already built", rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_add_stage_over_method(Changing& c, PyObject* args, PyObject* kw) {
    int kind;
    const char *first, *last;
    unsigned long depth = 0, unit = 0;
    if (!ox::parse(args, kw, "iss|kk:add_stage_over", {"kind", "first", "last", "depth", "unit_bits"}, &kind, &first,
                   &last, &depth, &unit))
        return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_add_stage_over(f, static_cast<std::uint32_t>(kind), first, last,
                                        static_cast<std::uint32_t>(depth), static_cast<std::uint32_t>(unit));
    if (rc < 0)
        return refused("cannot append a stage: the description is full, already built, or names a field the "
                       "description does not carry (and `last` must not precede `first`)",
                       rc);
    return PyLong_FromLong(rc);
}

PyObject* frame_build_method(Changing& c, PyObject* args, PyObject* kw) {
    if (!ox::no_args(args, kw, ":build")) return nullptr;
    frame_t* f = c.ready();
    if (!f) return nullptr;
    const int rc = frame_build(f);
    if (rc != 0)
        return refused("cannot build: the description is empty, unbuildable, names a stage no kernel here covers, "
                       "or was already built",
                       rc);
    Py_RETURN_NONE;
}

std::int32_t frame_rx_ok_of(const frame_t* f) { return f->rx_ok; }
std::int32_t frame_rx_units_of(const frame_t* f) { return f->rx_units; }
std::int32_t frame_rx_checked_of(const frame_t* f) { return f->rx_checked; }
std::int32_t frame_rx_symbols_of(const frame_t* f) { return f->rx_symbols; }
std::uint64_t frame_nbits_of(const frame_t* f) { return f->nbits; }

template <bool Built>
ox::Methods FrameClass<Built>::methods() {
    return {
        ox::method<"bits", frame_bits_method>(
                "bits(count=1, out=None) -> ndarray\n\n"
                "`count` copies of the built frame back to back, as a uint8 array of 0/1 (count counts\n"
                "frames, not bits). With `out` (a writable, C-contiguous uint8 array of at least\n"
                "bits_max_out(count) elements) they are written to its start and a view is returned.\n"
                "Empty before a build. OverflowError when count x nbits does not fit."),
        ox::method<"bits_max_out", frame_bits_max_out_method>(
                "bits_max_out(n, /) -> int\n\nRoom bits(n) needs: n x nbits (OverflowError when that does not fit)."),
        ox::method<"layout", frame_layout_method>(
            "layout() -> FrameLayout\n\n"
            "The named layout of a four-field Frame; all zeros for a FrameDesc (use field_off/field_bits)."),
        ox::method<"crc_ok", frame_crc_ok_method>(
                "crc_ok(rx_bits) -> int\n\n"
                "CRC-16 check of one received frame (bit 0 of each element; its first frame-length bits):\n"
                "1 pass, 0 fail, -1 nothing to check (not built, capture shorter than the frame, no running\n"
                "CRC-16 stage, or an empty trailer). The first stage span minus 16 bits are checked\n"
                "against its last 16 bits."),
        ox::method<"add_field", frame_add_field_method>(
                "add_field(lit, kind=\"literal\", gen_len=0, reps=0, poly=0, seed=0, reg_bits=0, lfsr=\"galois\",\n"
                "          taps_a=0, seed_a=0, taps_b=0, seed_b=0, derived_by=0, derived_bits=0) -> int\n\n"
                "Append an anonymous field and return its index: a literal (the bits of `lit`; an empty\n"
                "`lit` appends an absent field of 0 bits), a generated field of gen_len bits (\"pn\",\n"
                "\"gold\", \"dotted\"; `lit` is ignored), or, with derived_by = producing stage + 1, a\n"
                "field of derived_bits bits that stage fills. reps repeats the source (0 means once)."),
        ox::method<"add_stage", frame_add_stage_method>(
                "add_stage(kind=0, first_field=0, n_fields=0, depth=0, emit_num=0, emit_den=0, unit_bits=0) -> int\n\n"
                "Append a stage over fields first_field .. first_field + n_fields - 1 and return its index\n"
                "(n_fields 0: the stage does not run). Kinds: 0 CRC-16, 1 Reed-Solomon (255,223) of\n"
                "interleaving depth 1-5 or 8, 2 randomiser (depth 2: the 255-bit CCSDS sequence),\n"
                "3 rate-1/2 convolutional code (emit_num/emit_den 2/1, over the whole frame, last),\n"
                "4 block interleaver (depth rows of unit_bits-bit units). The cover is checked at build."),
        ox::method<"field_index", frame_field_index_method>(
                "field_index(name) -> int\n\nIndex of the first field named `name`, or -1 (never raises)."),
        ox::method<"name_field", frame_name_field_method>(
                "name_field(index, name) -> None\n\n"
                "Name field `index` (at most 15 characters are kept; \"\" makes it anonymous). Names are\n"
                "unique in their stored 15-character form."),
        ox::method<"add_hex", frame_add_hex_method>(
                "add_hex(name, hex, reps=0) -> int\n\n"
                "Append a named literal field of 4 bits per hex digit, most significant first (no \"0x\"\n"
                "prefix or separators). Returns its index."),
        ox::method<"add_value", frame_add_value_method>(
                "add_value(name, value, bits, reps=0) -> int\n\n"
                "Append a named literal field holding the low `bits` (1..64) bits of value, most\n"
                "significant first. Returns its index."),
        ox::method<"add_derived", frame_add_derived_method>(
                "add_derived(name, bits) -> int\n\n"
                "Append a named field of `bits` bits that a stage will fill (a CRC trailer, check symbols);\n"
                "add_stage_over wires it to the stage whose cover it ends. Returns its index."),
        ox::method<"add_stage_over", frame_add_stage_over_method>(
                "add_stage_over(kind, first, last, depth=0, unit_bits=0) -> int\n\n"
                "Append a stage covering the fields named first .. last and wire a pending derived field\n"
                "named `last` to it. Returns the stage index."),
        ox::method<"build", frame_build_method>(
            "build() -> None\n\nLay the description out and materialise one frame; nothing can be appended after."),
        ox::sized_input<"deframe", frame_deframe, frame_deframe_max_out>(
                "deframe(rx_bits, out=None) -> ndarray\n\n"
                "Undo the stages over one received frame (its first frame-length bits; the input is not\n"
                "modified) and return the corrected frame as uint8: randomisers XORed back, outer-code\n"
                "repairs applied, CRCs checked. Bits that no stage rewrites come back as received (0/1 for\n"
                "a 0/1 capture; the stages read bit 0 of each element and write 0 or 1). The verdict is left in rx_ok, rx_units, rx_checked and\n"
                "rx_symbols (rx_ok == rx_units with rx_checked > 0 is a pass). Empty, with zero counters,\n"
                "before a build or for a capture shorter than the frame. With `out` (a writable,\n"
                "C-contiguous uint8 array of at least deframe_max_out(len(rx_bits)) elements) the frame\n"
                "is written to its start and a view is returned."),
        ox::bound_for<"deframe_max_out", frame_deframe_max_out>(
            "deframe_max_out(rx_bits_len, /) -> int\n\n"
            "Room deframe() needs: the frame length before any inner code (0 before a build), for any\n"
            "rx_bits_len."),
        ox::method<"check", frame_check_method>(
                "check(rx_bits) -> FrameCheck\n\n"
                "The verdict over one received frame without changing it or the rx_* counters. checked 0\n"
                "means the description carries no reversible stage (passed is 0 then). All zeros before a\n"
                "build or for a capture shorter than the frame."),
        ox::noargs<"n_fields", frame_n_fields>("n_fields() -> int\n\nFields in the description."),
        ox::noargs<"n_stages", frame_n_stages>(
            "n_stages() -> int\n\nStages in the description, running or not."),
        ox::call<"field_off", frame_field_off, "K", "i">(
                "field_off(i) -> int\n\nBit offset of field i in the built frame; 0 before a build or without field i."),
        ox::call<"field_bits", frame_field_bits, "K", "i">(
                "field_bits(i) -> int\n\nLength of field i in bits; 0 before a build or without field i."),
        ox::call<"stage_first", frame_stage_first, "K", "i">(
                "stage_first(i) -> int\n\n"
                "First frame bit stage i covers; 0 before a build, for a stage that does not run or without\n"
                "stage i."),
        ox::call<"stage_bits", frame_stage_bits, "K", "i">(
                "stage_bits(i) -> int\n\n"
                "Span of stage i in bits; 0 before a build, for a stage that does not run or without stage i."),
    };
}

template <bool Built>
ox::Props FrameClass<Built>::props() {
    return {
        ox::getter<frame_rx_ok_of>("rx_ok", "Checks of the last deframe() that came out good (int)."),
        ox::getter<frame_rx_units_of>("rx_units", "Checks the last deframe() performed (int)."),
        ox::getter<frame_rx_checked_of>("rx_checked", "Stages the last deframe() reversed (int; 0: nothing checked)."),
        ox::getter<frame_rx_symbols_of>("rx_symbols", "Symbol errors the last deframe() repaired (int)."),
        ox::getter<frame_nbits_of>("nbits", "Bits one built frame emits (int; 0 before a build)."),
    };
}

// ---------------------------------------------------------------------------------------
// Viterbi decoder of the K = 7 rate-1/2 inner code: conv_decode and ConvDecoder

constexpr const char conv_odd_message[] =
    "llr must hold an even number of values (two per information bit), got %zu";

// conv_decode(llr, out=None) and its portable twin.
template <bool Portable>
PyObject* conv_decode_fn(PyObject*, PyObject* args, PyObject* kw) {
    PyObject* out = Py_None;
    ox::Ref in = Portable ? ox::input_and_out<"_conv_decode_portable", "llr", float>(args, kw, &out)
                          : ox::input_and_out<"conv_decode", "llr", float>(args, kw, &out);
    if (!in) return nullptr;
    const std::size_t n = ox::size(in.arr());
    if (n % 2 != 0) {
        PyErr_Format(PyExc_ValueError, conv_odd_message, n);
        return nullptr;
    }
    const std::size_t words = conv_decode_work_words(n);
    if (words > PY_SSIZE_T_MAX / sizeof(std::uint64_t)) return PyErr_NoMemory();
    auto* work = static_cast<std::uint64_t*>(PyMem_Malloc(words * sizeof(std::uint64_t) + 1));
    if (!work) return PyErr_NoMemory();
    const float* llr = ox::data<float>(in.arr());
    // Every LLR is read before the first bit is written, so `out` may even share the
    // input's memory.
    PyObject* r = ox::produce_to<std::uint8_t>(n / 2, out, [&](std::uint8_t* o, std::size_t cap) {
        conv_decode(llr, n, o, cap, work, Portable);
        return n / 2;
    });
    PyMem_Free(work);
    return r;
}

struct ConvDecoder {
    using rec = conv_decoder_t;
    static constexpr const char* type_name = "velm.ConvDecoder";
    static constexpr const char* doc =
        "ConvDecoder(traceback=64)\n\n"
        "Streaming soft-decision Viterbi decoder of the module's K = 7, rate-1/2 inner code (the\n"
        "frame stage's code: generators 0x79 and 0x5B, second output inverted, encoder starting\n"
        "from the all-zero register), for a continuous stream cut into arbitrary chunks.\n\n"
        "traceback  survivor depth in information bits, 1..1048576; the default 64 is about nine\n"
        "           constraint lengths (five or six are the usual minimum). Each bit is decided\n"
        "           after at least `traceback` further bits have arrived: decisions are made in\n"
        "           blocks of B = max(traceback, 256) bits once traceback + B bits are held.\n\n"
        "decode() takes float32 LLRs log(P(0)/P(1)), two per information bit in the encoder's\n"
        "output order, and returns the bits decided so far; flush() decides the rest from the\n"
        "best current state and starts a new stream. How the input is cut into calls never\n"
        "changes the bits. LLR rules as for conv_decode: NaN is an erasure (0), values are\n"
        "clamped to +-2^20 (infinities included), path metrics never overflow.\n\n"
        "ValueError for a traceback outside 1..1048576; MemoryError \"conv_decoder_create\n"
        "returned NULL\" when the decision buffer cannot be allocated.";
    static constexpr const char* create_name = "conv_decoder_create";
    static constexpr auto destroy = conv_decoder_destroy;
    static int create(PyObject* args, PyObject* kw, conv_decoder_t** out) {
        Py_ssize_t traceback = VITERBI_TRACEBACK_DEFAULT;
        if (!ox::parse(args, kw, "|n:ConvDecoder", {"traceback"}, &traceback)) return -1;
        if (traceback < 1 || traceback > static_cast<Py_ssize_t>(VITERBI_TRACEBACK_MAX)) {
            PyErr_Format(PyExc_ValueError, "traceback must be between 1 and %u, got %zd",
                         static_cast<unsigned>(VITERBI_TRACEBACK_MAX), traceback);
            return -1;
        }
        *out = conv_decoder_create(static_cast<std::uint32_t>(traceback));
        return 0;
    }

    // decode(llr, out=None): the input-driven family with a per-call bound, plus the check
    // for an odd count, and a copy of an input that shares memory with `out` (bits are
    // written between blocks of steps, which would overwrite LLRs not yet read).
    static PyObject* decode(ox::Call<conv_decoder_t>& c, PyObject* args, PyObject* kw) {
        PyObject* out = Py_None;
        ox::Ref in = ox::input_and_out<"decode", "llr", float>(args, kw, &out);
        if (!in) return nullptr;
        const std::size_t n = ox::size(in.arr());
        if (n % 2 != 0) {
            PyErr_Format(PyExc_ValueError, conv_odd_message, n);
            return nullptr;
        }
        if (out != Py_None && PyArray_Check(out)) {
            auto* o = reinterpret_cast<PyArrayObject*>(out);
            const char* ob = static_cast<const char*>(PyArray_DATA(o));
            const char* ib = static_cast<const char*>(PyArray_DATA(in.arr()));
            const auto olen = static_cast<std::size_t>(PyArray_NBYTES(o));
            const std::size_t ilen = n * sizeof(float);
            if (ob < ib + ilen && ib < ob + olen) {
                in = ox::Ref(PyArray_NewCopy(in.arr(), NPY_CORDER));
                if (!in) return nullptr;
            }
        }
        const float* llr = ox::data<float>(in.arr());
        return ox::produce<std::uint8_t>(c, conv_decoder_decode_max_out(c.pinned(), n), out,
                                         [&](conv_decoder_t* d, std::uint8_t* o, std::size_t cap) {
                                             return static_cast<std::size_t>(conv_decoder_decode(d, llr, n, o, cap));
                                         });
    }

    static PyObject* flush(ox::Call<conv_decoder_t>& c, PyObject* args, PyObject* kw) {
        PyObject* out = Py_None;
        if (!ox::parse(args, kw, "|O:flush", {"out"}, &out)) return nullptr;
        return ox::produce<std::uint8_t>(c, conv_decoder_pending(c.pinned()), out,
                                         [&](conv_decoder_t* d, std::uint8_t* o, std::size_t cap) {
                                             return static_cast<std::size_t>(conv_decoder_flush(d, o, cap));
                                         });
    }

    static std::uint32_t traceback_of(const conv_decoder_t* d) { return d->traceback; }

    static ox::Methods methods() {
        return {
            ox::method<"decode", decode>(
                "decode(llr, out=None) -> ndarray\n\n"
                "Run the decoder over float32 LLRs (read flat; an even count, two per information\n"
                "bit) and return the bits decided so far as a uint8 array of 0/1 (possibly empty).\n"
                "With `out` (a writable, C-contiguous uint8 array of at least decode_max_out(len(llr))\n"
                "elements) the bits go to its start and a view of them is returned. ValueError for an\n"
                "odd count; a refused call leaves the state unchanged."),
            ox::bound_for<"decode_max_out", conv_decoder_decode_max_out>(
                "decode_max_out(n_llr) -> int\n\n"
                "Exactly how many bits decode() of n_llr LLRs would return from the current state."),
            ox::method<"flush", flush>(
                "flush(out=None) -> ndarray\n\n"
                "Decide every held bit (`pending` of them) by tracing back from the best current\n"
                "state, return them, and start a new stream from the all-zero register. With `out`\n"
                "(a writable, C-contiguous uint8 array of at least `pending` elements) the bits go\n"
                "to its start and a view of them is returned."),
            ox::noargs<"reset", conv_decoder_reset>(
                "reset() -> None\n\nDrop everything held and start a new stream from the all-zero register."),
        };
    }
    static ox::Props props() {
        return {
            ox::getter<traceback_of>("traceback", "Survivor depth in information bits (read-only)."),
            ox::getter<conv_decoder_pending>("pending",
                                             "Information bits received but not yet decided; flush() returns them."),
        };
    }
    using snapshot = ox::snapshot<conv_decoder_state_bytes, conv_decoder_get_state, conv_decoder_set_state>;
};

constexpr const char conv_decode_doc[] =
    "conv_decode(llr, out=None) -> ndarray\n\n"
    "Maximum-likelihood (Viterbi) decoding of one block of the module's K = 7, rate-1/2 inner\n"
    "code (generators 0x79 and 0x5B, second output inverted), encoded from the all-zero\n"
    "register as the frame stage does; the end state is not assumed (the best final metric\n"
    "wins, the lowest state on a tie).\n\n"
    "llr  float32 log-likelihood ratios log(P(0)/P(1)) as konst_soft_demap writes them, read\n"
    "     flat, two per information bit in the encoder's output order; hard decisions work as\n"
    "     +1/-1. NaN is an erasure (taken as 0: no information); values are clamped to\n"
    "     +-2^20, so +-inf counts as certain. Decisions do not depend on the LLRs' scale (no\n"
    "     quantisation) and the float path metrics are renormalised, so they never overflow.\n\n"
    "Returns one uint8 bit (0/1) per information bit, len(llr) // 2 of them. With `out` (a\n"
    "writable, C-contiguous uint8 array of at least that many elements) the bits go to its\n"
    "start and a view of them is returned. ValueError for an odd number of LLRs; a\n"
    "float64 array is refused by the safe-cast rule (convert with astype(np.float32)).";

constexpr const char conv_decode_portable_doc[] =
    "_conv_decode_portable(llr, out=None) -> ndarray\n\n"
    "conv_decode through the portable (non-vector) kernel, for checking that both kernels\n"
    "give the same bits.";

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
    ox::def("conv_decode", conv_decode_fn<false>, conv_decode_doc),
    ox::def("_conv_decode_portable", conv_decode_fn<true>, conv_decode_portable_doc),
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
    return ox::module(&module_def, {{"PN", ox::type<PN>()},
                                    {"_SynthEngine", ox::type<Synth>()},
                                    {"Gold", ox::type<Gold>()},
                                    {"Frame", ox::type<Frame>()},
                                    {"FrameLayout", ox::struct_seq(&framelayout_type, &framelayout_desc)},
                                    {"FrameCheck", ox::struct_seq(&framecheck_type, &framecheck_desc)},
                                    {"FrameDesc", ox::type<FrameDesc>()},
                                    {"ConvDecoder", ox::type<ConvDecoder>()}});
}
