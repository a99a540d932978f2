#pragma once
#include <cstdint>

#include "engine/aligned_array.h"

// Fixed-point number system shared by every map, mixer and model.
// Probabilities are 0..4095 (chance of a 1 in 1/4096), stretched values
// -2047..2047 (about 256 x log-odds).

// Sets up the process-wide tables in their start-up order: memory
// accounting, start clock, random generator, empty history, logScale, logit.
void startEngine();

// Probabilities at stretched values -2048, -1920, ..., 2048.
inline constexpr int logisticKnots[33] = {1,    2,    3,    6,    10,   16,   27,   45,   73,   120,  194,
                                          310,  488,  747,  1101, 1546, 2047, 2549, 2994, 3348, 3607, 3785,
                                          3901, 3975, 4022, 4050, 4068, 4079, 4085, 4089, 4092, 4093, 4094};

// Computed rather than tabulated over its whole domain: two multiplications.
inline int logistic(int d) {
  if (d > 2047) return 4095;
  if (d < -2047) return 0;
  int w = d & 127;
  int i = (d >> 7) + 16;
  return (logisticKnots[i] * (128 - w) + logisticKnots[i + 1] * w + 64) >> 7;
}

extern AlignedArray<int16_t> logitTable;
inline int logit(int p) { return logitTable[p]; }

extern AlignedArray<uint8_t> logScaleTable;
inline int logScale(int x) { return logScaleTable[x]; }

uint32_t combineHash(uint32_t a, uint32_t b, uint32_t c = 0xFFFFFFFF, uint32_t d = 0xFFFFFFFF,
                     uint32_t e = 0xFFFFFFFF);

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
  void seed();
  inline uint32_t next();
  uint32_t word(int i) const { return words_[i]; }

 private:
  AlignedArray<uint32_t> words_;
  uint32_t position_ = 0;
};
extern LaggedRandom laggedRandom;

inline uint32_t LaggedRandom::next() {
  uint32_t i = position_;
  uint32_t r = words_[(i - 54) & 63] ^ words_[(i - 23) & 63];
  words_[(i + 1) & 63] = r;
  position_ = i + 1;
  return r;
}

// Plain transition followed by the random slow-down of high counts. Long
// runs mostly stay at the lower count of the same shape, so a history keeps
// room to react when the run breaks.
inline int advanceState(int s, int bit) {
  int ns = bit ? bitHistoryTable[s].next1 : bitHistoryTable[s].next0;
  if (ns > 203) {
    uint32_t r = laggedRandom.next();
    int k = (452 - ns) >> 3;
    if ((r << k) != 0) ns -= 4;
  }
  return ns;
}

// Entry n = 16384 / (2n + 3); filled by every ArithmeticCoder construction.
extern int reciprocalTable[1024];
void fillReciprocalTable();

// Seconds since process start-up (the clock read by startEngine).
double secondsSinceStart();
