// The separator distance model: distances to the last NUL, space and line break.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// The last byte with the distances to the last NUL, space and line break; kInputs inputs.
class SeparatorDistanceModel {
 public:
  using Map = LazyContextMap<3>;
  static constexpr int kInputs = Map::kInputs;
  explicit SeparatorDistanceModel(CodingState& state) : state_(state), map_(state, 0x10000) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  Map map_;
  SeparatorPositions positions_;
};

}  // namespace korvex
