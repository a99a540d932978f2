#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts.h"

// What followed the last one, two and three bytes before; 54 inputs.
class FollowerHistoryModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> map_;
  FollowerTables tables_;
};

extern FollowerHistoryModel followerHistoryModel;
