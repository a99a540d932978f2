// The dynamic Markov graph model of bit-level states.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"
#include "models/byte_contexts.h"

namespace korvex {

// Dynamic Markov graph of bit-level states grown by cloning; 2 inputs: the
// node's history and its counts.
class MarkovGraphModel {
 public:
  static constexpr int kInputs = 2;
  explicit MarkovGraphModel(CodingState& state) : state_(state) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  MarkovGraph graph_;
  std::unique_ptr<HistoryMap> map_;
};

}  // namespace korvex
