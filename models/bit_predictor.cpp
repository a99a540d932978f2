// The bit predictor: the core model's mix refined by the secondary estimates, for the coder.
#include "models/bit_predictor.h"

#include <cstring>

#include "engine/numeric.h"

namespace korvex {

BitPredictor::RefinerPair::RefinerPair(CodingState& state) : entries_(state.memory, 2 * 33 * 65536), unused_(65536) {
  for (int j = 0; j < 33; ++j) curve_[j] = static_cast<uint16_t>(logistic((j - 16) * 128) * 16);
  // Row 0 holds the entries the first step trains, before any is selected.
  setUp(0);
}

// Both curves of context cx start as the logistic curve, the first time cx
// is seen: the same values as if the whole table started that way.
inline void BitPredictor::RefinerPair::setUp(int cx) {
  if (!unused_.first(cx)) return;
  uint16_t* row = entries_.data() + 66 * cx;
  std::memcpy(row, curve_, sizeof curve_);
  std::memcpy(row + 33, curve_, sizeof curve_);
}

void BitPredictor::RefinerPair::prefetch(int cx) const {
  const char* row = reinterpret_cast<const char*>(entries_.data() + 66 * cx);
  __builtin_prefetch(row);
  __builtin_prefetch(row + 64);
  __builtin_prefetch(row + 131);
}

// The two refiners' curves never overlap, so both train before either
// reads: the same results as one refineCurve each.
__attribute__((always_inline)) inline void BitPredictor::RefinerPair::refine(int s0, int s1, int cx, int target,
                                                                             int& first, int& second) {
  uint16_t* entries = entries_.data();
  trainCurvePair(entries + selectedFirst_, target);
  trainCurvePair(entries + selectedSecond_, target);
  setUp(cx);
  first = interpolateCurve(entries, selectedFirst_, 66 * cx, s0);
  second = interpolateCurve(entries, selectedSecond_, 66 * cx + 33, s1);
}

void BitPredictor::update() {
  if (!order0_) {
    order0_.reset(new ProbabilityRefiner(state_, 256));
    for (auto& pair : pairs_) pair.reset(new RefinerPair(state_));
  }
  recordBit(state_);
  // The refiners' contexts depend only on the bits and bytes coded so far,
  // so their curves can be loaded while the model works.
  const CodingState& st = state_;
  const uint32_t c = static_cast<uint32_t>(st.partialByte);
  const uint32_t b1 = st.back(1);
  // The hashes of the last two and three bytes change once per byte.
  if (st.bytePosition != hashedAt_) {
    hashedAt_ = st.bytePosition;
    hash2_ = combineHash(b1, st.back(2));
    hash3_ = combineHash(b1, st.back(2), st.back(3));
  }
  const int order1 = static_cast<int>(c + 256 * b1);
  const int order2 = static_cast<int>((c ^ hash2_) & 0xFFFF);
  const int order3 = static_cast<int>((c ^ hash3_) & 0xFFFF);
  pairs_[0]->prefetch(order1);
  pairs_[1]->prefetch(order2);
  pairs_[2]->prefetch(order3);
  const int p0 = core_.predict();
  // Every refiner runs on every bit: each trains what it chose last time.
  const int p1 = order0_->refine(p0, static_cast<int>(c));
  // The stretched inputs once, not once per refiner: the compiler must
  // assume each entry written may be a table entry.
  const int s0 = logit(p0), s1 = logit(p1);
  const int target = curveTarget(st.lastBit);
  int p2, p3, p4, p5, p6, p7;
  pairs_[0]->refine(s0, s1, order1, target, p2, p5);
  pairs_[1]->refine(s0, s1, order2, target, p3, p6);
  pairs_[2]->refine(s0, s1, order3, target, p4, p7);
  probability = (((p1 + p5 + p6 + p7 + 2) >> 2) + ((p0 + p2 + p3 + p4 + 2) >> 2) + 1) >> 1;
}

}  // namespace korvex
