#include "engine/bit_predictor.h"

#include "engine/coding_state.h"
#include "engine/numeric.h"
#include "models/core_model.h"

void BitPredictor::update() {
  if (!refiners_[0]) {
    refiners_[0].reset(new ProbabilityRefiner(256));
    for (int i = 1; i < 7; ++i) refiners_[i].reset(new ProbabilityRefiner(65536));
  }
  recordBit();
  // The refiners' contexts depend only on the bits and bytes coded so far,
  // so their curves can be loaded while the model works.
  const CodingState& st = codingState;
  const uint32_t c = static_cast<uint32_t>(st.partialByte);
  const uint32_t b1 = st.history.back(1), b2 = st.history.back(2), b3 = st.history.back(3);
  const int order1 = static_cast<int>(c + 256 * b1);
  const int order2 = static_cast<int>((c ^ combineHash(b1, b2)) & 0xFFFF);
  const int order3 = static_cast<int>((c ^ combineHash(b1, b2, b3)) & 0xFFFF);
  refiners_[1]->prefetch(order1);
  refiners_[2]->prefetch(order2);
  refiners_[3]->prefetch(order3);
  refiners_[4]->prefetch(order1);
  refiners_[5]->prefetch(order2);
  refiners_[6]->prefetch(order3);
  const int p0 = coreModel.predict();
  // Every refiner runs on every bit: each trains what it chose last time.
  const int p1 = refiners_[0]->refine(p0, static_cast<int>(c));
  const int p2 = refiners_[1]->refine(p0, order1);
  const int p3 = refiners_[2]->refine(p0, order2);
  const int p4 = refiners_[3]->refine(p0, order3);
  const int p5 = refiners_[4]->refine(p1, order1);
  const int p6 = refiners_[5]->refine(p1, order2);
  const int p7 = refiners_[6]->refine(p1, order3);
  probability = (((p1 + p5 + p6 + p7 + 2) >> 2) + ((p0 + p2 + p3 + p4 + 2) >> 2) + 1) >> 1;
}
