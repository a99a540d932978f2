// Mixer kernels on four 16-bit lanes, two vectors per group of eight. The
// multimedia state is cleared before returning so floating-point code that
// follows still works.
#include <cstdint>

#include "engine/kernels.h"

// Without this the compiler carries the 64-bit vectors in SSE registers; the
// kernels are meant to run on the MMX unit itself.
#pragma GCC push_options
#pragma GCC target("no-sse2")
#include <mmintrin.h>

namespace korvex {

int dotProductMmx(const int16_t* x, const int16_t* w, int k) {
  k = (k + 7) & ~7;
  const __m64* xv = reinterpret_cast<const __m64*>(x);
  const __m64* wv = reinterpret_cast<const __m64*>(w);
  __m64 sum0 = _mm_setzero_si64();
  __m64 sum1 = _mm_setzero_si64();
  for (int g = (k >> 2) - 2; g >= 0; g -= 2) {
    sum0 = _mm_add_pi32(sum0, _mm_srai_pi32(_mm_madd_pi16(xv[g], wv[g]), 8));
    sum1 = _mm_add_pi32(sum1, _mm_srai_pi32(_mm_madd_pi16(xv[g + 1], wv[g + 1]), 8));
  }
  __m64 sum = _mm_add_pi32(sum0, sum1);
  sum = _mm_add_pi32(sum, _mm_srli_si64(sum, 32));
  int result = _mm_cvtsi64_si32(sum);
  _mm_empty();
  return result;
}

void trainWeightsMmx(const int16_t* x, int16_t* w, int k, int e) {
  k = (k + 7) & ~7;
  const __m64* xv = reinterpret_cast<const __m64*>(x);
  __m64* wv = reinterpret_cast<__m64*>(w);
  const __m64 error = _mm_set1_pi16(static_cast<int16_t>(e));
  const __m64 one = _mm_set1_pi16(1);
  for (int g = (k >> 2) - 2; g >= 0; g -= 2) {
    __m64 a0 = _mm_adds_pi16(xv[g], xv[g]);
    __m64 a1 = _mm_adds_pi16(xv[g + 1], xv[g + 1]);
    a0 = _mm_srai_pi16(_mm_adds_pi16(_mm_mulhi_pi16(a0, error), one), 1);
    a1 = _mm_srai_pi16(_mm_adds_pi16(_mm_mulhi_pi16(a1, error), one), 1);
    wv[g] = _mm_adds_pi16(wv[g], a0);
    wv[g + 1] = _mm_adds_pi16(wv[g + 1], a1);
  }
  _mm_empty();
}

#pragma GCC pop_options

// Eight 64-bit registers hold no more than one set's sums: one set at a time.
void dotProductsMmx(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  for (int j = 0; j < sets; ++j) sums[j] = dotProductMmx(x, w[j], k);
}

void trainWeightSetsMmx(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  for (int j = 0; j < sets; ++j) trainWeightsMmx(x, w[j], k, e[j]);
}

}  // namespace korvex
