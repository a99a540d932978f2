// A probability with a hit count that slows its learning, shared by the maps and refiners.
#pragma once
#include <cstdint>

#include "engine/numeric.h"

namespace korvex {

// Entry layout shared by HistoryMap, CountedRefiner and the context maps'
// per-state maps: bits 10..31 the probability of a 1 (units of 2^-22),
// bits 0..9 the hit count.
inline void trainCountedEntryInline(uint32_t& t, int limit, int bit) {
  uint32_t k = t & 1023;
  int32_t p = static_cast<int32_t>(t >> 10);
  uint32_t base = static_cast<int>(k) < limit ? t + 1 : (t & ~1023u) | static_cast<uint32_t>(limit);
  int32_t error = ((bit << 22) - p) >> 3;
  // Wrapping multiply; the product is within range for every reachable entry.
  uint32_t step = (static_cast<uint32_t>(error) * static_cast<uint32_t>(reciprocal(static_cast<int>(k)))) & ~1023u;
  t = base + step;
}

}  // namespace korvex
