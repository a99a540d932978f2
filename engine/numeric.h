// Numeric building blocks: the logistic tables, the bit-history state machine, hashes, the random source.
#pragma once
#include <cstdint>

#include "common/aligned_array.h"

namespace korvex {

// Fixed-point number system shared by every map, mixer and model.
// Probabilities are 0..4095 (chance of a 1 in 1/4096), stretched values
// -2047..2047 (about 256 x log-odds).

// The read-only tables below are built once, before main, and shared by
// every session; each session's memory counts their bytes (logScale and
// logit) as a run always has.
struct SharedTables {
  SharedTables();
  int16_t logit[4096];
  // logistic over -2048..2048, at index d + 2048.
  int16_t logisticOf[4097];
  uint8_t logScale[65536];
  // Entry n = 16384 / (2n + 3).
  int reciprocal[1024];
};
extern const SharedTables sharedTables;
inline constexpr long long sharedTableBytes = 65536 + 4096 * 2;

// Probabilities at stretched values -2048, -1920, ..., 2048.
inline constexpr int logisticKnots[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                          310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                          3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

// The definition; logistic below reads the same values from a table.
inline int logisticComputed(int d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  int w = d & 127;
  int i = (d >> 7) + 16;
  return (logisticKnots[i] * (128 - w) + logisticKnots[i + 1] * w + 64) >> 7;
}

// One load instead of two multiplications: the mixer squashes eight sums a bit.
inline int logistic(int d) {
  d = d < -2048 ? -2048 : d;
  d = d > 2048 ? 2048 : d;
  return sharedTables.logisticOf[d + 2048];
}

inline int logit(int p) { return sharedTables.logit[p]; }
inline int logScale(int x) { return sharedTables.logScale[x]; }

uint32_t combineHash(uint32_t a, uint32_t b, uint32_t c = 0xFFFFFFFF, uint32_t d = 0xFFFFFFFF, uint32_t e = 0xFFFFFFFF);

// 253-state bit history machine (rows 253..255 are zero and never reached).
struct BitHistoryEntry {
  uint8_t next0, next1, count0, count1;
};
extern const BitHistoryEntry bitHistoryTable[256];
inline int next0(int s) { return bitHistoryTable[s].next0; }
inline int next1(int s) { return bitHistoryTable[s].next1; }
inline int count0(int s) { return bitHistoryTable[s].count0; }
inline int count1(int s) { return bitHistoryTable[s].count1; }
inline int nextState(int s, int bit) { return bit ? next1(s) : next0(s); }

class LaggedRandom {
 public:
  void seed(MemoryAccount& account);
  inline uint32_t next();
  uint32_t word(int i) const { return words_[i]; }

 private:
  AlignedArray<uint32_t> words_;
  uint32_t position_ = 0;
};

inline uint32_t LaggedRandom::next() {
  uint32_t i = position_;
  uint32_t r = words_[(i - 54) & 63] ^ words_[(i - 23) & 63];
  words_[(i + 1) & 63] = r;
  position_ = i + 1;
  return r;
}

// The random slow-down of high counts. The states above lastPlainState
// (204 to 252) stand for long runs; a step into one of them is kept with
// probability 2^-(32 - k), k = (slowDownBase - state) >> 3: one half for
// state 204 (k = 31) and down to 1/256 near the end (k = 24). Otherwise the
// history takes the state 4 below, the same shape at the lower count, so
// that it keeps room to react when the run breaks. Both numbers are fixed
// by the format: they decide every state an archive's models went through.
constexpr int lastPlainState = 203;
constexpr int slowDownBase = 452;
inline int slowDown(int ns, LaggedRandom& random) {
  if (ns > lastPlainState) {
    uint32_t r = random.next();
    int k = (slowDownBase - ns) >> 3;
    if ((r << k) != 0) ns -= 4;
  }
  return ns;
}

// Plain transition followed by the slow-down.
inline int advanceState(int s, int bit, LaggedRandom& random) {
  return slowDown(bit ? bitHistoryTable[s].next1 : bitHistoryTable[s].next0, random);
}

inline int reciprocal(int n) { return sharedTables.reciprocal[n]; }

}  // namespace korvex
