// The sine table, built once per loaded module.
#include "source/sine.hpp"

#include <bit>
#include <cmath>

namespace {

void sine_lut_build() {
    constexpr float k = static_cast<float>(2.0 * 3.14159265358979323846 / 65536.0);
    static_assert(std::bit_cast<std::uint32_t>(k) == 0x38C90FDBu);
    for (std::size_t i = 0; i < SINE_LUT_SIZE; ++i) {
        const float x = static_cast<float>(i) * k;  // rounded to float32
        sine_lut[i] = std::sin(x);                 // single-precision sine
    }
}


}  // namespace

alignas(64) float sine_lut[SINE_LUT_SIZE];

// Built once per module; the language runtime makes the first caller build it while
// concurrent callers wait.
void sine_lut_init() {
    static const bool built = (sine_lut_build(), true);
    (void)built;
}
