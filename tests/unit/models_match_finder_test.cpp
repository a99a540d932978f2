// The match finder: nothing without repeats, when a second copy matches and how the match grows,
// a mismatch mid-byte, the length cap, and the byte-count map's context.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "coder_roundtrip.h"
#include "engine/mixer.h"
#include "models/match_finder.h"

namespace {

// The match finder's three inputs and its result for one coded bit.
struct MatchBit {
  int strength = 0;
  int length = 0;
  int byteMap = 0;
  int reported = 0;
};

// Codes data through the match finder alone; entry t holds what it offered
// for bit t of the stream (entry 0 stays empty: nothing predicts the first
// bit of a run).
std::vector<MatchBit> codeThroughMatchFinder(const Bytes& data) {
  NeuralMixer mixer(testState(), 3, 1, 1, 0);
  MatchFinder matchFinder(testState());
  std::vector<MatchBit> bits(data.size() * 8 + 1);
  size_t t = 0;
  for (uint8_t byte : data) {
    for (int i = 7; i >= 0; --i) {
      testState().lastBit = (byte >> i) & 1;
      recordBit(testState());
      mixer.update();
      MatchBit& out = bits[++t];
      out.reported = matchFinder.addPredictions(mixer);
      EXPECT_EQ(mixer.inputCount(), 3);
      out.strength = mixer.input(0);
      out.length = mixer.input(1);
      out.byteMap = mixer.input(2);
    }
  }
  return bits;
}

// Inputs the finder must give for a match of length n predicting bit.
void expectMatchInputs(const MatchBit& b, int n, int bit, int reported) {
  const int sign = bit ? 1 : -1;
  EXPECT_EQ(b.strength, sign * 4 * logScale(n));
  EXPECT_EQ(b.length, sign * 64 * (n < 32 ? n : 32));
  EXPECT_EQ(b.reported, reported);
}

void expectNoMatch(const MatchBit& b) {
  EXPECT_EQ(b.strength, 0);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.reported, 0);
}

const Bytes distinct = {0x12, 0xA7, 0x3C, 0xF0, 0x05, 0x69, 0xDE, 0x81};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes prefix(int n) { return Bytes(distinct.begin(), distinct.begin() + n); }

}  // namespace

TEST(MatchFinder, DataWithoutRepetitionGivesNothing) {
  {
    resetCodingState(1);
    Bytes data(256);
    for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
    auto bits = codeThroughMatchFinder(data);
    for (size_t t = 1; t < bits.size(); ++t) {
      SCOPED_TRACE(t);
      expectNoMatch(bits[t]);
    }
  }
}

// At level 5 the hash spans 7 bytes, so the second copy of 8 distinct bytes
// is recognised once its seventh byte is complete.
TEST(MatchFinder, SecondCopyMatchesAfterSeventhByteAndGrows) {
  {
    resetCodingState(5);
    const Bytes data = concat({distinct, distinct, prefix(2)});
    auto bits = codeThroughMatchFinder(data);
    for (size_t t = 1; t < 15 * 8; ++t) {
      SCOPED_TRACE(t);
      expectNoMatch(bits[t]);
    }
    for (int byte = 15; byte < 18; ++byte) {
      const int n = byte - 8;  // 7, then 8 and 9 as the match continues
      const int predicted = distinct[(byte - 8) % 8];
      for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(byte * 8 + i);
        expectMatchInputs(bits[byte * 8 + i], n, (predicted >> (7 - i)) & 1, n);
      }
    }
  }
}

// Level 1 hashes 6 bytes (the oldest only by its low two bits, so 0x90 is
// chosen not to alias 0x81 there). The continued match predicts 0x81 where
// 0x90 comes: the first four bits agree, the fifth does not.
TEST(MatchFinder, ContinuedMatchFailingMidByteStopsUntilNextLookup) {
  {
    resetCodingState(1);
    const Bytes data = concat({distinct, prefix(7), {0x90}, prefix(7)});
    auto bits = codeThroughMatchFinder(data);
    for (int i = 0; i < 8; ++i) expectMatchInputs(bits[14 * 8 + i], 6, (distinct[6] >> (7 - i)) & 1, 6);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      const MatchBit& b = bits[15 * 8 + i];
      if (i < 4) {
        expectMatchInputs(b, 7, (0x81 >> (7 - i)) & 1, 7);
      } else {
        EXPECT_EQ(b.strength, 0);
        EXPECT_EQ(b.length, 0);
        EXPECT_EQ(b.reported, 7);
      }
    }
    for (int t = 16 * 8; t < 22 * 8; ++t) expectNoMatch(bits[t]);
    // The fresh lookup finds the most recent copy of the six bytes.
    for (int i = 0; i < 8; ++i) expectMatchInputs(bits[22 * 8 + i], 6, (distinct[6] >> (7 - i)) & 1, 6);
  }
}

// Bytes before the start of the run read as 0, so a run of zeros matches the
// empty history at once, far beyond the cap.
TEST(MatchFinder, LengthIsCappedAndReportedOneAbove) {
  {
    resetCodingState(1);
    auto bits = codeThroughMatchFinder(Bytes(10, 0));
    for (int t = 1; t < 7 * 8; ++t) expectNoMatch(bits[t]);
    for (int i = 0; i < 8; ++i) expectMatchInputs(bits[7 * 8 + i], 65534, 0, 65534);
    for (int byte = 8; byte < 10; ++byte)
      for (int i = 0; i < 8; ++i) expectMatchInputs(bits[byte * 8 + i], 65534, 0, 65535);
  }
}

// Below byte 256 every byte has fresh entries in the byte-count map; byte 256
// wraps onto byte 0's entries, each trained once by a 1 bit.
TEST(MatchFinder, ByteCountMapContextIsTheLowByteOfThePosition) {
  {
    resetCodingState(1);
    auto bits = codeThroughMatchFinder(Bytes(257, 0xFF));
    for (int t = 1; t < 256 * 8; ++t) ASSERT_EQ(bits[t].byteMap, logit(2048)) << t;
    EXPECT_EQ(bits[256 * 8].byteMap, logit(2048));
    for (int i = 1; i < 8; ++i) EXPECT_EQ(bits[256 * 8 + i].byteMap, logit((32768 + 256) >> 4)) << i;
  }
}
