#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"
#include "models/general_contexts_b.h"

// Dynamic Markov graph of bit-level states grown by cloning; 2 inputs.
class MarkovGraphModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  MarkovGraph graph_;
  std::unique_ptr<HistoryMap> map_;
};

extern MarkovGraphModel markovGraphModel;
