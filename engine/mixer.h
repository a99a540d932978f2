#pragma once
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/coding_state.h"

namespace korvex {

// Mixer kernels. k is rounded up to a multiple of 8; arrays are 16-byte
// aligned and hold that many elements. The scalar forms are the definition;
// the vector forms must match them bit for bit.
int dotProductScalar(const int16_t* x, const int16_t* w, int k);
void trainWeightsScalar(const int16_t* x, int16_t* w, int k, int e);
int dotProductSse2(const int16_t* x, const int16_t* w, int k);
void trainWeightsSse2(const int16_t* x, int16_t* w, int k, int e);
int dotProductMmx(const int16_t* x, const int16_t* w, int k);
void trainWeightsMmx(const int16_t* x, int16_t* w, int k, int e);

// The same for several weight sets over one input array, read once:
// sums[j] = dotProduct(x, w[j], k); trainWeights(x, w[j], k, e[j]) for j in
// order. Results equal the single-set kernels', also when sets repeat.
void dotProductsScalar(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsScalar(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
void dotProductsSse2(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsSse2(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
void dotProductsMmx(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsMmx(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);

// The kernels this program was built with.
#if defined(KORVEX_KERNEL_MMX)
inline int dotProduct(const int16_t* x, const int16_t* w, int k) { return dotProductMmx(x, w, k); }
inline void trainWeights(const int16_t* x, int16_t* w, int k, int e) { trainWeightsMmx(x, w, k, e); }
inline void dotProducts(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  dotProductsMmx(x, w, sets, k, sums);
}
inline void trainWeightSets(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  trainWeightSetsMmx(x, w, e, sets, k);
}
#else
inline int dotProduct(const int16_t* x, const int16_t* w, int k) { return dotProductSse2(x, w, k); }
inline void trainWeights(const int16_t* x, int16_t* w, int k, int e) { trainWeightsSse2(x, w, k, e); }
inline void dotProducts(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  dotProductsSse2(x, w, sets, k, sums);
}
inline void trainWeightSets(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  trainWeightSetsSse2(x, w, e, sets, k);
}
#endif

// Gated mixer: S selectors each pick one of M weight sets over n inputs; a
// second-layer mixer (when S > 1) combines the S outputs.
class NeuralMixer {
 public:
  NeuralMixer(CodingState& state, int n, int m, int s, int w0);

  void addInput(int x) { inputs_[inputCount_++] = static_cast<int16_t>(x); }
  void setContext(int cx, int range) {
    selected_[selectedCount_++] = rangeBase_ + cx;
    rangeBase_ += range;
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
  int n_, m_, s_, padded_;
  AlignedArray<int16_t, 16> inputs_;
  AlignedArray<int16_t, 16> weights_;
  std::unique_ptr<int[]> selected_;
  std::unique_ptr<int[]> outputs_;
  int selectedCount_ = 0;
  int rangeBase_ = 0;
  int inputCount_ = 0;
  std::unique_ptr<NeuralMixer> next_;
};

}  // namespace korvex
