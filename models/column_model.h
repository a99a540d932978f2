#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// Fixed-length records: detects the record length and predicts from the column; 72 inputs. Also called by the audio model.
class ColumnModel {
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern ColumnModel columnModel;
