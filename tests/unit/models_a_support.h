#pragma once
// Drives codingState at byte boundaries for the context tests of the
// skip, separator, column, follower and x86 models.
#include <cstdint>
#include <string>

#include "engine/coding_state.h"

// Fresh state at a byte boundary with a zeroed history of the given level.
inline void freshCodingState(int level = 0) {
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

// Completes one byte the way recordBit does.
inline void pushByte(int b) {
  CodingState& s = codingState;
  s.history.store(s.bytePosition, static_cast<uint8_t>(b));
  s.bytePosition += 1;
  s.lastFourBytes = (s.lastFourBytes << 8) | static_cast<uint8_t>(b);
}

inline void pushBytes(const std::string& bytes) {
  for (unsigned char b : bytes) pushByte(b);
}
