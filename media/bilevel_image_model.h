// The bilevel image model: 1-bit pixels from their neighbours.
#pragma once
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"

namespace korvex {

// Pixels of the current row and the three above it, newest in bit 0. In
// up1..up3 bit 8 is the pixel directly above the one being predicted.
struct BilevelRows {
  uint32_t current, up1, up2, up3;
};

// The eight neighbourhood contexts and the constant ninth (always 0).
void bilevelContexts(const BilevelRows& r, int cxt[9]);

// Predicts Image1b pixels bit by bit; adds kInputs inputs (one per context)
// and leaves the selectors and the order contexts to the core.
class BilevelImageModel {
 public:
  static constexpr int kInputs = 9;
  explicit BilevelImageModel(CodingState& state) : state_(state) {}
  void addPredictions(NeuralMixer& mixer, int rowBytes);
  const BilevelRows& rows() const { return rows_; }

 private:
  CodingState& state_;
  AlignedArray<uint8_t> states_;  // bit histories, shared by all nine contexts
  std::unique_ptr<HistoryMap> maps_[kInputs];
  BilevelRows rows_{};
  int cxt_[9] = {};
};

}  // namespace korvex
