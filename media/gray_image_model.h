// The grey image model: 8-bit pixels from their neighbours.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"

namespace korvex {

// Contexts of an 8-bit pixel, computed at the byte boundary from its
// neighbours (one byte per pixel, rowBytes per row).
struct GrayImageContexts {
  uint32_t hashed[32];
  int direct[6];  // the seventh direct map keeps context 0
};
void grayImageContexts(const CodingState& s, int rowBytes, GrayImageContexts& out);

// Predicts the bytes of Image8b blocks; exclusive: kInputs inputs and the
// mixer's four selectors.
class GrayImageModel {
 public:
  static constexpr int kDirect = 7, kContexts = 32;
  static constexpr int kInputs = kDirect * DirectContextMap::kInputs + kContexts * HashedContextMap::kInputsPerContext;
  explicit GrayImageModel(CodingState& state) : state_(state) {}
  void addPredictions(NeuralMixer& mixer, int rowBytes);

 private:
  CodingState& state_;
  std::unique_ptr<HashedContextMap> map_;
  std::unique_ptr<DirectContextMap> direct_[kDirect];
  int pixelPhase_ = 0;  // bits modulo 8, counted only inside this model
};

}  // namespace korvex
