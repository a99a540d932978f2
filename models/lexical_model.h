#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// Words, numbers, lines and punctuation of text; 228 inputs.
class LexicalModel {
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern LexicalModel lexicalModel;
