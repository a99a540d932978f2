#include "engine/context_maps.h"

#include <emmintrin.h>

#include <cstring>

#include "engine/counted_entry.h"
#include "engine/numeric.h"

namespace korvex {

namespace {

// Bucket layout: seven 16-bit checksums, a recency byte (low nibble the most
// recently used slot, high nibble the one before, 15 = none), seven 7-byte
// slots.
constexpr int recencyByte = 14;
constexpr int firstSlot = 15;
constexpr int slotBytes = 7;

inline void setChecksum(uint8_t* bucket, int j, uint16_t c) { std::memcpy(bucket + 2 * j, &c, 2); }

inline uint8_t* slotAt(uint8_t* bucket, int j) { return bucket + firstSlot + slotBytes * j; }

inline uint32_t rotl16(uint32_t x) { return (x << 16) | (x >> 16); }

}  // namespace

HashedContextMap::HashedContextMap(CodingState& state, int sizeBytes, int contexts)
    : state_(state),
      contextSlots_(contexts),
      bucketMask_(static_cast<uint32_t>(sizeBytes / 64) - 1),
      buckets_(state.memory, sizeBytes / 64 * 64),
      contexts_(new Context[contexts > 0 ? contexts : 1]),
      stateMaps_(state.memory, 256 * contexts) {
  uint8_t* start = buckets_.data() + firstSlot;
  for (int i = 0; i < contexts; ++i) contexts_[i] = Context{0, start, start, start + 3, 0};
  for (int i = 0; i < 256 * contexts; ++i) stateMaps_[i] = 0x80000000u;
}

void HashedContextMap::setContext(uint32_t h) {
  // More contexts than the map was built for would be a caller fault; they
  // are dropped rather than written past the end.
  if (contextCount_ >= contextSlots_) return;
  uint32_t i = static_cast<uint32_t>(contextCount_++);
  uint32_t x = rotl16(h * 987654323u + i) * 123456791u + i;
  contexts_[i].value = x;
  prefetchBucket(x + 1);  // searched by the coming mix
}

uint8_t* HashedContextMap::findSlot(uint32_t x, int c) {
  uint8_t* bucket = bucketAt(x + static_cast<uint32_t>(c));
  uint16_t checksum = static_cast<uint16_t>(x >> 16);
  int recency = bucket[recencyByte];
  int mru = recency & 15;
  // Compare all seven checksums at once; bits 2j, 2j+1 stand for slot j.
  __m128i head = _mm_load_si128(reinterpret_cast<const __m128i*>(bucket));
  unsigned hits = static_cast<unsigned>(
                      _mm_movemask_epi8(_mm_cmpeq_epi16(head, _mm_set1_epi16(static_cast<short>(checksum))))) &
                  0x3FFF;
  if (hits & (1u << (2 * mru))) return slotAt(bucket, mru);
  if (hits) {
    int j = __builtin_ctz(hits) >> 1;
    bucket[recencyByte] = static_cast<uint8_t>(((recency << 4) | j) & 255);
    return slotAt(bucket, j);
  }
  // Evict the slot with the least history in its first state, sparing the
  // two most recently used.
  int previous = recency >> 4;
  int victim = -1;
  for (int j = 0; j < 7; ++j) {
    if (j == mru || j == previous) continue;
    if (victim < 0 || slotAt(bucket, j)[0] < slotAt(bucket, victim)[0]) victim = j;
  }
  bucket[recencyByte] = static_cast<uint8_t>(0xF0 | victim);
  setChecksum(bucket, victim, checksum);
  uint8_t* slot = slotAt(bucket, victim);
  std::memset(slot, 0, slotBytes);
  return slot;
}

// A context seen exactly once gets the histories its one byte would have
// left in the byte's two later slots, instead of learning them bit by bit.
void HashedContextMap::prefill(Context& cx) {
  int b = cx.slot[4];
  int c = b + 256;
  uint8_t* s = findSlot(cx.value, c >> 6);
  s[0] = static_cast<uint8_t>(((c >> 5) & 1) + 1);
  s[1 + ((c >> 5) & 1)] = static_cast<uint8_t>(((c >> 4) & 1) + 1);
  s[3 + ((c >> 4) & 3)] = static_cast<uint8_t>(((c >> 3) & 1) + 1);
  s = findSlot(cx.value, c >> 3);
  s[0] = static_cast<uint8_t>(((b >> 2) & 1) + 1);
  s[1 + ((b >> 2) & 1)] = static_cast<uint8_t>(((b >> 1) & 1) + 1);
  s[3 + ((b >> 1) & 3)] = static_cast<uint8_t>((b & 1) + 1);
  cx.slot[6] = 0;
}

int HashedContextMap::mix(NeuralMixer& mixer) {
  CodingState& st = state_;
  const int y = st.lastBit;
  const int p = st.partialByte;
  const int b = st.bitPosition;
  const int c1 = st.back(1);
  int known = 0;
  uint32_t* maps = stateMaps_.data();
  // Equivalent to six addInput calls per context, without reloading the
  // mixer's fields after every store into the tables.
  int16_t* out = mixer.inputs_.data() + mixer.inputCount_;
  for (int i = 0; i < contextCount_; ++i, maps += 256) {
    Context& cx = contexts_[i];
    if (cx.state) *cx.state = static_cast<uint8_t>(advanceState(*cx.state, y, st.random));

    if (b >= 2 && cx.run[0] == 0) {
      cx.state = nullptr;  // never completed a byte: only its first slot is kept
    } else {
      switch (b) {
        case 1:
          cx.state = cx.slot + 1 + (p & 1);
          // The bucket of the next bit is one of two neighbours.
          prefetchBucket(cx.value + 2 * static_cast<uint32_t>(p));
          prefetchBucket(cx.value + 2 * static_cast<uint32_t>(p) + 1);
          break;
        case 3:
        case 6:
          cx.state = cx.slot + 1 + (p & 1);
          break;
        case 4:
          cx.state = cx.slot + 3 + (p & 3);
          prefetchBucket(cx.value + 2 * static_cast<uint32_t>(p));
          prefetchBucket(cx.value + 2 * static_cast<uint32_t>(p) + 1);
          break;
        case 7:
          cx.state = cx.slot + 3 + (p & 3);
          break;
        case 2:
        case 5:
          cx.slot = cx.state = findSlot(cx.value, p);
          break;
        default: {
          cx.slot = cx.state = findSlot(cx.value, 1);
          if (cx.slot[3] == 2) prefill(cx);
          // The run pointer still points into the previous byte's first slot.
          uint8_t* run = cx.run;
          if (run[0] == 0) {
            run[0] = 2;
            run[1] = static_cast<uint8_t>(c1);
          } else if (run[1] != c1) {
            run[0] = 1;
            run[1] = static_cast<uint8_t>(c1);
          } else if (run[0] <= 253) {
            run[0] += 2;
          } else if (run[0] == 255) {
            run[0] = 128;
          }
          cx.run = cx.slot + 3;
        }
      }
    }

    int runInput = 0;
    const int runByte = cx.run[1];
    if (((runByte + 256) >> (8 - b)) == p) {
      const int n = cx.run[0];
      const int strength = logScale(n + 1) << (3 - (n & 1));
      runInput = ((runByte >> (7 - b)) & 1) ? strength : -strength;
    }

    trainCountedEntryInline(maps[cx.mapSelected], 1023, y);
    const int s = cx.state ? *cx.state : 0;
    cx.mapSelected = s;
    const int q = static_cast<int>(maps[s] >> 20);
    const int t = logit(q) >> 2;
    const int q8 = q >> 4;
    out[0] = static_cast<int16_t>(runInput);
    out[1] = static_cast<int16_t>(t);
    out[2] = static_cast<int16_t>(2 * q8 - 255);
    if (s != 0) {
      const int z0 = count0(s) == 0;
      const int z1 = count1(s) == 0;
      out[3] = static_cast<int16_t>(t * (z0 - z1));
      out[4] = static_cast<int16_t>((z0 ? q8 : 0) - (z1 ? 255 - q8 : 0));
      out[5] = static_cast<int16_t>((z1 ? q8 : 0) - (z0 ? 255 - q8 : 0));
      ++known;
    } else {
      // Empty history: the values the formulas give for state 0.
      out[3] = 0;
      out[4] = static_cast<int16_t>(2 * q8 - 255);
      out[5] = static_cast<int16_t>(2 * q8 - 255);
    }
    out += 6;
  }
  mixer.inputCount_ = static_cast<int>(out - mixer.inputs_.data());
  if (b == 7) contextCount_ = 0;
  return known;
}

template <int W>
SlotHashTable<W>::SlotHashTable(CodingState& state, int sizeBytes)
    : slots_(state.memory, sizeBytes / W * W), slotMask_(static_cast<uint32_t>(sizeBytes / W) - 1) {}

template <int W>
uint8_t* SlotHashTable<W>::find(uint32_t h) {
  const uint16_t checksum = static_cast<uint16_t>((h ^ (h >> 16)) & 65535);
  uint8_t* first = slots_.data() + static_cast<size_t>((h * 8) & slotMask_) * W;
  int taken = -1;
  for (int j = 0; j < 8; ++j) {
    uint8_t* s = first + j * W;
    if (s[2] == 0) {
      std::memcpy(s, &checksum, 2);
      taken = j;
      break;
    }
    uint16_t c;
    std::memcpy(&c, s, 2);
    if (c == checksum) {
      taken = j;
      break;
    }
  }
  if (taken > 0) {
    uint8_t moved[W];
    std::memcpy(moved, first + taken * W, W);
    std::memmove(first + W, first, static_cast<size_t>(taken) * W);
    std::memcpy(first, moved, W);
  } else if (taken < 0) {
    // Lose slot 7, or slot 6 when it has the lower priority.
    int keep = first[6 * W + 2] < first[7 * W + 2] ? 6 : 7;
    std::memmove(first + W, first, static_cast<size_t>(keep) * W);
    std::memset(first, 0, W);
    std::memcpy(first, &checksum, 2);
  }
  return first;
}

template class SlotHashTable<4>;
template class SlotHashTable<9>;

RunMap::RunMap(CodingState& state, int sizeBytes)
    : state_(state), table_(state, sizeBytes / 4 * 4), current_(table_.find(0)) {}

void RunMap::setContext(uint32_t h) {
  const int c1 = state_.back(1);
  if (current_[2] == 0 || current_[3] != c1) {
    current_[2] = 1;
    current_[3] = static_cast<uint8_t>(c1);
  } else if (current_[2] < 255) {
    current_[2] += 1;
  }
  current_ = table_.find(h);
}

void RunMap::mix(NeuralMixer& mixer) {
  const int r = current_[3];
  const int b = state_.bitPosition;
  if (((r + 256) >> (8 - b)) == state_.partialByte) {
    const int bit = (r >> (7 - b)) & 1;
    mixer.addInput((2 * bit - 1) * 8 * logScale(current_[2] + 1));
  } else {
    mixer.addInput(0);
  }
}

DirectContextMap::DirectContextMap(CodingState& state, int sizeBytes)
    : state_(state), entries_(state.memory, sizeBytes / 2), mask_(sizeBytes / 2 - 256) {
  for (int i = 0; i < entries_.size(); ++i) entries_[i] = 32768;
}

void DirectContextMap::setContext(int v) {
  base_ = static_cast<int>((static_cast<uint32_t>(v) << 8) & static_cast<uint32_t>(mask_));
}

void DirectContextMap::mix(NeuralMixer& mixer) {
  uint16_t& e = entries_[current_];
  e = static_cast<uint16_t>(e + (((state_.lastBit << 16) + 64 - e) >> 7));
  current_ = base_ + state_.partialByte;
  mixer.addInput(logit(entries_[current_] >> 4));
}

}  // namespace korvex
