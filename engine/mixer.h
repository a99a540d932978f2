// The gated neural mixer that combines the models' predictions.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "common/assert.h"
#include "engine/coding_state.h"
#include "engine/kernels.h"

namespace korvex {

// Gated mixer: S selectors each pick one of M weight sets over n inputs; a
// second-layer mixer (when S > 1) combines the S outputs.
class NeuralMixer {
 public:
  NeuralMixer(CodingState& state, int n, int m, int s, int w0);

  void addInput(int x) {
    KORVEX_ASSERT(inputCount_ < padded_);
    inputs_[inputCount_++] = static_cast<int16_t>(x);
  }
  void setContext(int cx, int range) { setContexts(&cx, &range, 1); }
  // setContext(cx[j], ranges[j]) for j < n, with the fields read once: the
  // compiler reloads them after every store of the one-at-a-time form.
  void setContexts(const int* cx, const int* ranges, int n) {
    int base = rangeBase_, count = selectedCount_;
    int16_t* const weights = weights_.data();
    const ptrdiff_t padded = padded_;
    int16_t** const sets = sets_.get();
    int* const selected = selected_.get();
    for (int j = 0; j < n; ++j, ++count) {
      const int set = base + cx[j];
      sets[count] = weights + set * padded;
      selected[count] = set;
      base += ranges[j];
    }
    selectedCount_ = count;
    rangeBase_ = base;
  }
  int mix();
  void update();

  int inputCount() const { return inputCount_; }
  int16_t input(int i) const { return inputs_[i]; }
  int16_t weight(int i) const { return weights_[i]; }
  int selected(int j) const { return selected_[j]; }
  int selectedCount() const { return selectedCount_; }

 private:
  friend class HashedContextMap;  // writes its six inputs per context directly

  CodingState& state_;
  Kernels kernels_;
  int n_, m_, s_, padded_;
  AlignedArray<int16_t, 16> inputs_;
  AlignedArray<int16_t, 16> weights_;
  std::unique_ptr<int[]> selected_;
  // The selected sets' weights, found once here rather than in mix and update.
  std::unique_ptr<int16_t*[]> sets_;
  std::unique_ptr<int[]> outputs_;
  int selectedCount_ = 0;
  int rangeBase_ = 0;
  int inputCount_ = 0;
  std::unique_ptr<NeuralMixer> next_;
};

}  // namespace korvex
