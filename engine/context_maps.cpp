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

// advanceState with the bit folded into the table pointer.
inline int step(unsigned s, const uint8_t* nextOf, LaggedRandom& random) {
  int ns = nextOf[4 * static_cast<size_t>(s)];
  if (ns > 203) {
    uint32_t r = random.next();
    int k = (452 - ns) >> 3;
    if ((r << k) != 0) ns -= 4;
  }
  return ns;
}

}  // namespace

HashedContextMap::HashedContextMap(CodingState& state, int sizeBytes, int contexts)
    : state_(state),
      contextSlots_(contexts),
      bucketMask_(static_cast<uint32_t>(sizeBytes / 64) - 1),
      buckets_(state.memory, sizeBytes / 64 * 64),
      contexts_(new Context[contexts > 0 ? contexts : 1]),
      stateMaps_(state.memory, 256 * contexts) {
  uint8_t* start = buckets_.data() + firstSlot;
  for (int i = 0; i < contexts; ++i) contexts_[i] = Context{start, start, start + 3, 0, 256u * static_cast<uint32_t>(i)};
  for (int i = 0; i < 256 * contexts; ++i) stateMaps_[i] = 0x80000000u;
  for (int n = 0; n < 256; ++n) {
    runStrength_[n] = static_cast<int16_t>(logScale(n + 1) << (3 - (n & 1)));
    emptyCounts_[n] = static_cast<int16_t>((count0(n) == 0) + 2 * (count1(n) == 0));
  }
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

namespace {

// Stores the six inputs of each of the first `lanes` contexts, given as
// eight-lane vectors, context after context (12 bytes each, nothing beyond).
inline void storeInputs(int16_t* out, int lanes, __m128i run, __m128i t, __m128i both, __m128i v3, __m128i v4,
                        __m128i v5) {
  const __m128i a0 = _mm_unpacklo_epi16(run, t);
  const __m128i a1 = _mm_unpackhi_epi16(run, t);
  const __m128i a2 = _mm_unpacklo_epi16(both, v3);
  const __m128i a3 = _mm_unpackhi_epi16(both, v3);
  const __m128i e0 = _mm_unpacklo_epi16(v4, v5);
  const __m128i e1 = _mm_unpackhi_epi16(v4, v5);
  const __m128i h0 = _mm_unpacklo_epi32(a0, a2);
  const __m128i h1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i h2 = _mm_unpacklo_epi32(a1, a3);
  const __m128i h3 = _mm_unpackhi_epi32(a1, a3);
  auto put = [out](int k, __m128i head, __m128i tail) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6 * k), head);
    const int32_t rest = _mm_cvtsi128_si32(tail);
    std::memcpy(out + 6 * k + 4, &rest, 4);
  };
  if (lanes == 8) {
    put(0, h0, e0);
    put(1, _mm_unpackhi_epi64(h0, h0), _mm_shuffle_epi32(e0, 1));
    put(2, h1, _mm_shuffle_epi32(e0, 2));
    put(3, _mm_unpackhi_epi64(h1, h1), _mm_shuffle_epi32(e0, 3));
    put(4, h2, e1);
    put(5, _mm_unpackhi_epi64(h2, h2), _mm_shuffle_epi32(e1, 1));
    put(6, h3, _mm_shuffle_epi32(e1, 2));
    put(7, _mm_unpackhi_epi64(h3, h3), _mm_shuffle_epi32(e1, 3));
    return;
  }
  // A short group: context k's head is 64-bit half k & 1 of hk/2, its tail
  // 32-bit lane k & 3 of e(k/4).
  __m128i heads[4] = {h0, h1, h2, h3};
  __m128i tails[2] = {e0, e1};
  for (int k = 0; k < lanes; ++k) {
    __m128i head = heads[k >> 1];
    if (k & 1) head = _mm_unpackhi_epi64(head, head);
    __m128i tail = tails[k >> 2];
    for (int m = k & 3; m > 0; --m) tail = _mm_srli_si128(tail, 4);
    put(k, head, tail);
  }
}

}  // namespace

// Contexts go in groups of eight: per context the scalar steps (bucket
// bytes, state map), in context order, since two contexts may share bytes
// of a bucket; then the inputs of the group on eight lanes at once.
template <int B>
int HashedContextMap::mixAt(int16_t* out, const int y, const int p, const int c1) {
  const int count = contextCount_;
  Context* cx = contexts_.get();
  uint8_t* const none = &noState_;
  // The table rows are next0, next1, count0, count1: next state at 4s + y.
  const uint8_t* const nextOf = reinterpret_cast<const uint8_t*>(bitHistoryTable) + y;
  uint32_t* const maps = stateMaps_.data();
  const int16_t* const logits = sharedTables.logit;
  const int* const reciprocals = sharedTables.reciprocal;
  LaggedRandom& random = state_.random;
  const int32_t target = y << 22;
  int known = 0;
  uint32_t row = 0;

  const __m128i partial = _mm_set1_epi16(static_cast<int16_t>(p));
  const __m128i one = _mm_set1_epi16(1);
  const __m128i two = _mm_set1_epi16(2);
  const __m128i all = _mm_set1_epi16(255);
  for (int first = 0; first < count; first += 8, out += 48) {
    const int lanes = count - first < 8 ? count - first : 8;
    // Eight lanes each: run byte, run strength, logit of the state's
    // probability, that probability, and whether the state has no zeros (1)
    // and no ones (2). Unused lanes are computed and never stored.
    alignas(16) int16_t g[40];
    if (lanes < 8) std::memset(g, 0, sizeof g);
    for (int j = 0; j < lanes; ++j, ++cx, row += 256) {
      // Learn the bit just coded. A context without history writes into
      // noState_, which is cleared at once (its step never draws a random).
      uint8_t* state = cx->state;
      *state = static_cast<uint8_t>(step(*state, nextOf, random));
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
      } else if (B == 1) {
        state = cx->slot + 1 + (p & 1);
        // The bucket of the next bit is one of two neighbours.
        prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p));
        prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p) + 1);
      } else if (B == 2 || B == 5) {
        // A context that never completed a byte keeps only its first slot.
        if (run[0] == 0) {
          state = none;
        } else {
          cx->slot = state = findSlotInline(cx->value, p);
        }
      } else if (B == 4) {
        if (run[0] == 0) {
          state = none;
        } else {
          state = cx->slot + 3 + (p & 3);
          prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p));
          prefetchBucket(cx->value + 2 * static_cast<uint32_t>(p) + 1);
        }
      } else {
        uint8_t* slot = cx->slot + (B == 7 ? 3 + (p & 3) : 1 + (p & 1));
        state = run[0] == 0 ? none : slot;
      }
      cx->state = state;

      const uint32_t s = *state;
      g[j] = run[1];
      g[8 + j] = runStrength_[run[0]];

      // Train the entry chosen at the last bit; unsigned where it may wrap.
      uint32_t& e = maps[cx->selected];
      const uint32_t t = e;
      const uint32_t k = t & 1023;
      const uint32_t base = t + (k != 1023);
      const int32_t error = (target - static_cast<int32_t>(t >> 10)) >> 3;
      e = base + ((static_cast<uint32_t>(error) * static_cast<uint32_t>(reciprocals[k])) & ~1023u);

      cx->selected = row + s;
      const uint32_t q = maps[row + s] >> 20;
      g[16 + j] = logits[q];
      g[24 + j] = static_cast<int16_t>(q);
      g[32 + j] = emptyCounts_[s];
      known += s != 0;
    }

    // Run input: the run byte's next bit while it agrees with the byte so far.
    const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(g));
    const __m128i agrees = _mm_cmpeq_epi16(_mm_srli_epi16(_mm_add_epi16(r, _mm_set1_epi16(256)), 8 - B), partial);
    const __m128i negative = _mm_cmpeq_epi16(_mm_and_si128(_mm_srli_epi16(r, 7 - B), one), _mm_setzero_si128());
    const __m128i st = _mm_load_si128(reinterpret_cast<const __m128i*>(g + 8));
    const __m128i run = _mm_and_si128(_mm_sub_epi16(_mm_xor_si128(st, negative), negative), agrees);

    const __m128i t = _mm_srai_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(g + 16)), 2);
    const __m128i q8 = _mm_srai_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(g + 24)), 4);
    const __m128i rest = _mm_sub_epi16(all, q8);
    const __m128i flags = _mm_load_si128(reinterpret_cast<const __m128i*>(g + 32));
    const __m128i m0 = _mm_cmpeq_epi16(_mm_and_si128(flags, one), one);
    const __m128i m1 = _mm_cmpeq_epi16(_mm_and_si128(flags, two), two);
    // An empty history (state 0) has both counts 0: the same formulas give
    // its inputs 0, 2*q8 - 255, 2*q8 - 255.
    const __m128i both = _mm_sub_epi16(_mm_add_epi16(q8, q8), all);
    const __m128i v3 = _mm_sub_epi16(_mm_and_si128(t, m0), _mm_and_si128(t, m1));
    const __m128i v4 = _mm_sub_epi16(_mm_and_si128(q8, m0), _mm_and_si128(rest, m1));
    const __m128i v5 = _mm_sub_epi16(_mm_and_si128(q8, m1), _mm_and_si128(rest, m0));
    storeInputs(out, lanes, run, t, both, v3, v4, v5);
  }
  return known;
}

int HashedContextMap::mix(NeuralMixer& mixer) {
  CodingState& st = state_;
  const int y = st.lastBit;
  const int p = st.partialByte;
  const int b = st.bitPosition;
  const int c1 = st.back(1);
  // Equivalent to six addInput calls per context.
  int16_t* out = mixer.inputs_.data() + mixer.inputCount_;
  int known;
  switch (b) {
    case 0: known = mixAt<0>(out, y, p, c1); break;
    case 1: known = mixAt<1>(out, y, p, c1); break;
    case 2: known = mixAt<2>(out, y, p, c1); break;
    case 3: known = mixAt<3>(out, y, p, c1); break;
    case 4: known = mixAt<4>(out, y, p, c1); break;
    case 5: known = mixAt<5>(out, y, p, c1); break;
    case 6: known = mixAt<6>(out, y, p, c1); break;
    default: known = mixAt<7>(out, y, p, c1); break;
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
