// Drives the test's coding state at byte boundaries for the context tests of
// the general models.
#pragma once
#include <cstdint>
#include <string>

#include "coding_state_driver.h"

// Completes one byte the way recordBit does.
inline void pushByte(int b) {
  CodingState& s = testState();
  s.history.store(s.bytePosition, static_cast<uint8_t>(b));
  s.bytePosition += 1;
  s.lastFourBytes = (s.lastFourBytes << 8) | static_cast<uint8_t>(b);
}

inline void pushBytes(const std::string& bytes) {
  for (unsigned char b : bytes) pushByte(b);
}
