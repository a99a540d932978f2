#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/coding_state.h"

namespace korvex {

// Mixer kernels. k is rounded up to a multiple of 8; arrays are 16-byte
// aligned and hold that many elements. The scalar forms are the definition;
// the vector forms must match them bit for bit. The AVX2 forms may run only
// on a CPU that has AVX2 (cpuHasAvx2).
int dotProductScalar(const int16_t* x, const int16_t* w, int k);
void trainWeightsScalar(const int16_t* x, int16_t* w, int k, int e);
int dotProductSse2(const int16_t* x, const int16_t* w, int k);
void trainWeightsSse2(const int16_t* x, int16_t* w, int k, int e);
int dotProductMmx(const int16_t* x, const int16_t* w, int k);
void trainWeightsMmx(const int16_t* x, int16_t* w, int k, int e);
int dotProductAvx2(const int16_t* x, const int16_t* w, int k);
void trainWeightsAvx2(const int16_t* x, int16_t* w, int k, int e);

// The same for several weight sets over one input array, read once:
// sums[j] = dotProduct(x, w[j], k); trainWeights(x, w[j], k, e[j]) for j in
// order. Results equal the single-set kernels', also when sets repeat.
void dotProductsScalar(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsScalar(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
void dotProductsSse2(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsSse2(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
void dotProductsMmx(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsMmx(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
void dotProductsAvx2(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
void trainWeightSetsAvx2(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);

// One set of kernels, for the program that picks them at run time.
struct MixerKernels {
  const char* name;
  int (*dotProduct)(const int16_t* x, const int16_t* w, int k);
  void (*trainWeights)(const int16_t* x, int16_t* w, int k, int e);
  void (*dotProducts)(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums);
  void (*trainWeightSets)(const int16_t* x, int16_t* const* w, const int* e, int sets, int k);
};
extern const MixerKernels sse2Kernels;
extern const MixerKernels avx2Kernels;

bool cpuHasAvx2();
// AVX2 kernels on a CPU that has them, SSE2 otherwise. Chosen on the first
// call (thread-safe) and the same for the rest of the process.
const MixerKernels& mixerKernels();

// The kernels this program runs. The named programs are built with one set
// and call it directly; korvex (KORVEX_KERNEL_AUTO) goes through the table
// chosen for the CPU, which each mixer looks up once.
class Kernels {
 public:
#if defined(KORVEX_KERNEL_AUTO)
  int dotProduct(const int16_t* x, const int16_t* w, int k) const { return table_.dotProduct(x, w, k); }
  void trainWeights(const int16_t* x, int16_t* w, int k, int e) const { table_.trainWeights(x, w, k, e); }
  void dotProducts(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) const {
    table_.dotProducts(x, w, sets, k, sums);
  }
  void trainWeightSets(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) const {
    table_.trainWeightSets(x, w, e, sets, k);
  }

 private:
  const MixerKernels& table_ = mixerKernels();
#elif defined(KORVEX_KERNEL_MMX)
  int dotProduct(const int16_t* x, const int16_t* w, int k) const { return dotProductMmx(x, w, k); }
  void trainWeights(const int16_t* x, int16_t* w, int k, int e) const { trainWeightsMmx(x, w, k, e); }
  void dotProducts(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) const {
    dotProductsMmx(x, w, sets, k, sums);
  }
  void trainWeightSets(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) const {
    trainWeightSetsMmx(x, w, e, sets, k);
  }
#else
  int dotProduct(const int16_t* x, const int16_t* w, int k) const { return dotProductSse2(x, w, k); }
  void trainWeights(const int16_t* x, int16_t* w, int k, int e) const { trainWeightsSse2(x, w, k, e); }
  void dotProducts(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) const {
    dotProductsSse2(x, w, sets, k, sums);
  }
  void trainWeightSets(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) const {
    trainWeightSetsSse2(x, w, e, sets, k);
  }
#endif
};

// Gated mixer: S selectors each pick one of M weight sets over n inputs; a
// second-layer mixer (when S > 1) combines the S outputs.
class NeuralMixer {
 public:
  NeuralMixer(CodingState& state, int n, int m, int s, int w0);

  void addInput(int x) { inputs_[inputCount_++] = static_cast<int16_t>(x); }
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
