// The context maps: their memory, the inputs of fresh, seen and repeated contexts, run counts,
// slot eviction and move to front, the run and direct maps, and the same inputs whether or not
// the mixer has room behind them.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include <string>
#include <vector>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"

namespace {

class ContextMapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testState().history.resize(testState().memory, 1 << 16);
    testState().lastBit = 0;
    testState().partialByte = 1;
    testState().bitPosition = 0;
    testState().bytePosition = 0;
    testState().lastFourBytes = 0;
  }

  void codeBit(int bit) {
    testState().lastBit = bit;
    recordBit(testState());
  }
};

// Collects what a map adds for one bit; the mixer itself is only a sink.
struct Sink {
  NeuralMixer mixer{testState(), 64, 1, 1, 0};
  std::vector<int> take() {
    std::vector<int> v;
    for (int i = 0; i < mixer.inputCount(); ++i) v.push_back(mixer.input(i));
    mixer.update();  // no selector: clears without training
    return v;
  }
};

// Codes one byte under context h (one context per byte); returns, per bit,
// the six inputs and the map's confidence count.
struct BitView {
  std::vector<int> in;
  int known;
};

std::vector<BitView> codeByteUnder(HashedContextMap& map, Sink& sink, uint32_t h, int byte) {
  std::vector<BitView> bits;
  map.setContext(h);
  for (int i = 7; i >= 0; --i) {
    int known = map.mix(sink.mixer);
    bits.push_back({sink.take(), known});
    testState().lastBit = (byte >> i) & 1;
    recordBit(testState());
  }
  return bits;
}

}  // namespace

TEST_F(ContextMapsTest, MemoryOfEachMap) {
  const long long before = testState().memory.inUse;
  {
    HashedContextMap map(testState(), 1 << 16, 4);
    EXPECT_EQ(testState().memory.inUse - before, (1 << 16) + 64 + 4 * 256 * 4);
  }
  EXPECT_EQ(testState().memory.inUse, before);
  {
    SlotHashTable<9> jpegSlots(testState(), 9 * 64);
    EXPECT_EQ(testState().memory.inUse - before, 9 * 64 + 64);
    RunMap run(testState(), 1026);  // rounded down to 1024
    EXPECT_EQ(testState().memory.inUse - before, 9 * 64 + 64 + 1024 + 64);
    DirectContextMap direct(testState(), 2048);
    EXPECT_EQ(testState().memory.inUse - before, 9 * 64 + 64 + 1024 + 64 + 2048);
  }
  EXPECT_EQ(testState().memory.inUse, before);
}

TEST_F(ContextMapsTest, FreshContextInputs) {
  HashedContextMap map(testState(), 1 << 16, 2);
  Sink sink;
  map.setContext(0x12345678);
  map.setContext(0x9ABCDEF0);
  EXPECT_EQ(map.mix(sink.mixer), 0);
  // Empty histories read entry 0 of their state map, which each call first
  // trains with lastBit (0 here): probability 682, q8 42.
  const int t = logit(682) >> 2, c = 2 * 42 - 255;
  EXPECT_EQ(sink.take(), (std::vector<int>{0, t, c, 0, c, c, 0, t, c, 0, c, c}));
}

TEST_F(ContextMapsTest, ContextSeenOnceIsPrefilled) {
  HashedContextMap map(testState(), 1 << 20, 1);
  Sink sink;
  const uint32_t a = 0xCAFE0001, other = 0x0BADF00D;
  codeByteUnder(map, sink, a, 0x41);
  // Unseen contexts keep no history past the byte's first slot.
  std::vector<BitView> first = codeByteUnder(map, sink, other, 0x00);
  for (int b = 2; b < 8; ++b) EXPECT_EQ(first[b].known, 0) << b;

  std::vector<BitView> again = codeByteUnder(map, sink, a, 0x41);
  EXPECT_EQ(again[0].in[0], -200);  // -(logScale(3) << 3): 0x41 starts with a 0
  for (int b = 0; b < 8; ++b) {
    SCOPED_TRACE(b);
    const std::vector<int>& in = again[b].in;
    int bit = (0x41 >> (7 - b)) & 1;
    EXPECT_EQ(in[0], bit ? 200 : -200) << "the run byte predicts every bit";
    EXPECT_EQ(again[b].known, 1);
    if (b < 2) continue;  // the first slot learned these bits itself
    // Later slots hold "one bit seen", the bit 0x41 has there.
    int t = in[1];
    int q8 = (in[2] + 255) / 2;
    EXPECT_EQ(in[3], bit ? t : -t);
    EXPECT_EQ(in[4], bit ? q8 : q8 - 255);
    EXPECT_EQ(in[5], bit ? q8 - 255 : q8);
  }
}

TEST_F(ContextMapsTest, RunCountSaturatesAndRestarts) {
  HashedContextMap map(testState(), 1 << 20, 1);
  Sink sink;
  const uint32_t h = 777;
  for (int k = 0; k < 200; ++k) codeByteUnder(map, sink, h, 0x61);
  // count 254: logScale(255) << 3
  EXPECT_EQ(codeByteUnder(map, sink, h, 0x62)[0].in[0], -(logScale(255) << 3));
  // a different byte: count 1, logScale(2) << 2
  EXPECT_EQ(codeByteUnder(map, sink, h, 0x62)[0].in[0], -(16 << 2));
  // odd counts climb to 255, then fall back to 128
  for (int k = 0; k < 126; ++k) codeByteUnder(map, sink, h, 0x62);
  std::vector<BitView> at255 = codeByteUnder(map, sink, h, 0x62);
  EXPECT_EQ(at255[0].in[0], -(logScale(256) << 2));
  EXPECT_EQ(codeByteUnder(map, sink, h, 0x62)[0].in[0], -(logScale(129) << 3));
  // a bit that departs from the run byte silences the run input
  std::vector<BitView> departs = codeByteUnder(map, sink, h, 0xFF);
  EXPECT_NE(departs[0].in[0], 0);
  for (int b = 1; b < 8; ++b) EXPECT_EQ(departs[b].in[0], 0) << b;
}

TEST_F(ContextMapsTest, ConfidenceGrowsWithRepeats) {
  HashedContextMap map(testState(), 1 << 20, 3);
  Sink sink;
  for (int k = 0; k < 4; ++k) {
    map.setContext(1);
    map.setContext(2);
    map.setContext(3);
    for (int i = 7; i >= 0; --i) {
      int known = map.mix(sink.mixer);
      EXPECT_EQ(sink.take().size(), 18u);
      if (k >= 2) {
        EXPECT_EQ(known, 3) << "byte " << k << " bit " << i;
      }
      codeBit((0x5A >> i) & 1);
    }
  }
}

TEST(SlotHashTable, FillEvictAndMoveToFront) {
  struct Case {
    int priority6, priority7;
    int lost;  // insertion number lost to the ninth hash
  };
  const Case cases[] = {{5, 50, 2}, {50, 5, 1}, {20, 20, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    SlotHashTable<4> table(testState(), 64 * 4);  // 8 buckets of 8 slots
    // Multiples of 8 all land in the bucket at slot 0; the checksums are
    // the hashes themselves.
    for (int k = 1; k <= 8; ++k) {
      uint8_t* s = table.find(8 * k);
      EXPECT_EQ(s[0] | s[1] << 8, 8 * k);
      s[2] = static_cast<uint8_t>(k == 1 ? c.priority7 : k == 2 ? c.priority6 : 30);
      s[3] = static_cast<uint8_t>(k);
    }
    uint8_t* bucket = table.find(8 * 9);
    EXPECT_EQ(bucket[0] | bucket[1] << 8, 72);
    EXPECT_EQ(bucket[2] | bucket[3], 0);
    bucket[2] = 1;
    std::vector<int> order;
    for (int j = 1; j < 8; ++j) order.push_back(bucket[4 * j + 3]);
    std::vector<int> expected;
    for (int k = 8; k >= 1; --k)
      if (k != c.lost) expected.push_back(k);
    EXPECT_EQ(order, expected);
    // Looking up the oldest survivor brings it, contents intact, to the front.
    int oldest = expected.back();
    uint8_t* again = table.find(8 * oldest);
    EXPECT_EQ(again, bucket);
    EXPECT_EQ(again[3], oldest);
    EXPECT_EQ(again[4 + 3], 0) << "the ninth moved to second place";
  }
}

TEST_F(ContextMapsTest, RunMapPredictsTheLastByte) {
  RunMap run(testState(), 1024);
  Sink sink;
  auto codeByte = [&](uint32_t h, int byte) {
    std::vector<int> inputs;
    run.setContext(h);
    for (int i = 7; i >= 0; --i) {
      run.mix(sink.mixer);
      inputs.push_back(sink.take()[0]);
      codeBit((byte >> i) & 1);
    }
    return inputs;
  };
  EXPECT_EQ(codeByte(5, 0x41), std::vector<int>(8, 0));
  codeByte(6, 0x00);  // records 0x41 under 5
  // count 1: 8 * logScale(2) with the sign of each bit of 0x41
  EXPECT_EQ(codeByte(5, 0x41), (std::vector<int>{-128, 128, -128, -128, -128, -128, -128, 128}));
  codeByte(6, 0x00);  // 0x41 again: count 2
  std::vector<int> strong = codeByte(5, 0x43);
  EXPECT_EQ(strong[0], -8 * logScale(3));
  EXPECT_EQ(strong[6], -8 * logScale(3));
  EXPECT_EQ(strong[7], 0) << "0x43 left the run byte at its seventh bit";
  codeByte(6, 0x00);  // 0x43 replaces 0x41 with count 1
  std::vector<int> departs = codeByte(5, 0xC3);
  EXPECT_EQ(departs[0], -128);
  for (int b = 1; b < 8; ++b) EXPECT_EQ(departs[b], 0) << b;
}

TEST_F(ContextMapsTest, DirectContextMapLearnsPerContext) {
  DirectContextMap direct(testState(), 2048);  // 1024 entries: four contexts of 256
  Sink sink;
  testState().partialByte = 1;
  direct.setContext(1);
  testState().lastBit = 1;
  int e = 32768;
  direct.mix(sink.mixer);  // trains entry 0, selects 256 + 1
  EXPECT_EQ(sink.take()[0], logit(e >> 4));
  for (int k = 0; k < 3000; ++k) {
    direct.mix(sink.mixer);
    e += (65600 - e) >> 7;
    ASSERT_EQ(sink.take()[0], logit(e >> 4)) << k;
  }
  EXPECT_EQ(e, 65473);
  direct.setContext(5);  // wraps onto context 1
  direct.mix(sink.mixer);
  EXPECT_EQ(sink.take()[0], logit(65473 >> 4));
  direct.setContext(2);
  direct.mix(sink.mixer);
  EXPECT_EQ(sink.take()[0], logit(2048));
}

// A map stores whole groups of eight contexts' inputs when the mixer has
// room behind them and goes through a buffer when it has not: both must add
// the same inputs, and neither may touch the inputs added before.
TEST(ContextMapInputs, SameWithAndWithoutRoomBehindThem) {
  std::string text;
  for (int k = 0; text.size() < 1500; ++k) text += k % 5 ? "the map of the maps " : "a run: aaaaaaaaaaaa\n";
  for (int contexts : {1, 3, 9, 17}) {
    SCOPED_TRACE(contexts);
    CodingState roomy, tight;
    for (CodingState* s : {&roomy, &tight}) s->history.resize(s->memory, 1 << 16);
    HashedContextMap wideMap(roomy, 1 << 16, contexts), tightMap(tight, 1 << 16, contexts);
    NeuralMixer wide(roomy, 6 * contexts + 100, 1, 1, 0);
    NeuralMixer exact(tight, 6 * contexts + 2, 1, 1, 0);
    for (unsigned char byte : text) {
      uint32_t h = 0;
      for (int i = 0; i < contexts; ++i) {
        h = combineHash(h, roomy.back(i % 4 + 1), static_cast<uint32_t>(i));
        wideMap.setContext(h);
        tightMap.setContext(h);
      }
      for (int j = 7; j >= 0; --j) {
        for (NeuralMixer* m : {&wide, &exact}) {
          m->addInput(111);
          m->addInput(-222);
        }
        ASSERT_EQ(wideMap.mix(wide), tightMap.mix(exact));
        ASSERT_EQ(exact.inputCount(), 2 + 6 * contexts);
        ASSERT_EQ(wide.inputCount(), exact.inputCount());
        ASSERT_EQ(exact.input(0), 111);
        ASSERT_EQ(exact.input(1), -222);
        for (int i = 2; i < exact.inputCount(); ++i) ASSERT_EQ(wide.input(i), exact.input(i)) << i;
        for (CodingState* s : {&roomy, &tight}) {
          s->lastBit = (byte >> j) & 1;
          recordBit(*s);
        }
        wide.update();
        exact.update();
      }
    }
  }
}
