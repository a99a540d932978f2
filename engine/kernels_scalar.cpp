// Reference forms of the mixer and context map kernels; the vector forms
// must agree with these bit for bit.
#include <cstdint>
#include <cstring>

#include "engine/kernels.h"

namespace korvex {

namespace {
// Works one lane at a time, with the saturation, wrapping and rounding of the vector instructions;
// the multi-set forms run the sets in order, so a repeated set sees its own first update.
inline int saturate16(int v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }
}  // namespace

int dotProductScalar(const int16_t* x, const int16_t* w, int k) {
  // Whole groups of eight: k = 9 reads 16 elements of both arrays.
  k = (k + 7) & ~7;
  uint32_t sum = 0;
  for (int i = 0; i < k; i += 2) {
    // The pair sum wraps only when all four factors are -32768.
    int64_t pair = static_cast<int64_t>(x[i]) * w[i] + static_cast<int64_t>(x[i + 1]) * w[i + 1];
    int32_t q = static_cast<int32_t>(static_cast<uint32_t>(pair));
    // Shifted per pair, before summing: two pairs of 255 add 0, while their total 510 shifted once
    // would give 1.
    sum += static_cast<uint32_t>(q >> 8);
  }
  return static_cast<int32_t>(sum);
}

void trainWeightsScalar(const int16_t* x, int16_t* w, int k, int e) {
  k = (k + 7) & ~7;
  int e16 = static_cast<int16_t>(e);
  for (int i = 0; i < k; ++i) {
    int a = saturate16(2 * x[i]);
    int b = (a * e16) >> 16;
    int c = saturate16(b + 1);
    // With x = 1000 and e = 28665: a = 2000, b = 874, c = 875, d = 437.
    int d = c >> 1;
    w[i] = static_cast<int16_t>(saturate16(w[i] + d));
  }
}

void dotProductsScalar(const int16_t* x, const int16_t* const* w, int sets, int k, int* sums) {
  for (int j = 0; j < sets; ++j) sums[j] = dotProductScalar(x, w[j], k);
}

void trainWeightSetsScalar(const int16_t* x, int16_t* const* w, const int* e, int sets, int k) {
  for (int j = 0; j < sets; ++j) trainWeightsScalar(x, w[j], k, e[j]);
}

void contextInputsScalar(const int16_t* g, int lanes, int bit, int partial, bool, int16_t* out) {
  for (int j = 0; j < lanes; ++j) contextInputsOfOne(g, j, bit, partial, out + 6 * j);
}

unsigned checksumHitsScalar(const uint8_t* bucket, uint16_t checksum) {
  unsigned hits = 0;
  for (int j = 0; j < 7; ++j) {
    uint16_t c;
    std::memcpy(&c, bucket + 2 * j, 2);
    // Two bits per slot, like a byte mask of 16-bit compares: a match in slot 2 sets 0x30.
    if (c == checksum) hits |= 3u << (2 * j);
  }
  return hits;
}

}  // namespace korvex
