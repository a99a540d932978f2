// recordBit: each coded bit folds into the partial byte, the bit and byte positions, the last
// four bytes and the history.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "common/aligned_array.h"
#include "engine/coding_state.h"

using namespace korvex;

TEST(RecordBit, FoldsBitsIntoTheCodingState) {
  CodingState codingState;
  codingState.history.resize(codingState.memory, 1 << 12);
  codingState.partialByte = 1;
  codingState.bitPosition = 0;
  codingState.bytePosition = 0;
  codingState.lastFourBytes = 0x11223344;
  const int bits[8] = {0, 1, 0, 0, 0, 0, 0, 1};
  const int partial[3] = {2, 5, 10};
  for (int i = 0; i < 8; ++i) {
    codingState.lastBit = bits[i];
    recordBit(codingState);
    if (i < 3) {
      EXPECT_EQ(codingState.partialByte, partial[i]);
      EXPECT_EQ(codingState.bitPosition, i + 1);
    }
  }
  EXPECT_EQ(codingState.partialByte, 1);
  EXPECT_EQ(codingState.bitPosition, 0);
  EXPECT_EQ(codingState.bytePosition, 1);
  EXPECT_EQ(codingState.lastFourBytes, 0x22334441u);
  EXPECT_EQ(codingState.back(1), 0x41);
  EXPECT_EQ(codingState.back(2), 0) << "before the start reads 0";
}
