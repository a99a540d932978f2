// The lexical model's contexts: the column and the line above, words and numbers, the letter and
// space counts of the last 32 bytes, and the punctuation counter.
#include <gtest/gtest.h>

#include <string>

#include "coding_state_driver.h"
#include "models/byte_contexts.h"

namespace {

// Context rows as numbered in the table of contexts (1-based).
enum class Row {
  ColumnPunct = 1,
  LineStartLc = 3,
  ColumnLineStart = 4,
  SpaceLetterMasks = 5,
  Word1Number = 7,
  NumberLc = 8,
  Numbers = 9,
  NumberWord = 10,
  LineStartOnly = 11,
  WordLengthLc = 12,
  PreviousLengthColumn = 13,
  LettersSpaces = 16,
  WordOnly = 20,
  Words10 = 22,
  Text24 = 24,
  ByteAbove = 35,
  Column = 38,
};

class LexicalContexts : public ::testing::Test {
 protected:
  void SetUp() override { resetCodingState(0); }

  void feed(uint8_t b) {
    codeByte(b);
    updateLexicalContexts(testState(), state, contexts);
  }
  void feed(const std::string& text) {
    for (unsigned char b : text) feed(b);
  }
  uint32_t cx(Row r) const { return contexts[static_cast<int>(r) - 1]; }

  LexicalState state;
  uint32_t contexts[lexicalContextCount] = {};
};

uint32_t wordHashOf(const std::string& lowerWord) {
  uint32_t h = 0;
  for (unsigned char b : lowerWord) h = h * 8416 + b;
  return h;
}

TEST_F(LexicalContexts, ColumnBeforeTheFirstLineFeedStartsAtThreeAndCapsAt255) {
  // Before any LF the column is bytePosition + 2 and the byte "above" is the
  // one at column - 3, i.e. the byte just completed until the cap is hit.
  // CR is not a line break.
  auto byteAt = [](int i) { return static_cast<uint8_t>(i == 5 ? '\r' : 32 + i % 90); };
  struct Case {
    int bytesCoded, column, aboveIndex;
  } cases[] = {{1, 3, 0}, {2, 4, 1}, {6, 8, 5}, {253, 255, 252}, {300, 255, 252}};
  int coded = 0;
  for (const Case& c : cases) {
    while (coded < c.bytesCoded) feed(byteAt(coded++));
    SCOPED_TRACE(c.bytesCoded);
    EXPECT_EQ(cx(Row::Column), static_cast<uint32_t>(c.column));
    EXPECT_EQ(cx(Row::ByteAbove), (static_cast<uint32_t>(byteAt(c.bytesCoded - 1)) << 8) | byteAt(c.aboveIndex));
    EXPECT_EQ(cx(Row::ColumnLineStart), static_cast<uint32_t>(c.column) << 8);  // lineStart stays 0
  }
}

TEST_F(LexicalContexts, ByteAboveComesFromThePreviousLine) {
  feed("abcd\nwxyz\nP");
  // Third line, first byte: column 2, above = byte after the first of line 2.
  EXPECT_EQ(cx(Row::Column), 2u);
  EXPECT_EQ(cx(Row::ByteAbove), (uint32_t('P') << 8) | 'x');
  feed('Q');
  EXPECT_EQ(cx(Row::ByteAbove), (uint32_t('Q') << 8) | 'y');
}

TEST_F(LexicalContexts, LineStartFoldsEverythingAbove96) {
  struct Case {
    uint8_t first;
    uint32_t lineStart;
  } cases[] = {{'A', 96}, {'a', 96}, {'z', 96}, {'~', 96}, {0xE9, 96},
               {'`', 96}, {'#', 35}, {'_', 95}, {' ', 32}, {'0', 48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.first));
    feed('\n');
    EXPECT_EQ(cx(Row::LineStartOnly), 0u);
    feed(c.first);
    const uint32_t lc = (c.first >= 'A' && c.first <= 'Z') ? c.first + 32u : c.first;
    EXPECT_EQ(cx(Row::LineStartLc), (c.lineStart << 11) | lc);
    EXPECT_EQ(cx(Row::ColumnLineStart), (2u << 8) | c.lineStart);
    feed('k');  // later bytes of the line keep it
    EXPECT_EQ(cx(Row::LineStartOnly), c.lineStart << 7);
  }
}

TEST_F(LexicalContexts, FirstLineHasNoLineStart) {
  feed("#if");
  EXPECT_EQ(cx(Row::LineStartOnly), 0u);
}

TEST_F(LexicalContexts, WordLengthStopsAt45WhileTheHashGrows) {
  const std::string word = std::string(45, 'q') + "rstuv";
  feed(word);
  EXPECT_EQ(cx(Row::WordLengthLc), (45u << 16) | 'v');
  EXPECT_EQ(cx(Row::WordOnly), wordHashOf(word));
  EXPECT_NE(wordHashOf(word), wordHashOf(word.substr(0, 45)));
  feed(' ');
  EXPECT_EQ(cx(Row::PreviousLengthColumn), (45u << 8) | 53u);
  EXPECT_EQ(cx(Row::WordOnly), 0u);
  EXPECT_EQ(cx(Row::Words10), wordHashOf(word) * 11 * 31);
}

TEST_F(LexicalContexts, HighBytesAreLetters) {
  feed("\xE9\xC3");
  const uint32_t w = 0xE9u * 8416 + 0xC3;
  EXPECT_EQ(cx(Row::WordOnly), w);
  EXPECT_EQ(cx(Row::Text24), (0xE9u * 15952 + 0xC3) & 0xFFFFFF);
  EXPECT_EQ(cx(Row::SpaceLetterMasks), 3u);
  EXPECT_EQ(cx(Row::LettersSpaces), 2u * 64);
}

TEST_F(LexicalContexts, DigitsEndWordsAndLettersEndNumbers) {
  feed("Ab1");
  const uint32_t word = wordHashOf("ab");
  const uint32_t number = '1';
  EXPECT_EQ(cx(Row::WordOnly), 0u);
  EXPECT_EQ(cx(Row::Word1Number), word * 11 * 31 + number);
  EXPECT_EQ(cx(Row::NumberLc), number * 31 + '1');
  feed('2');
  EXPECT_EQ(cx(Row::NumberLc), (number * 8416 + '2') * 31 + '2');
  feed('C');
  const uint32_t finished = (number * 8416 + '2') * 11;
  EXPECT_EQ(cx(Row::Numbers), finished * 31);
  EXPECT_EQ(cx(Row::NumberWord), finished * 31 + 'c');
  EXPECT_EQ(cx(Row::WordLengthLc), (1u << 16) | 'c');
}

TEST_F(LexicalContexts, MaskCountsForgetBytesOlderThan32) {
  feed(std::string(33, ' '));
  EXPECT_EQ(cx(Row::LettersSpaces), 32u);
  feed(std::string(31, 'x'));
  EXPECT_EQ(cx(Row::LettersSpaces), 31u * 64 + 1);
  feed('\n');  // LF counts as a space too
  EXPECT_EQ(cx(Row::LettersSpaces), 31u * 64 + 1);
  feed('y');
  EXPECT_EQ(cx(Row::LettersSpaces), 31u * 64 + 1);
}

TEST_F(LexicalContexts, PunctuationCounterRestartsAndSaturatesAt63) {
  feed("a;b");
  EXPECT_EQ(cx(Row::ColumnPunct), (5u << 8) | 1);
  feed(std::string(100, 'b'));
  EXPECT_EQ(cx(Row::ColumnPunct) & 0xFF, 63u);
}

}  // namespace
