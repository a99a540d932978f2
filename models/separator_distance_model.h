#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts.h"

// The last byte with the distances to the last NUL, space and line break; 18 inputs.
class SeparatorDistanceModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> map_;
  SeparatorPositions positions_;
};

extern SeparatorDistanceModel separatorDistanceModel;
