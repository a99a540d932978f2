// The lexical model: words, numbers, lines and punctuation of text.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// Words, numbers, lines and punctuation of text; kInputs inputs.
class LexicalModel {
 public:
  using Map = LazyContextMap<lexicalContextCount>;
  static constexpr int kInputs = Map::kInputs;
  // 44 slots although only 38 are set: the map is sized for them.
  explicit LexicalModel(CodingState& state) : state_(state), map_(state, 0x100000, 44) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  Map map_;
  LexicalState lexicalState_;
};

}  // namespace korvex
