// Mixer kernels on eight 16-bit lanes.
#include <emmintrin.h>

#include <cstdint>

#include "engine/mixer.h"

namespace korvex {

int dotProductSse2(const int16_t* x, const int16_t* w, int k) {
  k = (k + 7) & ~7;
  // Two accumulators hide the latency of the multiply; wrapping 32-bit sums
  // give the same total in any order.
  __m128i sum0 = _mm_setzero_si128();
  __m128i sum1 = _mm_setzero_si128();
  int i = k - 8;
  for (; i >= 8; i -= 16) {
    __m128i p0 = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(x + i)),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(w + i)));
    __m128i p1 = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(x + i - 8)),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(w + i - 8)));
    sum0 = _mm_add_epi32(sum0, _mm_srai_epi32(p0, 8));
    sum1 = _mm_add_epi32(sum1, _mm_srai_epi32(p1, 8));
  }
  if (i == 0) {
    __m128i p0 = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(x)),
                                _mm_load_si128(reinterpret_cast<const __m128i*>(w)));
    sum0 = _mm_add_epi32(sum0, _mm_srai_epi32(p0, 8));
  }
  __m128i sum = _mm_add_epi32(sum0, sum1);
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
  return _mm_cvtsi128_si32(sum);
}

namespace {
inline void trainGroup(const int16_t* x, int16_t* w, __m128i error, __m128i one) {
  __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
  a = _mm_adds_epi16(a, a);
  a = _mm_mulhi_epi16(a, error);
  a = _mm_adds_epi16(a, one);
  a = _mm_srai_epi16(a, 1);
  __m128i* wp = reinterpret_cast<__m128i*>(w);
  _mm_store_si128(wp, _mm_adds_epi16(_mm_load_si128(wp), a));
}
}  // namespace

void trainWeightsSse2(const int16_t* x, int16_t* w, int k, int e) {
  k = (k + 7) & ~7;
  const __m128i error = _mm_set1_epi16(static_cast<int16_t>(e));
  const __m128i one = _mm_set1_epi16(1);
  int i = k - 8;
  for (; i >= 8; i -= 16) {
    trainGroup(x + i, w + i, error, one);
    trainGroup(x + i - 8, w + i - 8, error, one);
  }
  if (i == 0) trainGroup(x, w, error, one);
}

}  // namespace korvex
