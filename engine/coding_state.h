// The coding state of a run: history, bit position and the fields every model reads.
#pragma once
#include <cstdint>

#include "common/aligned_array.h"
#include "common/block_types.h"
#include "common/memory_account.h"
#include "engine/numeric.h"

namespace korvex {

// Ring of every byte coded in the run; its size is a power of two.
class HistoryBuffer {
 public:
  void resize(MemoryAccount& account, int size) {
    bytes_.create(account, size);
    mask_ = size - 1;
  }
  int size() const { return bytes_.size(); }
  uint8_t at(int k) const { return bytes_[static_cast<uint32_t>(k) & mask_]; }
  void store(int k, uint8_t b) { bytes_[static_cast<uint32_t>(k) & mask_] = b; }

 private:
  AlignedArray<uint8_t> bytes_;
  uint32_t mask_ = 0;
};

// The picture of the coding position that every model of one session reads,
// with the session's memory account and random generator. One per session;
// every engine object and model keeps a reference to it.
struct CodingState {
  CodingState();
  CodingState(const CodingState&) = delete;
  CodingState& operator=(const CodingState&) = delete;

  // Sizes the history for level (0x80000 << level bytes).
  void start(int codingLevel);

  // The i-th byte before the current one.
  uint8_t back(int i) const { return history.at(bytePosition - i); }

  MemoryAccount memory;
  LaggedRandom random;
  int level = 5;
  int lastBit = 0;
  int partialByte = 1;
  int bitPosition = 0;
  uint32_t lastFourBytes = 0;
  int bytePosition = 0;
  HistoryBuffer history;
  BlockType blockType = BlockType::Default;
  int blockInfo = 0;
  int blockRemaining = 0;
  BlockType pendingType = BlockType::Default;
  int blockPosition = 0;
};

// Folds lastBit into the state; once per coded bit, before any model runs.
inline void recordBit(CodingState& s) {
  s.partialByte = 2 * s.partialByte + s.lastBit;
  if (s.partialByte >= 256) {
    s.history.store(s.bytePosition, static_cast<uint8_t>(s.partialByte));
    s.bytePosition += 1;
    s.lastFourBytes = (s.lastFourBytes << 8) + static_cast<uint32_t>(s.partialByte - 256);
    s.partialByte = 1;
  }
  s.bitPosition = (s.bitPosition + 1) & 7;
}

}  // namespace korvex
