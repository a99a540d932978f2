// The gated neural mixer: weight-set selection, mixing and training.
#include "engine/mixer.h"

#include "engine/numeric.h"

namespace korvex {

namespace {
// The error (target minus output, 12 bits) is scaled by 7 before it trains
// the weights: the largest whole factor that keeps it, at most 4095 * 7 =
// 28665, in the 16 bits the kernels multiply by. Fixed by the format.
constexpr int learningRate = 7;
}  // namespace

const MixerKernels sse2Kernels = {"sse2", dotProductSse2, trainWeightsSse2, dotProductsSse2, trainWeightSetsSse2};
const MixerKernels avx2Kernels = {"avx2", dotProductAvx2, trainWeightsAvx2, dotProductsAvx2, trainWeightSetsAvx2};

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
  sets_.reset(new int16_t*[slots]());
  outputs_.reset(new int[slots]);
  for (int j = 0; j < slots; ++j) outputs_[j] = 2048;
  if (s > 1) next_.reset(new NeuralMixer(state, s, 1, 1, 0));
}

void NeuralMixer::update() {
  const int target = state_.lastBit << 12;
  // Sets whose error is 0 would not move; the rest train in one pass. The
  // fields are read once: the calls could change them as far as the
  // compiler knows.
  int16_t* const inputs = inputs_.data();
  int16_t* const* const chosen = sets_.get();
  const int* const outputs = outputs_.get();
  const int count = selectedCount_, k = inputCount_;
  int16_t* sets[8];
  int errors[8];
  int n = 0;
  if (count <= 8) {
    // Without branches: every set is written, the count moves past it only
    // when its error is not 0.
    for (int j = 0; j < count; ++j) {
      const int err = (target - outputs[j]) * learningRate;
      sets[n] = chosen[j];
      errors[n] = err;
      n += err != 0;
    }
  } else {
    for (int j = 0; j < count; ++j) {
      const int err = (target - outputs[j]) * learningRate;
      if (err == 0) continue;
      sets[n] = chosen[j];
      errors[n++] = err;
      if (n == 8) {
        kernels_.trainWeightSets(inputs, sets, errors, n, k);
        n = 0;
      }
    }
  }
  if (n > 0) kernels_.trainWeightSets(inputs, sets, errors, n, k);
  inputCount_ = 0;
  rangeBase_ = 0;
  selectedCount_ = 0;
}

int NeuralMixer::mix() {
  int16_t* inputs = inputs_.data();
  int count = inputCount_;
  while (count & 7) inputs[count++] = 0;
  inputCount_ = count;
  if (next_) {
    // The second layer's update, addInput, setContext(0, 1) and mix,
    // written out: its inputs go straight into its array, and its dot
    // product starts once the last of them is there.
    NeuralMixer& layer = *next_;
    // Its update: one set (set 0), so no list of sets to build.
    {
      const int err = ((state_.lastBit << 12) - layer.outputs_[0]) * learningRate;
      if (err != 0 && layer.inputCount_ > 0)
        kernels_.trainWeights(layer.inputs_.data(), layer.weights_.data(), layer.inputCount_, err);
    }
    int16_t* second = layer.inputs_.data();
    const int16_t* const* const chosen = sets_.get();
    int* const outputs = outputs_.get();
    const int selected = selectedCount_;
    for (int first = 0; first < selected; first += 8) {
      int sums[8] = {};  // filled by the kernel; GCC cannot see that through the table
      const int n = selected - first < 8 ? selected - first : 8;
      kernels_.dotProducts(inputs, chosen + first, n, count, sums);
      for (int j = 0; j < n; ++j) {
        const int out = logistic(sums[j] >> 5);
        outputs[first + j] = out;
        second[first + j] = static_cast<int16_t>(logit(out));
      }
    }
    int k = selected;
    while (k & 7) second[k++] = 0;
    layer.inputCount_ = k;
    layer.selected_[0] = 0;
    layer.sets_[0] = layer.weights_.data();
    layer.selectedCount_ = 1;
    layer.rangeBase_ = 1;
    // A single-selector mixer reads weight set 0 whatever was selected.
    layer.outputs_[0] = logistic(kernels_.dotProduct(second, layer.weights_.data(), k) >> 8);
    return layer.outputs_[0];
  }
  outputs_[0] = logistic(kernels_.dotProduct(inputs, weights_.data(), count) >> 8);
  return outputs_[0];
}

}  // namespace korvex
