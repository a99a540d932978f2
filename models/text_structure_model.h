#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts_b.h"

// Letter/separator classes and bracket, markup and symbol scores; 84 inputs.
class TextStructureModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> map_;
  TextStructureState state_;
};

extern TextStructureModel textStructureModel;
