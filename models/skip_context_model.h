// The skip context model: non-adjacent byte pairs and masked recent bytes.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// Non-adjacent byte pairs, masked recent bytes and the core model's confidences; kInputs inputs.
class SkipContextModel {
 public:
  using Map = LazyContextMap<40>;
  static constexpr int kInputs = Map::kInputs;
  explicit SkipContextModel(CodingState& state) : state_(state), map_(state, 0x20000) {}
  void addPredictions(NeuralMixer& mixer, int matchLengthLog, int contextOrder);

 private:
  CodingState& state_;
  Map map_;
};

}  // namespace korvex
