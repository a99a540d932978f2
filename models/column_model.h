// The column model: record length detection and contexts from the column above.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"

namespace korvex {

// Fixed-length records: detects the record length and predicts from the column; kInputs inputs. Also called by the
// audio model.
class ColumnModel {
 public:
  static constexpr int kMaps = 4, kContextsPerMap = 3;
  static constexpr int kInputs = kMaps * kContextsPerMap * HashedContextMap::kInputsPerContext;
  explicit ColumnModel(CodingState& state) : state_(state) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  std::unique_ptr<HashedContextMap> maps_[kMaps];
  ColumnState column_;
  // Zero-filled and large, so made with the maps.
  std::unique_ptr<ColumnTables> tables_;
};

}  // namespace korvex
