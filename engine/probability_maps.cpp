// Adaptive maps from a bit history or a context to a probability.
#include "engine/probability_maps.h"

#include <cstring>

#include "engine/counted_entry.h"
#include "engine/numeric.h"

namespace korvex {

void trainCountedEntry(uint32_t& t, int limit, int bit) { trainCountedEntryInline(t, limit, bit); }

HistoryMap::HistoryMap(CodingState& state, int n) : state_(state), entries_(state.memory, n) {
  for (int i = 0; i < n; ++i) entries_[i] = 0x80000000u;
}

int HistoryMap::predict(int cx) {
  trainCountedEntryInline(entries_[selected_], 1023, state_.lastBit);
  selected_ = cx;
  return static_cast<int>(entries_[cx] >> 20);
}

ProbabilityRefiner::ProbabilityRefiner(CodingState& state, int n) : state_(state), entries_(state.memory, n * 33) {
  uint16_t curve[33];
  for (int j = 0; j < 33; ++j) curve[j] = static_cast<uint16_t>(logistic((j - 16) * 128) * 16);
  uint16_t* e = entries_.data();
  for (int c = 0; c < n; ++c, e += 33)
    for (int j = 0; j < 33; ++j) e[j] = curve[j];
}

int refineCurve(uint16_t* entries, int& selected, int pr, int row, int bit) {
  trainCurvePair(entries + selected, curveTarget(bit));
  return interpolateCurve(entries, selected, row, logit(pr));
}

int ProbabilityRefiner::refine(int pr, int cx) {
  return refineCurve(entries_.data(), selected_, pr, 33 * cx, state_.lastBit);
}

CountedRefiner::CountedRefiner(CodingState& state, int n)
    : state_(state), entries_(state.memory, n * 24), unused_(n > 0 ? n : 1) {
  for (int j = 0; j < 24; ++j) {
    int centre = ((8192 * j + 4096) / 48) - 2048;
    curve_[j] = (static_cast<uint32_t>(logistic(centre)) << 20) | 6;
  }
  // Row 0 holds the entry the first step trains, before any is selected.
  if (n > 0) setUp(0);
}

// Context cx's curve starts as the logistic curve the first time cx is
// seen: the same values as if the whole table started that way.
inline void CountedRefiner::setUp(int cx) {
  if (unused_.first(cx)) std::memcpy(entries_.data() + 24 * cx, curve_, sizeof curve_);
}

int CountedRefiner::refine(int pr, int cx, int limit) {
  trainCountedEntryInline(entries_[selected_], limit, state_.lastBit);
  setUp(cx);
  int s = (logit(pr) + 2048) * 23;
  int lo = 24 * cx + (s >> 12);
  uint32_t w = static_cast<uint32_t>(s & 4095);
  // Only the nearer of the two entries learns from the coming bit.
  selected_ = lo + static_cast<int>(w >> 11);
  const uint32_t* e = entries_.data() + lo;
  return static_cast<int>((w * (e[1] >> 13) + (4096 - w) * (e[0] >> 13)) >> 19);
}

}  // namespace korvex
