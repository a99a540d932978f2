#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// Dynamic Markov graph of bit-level states grown by cloning; 2 inputs.
class MarkovGraphModel {
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern MarkovGraphModel markovGraphModel;
