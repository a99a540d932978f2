#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts.h"

// Non-adjacent byte pairs, masked recent bytes and the core model's confidences; 240 inputs.
class SkipContextModel {
 public:
  void addPredictions(NeuralMixer& mixer, int matchLengthLog, int contextOrder);

 private:
  std::unique_ptr<HashedContextMap> map_;
};

extern SkipContextModel skipContextModel;
