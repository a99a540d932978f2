// The numeric building blocks at their values: logistic and logit, logScale, combineHash, the
// lagged random source, the bit-history table and its random slow-down, the reciprocals, and the
// startup tables each session counts.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include <cmath>

#include "engine/coding_state.h"
#include "engine/numeric.h"

using namespace korvex;

TEST(EngineStart, EverySessionCountsTheStartupTables) {
  CodingState first;
  EXPECT_EQ(first.memory.inUse, 65536 + 8192 + 256);
  EXPECT_EQ(first.memory.peak, first.memory.inUse);
  CodingState second;  // the shared tables count again, in its own account
  EXPECT_EQ(second.memory.inUse, 65536 + 8192 + 256);
  EXPECT_EQ(first.memory.inUse, 65536 + 8192 + 256);
}

TEST(Logistic, KnotsEndsAndInterpolation) {
  const int cases[][2] = {{-100000, 0}, {-2048, 0},  {-2047, 1},   {-1, 2043},   {0, 2047},
                          {1, 2051},    {128, 2549}, {2047, 4094}, {2048, 4095}, {100000, 4095}};
  for (auto& c : cases) EXPECT_EQ(logistic(c[0]), c[1]) << "logistic(" << c[0] << ")";
  for (int d = -2047; d < 2047; ++d) ASSERT_LE(logistic(d), logistic(d + 1)) << d;
  // The table the coder reads against the formula, past both ends.
  for (int d = -2100; d <= 2100; ++d) ASSERT_EQ(logistic(d), logisticComputed(d)) << d;
}

TEST(Logit, InvertsLogistic) {
  EXPECT_EQ(logit(0), -2047);
  EXPECT_EQ(logit(1), -2047);
  EXPECT_EQ(logit(2047), 0);
  EXPECT_EQ(logit(2048), 1);
  EXPECT_EQ(logit(4094), 1984);  // the first x at which logistic reaches 4094
  EXPECT_EQ(logit(4095), 2047);
  for (int p = 0; p < 4095; ++p) {
    int x = logit(p);
    ASSERT_GE(logistic(x), p) << p;
    // smallest such x
    if (x > -2047) {
      ASSERT_LT(logistic(x - 1), p) << p;
    }
  }
}

TEST(LogScale, AccumulatedLogarithm) {
  const int cases[][2] = {{0, 0}, {1, 0}, {2, 16}, {3, 25}, {4, 32}, {256, 128}, {4096, 192}, {65535, 255}};
  for (auto& c : cases) EXPECT_EQ(logScale(c[0]), c[1]) << "logScale(" << c[0] << ")";
  // The accumulation lands on floor(16 log2 i) except for a known handful.
  int exact = 0;
  for (int i = 2; i < 65536; ++i) {
    int f = static_cast<int>(std::floor(16 * std::log2(i)));
    ASSERT_LE(std::abs(logScale(i) - f), 1) << i;
    exact += logScale(i) == f;
  }
  EXPECT_EQ(exact, 65502);
}

TEST(CombineHash, KnownValues) {
  EXPECT_EQ(combineHash(0, 0), 0xF9CC97BEu);
  EXPECT_EQ(combineHash(1, 2, 3), 0x09B30BC4u);
  EXPECT_EQ(combineHash(1, 2, 3), combineHash(1, 2, 3, 0xFFFFFFFF, 0xFFFFFFFF));
}

TEST(LaggedRandom, SeedAndFirstDraws) {
  LaggedRandom g;
  g.seed(testState().memory);
  EXPECT_EQ(g.word(0), 123456789u);
  EXPECT_EQ(g.word(1), 987654321u);
  EXPECT_EQ(g.word(2), ((123456789u * 23) >> 4) + 987654321u * 11);
  uint32_t seeded[64];
  for (int i = 0; i < 64; ++i) seeded[i] = g.word(i);
  for (int k = 0; k < 3; ++k) {
    uint32_t r = g.next();
    EXPECT_EQ(r, seeded[10 + k] ^ seeded[41 + k]) << k;
    EXPECT_EQ(g.word(1 + k), r) << k;
  }
  // Later draws read words written by earlier ones.
  for (int k = 3; k < 200; ++k) g.next();
  LaggedRandom h;
  h.seed(testState().memory);
  uint32_t w[64];
  for (int i = 0; i < 64; ++i) w[i] = h.word(i);
  uint32_t last = 0;
  for (uint32_t i = 0; i < 201; ++i) {
    last = w[(i - 54) & 63] ^ w[(i - 23) & 63];
    w[(i + 1) & 63] = last;
  }
  EXPECT_EQ(g.next(), last);
}

TEST(BitHistoryTable, HandCheckedRowsAndClosure) {
  struct Row {
    int s, n0, n1, c0, c1;
  };
  const Row rows[] = {{0, 1, 2, 0, 0},       {41, 53, 43, 6, 0},     {43, 54, 57, 5, 1},
                      {72, 44, 59, 5, 3},    {136, 68, 57, 12, 2},   {200, 120, 204, 0, 28},
                      {246, 250, 69, 39, 1}, {249, 249, 135, 41, 0}, {252, 140, 252, 0, 41}};
  for (auto& r : rows) {
    EXPECT_EQ(next0(r.s), r.n0) << r.s;
    EXPECT_EQ(next1(r.s), r.n1) << r.s;
    EXPECT_EQ(count0(r.s), r.c0) << r.s;
    EXPECT_EQ(count1(r.s), r.c1) << r.s;
  }
  for (int s = 0; s < 253; ++s) {
    ASSERT_LT(next0(s), 253) << s;
    ASSERT_LT(next1(s), 253) << s;
    ASSERT_LE(count0(s), 41) << s;
    ASSERT_LE(count1(s), 41) << s;
  }
  // The slow-down relies on state - 4 having the same shape one count lower.
  for (int s = 204; s < 253; ++s) {
    ASSERT_EQ(count0(s - 4) + count1(s - 4) + 1, count0(s) + count1(s)) << s;
    ASSERT_EQ(count0(s - 4) == 0, count0(s) == 0) << s;
    ASSERT_EQ(count1(s - 4) == 0, count1(s) == 0) << s;
  }
  for (int s = 253; s < 256; ++s) {
    EXPECT_EQ(next0(s) | next1(s) | count0(s) | count1(s), 0) << s;
  }
}

TEST(AdvanceState, RandomSlowDownOnlyAboveState203) {
  MemoryAccount account;
  LaggedRandom random;
  random.seed(account);
  EXPECT_EQ(advanceState(0, 0, random), 1);
  EXPECT_EQ(advanceState(0, 1, random), 2);
  EXPECT_EQ(advanceState(41, 1, random), 43);
  int outcomes[2] = {0, 0};
  for (int k = 0; k < 400; ++k) {
    int ns = advanceState(200, 1, random);
    ASSERT_TRUE(ns == 204 || ns == 200) << ns;
    outcomes[ns == 204]++;
  }
  // At 204 an increase survives half the time.
  EXPECT_GT(outcomes[0], 100);
  EXPECT_GT(outcomes[1], 100);
  // At 252 it survives 1 time in 128.
  int kept = 0;
  for (int k = 0; k < 2000; ++k) kept += advanceState(248, 1, random) == 252;
  EXPECT_LT(kept, 60);
}

TEST(AdvanceState, DecisionFollowsTheGenerator) {
  // Every generator starts at the same seed.
  MemoryAccount account;
  LaggedRandom random, probe;
  random.seed(account);
  probe.seed(account);
  for (int k = 0; k < 64; ++k) {
    uint32_t r = probe.next();
    int expected = (r << 31) != 0 ? 200 : 204;
    ASSERT_EQ(advanceState(200, 1, random), expected) << k;
    ASSERT_EQ(advanceState(10, 0, random), 18);  // draws nothing
  }
}

TEST(ReciprocalTable, Entries) {
  EXPECT_EQ(reciprocal(0), 5461);
  EXPECT_EQ(reciprocal(1), 3276);
  EXPECT_EQ(reciprocal(2), 2340);
  EXPECT_EQ(reciprocal(1023), 7);
}
