#pragma once
#include <cstdint>

#include "engine/aligned_array.h"

// Ring of every byte coded in the run; its size is a power of two.
class HistoryBuffer {
 public:
  void resize(int size) {
    bytes_.create(size);
    mask_ = size - 1;
  }
  int size() const { return bytes_.size(); }
  uint8_t at(int k) const { return bytes_[static_cast<uint32_t>(k) & mask_]; }
  inline uint8_t back(int i) const;
  void store(int k, uint8_t b) { bytes_[static_cast<uint32_t>(k) & mask_] = b; }

 private:
  AlignedArray<uint8_t> bytes_;
  uint32_t mask_ = 0;
};

// The one process-wide picture of the coding position that every model reads.
struct CodingState {
  int level = 5;
  int lastBit = 0;
  int partialByte = 1;
  int bitPosition = 0;
  uint32_t lastFourBytes = 0;
  int bytePosition = 0;
  HistoryBuffer history;
  int blockType = 0;
  int blockInfo = 0;
  int blockRemaining = 0;
  int pendingType = 0;
  int blockPosition = 0;
};

extern CodingState codingState;

inline uint8_t HistoryBuffer::back(int i) const { return at(codingState.bytePosition - i); }

// Folds lastBit into the state; once per coded bit, before any model runs.
inline void recordBit() {
  CodingState& s = codingState;
  s.partialByte = 2 * s.partialByte + s.lastBit;
  if (s.partialByte >= 256) {
    s.history.store(s.bytePosition, static_cast<uint8_t>(s.partialByte));
    s.bytePosition += 1;
    s.lastFourBytes = (s.lastFourBytes << 8) + static_cast<uint32_t>(s.partialByte - 256);
    s.partialByte = 1;
  }
  s.bitPosition = (s.bitPosition + 1) & 7;
}
