#pragma once
#include <memory>

#include "engine/aligned_array.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"

// Predicts from the byte that followed the most recent earlier occurrence of
// the last few bytes. Adds 3 inputs; returns the current match length.
class MatchFinder {
 public:
  int addPredictions(NeuralMixer& mixer);

 private:
  // State is the implementer's.
};

extern MatchFinder matchFinder;
