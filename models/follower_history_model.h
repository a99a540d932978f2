// The follower history model: what followed the last bytes before.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/byte_contexts.h"
#include "models/lazy_context_map.h"

namespace korvex {

// What followed the last one, two and three bytes before; kInputs inputs.
class FollowerHistoryModel {
 public:
  using Map = LazyContextMap<9>;
  static constexpr int kInputs = Map::kInputs;
  explicit FollowerHistoryModel(CodingState& state) : state_(state), map_(state, 0x10000) {}
  void addPredictions(NeuralMixer& mixer);

 private:
  CodingState& state_;
  Map map_;
  // Made with the first contexts: a session that codes nothing with the
  // models (level 0, an empty archive) does not clear 200 KB for them.
  std::unique_ptr<FollowerTables> tables_;
};

}  // namespace korvex
