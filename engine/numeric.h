#pragma once
#include <cstdint>

#include "engine/aligned_array.h"

// Fixed-point number system shared by every map, mixer and model.
// Probabilities are 0..4095 (chance of a 1 in 1/4096), stretched values
// -2047..2047 (about 256 x log-odds).

// Sets up the process-wide tables in their start-up order: memory
// accounting, start clock, random generator, empty history, logScale, logit.
void startEngine();

int logistic(int d);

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

// Plain transition followed by the random slow-down of high counts.
int advanceState(int s, int bit);

class LaggedRandom {
 public:
  void seed();
  uint32_t next();
  uint32_t word(int i) const { return words_[i]; }

 private:
  AlignedArray<uint32_t> words_;
  uint32_t position_ = 0;
};
extern LaggedRandom laggedRandom;

// Entry n = 16384 / (2n + 3); filled by every ArithmeticCoder construction.
extern int reciprocalTable[1024];
void fillReciprocalTable();

// Seconds since process start-up (the clock read by startEngine).
double secondsSinceStart();
