// The text structure model: letter and separator classes, brackets, markup.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// Letter/separator classes and bracket, markup and symbol scores; kInputs inputs.
class TextStructureModel {
 public:
  using Map = LazyContextMap<textStructureContextCount>;
  static constexpr int kInputs = Map::kInputs;
  explicit TextStructureModel(CodingState& state) : state_(state), map_(state, 0x10000) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  Map map_;
  TextStructureState structure_;
};

}  // namespace korvex
