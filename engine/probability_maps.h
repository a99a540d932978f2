// Adaptive maps from a bit history or a context to a probability.
#pragma once
#include <cstdint>

#include "common/aligned_array.h"
#include "engine/coding_state.h"

namespace korvex {

// Learners that turn a small context into a probability. All train lazily:
// a call first trains what the previous call selected, with lastBit.

class HistoryMap {
 public:
  HistoryMap(CodingState& state, int n);
  int predict(int cx);  // 12-bit probability
  uint32_t entry(int i) const { return entries_[i]; }

 private:
  CodingState& state_;
  AlignedArray<uint32_t> entries_;
  int selected_ = 0;
};

// One ProbabilityRefiner step on a table of 33-entry curves: trains the pair
// at selected with lastBit, then selects and interpolates the pair for pr in
// the curve starting at row.
int refineCurve(uint16_t* entries, int& selected, int pr, int row, int bit);

// The step's two halves, for callers that run several refiners at once.
// The target's bias lets an entry reach 65535 without ever passing it.
inline int curveTarget(int bit) { return bit ? 65662 : 0; }
inline void trainCurvePair(uint16_t* e, int target) {
  e[0] = static_cast<uint16_t>(e[0] + ((target - e[0]) >> 7));
  e[1] = static_cast<uint16_t>(e[1] + ((target - e[1]) >> 7));
}
// s is the stretched probability, logit(pr).
inline int interpolateCurve(const uint16_t* entries, int& selected, int row, int s) {
  selected = row + ((s + 2048) >> 7);
  const uint16_t* e = entries + selected;
  const int w = s & 127;
  return (e[0] * (128 - w) + e[1] * w) >> 11;
}

class ProbabilityRefiner {
 public:
  ProbabilityRefiner(CodingState& state, int n);
  int refine(int pr, int cx);
  uint16_t entry(int i) const { return entries_[i]; }

 private:
  CodingState& state_;
  AlignedArray<uint16_t> entries_;
  int selected_ = 0;
};

class CountedRefiner {
 public:
  CountedRefiner(CodingState& state, int n);
  int refine(int pr, int cx, int limit);
  uint32_t entry(int i) const { return entries_[i]; }

 private:
  void setUp(int cx);

  CodingState& state_;
  AlignedArray<uint32_t> entries_;
  FirstUseMarks unused_;
  uint32_t curve_[24];
  int selected_ = 0;
};

// Shared by HistoryMap and CountedRefiner: moves entry t towards lastBit.
void trainCountedEntry(uint32_t& t, int limit, int bit);

}  // namespace korvex
