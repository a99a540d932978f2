#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "common/aligned_array.h"
#include "engine/coding_state.h"

using namespace korvex;

TEST(AlignedArrayResize, SmallerKeepsTheBlockLargerMovesIt) {
  MemoryAccount account;
  const long long before = account.inUse;
  AlignedArray<int32_t, 16> a(account, 100);
  EXPECT_EQ(account.inUse - before, 416);
  for (int i = 0; i < 100; ++i) a[i] = i * 7;
  const int32_t* block = a.data();

  a.resize(40);
  EXPECT_EQ(a.size(), 40);
  EXPECT_EQ(a.data(), block);
  EXPECT_EQ(account.inUse - before, 416) << "shrinking frees nothing";
  a.resize(100);  // within the reserved count: same block, old values
  EXPECT_EQ(a.data(), block);
  EXPECT_EQ(a[99], 99 * 7);

  const long long peakBefore = account.peak;
  a.resize(1000);
  EXPECT_EQ(account.inUse - before, 4016);
  EXPECT_GE(account.peak, before + 416 + 4016) << "both blocks existed during the move";
  EXPECT_GE(account.peak, peakBefore);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a[i], i * 7) << i;
  for (int i = 100; i < 1000; ++i) ASSERT_EQ(a[i], 0) << i;

  a.release();
  EXPECT_EQ(account.inUse, before);
  AlignedArray<uint8_t, 64> empty(account, 0);
  EXPECT_EQ(account.inUse, before);
  EXPECT_EQ(empty.data(), nullptr);
}

// Large tables are fresh mappings, with and without huge pages: counted as
// the small ones are, zeroed, aligned, kept by a move, and a read past the
// end stops at the page after the table instead of reading a neighbour.
TEST(AlignedArrayLarge, MappedBlocksCountLikeSmallOnesAndEndAtAGuard) {
  for (bool huge : {false, true}) {
    MemoryAccount account;
    account.useHugePages = huge;
    const int n = (3 << 20) / 4 + 5;  // not a whole number of pages
    AlignedArray<uint32_t, 64> a(account, n);
    EXPECT_EQ(account.inUse, 4LL * n + 64) << huge;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
    for (int i = 0; i < n; i += 997) ASSERT_EQ(a[i], 0u) << i;
    EXPECT_EQ(a[n - 1], 0u);
    a[0] = 7;
    a[n - 1] = 9;
    a.resize(n + 300000);
    EXPECT_EQ(account.inUse, 4LL * (n + 300000) + 64);
    EXPECT_EQ(a[0], 7u);
    EXPECT_EQ(a[n - 1], 9u);
    EXPECT_EQ(a[n + 299999], 0u);
    if (!huge) {
      // 128 bytes past the last entry: beyond the block's slack of at most
      // 64 + 63 bytes, within the page after it.
      const volatile uint32_t* past = a.data() + n + 300000 + 32;
      EXPECT_DEATH((void)*past, "");
    }
    a.release();
    EXPECT_EQ(account.inUse, 0);
    EXPECT_EQ(account.peak, 4LL * n + 64 + 4LL * (n + 300000) + 64);
  }
}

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
