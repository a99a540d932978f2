// Mixer and context map kernels on eight 16-bit lanes.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/kernels.h"
#include "engine/set_groups.h"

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

namespace {

// S sets at a time, each input group loaded once; S accumulators stay in
// registers. Two groups per step, so that the compiler need not copy the
// accumulators after each (wrapping sums: any order gives the same total).
template <int S>
void dotProductsOf(const int16_t* x, const int16_t* const* w, int k, int* sums) {
  __m128i sum[S];
  const int16_t* wj[S];
#pragma GCC unroll 8
  for (int j = 0; j < S; ++j) {
    sum[j] = _mm_setzero_si128();
    wj[j] = w[j];
  }
  auto product = [](const int16_t* wi, __m128i xv) {
    return _mm_srai_epi32(_mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(wi)), xv), 8);
  };
  int i = k - 8;
  for (; i >= 8; i -= 16) {
    const __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i x1 = _mm_load_si128(reinterpret_cast<const __m128i*>(x + i - 8));
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j)
      sum[j] = _mm_add_epi32(sum[j], _mm_add_epi32(product(wj[j] + i, x0), product(wj[j] + i - 8, x1)));
  }
  if (i == 0) {
    const __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(x));
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) sum[j] = _mm_add_epi32(sum[j], product(wj[j], x0));
  }
#pragma GCC unroll 8
  for (int j = 0; j < S; ++j) {
    __m128i v = _mm_add_epi32(sum[j], _mm_shuffle_epi32(sum[j], 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    sums[j] = _mm_cvtsi128_si32(v);
  }
}

// Per input group the doubled inputs once, then each set in order: a set
// that appears twice sees its own first update, as with one call per set.
template <int S>
void trainWeightSetsOf(const int16_t* x, int16_t* const* w, const int* e, int k) {
  __m128i error[S];
  int16_t* wj[S];
#pragma GCC unroll 8
  for (int j = 0; j < S; ++j) {
    error[j] = _mm_set1_epi16(static_cast<int16_t>(e[j]));
    wj[j] = w[j];
  }
  const __m128i one = _mm_set1_epi16(1);
  auto train = [one](int16_t* wi, __m128i a, __m128i error) {
    __m128i d = _mm_srai_epi16(_mm_adds_epi16(_mm_mulhi_epi16(a, error), one), 1);
    __m128i* wp = reinterpret_cast<__m128i*>(wi);
    _mm_store_si128(wp, _mm_adds_epi16(_mm_load_si128(wp), d));
  };
  auto doubled = [](const int16_t* xi) {
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(xi));
    return _mm_adds_epi16(a, a);
  };
  // Two groups per step, as in the dot products.
  int i = k - 8;
  for (; i >= 8; i -= 16) {
    const __m128i a0 = doubled(x + i);
    const __m128i a1 = doubled(x + i - 8);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) {
      train(wj[j] + i, a0, error[j]);
      train(wj[j] + i - 8, a1, error[j]);
    }
  }
  if (i == 0) {
    const __m128i a0 = doubled(x);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) train(wj[j], a0, error[j]);
  }
}

}  // namespace

void dotProductsSse2(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  k = (k + 7) & ~7;
  inGroupsOfEight(sets,
                  [&](auto group, int first) { dotProductsOf<decltype(group)::value>(x, w + first, k, sums + first); });
}

void trainWeightSetsSse2(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  k = (k + 7) & ~7;
  inGroupsOfEight(
      sets, [&](auto group, int first) { trainWeightSetsOf<decltype(group)::value>(x, w + first, e + first, k); });
}

namespace {
namespace sse2 {
#include "engine/kernels_eight_lanes.h"
}  // namespace sse2
}  // namespace

void contextInputsSse2(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out) {
  sse2::contextInputsOnLanes(g, lanes, bit, partial, whole, out);
}

unsigned checksumHitsSse2(const uint8_t* bucket, uint16_t checksum) {
  return sse2::checksumHitsOnLanes(bucket, checksum);
}

}  // namespace korvex
