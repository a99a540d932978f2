// Declarations of every instruction-set-specific kernel: the mixer's dot
// products and weight updates and the context maps' input stage and
// checksum compare. Scalar forms (kernels_scalar.cpp) are the definition;
// the SSE2, AVX2 and MMX forms (kernels_sse2.cpp, kernels_avx2.cpp,
// kernels_mmx.cpp) must match them bit for bit.
#pragma once
#include <cstdint>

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

// Context map kernels (HashedContextMap). The inputs of a group of up to
// eight contexts from their fields, gathered in five rows of eight,
// g[8 * row + j] for context j: the run byte, the run strength, the 12-bit
// logit of the state's probability, that probability, and the state's
// empty counts (1: no zeros, 2: no ones). Writes six inputs per context,
// context after context, for the first `lanes` contexts, at bit position
// `bit` of the byte coded so far `partial`; with `whole` it may write all
// eight contexts' (the caller has room behind the last one). g is 16-byte
// aligned. One call per group: a call per map, over all its groups, costs
// more in the bit loop (measured: 3% more instructions at level 5).
void contextInputsScalar(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out);
void contextInputsSse2(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out);
void contextInputsAvx2(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out);
// The slots of a 16-byte aligned bucket whose 16-bit checksum (the first
// seven 16-bit words) equals `checksum`: bits 2j and 2j + 1 stand for slot j.
unsigned checksumHitsScalar(const uint8_t* bucket, uint16_t checksum);
unsigned checksumHitsSse2(const uint8_t* bucket, uint16_t checksum);
unsigned checksumHitsAvx2(const uint8_t* bucket, uint16_t checksum);

// The definition of one context's six inputs (context j of g, as above):
// the run byte's next bit while the run byte agrees with the byte so far,
// signed by that bit and weighted by the run strength; then from the
// state's probability q (8 bits) and logit t (10 bits): t, 2q - 255, and
// three inputs that are not 0 only when one of the state's counts is 0.
inline void contextInputsOfOne(const int16_t* g, int j, int bit, int partial, int16_t* out) {
  const int r = g[j], st = g[8 + j], t = g[16 + j] >> 2, q8 = g[24 + j] >> 4, f = g[32 + j];
  const bool agrees = ((r + 256) >> (8 - bit)) == partial;
  const int run = agrees ? ((r >> (7 - bit)) & 1 ? st : -st) : 0;
  const int z0 = f & 1, z1 = (f >> 1) & 1;
  out[0] = static_cast<int16_t>(run);
  out[1] = static_cast<int16_t>(t);
  out[2] = static_cast<int16_t>(2 * q8 - 255);
  out[3] = static_cast<int16_t>((z0 ? t : 0) - (z1 ? t : 0));
  out[4] = static_cast<int16_t>((z0 ? q8 : 0) - (z1 ? 255 - q8 : 0));
  out[5] = static_cast<int16_t>((z1 ? q8 : 0) - (z0 ? 255 - q8 : 0));
}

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
  // The context maps run their SSE2 forms in every program: there are no
  // MMX forms, and in korvex the AVX2 forms through the table (an indirect
  // call per group of eight contexts) took about 4% more instructions at
  // level 5 than the SSE2 forms called directly.
  void contextInputs(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out) const {
    contextInputsSse2(g, lanes, bit, partial, whole, out);
  }
  unsigned checksumHits(const uint8_t* bucket, uint16_t checksum) const { return checksumHitsSse2(bucket, checksum); }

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

}  // namespace korvex
