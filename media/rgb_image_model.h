// The colour image model: 24-bit pixels (after the colour deltas) from their neighbours.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"

namespace korvex {

// Contexts of a 24-bit pixel byte, computed at the byte boundary from the
// same channel of the neighbouring pixels (3 bytes per pixel, rowBytes per row).
struct RgbImageContexts {
  uint32_t hashed[13];
  int direct[9];  // the tenth direct map keeps context 0
};
void rgbImageContexts(const CodingState& s, int rowBytes, RgbImageContexts& out);

// Predicts the bytes of Image24b blocks (after the colour deltas); exclusive:
// kInputs inputs and the mixer's four selectors.
class RgbImageModel {
 public:
  static constexpr int kDirect = 10, kContexts = 13;
  static constexpr int kInputs = kDirect * DirectContextMap::kInputs + kContexts * HashedContextMap::kInputsPerContext;
  explicit RgbImageModel(CodingState& state) : state_(state) {}
  void addPredictions(NeuralMixer& mixer, int rowBytes);

 private:
  CodingState& state_;
  std::unique_ptr<HashedContextMap> map_;
  std::unique_ptr<DirectContextMap> direct_[kDirect];
  int pixelPhase_ = 0;  // bits modulo 24, counted only inside this model
};

}  // namespace korvex
