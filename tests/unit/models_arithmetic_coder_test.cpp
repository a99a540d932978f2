// The arithmetic coder on probabilities the test chooses (a byte at even odds, random bits
// decoded back), and the bit predictor's start and learning.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include <cstdio>
#include <random>
#include <vector>

#include "engine/coding_state.h"
#include "engine/numeric.h"
#include "models/arithmetic_coder.h"
#include "models/bit_predictor.h"

namespace {

// The coder at level 1 with the predictor's output overridden before every
// bit, so the bytes depend only on the probabilities chosen here.
class CoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testState().level = 1;
    // The state outlives a single test, so the history is allocated only by the first test that
    // finds it empty.
    if (testState().history.size() == 0) testState().history.resize(testState().memory, 0x80000 << 1);
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override { std::fclose(file_); }

  // Reads the file from its start. The value is kept as an int so that a 0xFF byte is not taken
  // for EOF.
  std::vector<int> bytes() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<int> v;
    for (int c; (c = std::fgetc(file_)) != EOF;) v.push_back(c);
    return v;
  }

  FILE* file_ = nullptr;
};

}  // namespace

TEST_F(CoderTest, ByteAtEvenOddsIsComplemented) {
  struct Case {
    int byte;
    std::vector<int> expected;  // bytes written, flush byte last
  };
  // At 2048 of 4096 each coded bit comes out inverted: 0x61 is 01100001, and its complement
  // 10011110 is 0x9E.
  const Case cases[] = {{0x61, {0x9E, 0x00}}, {0x00, {0xFF, 0x00}}, {0xFF, {0x00, 0x00}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    // Each case needs an empty file because bytes() returns everything written so far. TearDown
    // closes the last one.
    std::fclose(file_);
    file_ = std::tmpfile();
    ArithmeticCoder coder(testState(), CoderMode::Compress, file_);
    for (int i = 7; i >= 0; --i) {
      coder.predictor.probability = 2048;
      coder.codeBit((c.byte >> i) & 1);
    }
    coder.flush();
    EXPECT_EQ(bytes(), c.expected);
  }
}

TEST_F(CoderTest, DecodesRandomBitsAtRandomProbabilities) {
  std::mt19937 rng(2024);
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    int n = 1 + static_cast<int>(rng() % 4000);
    std::vector<int> bits(n), probs(n);
    for (int i = 0; i < n; ++i) {
      // Three kinds in eight force the edges of the range or its middle; the rest are uniform over
      // 0 to 4095.
      int kind = rng() % 8;
      probs[i] = kind == 0   ? 0
                 : kind == 1 ? 4095
                 : kind == 2 ? 2047 + static_cast<int>(rng() % 2)
                             : static_cast<int>(rng() % 4096);
      // Mostly follow the probability, sometimes defy it.
      bits[i] = static_cast<int>(rng() % 4096) < probs[i];
      // At probability 0 the comparison above never gives a 1, so this flip is what makes the
      // coder handle a bit its probability rules out.
      if (rng() % 16 == 0) bits[i] ^= 1;
    }
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
      ArithmeticCoder coder(testState(), CoderMode::Compress, f);
      for (int i = 0; i < n; ++i) {
        coder.predictor.probability = probs[i];
        ASSERT_EQ(coder.codeBit(bits[i]), bits[i]);
      }
      coder.flush();
    }
    std::rewind(f);
    ArithmeticCoder decoder(testState(), CoderMode::Decompress, f);
    for (int i = 0; i < n; ++i) {
      decoder.predictor.probability = probs[i];
      // The 0 passed in is only a placeholder: the result must be the bit that was encoded. The
      // decoder has to see the same probabilities in the same order.
      ASSERT_EQ(decoder.codeBit(0), bits[i]) << "bit " << i;
    }
    EXPECT_FALSE(decoder.exhausted());
    std::fclose(f);
  }
}

TEST_F(CoderTest, PredictorStartsAt2048AndFirstUpdateGives2047) {
  BitPredictor predictor(testState());
  EXPECT_EQ(predictor.probability, 2048);
  testState().lastBit = 1;
  predictor.update();
  EXPECT_EQ(predictor.probability, 2047);
  // A predictor of another state makes the same tables in its own account.
  CodingState other;
  other.start(testState().level);
  // Read after start(), so that memory counted there stays out of the difference.
  const long long before = other.memory.inUse;
  BitPredictor second(other);
  other.lastBit = 1;
  second.update();
  EXPECT_EQ(other.memory.inUse - before, testState().memory.inUse - (65536 + 8192 + 256) - testState().history.size());
  EXPECT_EQ(second.probability, 2047);
}

TEST_F(CoderTest, PredictorLearnsARepeatedPattern) {
  BitPredictor predictor(testState());
  const char text[] = "abcabcabd";
  long long sum = 0;
  int counted = 0;
  for (int round = 0; round < 300; ++round) {
    // Nine characters, leaving out the terminating zero. The d in the last group breaks the
    // repetition of abc, so the predictor needs more than the last two characters to foresee it.
    for (int k = 0; k < 9; ++k) {
      for (int i = 7; i >= 0; --i) {
        int bit = (text[k] >> i) & 1;
        ASSERT_GE(predictor.probability, 0);
        ASSERT_LE(predictor.probability, 4095);
        // The first 200 rounds are for learning only; the last 100 give 100 * 9 * 8 = 7200 scored
        // bits.
        if (round >= 200) {
          // The score is the share of 4096 given to the bit that really came: with probability
          // 1000, a 1 scores 1000 and a 0 scores 3096. It has to be taken before update() moves on
          // to the next bit.
          sum += bit ? predictor.probability : 4096 - predictor.probability;
          ++counted;
        }
        testState().lastBit = bit;
        predictor.update();
      }
    }
  }
  // Constant even odds would average 2048, so passing 3000 requires real learning.
  EXPECT_GT(sum / counted, 3000);
}
