#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts.h"

// Fixed-length records: detects the record length and predicts from the column; 72 inputs. Also called by the audio model.
class ColumnModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> maps_[4];
  ColumnState state_;
};

extern ColumnModel columnModel;
