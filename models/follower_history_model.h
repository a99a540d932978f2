#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// What followed the last one, two and three bytes before; 54 inputs.
class FollowerHistoryModel {
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern FollowerHistoryModel followerHistoryModel;
