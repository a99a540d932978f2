// Drives a coding state by hand, bit by bit as the coder does, so that a
// model can be stepped through a byte stream without a coder. Each test
// starts its own state with resetCodingState; nothing is left from the last.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "engine/coding_state.h"
#include "engine/numeric.h"

using namespace korvex;

inline std::unique_ptr<CodingState>& testStateHolder() {
  static std::unique_ptr<CodingState> holder;
  return holder;
}

// The state of the running test.
inline CodingState& testState() {
  if (!testStateHolder()) testStateHolder() = std::make_unique<CodingState>();
  return *testStateHolder();
}

// A fresh state at level, its history sized as a run sizes it.
inline CodingState& resetCodingState(int level = 0) {
  testStateHolder().reset();
  testStateHolder() = std::make_unique<CodingState>();
  CodingState& s = *testStateHolder();
  s.start(level);
  return s;
}

// Codes one bit: stores it in lastBit and advances the state like the coder.
inline void codeBit(int bit) {
  testState().lastBit = bit;
  korvex::recordBit(testState());
}

inline void codeByte(uint8_t b) {
  for (int i = 7; i >= 0; --i) codeBit((b >> i) & 1);
}
