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
  CodingState& state_;
  AlignedArray<uint32_t> entries_;
  int selected_ = 0;
};

// Shared by HistoryMap and CountedRefiner: moves entry t towards lastBit.
void trainCountedEntry(uint32_t& t, int limit, int bit);

}  // namespace korvex
