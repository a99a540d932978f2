// The column model: when a record length is confirmed, updated or adopted, and the contexts
// taken from the column above.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "byte_push.h"
#include "engine/numeric.h"
#include "models/byte_contexts.h"

class ColumnContexts : public ::testing::Test {
 protected:
  void SetUp() override { resetCodingState(); }
  void feed(int b) {
    pushByte(b);
    columnContexts(testState(), *s, *t, cx);
  }
  void feed(const std::string& bytes) {
    for (unsigned char b : bytes) feed(b);
  }
  // Pretend that byte c last completed at n - d, n - 2d, n - 3d and n - 4d,
  // n being the position after the next byte.
  void spaceOccurrences(int c, int d) {
    const int n = testState().bytePosition + 1;
    t->lastSeen1[c] = n - d;
    t->lastSeen2[c] = n - 2 * d;
    t->lastSeen3[c] = n - 3 * d;
    t->lastSeen4[c] = n - 4 * d;
  }
  // Distinct bytes, so that none of them repeats with a spacing.
  void feedFiller(int length) {
    for (int i = 0; i < length; ++i) feed(0x80 + i);
  }
  std::unique_ptr<ColumnState> s = std::make_unique<ColumnState>();
  std::unique_ptr<ColumnTables> t = std::make_unique<ColumnTables>();
  uint32_t cx[12];
};

TEST_F(ColumnContexts, WideLogFoldsLargeDistances) {
  EXPECT_EQ(wideLog(0), 0);
  EXPECT_EQ(wideLog(256), 128);
  EXPECT_EQ(wideLog(0xFFFF), 255);
  EXPECT_EQ(wideLog(0x10000), 128 + 128);  // logScale(0x100) + 128
  EXPECT_EQ(wideLog(0xFFFFFF), 255 + 128);
  EXPECT_EQ(wideLog(0x1000000), 128 + 256);  // logScale(0x100) + 256
  EXPECT_EQ(wideLog(0xFFFFFFFF), 255 + 256);
}

TEST_F(ColumnContexts, SpacingOneNeverConfirms) {
  feed(std::string(200, 'a'));
  EXPECT_EQ(s->candidateA.count, 0);
  EXPECT_EQ(s->candidateB.count, 0);
  EXPECT_EQ(s->recordLength, 2);
}

TEST_F(ColumnContexts, ShortSpacingNeedsFiveAndSixPeriodsBack) {
  feedFiller(40);
  // 'a' every 5 bytes: the seventh occurrence is the first whose value also
  // stands five and six periods back.
  for (int j = 0; j < 6; ++j) feed("abcde");
  EXPECT_EQ(s->candidateB.count, 0);
  EXPECT_EQ(s->candidateA.count, 0);
  feed('a');
  // a new period on a tie replaces candidateB
  EXPECT_EQ(s->candidateB.period, 5);
  EXPECT_EQ(s->candidateB.count, 1);
  EXPECT_EQ(s->candidateA.period, 4);
  EXPECT_EQ(s->candidateA.count, 0);
  feed("bcd");
  EXPECT_EQ(s->candidateB.count, 4);
}

TEST_F(ColumnContexts, LongSpacingNeedsOnlyFourEqualSpacings) {
  feedFiller(25);  // no record byte first completes at position 20
  std::string record;
  for (int i = 0; i < 20; ++i) record += static_cast<char>('A' + i);
  for (int j = 0; j < 4; ++j) feed(record);
  EXPECT_EQ(s->candidateB.count, 0);
  feed('A');  // fifth occurrence, four spacings of 20
  EXPECT_EQ(s->candidateB.period, 20);
  EXPECT_EQ(s->candidateB.count, 1);
  // the sixteenth confirmation adopts it
  feed(record.substr(1, 14));
  EXPECT_EQ(s->candidateB.count, 15);
  EXPECT_EQ(s->recordLength, 2);
  feed(record[15]);
  EXPECT_EQ(s->recordLength, 20);
  EXPECT_EQ(s->candidateB.count, 0);
  // a candidate equal to the record length counts on without effect
  feed(record.substr(16) + record);
  EXPECT_EQ(s->candidateB.count, 24);
  EXPECT_EQ(s->recordLength, 20);
}

TEST_F(ColumnContexts, InitialZerosActAsAnOccurrence) {
  // a byte completed at positions 16, 32, 48 and 64 is confirmed at 64
  for (int j = 0; j < 4; ++j) {
    feed(std::string(15, 'x'));
    feed('#');
  }
  EXPECT_EQ(s->candidateB.period, 16);
  EXPECT_EQ(s->candidateB.count, 1);
}

TEST_F(ColumnContexts, ConfirmationUpdatesOrReplacesACandidate) {
  struct Case {
    const char* name;
    PeriodCandidate a, b;
    int d;
    PeriodCandidate expectedA, expectedB;
  };
  const std::vector<Case> cases = {
      {"matches B", {20, 3}, {30, 2}, 30, {20, 3}, {30, 3}},
      {"matches A", {20, 3}, {30, 2}, 20, {20, 4}, {30, 2}},
      {"B stronger, A replaced", {20, 2}, {30, 3}, 40, {40, 1}, {30, 3}},
      {"tie, B replaced", {20, 3}, {30, 3}, 40, {20, 3}, {40, 1}},
      {"A stronger, B replaced", {20, 4}, {30, 3}, 40, {20, 4}, {40, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    resetCodingState();
    s = std::make_unique<ColumnState>();
    t = std::make_unique<ColumnTables>();
    feedFiller(100);
    s->candidateA = tc.a;
    s->candidateB = tc.b;
    spaceOccurrences('q', tc.d);
    feed('q');
    EXPECT_EQ(s->candidateA.period, tc.expectedA.period);
    EXPECT_EQ(s->candidateA.count, tc.expectedA.count);
    EXPECT_EQ(s->candidateB.period, tc.expectedB.period);
    EXPECT_EQ(s->candidateB.count, tc.expectedB.count);
  }
}

TEST_F(ColumnContexts, AdoptionResetsBothCounts) {
  feedFiller(100);
  s->candidateA = {7, 9};
  s->candidateB = {24, 15};
  spaceOccurrences('q', 24);
  feed('q');
  EXPECT_EQ(s->recordLength, 24);
  EXPECT_EQ(s->candidateA.count, 0);
  EXPECT_EQ(s->candidateB.count, 0);
  EXPECT_EQ(s->candidateA.period, 7);
}

TEST_F(ColumnContexts, ContextsUseTheRecordLength) {
  feedFiller(100);
  s->recordLength = 20;
  feed("AB");  // n = 102, w = 0x4142
  const uint32_t R = 20, q = 102 % 20;
  const uint32_t bR = 0x80 + 82, b2R = 0x80 + 62;           // back(20), back(40)
  const uint32_t L = static_cast<uint32_t>(logScale(102));  // pair never seen
  EXPECT_EQ(cx[0], (102u >> 2) | 0x4200u);                  // 'B' never seen: r = n
  EXPECT_EQ(cx[1], (L >> 2) | 0x4142u << 9);
  EXPECT_EQ(cx[2], R | bR << 10 | b2R << 18);
  EXPECT_EQ(cx[3], 0x5542u);  // (20 << 8) | 0x4142: the fields overlap
  EXPECT_EQ(cx[4], 0x41u | R << 16);
  EXPECT_EQ(cx[5], R << 8 | 0x42u);
  EXPECT_EQ(cx[6], 102u | 0x4200u);
  EXPECT_EQ(cx[7], 0x41u << 9 | 0x42u << 17 | L >> 2);
  EXPECT_EQ(cx[8], 0x42u << 8 | bR);
  EXPECT_EQ(cx[9], R | q << 18 | bR << 10);
  EXPECT_EQ(cx[10], q << 18 | R | 0x42u << 10);
  EXPECT_EQ(cx[11], q | R << 12);

  // the distances come from the positions of the whole run
  feed("xAB");
  EXPECT_EQ(cx[0], (3u >> 2) | 0x4200u);
  EXPECT_EQ(cx[6], 3u | 0x4200u);
  EXPECT_EQ(cx[1], (static_cast<uint32_t>(logScale(3)) >> 2) | 0x4142u << 9);
}
