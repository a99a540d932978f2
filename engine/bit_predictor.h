#pragma once
#include <memory>

#include "engine/probability_maps.h"

// Runs the core model after every coded bit and refines its output with
// seven ProbabilityRefiners.
class BitPredictor {
 public:
  int probability = 2048;
  void update();

 private:
  std::unique_ptr<ProbabilityRefiner> refiners_[7];
};
