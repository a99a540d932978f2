// The probability maps: the counted entry's step and limit, the history map's lazy training, and
// the refiners' interpolation, training and saturation.
#include <gtest/gtest.h>

#include <vector>

#include "coding_state_driver.h"

#include "engine/coding_state.h"
#include "engine/numeric.h"
#include "engine/probability_maps.h"

namespace {

class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override { testState().lastBit = 0; }
};

}  // namespace

TEST_F(MapsTest, TrainCountedEntryStepsAndLimits) {
  struct Case {
    uint32_t t;
    int limit, bit;
    uint32_t expected;
  };
  const Case cases[] = {
      {0x80000000u, 1023, 1, 0xD5540001u},                          // first hit: two thirds of the way up
      {0x80000000u, 1023, 0, 0x2AAC0001u},                          // and down
      {(1000u << 10) | 255, 255, 1, (16868u << 10) | 255},          // count held at the limit
      {(3000000u << 10) | 1023, 1023, 0, (2997436u << 10) | 1023},  // negative step rounds down
      {(4194303u << 10) | 6, 255, 1, (4194303u << 10) | 7},         // at the top only the count moves
  };
  for (const Case& c : cases) {
    testState().lastBit = c.bit;
    uint32_t t = c.t;
    trainCountedEntry(t, c.limit, c.bit);
    EXPECT_EQ(t, c.expected) << std::hex << c.t << " limit " << std::dec << c.limit;
  }
}

TEST_F(MapsTest, HistoryMapLearnsLazily) {
  HistoryMap map(testState(), 256);
  testState().lastBit = 1;
  EXPECT_EQ(map.predict(7), 2048);  // trains entry 0 first, reads a fresh 7
  EXPECT_EQ(map.entry(0), 0xD5540001u);
  EXPECT_EQ(map.entry(7), 0x80000000u);
  map.predict(9);  // now entry 7 learns the 1
  EXPECT_EQ(map.entry(7) >> 10, 2097152u + 1398016u);
  EXPECT_EQ(map.entry(7) & 1023, 1u);
  testState().lastBit = 0;
  for (int i = 0; i < 3000; ++i) map.predict(9);
  EXPECT_EQ(map.entry(9) & 1023, 1023u);
  EXPECT_LT(map.predict(9), 16);
}

TEST_F(MapsTest, FreshRefinerIsNearIdentity) {
  const int cases[][2] = {{0, 0}, {100, 99}, {1000, 1001}, {2047, 2047}, {4095, 4094}};
  for (auto& c : cases) {
    ProbabilityRefiner r(testState(), 8);
    EXPECT_EQ(r.refine(c[0], 5), c[1]) << c[0];
  }
}

TEST_F(MapsTest, RefinerTrainsTheSelectedPair) {
  ProbabilityRefiner r(testState(), 4);
  EXPECT_EQ(r.entry(0), 0);
  EXPECT_EQ(r.entry(16), 32752);
  EXPECT_EQ(r.entry(32), 65520);
  r.refine(0, 2);  // pair (0, 1) of context 2
  testState().lastBit = 1;
  r.refine(4095, 3);  // pair (31, 32) of context 3
  EXPECT_EQ(r.entry(66), (65662 - 0) >> 7);
  EXPECT_EQ(r.entry(67), 32 + ((65662 - 32) >> 7));
  EXPECT_EQ(r.entry(68), r.entry(2)) << "only the selected pair learns";
  testState().lastBit = 0;
  r.refine(2047, 1);
  EXPECT_EQ(r.entry(99 + 31), 65488 + ((0 - 65488) >> 7));
  EXPECT_EQ(r.entry(99 + 32), 65520 + ((0 - 65520) >> 7));
}

TEST_F(MapsTest, RefinerSaturatesWithoutWrapping) {
  ProbabilityRefiner r(testState(), 2);
  testState().lastBit = 1;
  for (int i = 0; i < 5000; ++i) r.refine(2047, 1);
  EXPECT_EQ(r.entry(33 + 16), 65535);
  EXPECT_EQ(r.entry(33 + 17), 65535);
  EXPECT_EQ(r.refine(2047, 1), 4095);
  testState().lastBit = 0;
  for (int i = 0; i < 5000; ++i) r.refine(2047, 1);
  EXPECT_EQ(r.entry(33 + 16), 0);
  EXPECT_EQ(r.entry(33 + 17), 0);
}

TEST_F(MapsTest, CountedRefinerCountsUpToTheLimit) {
  CountedRefiner r(testState(), 4);
  EXPECT_EQ(r.entry(0), (static_cast<uint32_t>(logistic(-1963)) << 20) | 6);
  EXPECT_EQ(r.entry(23), (static_cast<uint32_t>(logistic(1962)) << 20) | 6);
  EXPECT_EQ(r.refine(2047, 1, 255), (1710 + 2380) / 2);  // midway between entries 11 and 12
  // 2047 sits at w = 2048, so entry 12 is the nearer one and the one trained.
  testState().lastBit = 1;
  for (int i = 0; i < 300; ++i) r.refine(2047, 1, 255);
  EXPECT_EQ(r.entry(24 + 12) & 1023, 255u);
  EXPECT_EQ(r.entry(24 + 11) & 1023, 6u);
  for (int i = 0; i < 1000; ++i) r.refine(2047, 1, 1023);
  EXPECT_EQ(r.entry(24 + 12) & 1023, 1023u);
}

TEST_F(MapsTest, CountedRefinerEnds) {
  CountedRefiner r(testState(), 2);
  testState().lastBit = 1;
  r.refine(4095, 1, 255);  // buckets 22 and 23, trains 23
  r.refine(0, 1, 255);     // buckets 0 and 1, trains 0
  EXPECT_EQ(r.entry(24 + 23) & 1023, 7u);
  EXPECT_EQ(r.entry(24 + 22) & 1023, 6u);
  r.refine(2047, 0, 255);
  EXPECT_EQ(r.entry(24 + 0) & 1023, 7u);
  EXPECT_EQ(r.entry(24 + 1) & 1023, 6u);
}

// Contexts get their curves when first used: one first used after others
// have trained (and after a whole word of marks) reads what a fresh
// refiner reads, and the trained ones keep what they learnt.
TEST_F(MapsTest, CountedRefinerContextsStartWhenFirstUsed) {
  CountedRefiner trained(testState(), 200);
  testState().lastBit = 1;
  for (int i = 0; i < 50; ++i)
    for (int cx : {1, 63, 64, 130}) trained.refine(500 + 20 * cx, cx, 255);
  auto row = [](const CountedRefiner& r, int cx) {
    std::vector<uint32_t> entries;
    for (int j = 0; j < 24; ++j) entries.push_back(r.entry(24 * cx + j));
    return entries;
  };
  const std::vector<uint32_t> learnt = row(trained, 63);
  // Context 0 of a fresh refiner holds the starting curve.
  CountedRefiner fresh(testState(), 200);
  const int start = fresh.refine(3000, 0, 255);
  for (int cx : {2, 65, 199}) {
    EXPECT_EQ(trained.refine(3000, cx, 255), start) << cx;
    EXPECT_EQ(row(trained, cx), row(CountedRefiner(testState(), 200), 0)) << cx;
  }
  EXPECT_EQ(row(trained, 63), learnt);
  EXPECT_NE(learnt, row(CountedRefiner(testState(), 200), 0));
}
