// The x86 code model: instruction structure in Exe blocks.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// Instruction structure of x86 code in Exe blocks; kInputs inputs.
class X86CodeModel {
 public:
  using Map = LazyContextMap<14>;
  static constexpr int kInputs = Map::kInputs;
  explicit X86CodeModel(CodingState& state) : state_(state), map_(state, 0x10000) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  Map map_;
};

}  // namespace korvex
