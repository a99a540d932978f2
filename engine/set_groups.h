// Splits a list of weight sets into groups of at most eight, for the several-set kernels.
#pragma once
#include <type_traits>

namespace korvex {

// Calls run(std::integral_constant<int, S>(), first) for the weight sets
// first .. first + S - 1, in order, in groups of at most eight, so that a
// kernel can keep one group's sums or errors in registers.
template <typename Run>
inline void inGroupsOfEight(int sets, Run&& run) {
  int first = 0;
  for (; sets >= 8; sets -= 8, first += 8) run(std::integral_constant<int, 8>(), first);
  switch (sets) {
    case 7: run(std::integral_constant<int, 7>(), first); break;
    case 6: run(std::integral_constant<int, 6>(), first); break;
    case 5: run(std::integral_constant<int, 5>(), first); break;
    case 4: run(std::integral_constant<int, 4>(), first); break;
    case 3: run(std::integral_constant<int, 3>(), first); break;
    case 2: run(std::integral_constant<int, 2>(), first); break;
    case 1: run(std::integral_constant<int, 1>(), first); break;
    default: break;
  }
}

}  // namespace korvex
