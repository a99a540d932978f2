#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts_b.h"

// Words, numbers, lines and punctuation of text; 228 inputs.
class LexicalModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> map_;
  LexicalState state_;
};

extern LexicalModel lexicalModel;
