// The context maps: bit histories by hashed context, runs, direct probabilities.
#include "engine/context_maps.h"

#include <cstring>

#include "common/assert.h"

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

// advanceState, with the row of next states for the bit coded.
inline int step(unsigned s, const uint8_t* next, LaggedRandom& random) { return slowDown(next[s], random); }

// A context's hash and its number in the map give where its histories
// live: odd multipliers (each a bijection of 32-bit words) with a rotation
// between them, so that the high bits reach the bucket index and the low
// ones the checksum. Fixed by the format, like every hash here.
constexpr uint32_t contextMultiplier = 987654323u;
constexpr uint32_t slotMultiplier = 123456791u;

// The training step of a state map entry by its hit count: 16384 / (2n + 3)
// and whether the count still grows (it stops at 1023).
struct TrainStep {
  uint32_t reciprocal;
  uint32_t grows;
};
struct TrainSteps {
  TrainStep of[1024];
};
constexpr TrainSteps makeTrainSteps() {
  TrainSteps t{};
  for (int n = 0; n < 1024; ++n) t.of[n] = TrainStep{static_cast<uint32_t>(16384 / (2 * n + 3)), n != 1023 ? 1u : 0u};
  return t;
}
constexpr TrainSteps trainSteps = makeTrainSteps();

}  // namespace

HashedContextMap::HashedContextMap(CodingState& state, int sizeBytes, int contexts)
    : state_(state),
      contextSlots_(contexts),
      bucketMask_(static_cast<uint32_t>(sizeBytes / 64) - 1),
      buckets_(state.memory, sizeBytes / 64 * 64),
      contexts_(new Context[contexts > 0 ? contexts : 1]),
      stateMaps_(state.memory, 256 * contexts) {
  uint8_t* start = buckets_.data() + firstSlot;
  for (int i = 0; i < contexts; ++i) contexts_[i] = Context{start, start, start + 3, 0, 0};
  for (int i = 0; i < 256 * contexts; ++i) stateMaps_[i] = 0x80000000u;
  for (int n = 0; n < 256; ++n) {
    runStrength_[n] = static_cast<int16_t>(logScale(n + 1) << (3 - (n & 1)));
    emptyCounts_[n] = static_cast<int16_t>((count0(n) == 0) + 2 * (count1(n) == 0));
    nextStates_[0][n] = static_cast<uint8_t>(next0(n));
    nextStates_[1][n] = static_cast<uint8_t>(next1(n));
  }
}

void HashedContextMap::setContext(uint32_t h) {
  // More contexts than the map was built for are a caller's fault: checked
  // builds stop there; Release drops them rather than write past the end.
  KORVEX_ASSERT(contextCount_ < contextSlots_);
  if (contextCount_ >= contextSlots_) return;
  uint32_t i = static_cast<uint32_t>(contextCount_++);
  uint32_t x = rotl16(h * contextMultiplier + i) * slotMultiplier + i;
  contexts_[i].value = x;
  prefetchBucket(x + 1);  // searched by the coming mix
}

uint8_t* HashedContextMap::findSlot(uint32_t x, int c) {
  uint8_t* bucket = bucketAt(x + static_cast<uint32_t>(c));
  uint16_t checksum = static_cast<uint16_t>(x >> 16);
  int recency = bucket[recencyByte];
  int mru = recency & 15;
  // Bits 2j, 2j+1 stand for slot j.
  const unsigned hits = kernels_.checksumHits(bucket, checksum);
  if (hits & (1u << (2 * mru))) return slotAt(bucket, mru);
  if (hits) {
    int j = __builtin_ctz(hits) >> 1;
    bucket[recencyByte] = static_cast<uint8_t>(((recency << 4) | j) & 255);
    return slotAt(bucket, j);
  }
  // Evict the slot with the least history in its first state, sparing the
  // two most recently used; of equals the first. Keys of priority and slot
  // number make that a minimum without branches.
  const int previous = recency >> 4;
  int best = 1 << 30;
#pragma GCC unroll 7
  for (int j = 0; j < 7; ++j) {
    const int key = j == mru || j == previous ? 1 << 30 : slotAt(bucket, j)[0] * 8 + j;
    best = key < best ? key : best;
  }
  const int victim = best & 7;
  bucket[recencyByte] = static_cast<uint8_t>(0xF0 | victim);
  setChecksum(bucket, victim, checksum);
  uint8_t* slot = slotAt(bucket, victim);
  std::memset(slot, 0, slotBytes);
  return slot;
}

inline uint8_t* HashedContextMap::findSlotInline(uint32_t x, int c) {
  uint8_t* bucket = bucketAt(x + static_cast<uint32_t>(c));
  const int mru = bucket[recencyByte] & 15;
  uint16_t checksum;
  std::memcpy(&checksum, bucket + 2 * mru, 2);
  if (mru < 7 && checksum == static_cast<uint16_t>(x >> 16)) return slotAt(bucket, mru);
  return findSlot(x, c);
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

// Contexts go in groups of eight: per context the scalar steps (bucket
// bytes, state map), in context order, since two contexts may share bytes
// of a bucket; then the inputs of the group by the kernel, on eight lanes.
template <int B, int Y>
int HashedContextMap::mixAt(int16_t* out, const bool whole, const int p, const int c1) {
  const int count = contextCount_;
  Context* cx = contexts_.get();
  uint8_t* const none = &noState_;
  const uint8_t* const next = nextStates_[Y];
  uint32_t* maps = stateMaps_.data();  // this context's row of 256 entries
  const int16_t* const logits = sharedTables.logit;
  LaggedRandom& random = state_.random;
  constexpr int32_t target = Y << 22;
  // Where the state of the coming bit lies in its slot; after the first
  // bit p & 1 is the bit just coded.
  const int offset = B == 4 || B == 7 ? 3 + (p & 3) : 1 + Y;
  int known = 0;

  for (int first = 0; first < count; first += 8, out += 48) {
    const int lanes = count - first < 8 ? count - first : 8;
    // The fields the kernel reads (see contextInputsScalar). Lanes past the
    // last context are computed on eight lanes and stored only where the
    // caller has room: give them defined values.
    alignas(16) int16_t g[40];
    if (lanes > 2 && lanes < 8) std::memset(g, 0, sizeof g);
    Context* const end = cx + lanes;
    for (int16_t* gj = g; cx != end; ++cx, ++gj, maps += 256) {
      // Learn the bit just coded. A context without history writes into
      // noState_, which is cleared at once (its step never draws a random).
      uint8_t* state = cx->state;
      *state = static_cast<uint8_t>(step(*state, next, random));
      *none = 0;

      uint8_t* run = cx->run;
      if (B == 0) {
        uint8_t* slot = findSlotInline(cx->value, 1);
        cx->slot = state = slot;
        if (slot[3] == 2) prefill(*cx);
        // The run pointer still points into the previous byte's first slot.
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
        cx->run = run = slot + 3;
      } else if (B == 2 || B == 5) {
        // A context that never completed a byte keeps only its first slot.
        if (run[0] == 0) {
          state = none;
        } else {
          cx->slot = state = findSlotInline(cx->value, p);
        }
      } else {
        state = cx->slot + offset;
        if (B == 1 || B == 4) {
          // The bucket of the next bit is one of two neighbours. Without
          // these two the loop runs 14% slower; GCC 12 silently dropped them
          // once when this body moved into an always_inline helper, so check
          // the disassembly after reshaping the loop.
          prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p));
          prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p) + 1);
        }
        if (B != 1) state = run[0] == 0 ? none : state;
      }
      cx->state = state;

      const uint32_t s = *state;
      gj[0] = run[1];
      gj[8] = runStrength_[run[0]];

      // Train the entry chosen at the last bit; unsigned where it may wrap.
      uint32_t& e = maps[cx->selected];
      const uint32_t t = e;
      const TrainStep& ts = trainSteps.of[t & 1023];
      const int32_t error = (target - static_cast<int32_t>(t >> 10)) >> 3;
      e = t + ts.grows + ((static_cast<uint32_t>(error) * ts.reciprocal) & ~1023u);

      cx->selected = s;
      const uint32_t q = maps[s] >> 20;
      gj[16] = logits[q];
      gj[24] = static_cast<int16_t>(q);
      gj[32] = emptyCounts_[s];
      known += s != 0;
    }

    if (lanes <= 2) {
      // One or two contexts (the last of 9 or 10) cost less one at a time
      // than on eight lanes.
      for (int j = 0; j < lanes; ++j, out += 6) contextInputsOfOne(g, j, B, p, out);
      break;  // only the last group is short
    }
    kernels_.contextInputs(g, lanes, B, p, whole, out);
  }
  return known;
}

int HashedContextMap::mix(NeuralMixer& mixer) {
  CodingState& st = state_;
  const int y = st.lastBit;
  const int p = st.partialByte;
  const int b = st.bitPosition;
  const int c1 = b == 0 ? st.back(1) : 0;  // only the first bit uses the last byte
  // Equivalent to six addInput calls per context. Whole groups of eight
  // are stored when the inputs have room for them: what lies beyond the
  // last context is overwritten or padded before the mixer reads it.
  int16_t* out = mixer.inputs_.data() + mixer.inputCount_;
  const bool whole = mixer.padded_ - mixer.inputCount_ >= 6 * ((contextCount_ + 7) & ~7);
  int known;
  switch (b) {
    case 0: known = y ? mixAt<0, 1>(out, whole, p, c1) : mixAt<0, 0>(out, whole, p, c1); break;
    case 1: known = y ? mixAt<1, 1>(out, whole, p, c1) : mixAt<1, 0>(out, whole, p, c1); break;
    case 2: known = y ? mixAt<2, 1>(out, whole, p, c1) : mixAt<2, 0>(out, whole, p, c1); break;
    case 3: known = y ? mixAt<3, 1>(out, whole, p, c1) : mixAt<3, 0>(out, whole, p, c1); break;
    case 4: known = y ? mixAt<4, 1>(out, whole, p, c1) : mixAt<4, 0>(out, whole, p, c1); break;
    case 5: known = y ? mixAt<5, 1>(out, whole, p, c1) : mixAt<5, 0>(out, whole, p, c1); break;
    case 6: known = y ? mixAt<6, 1>(out, whole, p, c1) : mixAt<6, 0>(out, whole, p, c1); break;
    default: known = y ? mixAt<7, 1>(out, whole, p, c1) : mixAt<7, 0>(out, whole, p, c1); break;
  }
  mixer.inputCount_ += 6 * contextCount_;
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
