// Numeric constants and helpers the detection statistics and sizing functions share.
#pragma once
#include <cmath>
#include <cstdint>
#include <limits>

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double LN2 = 0.6931471805599453;
inline constexpr std::int32_t INT32_SAT = 2147483647;

// Iteration budget of the series and continued fractions below. 300 terms serve moderate
// arguments; near the transition (x close to n, or a close to the median of the beta law) the
// number of terms needed grows like the square root of the argument, so the budget grows with
// it. A method that converges within 300 terms stops at the same term whatever the budget.
inline long iteration_budget(double scale) {
    double extra = 12.0 * std::sqrt(scale);
    if (!(extra < 4.0e6)) extra = 4.0e6;  // also catches NaN / infinity
    return 300 + static_cast<long>(extra);
}

inline bool valid_prob(double p) { return p > 0.0 && p < 1.0; }
