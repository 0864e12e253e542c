#pragma once

#include <cmath>
#include <cstddef>
#include <iterator>

namespace halvik {

// Whether `measured` lies within `tolerance` (a share, 0.02 for 2 %) of
// `nominal`. False for a NaN `measured`.
inline bool within_tolerance(double measured, double nominal, double tolerance) {
  return std::fabs(measured / nominal - 1) < tolerance;
}

// The index of the entry of `table` that `hz` lies within `tolerance` of
// (the nearest of several); -1 for none or a NaN `hz`.
template <typename Table>
int nearest_within(const Table& table, double hz, double tolerance) {
  if (std::isnan(hz)) return -1;  // most windows: checked once, not per entry
  int best = -1;
  double best_error = tolerance;
  for (size_t i = 0; i < std::size(table); ++i) {
    const double error = std::fabs(hz / table[i] - 1);
    if (error < best_error) {
      best_error = error;
      best = static_cast<int>(i);
    }
  }
  return best;
}

}  // namespace halvik
