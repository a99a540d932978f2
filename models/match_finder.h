// The match finder: predicts the byte that followed the last occurrence of the recent bytes.
#pragma once
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"

namespace korvex {

// Predicts from the byte that followed the most recent earlier occurrence of
// the last few bytes. Adds kInputs inputs; returns the current match length.
class MatchFinder {
 public:
  static constexpr int kInputs = 2 + DirectContextMap::kInputs;  // strength and length, byte counts
  explicit MatchFinder(CodingState& state) : state_(state) {}
  int addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  void findMatch();

  AlignedArray<int32_t> positions_;
  std::unique_ptr<DirectContextMap> byteCountMap_;
  uint32_t hash_ = 0;
  uint32_t hashMask_ = 0;
  int matchPointer_ = 0;
  int matchLength_ = 0;
  int reportedLength_ = 0;
};

}  // namespace korvex
