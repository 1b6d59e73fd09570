// Block loops of the converters and the ADC accept any pair of buffers, overlapping ones too.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Buffers that overlap other than element for element (same start, same element size) are
// processed strictly in order, one sample at a time, reading and writing through memcpy.
// ---------------------------------------------------------------------------------------------

template <class In, class Out>
bool overlaps_skewed(const In* in, const Out* out, std::size_t n) {
    const auto a = reinterpret_cast<std::uintptr_t>(in);
    const auto b = reinterpret_cast<std::uintptr_t>(out);
    const std::uintptr_t na = n * sizeof(In), nb = n * sizeof(Out);
    if (n == 0 || a >= b + nb || b >= a + na) return false;
    return !(a == b && sizeof(In) == sizeof(Out));
}

template <class In, class Out, class F>
void steps_in_order(const In* in, Out* out, std::size_t n, F&& f) {
    const auto* src = reinterpret_cast<const unsigned char*>(in);
    auto* dst = reinterpret_cast<unsigned char*>(out);
    for (std::size_t i = 0; i < n; ++i) {
        In v;
        std::memcpy(&v, src + i * sizeof(In), sizeof(In));
        const Out r = f(v);
        std::memcpy(dst + i * sizeof(Out), &r, sizeof(Out));
    }
}
