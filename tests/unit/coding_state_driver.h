#pragma once
// Drives codingState by hand, bit by bit as the coder does, so that a model
// can be stepped through a byte stream without a coder.
#include <cstdint>
#include <string>

#include "engine/coding_state.h"
#include "engine/numeric.h"

// Also sets up the engine's tables, as the program does at start-up.
inline void resetCodingState(int level = 0) {
  startEngine();
  fillReciprocalTable();
  CodingState& s = codingState;
  s.level = level;
  s.lastBit = 0;
  s.partialByte = 1;
  s.bitPosition = 0;
  s.lastFourBytes = 0;
  s.bytePosition = 0;
  s.blockType = 0;
  s.history.resize(0x80000 << level);
}

// Codes one bit: stores it in lastBit and advances the state like the coder.
inline void codeBit(int bit) {
  codingState.lastBit = bit;
  recordBit();
}

inline void codeByte(uint8_t b) {
  for (int i = 7; i >= 0; --i) codeBit((b >> i) & 1);
}
