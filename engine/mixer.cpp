#include "engine/mixer.h"

#include "engine/numeric.h"

namespace korvex {

const MixerKernels sse2Kernels = {"sse2", dotProductSse2, trainWeightsSse2};
const MixerKernels avx2Kernels = {"avx2", dotProductAvx2, trainWeightsAvx2};

bool cpuHasAvx2() {
  // Also true only when the system saves the wide registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

const MixerKernels& mixerKernels() {
  static const MixerKernels* const chosen = cpuHasAvx2() ? &avx2Kernels : &sse2Kernels;
  return *chosen;
}

NeuralMixer::NeuralMixer(CodingState& state, int n, int m, int s, int w0)
    : state_(state), n_(n), m_(m), s_(s), padded_(0) {
  if (n > 0 && n <= 0x7FFFFFF8) {
    padded_ = (n + 7) & ~7;
    inputs_.create(state.memory, padded_);
    weights_.create(state.memory, padded_ * m);
    // The arrays arrive zeroed; only a non-zero start needs the pass.
    if (w0 != 0) {
      int16_t* w = weights_.data();
      for (int i = 0, total = padded_ * m; i < total; ++i) w[i] = static_cast<int16_t>(w0);
    }
  }
  int slots = s > 0 ? s : 1;
  selected_.reset(new int[slots]());
  outputs_.reset(new int[slots]);
  for (int j = 0; j < slots; ++j) outputs_[j] = 2048;
  if (s > 1) next_.reset(new NeuralMixer(state, s, 1, 1, 0));
}

void NeuralMixer::update() {
  const int target = state_.lastBit << 12;
  int16_t* inputs = inputs_.data();
  for (int j = 0; j < selectedCount_; ++j) {
    int err = (target - outputs_[j]) * 7;
    if (err != 0) kernels_.trainWeights(inputs, weights_.data() + selected_[j] * padded_, inputCount_, err);
  }
  inputCount_ = 0;
  rangeBase_ = 0;
  selectedCount_ = 0;
}

int NeuralMixer::mix() {
  int16_t* inputs = inputs_.data();
  while (inputCount_ & 7) inputs[inputCount_++] = 0;
  if (next_) {
    NeuralMixer& layer = *next_;
    layer.update();
    for (int j = 0; j < selectedCount_; ++j) {
      int s = kernels_.dotProduct(inputs, weights_.data() + selected_[j] * padded_, inputCount_);
      outputs_[j] = logistic(s >> 5);
      layer.addInput(logit(outputs_[j]));
    }
    layer.setContext(0, 1);
    return layer.mix();
  }
  // A single-selector mixer reads weight set 0 whatever was selected.
  int s = kernels_.dotProduct(inputs, weights_.data(), inputCount_);
  outputs_[0] = logistic(s >> 8);
  return outputs_[0];
}

}  // namespace korvex
