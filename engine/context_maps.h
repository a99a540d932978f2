#pragma once
#include <cstdint>
#include <memory>

#include "engine/aligned_array.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"

// Hash table of 64-byte buckets of bit histories; six mixer inputs per
// context and bit.
class HashedContextMap {
 public:
  HashedContextMap(int sizeBytes, int contexts);
  void setContext(uint32_t h);  // at bitPosition 0, before mix
  // Adds 6 inputs per set context using partialByte, bitPosition, back(1)
  // and lastBit of codingState; returns how many contexts have a non-empty
  // bit history.
  int mix(NeuralMixer& mixer);

 private:
  uint8_t* findSlot(uint32_t x, int c);

  int contextSlots_;
  uint32_t bucketMask_;
  AlignedArray<uint8_t, 64> buckets_;
  std::unique_ptr<uint32_t[]> contexts_;
  std::unique_ptr<uint8_t*[]> state_;
  std::unique_ptr<uint8_t*[]> slotStart_;
  std::unique_ptr<uint8_t*[]> run_;
  std::unique_ptr<HistoryMap> maps_;  // layout of the private part is the implementer's
  int contextCount_ = 0;
};

// Bucket-of-eight hash table with 16-bit checksums; W bytes per slot.
template <int W>
class SlotHashTable {
 public:
  explicit SlotHashTable(int sizeBytes);
  uint8_t* find(uint32_t h);  // returns slot 0 of the bucket, now holding h

 private:
  AlignedArray<uint8_t, 64> slots_;
  uint32_t slotMask_;
};

// Last byte seen after a context and its repeat count; one input.
class RunMap {
 public:
  explicit RunMap(int sizeBytes);
  void setContext(uint32_t h);  // at bitPosition 0
  void mix(NeuralMixer& mixer);

 private:
  SlotHashTable<4> table_;
  uint8_t* current_;
};

// Directly indexed 16-bit probabilities by (small context, partialByte).
class DirectContextMap {
 public:
  explicit DirectContextMap(int sizeBytes);
  void setContext(int v);  // at bitPosition 0
  void mix(NeuralMixer& mixer);

 private:
  AlignedArray<uint16_t> entries_;
  int mask_;
  int base_ = 0;
  int current_ = 0;
};
