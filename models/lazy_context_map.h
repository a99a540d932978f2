// A hashed context map made on first use: the shape most general models share.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"

namespace korvex {

// The shape most general models share: one HashedContextMap of
// baseBytes << level bytes, made on the first call, given the model's
// contexts at each byte boundary and mixed at every bit.
template <int Contexts>
class LazyContextMap {
 public:
  static constexpr int kInputs = Contexts * HashedContextMap::kInputsPerContext;
  LazyContextMap(CodingState& state, int baseBytes, int slots = Contexts)
      : state_(state), baseBytes_(baseBytes), slots_(slots) {}

  // fill(out) writes the Contexts values of a byte boundary.
  template <typename Fill>
  void addPredictions(NeuralMixer& mixer, Fill fill) {
    if (!map_) map_ = std::make_unique<HashedContextMap>(state_, baseBytes_ << state_.level, slots_);
    if (state_.bitPosition == 0) {
      uint32_t cx[Contexts];
      fill(cx);
      for (uint32_t c : cx) map_->setContext(c);
    }
    map_->mix(mixer);
  }

 private:
  CodingState& state_;
  int baseBytes_;
  int slots_;
  std::unique_ptr<HashedContextMap> map_;
};

}  // namespace korvex
