// Mixer kernels on sixteen 16-bit lanes (the context maps' on eight), with an eight-lane step for the
// last group when the count is an odd multiple of eight. Only the functions
// below are compiled for AVX2: the headers come first, so no inline code of
// theirs that another file may share is built with AVX2 instructions. They
// run only when the CPU has AVX2 (see mixerKernels). The arrays are 16-byte
// aligned, so the wide loads are unaligned ones.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "engine/kernels.h"
#include "engine/set_groups.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace korvex {

// The helpers and templates live in avx2 so that a disassembly shows them
// as AVX2 code (a test checks that no other code uses AVX2 instructions).
namespace {
namespace avx2 {

inline __m256i load16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m128i load8(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }

inline __m256i pairSums(__m256i x, __m256i w) { return _mm256_srai_epi32(_mm256_madd_epi16(x, w), 8); }
inline __m128i pairSums(__m128i x, __m128i w) { return _mm_srai_epi32(_mm_madd_epi16(x, w), 8); }

// The four 32-bit lanes of the wide sum folded into the narrow one, then all
// four added; the sums wrap, so the order does not matter.
inline int total(__m256i wide, __m128i narrow) {
  __m128i v = _mm_add_epi32(narrow, _mm_add_epi32(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return _mm_cvtsi128_si32(v);
}

// The weight step for doubled inputs a: ((a * e) >> 16 + 1) >> 1, saturated.
inline __m256i step(__m256i a, __m256i error, __m256i one) {
  return _mm256_srai_epi16(_mm256_adds_epi16(_mm256_mulhi_epi16(a, error), one), 1);
}
inline __m128i step(__m128i a, __m128i error, __m128i one) {
  return _mm_srai_epi16(_mm_adds_epi16(_mm_mulhi_epi16(a, error), one), 1);
}

inline __m256i doubled(__m256i x) { return _mm256_adds_epi16(x, x); }

inline void addTo(int16_t* w, __m256i d) {
  __m256i* p = reinterpret_cast<__m256i*>(w);
  _mm256_storeu_si256(p, _mm256_adds_epi16(_mm256_loadu_si256(p), d));
}
inline void addTo(int16_t* w, __m128i d) {
  __m128i* p = reinterpret_cast<__m128i*>(w);
  _mm_store_si128(p, _mm_adds_epi16(_mm_load_si128(p), d));
}

}  // namespace avx2
}  // namespace

using namespace avx2;

int dotProductAvx2(const int16_t* x, const int16_t* w, int k) {
  k = (k + 7) & ~7;
  // Two accumulators hide the latency of the multiply.
  __m256i sum0 = _mm256_setzero_si256();
  __m256i sum1 = _mm256_setzero_si256();
  int i = 0;
  for (; i + 32 <= k; i += 32) {
    sum0 = _mm256_add_epi32(sum0, pairSums(load16(x + i), load16(w + i)));
    sum1 = _mm256_add_epi32(sum1, pairSums(load16(x + i + 16), load16(w + i + 16)));
  }
  if (i + 16 <= k) {
    sum0 = _mm256_add_epi32(sum0, pairSums(load16(x + i), load16(w + i)));
    i += 16;
  }
  __m128i rest = _mm_setzero_si128();
  if (i < k) rest = pairSums(load8(x + i), load8(w + i));
  return total(_mm256_add_epi32(sum0, sum1), rest);
}

void trainWeightsAvx2(const int16_t* x, int16_t* w, int k, int e) {
  k = (k + 7) & ~7;
  const __m256i error = _mm256_set1_epi16(static_cast<int16_t>(e));
  const __m256i one = _mm256_set1_epi16(1);
  int i = 0;
  for (; i + 16 <= k; i += 16) {
    const __m256i a = load16(x + i);
    addTo(w + i, step(_mm256_adds_epi16(a, a), error, one));
  }
  if (i < k) {
    const __m128i a = load8(x + i);
    addTo(w + i, step(_mm_adds_epi16(a, a), _mm256_castsi256_si128(error), _mm256_castsi256_si128(one)));
  }
}

namespace {
namespace avx2 {

// S sets at a time, each input group loaded once; S accumulators stay in
// registers.
template <int S>
void dotProductsOf(const int16_t* x, const int16_t* const* w, int k, int* sums) {
  __m256i sum[S];
  const int16_t* wj[S];
#pragma GCC unroll 8
  for (int j = 0; j < S; ++j) {
    sum[j] = _mm256_setzero_si256();
    wj[j] = w[j];
  }
  // Two groups per step, so that the compiler need not copy the
  // accumulators after each.
  int i = 0;
  for (; i + 32 <= k; i += 32) {
    const __m256i x0 = load16(x + i);
    const __m256i x1 = load16(x + i + 16);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j)
      sum[j] = _mm256_add_epi32(
          sum[j], _mm256_add_epi32(pairSums(x0, load16(wj[j] + i)), pairSums(x1, load16(wj[j] + i + 16))));
  }
  if (i + 16 <= k) {
    const __m256i xv = load16(x + i);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) sum[j] = _mm256_add_epi32(sum[j], pairSums(xv, load16(wj[j] + i)));
    i += 16;
  }
  if (i < k) {
    const __m128i xv = load8(x + i);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) sums[j] = total(sum[j], pairSums(xv, load8(wj[j] + i)));
  } else {
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) sums[j] = total(sum[j], _mm_setzero_si128());
  }
}

// Per input group the doubled inputs once, then each set in order: a set
// that appears twice sees its own first update, as with one call per set.
template <int S>
void trainWeightSetsOf(const int16_t* x, int16_t* const* w, const int* e, int k) {
  __m256i error[S];
  int16_t* wj[S];
#pragma GCC unroll 8
  for (int j = 0; j < S; ++j) {
    error[j] = _mm256_set1_epi16(static_cast<int16_t>(e[j]));
    wj[j] = w[j];
  }
  const __m256i one = _mm256_set1_epi16(1);
  // Two groups per step, as in the dot products.
  int i = 0;
  for (; i + 32 <= k; i += 32) {
    const __m256i a0 = doubled(load16(x + i));
    const __m256i a1 = doubled(load16(x + i + 16));
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) {
      addTo(wj[j] + i, step(a0, error[j], one));
      addTo(wj[j] + i + 16, step(a1, error[j], one));
    }
  }
  if (i + 16 <= k) {
    const __m256i a = doubled(load16(x + i));
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j) addTo(wj[j] + i, step(a, error[j], one));
    i += 16;
  }
  if (i < k) {
    __m128i a = load8(x + i);
    a = _mm_adds_epi16(a, a);
#pragma GCC unroll 8
    for (int j = 0; j < S; ++j)
      addTo(wj[j] + i, step(a, _mm256_castsi256_si128(error[j]), _mm256_castsi256_si128(one)));
  }
}

}  // namespace avx2
}  // namespace

void dotProductsAvx2(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  k = (k + 7) & ~7;
  inGroupsOfEight(sets,
                  [&](auto group, int first) { dotProductsOf<decltype(group)::value>(x, w + first, k, sums + first); });
}

void trainWeightSetsAvx2(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  k = (k + 7) & ~7;
  inGroupsOfEight(
      sets, [&](auto group, int first) { trainWeightSetsOf<decltype(group)::value>(x, w + first, e + first, k); });
}

// The context maps' eight lanes, in AVX2's three-operand instructions.
namespace {
namespace avx2 {
#include "engine/kernels_eight_lanes.h"
}  // namespace avx2
}  // namespace

void contextInputsAvx2(const int16_t* g, int lanes, int bit, int partial, bool whole, int16_t* out) {
  contextInputsOnLanes(g, lanes, bit, partial, whole, out);
}

unsigned checksumHitsAvx2(const uint8_t* bucket, uint16_t checksum) { return checksumHitsOnLanes(bucket, checksum); }

}  // namespace korvex

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
