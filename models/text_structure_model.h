#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// Letter/separator classes and bracket, markup and symbol scores; 84 inputs.
class TextStructureModel {
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern TextStructureModel textStructureModel;
