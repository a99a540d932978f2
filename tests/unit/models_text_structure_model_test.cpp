// The text structure model's contexts: byte and ctype classes, class histories, the markup,
// symbol and nesting scores, and the arithmetic of negative values in them.
#include <gtest/gtest.h>

#include <string>

#include "coding_state_driver.h"
#include "models/byte_contexts.h"

namespace {

TEST(TextStructureClasses, ByteAndCtypeClasses) {
  struct Case {
    int c, byteClass, ctypeClass;
  } cases[] = {
      {'a', 1, 1},  {'E', 1, 1},  {'y', 2, 1},  {'Y', 2, 1},  {'b', 2, 1},  {' ', 3, 3},  {'.', 3, 2},
      {',', 3, 2},  {'\n', 3, 3}, {'7', 4, 6},  {'\'', 6, 2}, {'\t', 0, 3}, {'\r', 0, 3}, {0x7F, 7, 7},
      {'!', 7, 2},  {'@', 0, 2},  {'~', 7, 2},  {0, 0, 0},    {1, 0, 5},    {0x0F, 0, 5}, {0x10, 0, 6},
      {0x80, 0, 7}, {0xE0, 7, 7}, {0xFF, 7, 4}, {'[', 0, 2},  {0x0B, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.c);
    EXPECT_EQ(textByteClass(c.c), c.byteClass);
    EXPECT_EQ(textCtypeClass(c.c), c.ctypeClass);
  }
  // Class 5 would fit the three bits a class takes in the histories, but no byte value yields it.
  for (int c = 0; c < 256; ++c) EXPECT_NE(textByteClass(c), 5) << c;
}

class TextStructureContexts : public ::testing::Test {
 protected:
  void SetUp() override { resetCodingState(0); }

  // Codes the byte first, so the contexts are computed from a coding state that already includes
  // it.
  void feed(uint8_t b) {
    codeByte(b);
    updateTextStructureContexts(testState(), state, contexts);
  }
  void feed(const std::string& text) {
    for (unsigned char b : text) feed(b);
  }
  // Rows count from 1 while the array counts from 0, so row must lie in 1 to
  // textStructureContextCount.
  uint32_t cx(int row) const { return contexts[row - 1]; }

  TextStructureState state;
  uint32_t contexts[textStructureContextCount] = {};
};

TEST_F(TextStructureContexts, ClassHistoriesAndCtypeRows) {
  feed("aab");
  EXPECT_EQ(cx(7), (((1u << 3) | 2) * 7) & 0xFFFF);  // change history 1, 2
  // Unlike the change history, this one repeats equal classes: a, a, b gives 1, 1, 2, or 64 + 8 +
  // 2 = 74.
  EXPECT_EQ(cx(8), (uint32_t('b') << 16) | ((1u << 6) | (1u << 3) | 2));
  feed("\tA\x7F");
  // Ctype classes of all six bytes, three bits each, oldest first: 1, 1, 1, 3, 1, 7.
  const uint32_t t = (1u << 15) | (1u << 12) | (1u << 9) | (3u << 6) | (1u << 3) | 7;
  EXPECT_EQ(cx(11), t);
  EXPECT_EQ(cx(12), (t << 8) | 0x7F);
  // The shift by 17 pushes the oldest class's bit 15 out of the 32-bit word.
  EXPECT_EQ(cx(13), 0x09u | (t << 17) | (uint32_t('A') << 8));
  // The last four bytes keep only their high nibbles, joined with the last three ctype classes (3,
  // 1, 7).
  EXPECT_EQ(cx(14), ((0x6209417Fu & 0xF0F0F0F0) << 9) | (t & 0x1FF));
}

TEST_F(TextStructureContexts, MarkupScoreShrinksTruncating) {
  state.markupScore = 100;
  feed(';');
  EXPECT_EQ(state.markupScore, 33);
  state.markupScore = 9;
  feed('>');
  EXPECT_EQ(state.markupScore, 1);
  EXPECT_EQ(state.nestingScore, -23);
  state.markupScore = -7;  // not reachable by text, but the division is signed
  feed(';');
  // -7 / 3 truncates to -2; an arithmetic shift or floor division would round down instead.
  EXPECT_EQ(state.markupScore, -2);
}

TEST_F(TextStructureContexts, MarkupBuildsUpAndResets) {
  feed("&&<");
  EXPECT_EQ(state.markupScore, 70);
  EXPECT_EQ(state.nestingScore, 23);
  feed(' ');
  EXPECT_EQ(state.markupScore, 0);
  feed("$:");
  EXPECT_EQ(state.symbolScore, 20);  // ':' sets, not adds
  feed("|\n");
  EXPECT_EQ(state.symbolScore, 0);
}

TEST_F(TextStructureContexts, LongPlainRunClearsAllScores) {
  feed("&(%");
  EXPECT_EQ(state.plainRun, 0);
  std::string plain;
  // Both 'e' and ',' count as plain, so the commas do not break the run.
  for (int i = 0; i < 300; ++i) plain += (i % 7 == 6) ? ',' : 'e';
  feed(plain);
  EXPECT_EQ(state.plainRun, 300);
  EXPECT_EQ(state.markupScore, 18);
  EXPECT_EQ(state.symbolScore, 118);
  EXPECT_EQ(state.nestingScore, 513);
  // The scores survive the 300 plain bytes themselves; the first byte that ends the run clears
  // them.
  feed('+');
  EXPECT_EQ(state.plainRun, 0);
  EXPECT_EQ(state.markupScore, 0);
  EXPECT_EQ(state.symbolScore, 0);
  EXPECT_EQ(state.nestingScore, 0);
  // With the scores at zero, only the class history term of this row is left.
  EXPECT_EQ(cx(3), (state.classHistory * 13u) & 0xFFFF);
}

TEST_F(TextStructureContexts, UnmatchedCloseParenUsesTwosComplementBits) {
  feed(')');
  EXPECT_EQ(state.nestingScore, -513);
  // classHistory = 7 (')' has bit 5 set), scores otherwise 0
  EXPECT_EQ(cx(1), 0x14A0u);  // 21 - 513 * 373
  EXPECT_EQ(cx(3), 0xE14Cu);  // 91 - 513 * 271
  // -513 * 7 = -3591, and 65536 - 3591 = 61945 = 0xF1F9.
  EXPECT_EQ(cx(4), 0xF1F9u);  // -513 * 7
  EXPECT_EQ(cx(5), 0xFE5Au);  // 91 - 513
  EXPECT_EQ(cx(10), (uint32_t(')') << 16) | 0xFDFFu);
}

TEST_F(TextStructureContexts, NegativeClassHistoryIsDividedTowardZero) {
  // Shifting in a three-bit class drops the top bits: 0x90000000 << 3 leaves 0x80000000, and the
  // class 1 of 'a' makes it 0x80000001.
  state.classHistory = static_cast<int32_t>(0x90000000u);
  feed('a');  // history becomes 0x80000001 = -2147483647
  EXPECT_EQ(state.classHistory, -2147483647);
  EXPECT_EQ(cx(6), 0x5556u);  // -715827882; floor division would give 0x5555
}

}  // namespace
