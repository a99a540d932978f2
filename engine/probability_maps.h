#pragma once
#include <cstdint>

#include "engine/aligned_array.h"

// Learners that turn a small context into a probability. All train lazily:
// a call first trains what the previous call selected, with lastBit.

class HistoryMap {
 public:
  explicit HistoryMap(int n);
  int predict(int cx);  // 12-bit probability
  uint32_t entry(int i) const { return entries_[i]; }

 private:
  AlignedArray<uint32_t> entries_;
  int selected_ = 0;
};

// One ProbabilityRefiner step on a table of 33-entry curves: trains the pair
// at selected with lastBit, then selects and interpolates the pair for pr in
// the curve starting at row.
int refineCurve(uint16_t* entries, int& selected, int pr, int row);

class ProbabilityRefiner {
 public:
  explicit ProbabilityRefiner(int n);
  int refine(int pr, int cx);
  uint16_t entry(int i) const { return entries_[i]; }

 private:
  AlignedArray<uint16_t> entries_;
  int selected_ = 0;
};

class CountedRefiner {
 public:
  explicit CountedRefiner(int n);
  int refine(int pr, int cx, int limit);
  uint32_t entry(int i) const { return entries_[i]; }

 private:
  AlignedArray<uint32_t> entries_;
  int selected_ = 0;
};

// Shared by HistoryMap and CountedRefiner: moves entry t towards lastBit.
void trainCountedEntry(uint32_t& t, int limit);
