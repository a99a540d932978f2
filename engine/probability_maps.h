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

class ProbabilityRefiner {
 public:
  explicit ProbabilityRefiner(int n);
  int refine(int pr, int cx);
  uint16_t entry(int i) const { return entries_[i]; }
  // Starts loading the curve of context cx (both cache lines of its 66
  // bytes) and the pair to be trained; changes nothing.
  void prefetch(int cx) const {
    const char* row = reinterpret_cast<const char*>(entries_.data() + 33 * cx);
    __builtin_prefetch(row);
    __builtin_prefetch(row + 65);
    __builtin_prefetch(entries_.data() + selected_);
  }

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
