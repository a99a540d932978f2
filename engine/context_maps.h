// The context maps: tables from a context hash to what followed it (bit
// histories, runs, direct probabilities), each adding its mixer inputs.
#pragma once
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"

namespace korvex {

// Hash table of 64-byte buckets of bit histories; six mixer inputs per
// context and bit (kInputsPerContext).
class HashedContextMap {
 public:
  static constexpr int kInputsPerContext = 6;
  HashedContextMap(CodingState& state, int sizeBytes, int contexts);
  void setContext(uint32_t h);  // at bitPosition 0, before mix
  // Adds 6 inputs per set context using partialByte, bitPosition, back(1)
  // and lastBit of the coding state; returns how many contexts have a non-empty
  // bit history.
  int mix(NeuralMixer& mixer);

 private:
  uint8_t* bucketAt(uint32_t i) { return buckets_.data() + static_cast<size_t>(i & bucketMask_) * 64; }
  void prefetchBucket(uint32_t i) { __builtin_prefetch(bucketAt(i)); }
  uint8_t* findSlot(uint32_t x, int c);
  // findSlot with its common case, the most recently used slot, inline.
  uint8_t* findSlotInline(uint32_t x, int c);
  // Everything one context needs per bit, kept together: the bit loop
  // runs short of registers with one array per field.
  struct Context {
    uint8_t* state;  // current bit history; noState_ when there is none
    uint8_t* slot;   // start of the slot in use
    uint8_t* run;    // run count and run byte of the byte's first slot
    uint32_t value;
    uint32_t selected;  // entry of its state map to train next
  };
  void prefill(Context& cx);
  // One loop per bit position B and bit just coded Y.
  template <int B, int Y>
  int mixAt(int16_t* out, bool whole, int p, int c1);

  CodingState& state_;
  Kernels kernels_;
  int contextSlots_;
  uint32_t bucketMask_;
  AlignedArray<uint8_t, 64> buckets_;
  std::unique_ptr<Context[]> contexts_;
  // Always reads 0: a context without a history points here.
  uint8_t noState_ = 0;
  // logScale(n + 1) << (3 - (n & 1)) by run count n.
  int16_t runStrength_[256];
  // By state: 1 when its count of zeros is 0, plus 2 when its count of ones is.
  int16_t emptyCounts_[256];
  // By bit and state: the state after that bit, before the random slow-down.
  uint8_t nextStates_[2][256];
  // One 256-entry HistoryMap per context, indexed by state, laid out back to
  // back: entries of context i start at 256 * i.
  AlignedArray<uint32_t> stateMaps_;
  int contextCount_ = 0;
};

// Bucket-of-eight hash table with 16-bit checksums; W bytes per slot.
template <int W>
class SlotHashTable {
 public:
  SlotHashTable(CodingState& state, int sizeBytes);
  uint8_t* find(uint32_t h);  // returns slot 0 of the bucket, now holding h
  // Starts loading the bucket of h, ahead of its find.
  void prefetch(uint32_t h) const {
    const uint8_t* first = slots_.data() + static_cast<size_t>((h * 8) & slotMask_) * W;
    __builtin_prefetch(first);
    __builtin_prefetch(first + 8 * W - 1);
  }

 private:
  AlignedArray<uint8_t, 64> slots_;
  uint32_t slotMask_;
};

// Last byte seen after a context and its repeat count; one input.
class RunMap {
 public:
  static constexpr int kInputs = 1;
  RunMap(CodingState& state, int sizeBytes);
  void setContext(uint32_t h);  // at bitPosition 0
  void mix(NeuralMixer& mixer);

 private:
  CodingState& state_;
  SlotHashTable<4> table_;
  uint8_t* current_;
};

// Directly indexed 16-bit probabilities by (small context, partialByte).
class DirectContextMap {
 public:
  static constexpr int kInputs = 1;
  DirectContextMap(CodingState& state, int sizeBytes);
  void setContext(int v);  // at bitPosition 0
  void mix(NeuralMixer& mixer);

 private:
  CodingState& state_;
  AlignedArray<uint16_t> entries_;
  int mask_;
  int base_ = 0;
  int current_ = 0;
};

}  // namespace korvex
