// common/aligned_array.h: accounting, alignment, resizing, and the checked builds' stop at a caller's fault.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "common/aligned_array.h"
#include "engine/coding_state.h"

TEST(AlignedArray, CountsBlockBytesAndAligns) {
  const long long before = testState().memory.inUse;
  {
    AlignedArray<int16_t, 16> a(testState().memory, 1000);
    EXPECT_EQ(testState().memory.inUse - before, 2016);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
    AlignedArray<uint8_t, 64> b(testState().memory, 1000);
    EXPECT_EQ(testState().memory.inUse - before, 2016 + 1064);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
  }
  EXPECT_EQ(testState().memory.inUse, before);
  EXPECT_GE(testState().memory.peak, before + 2016 + 1064);
}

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

#if !defined(NDEBUG) || defined(KORVEX_CHECKED)
#include "engine/context_maps.h"
#include "engine/mixer.h"

// The checked builds stop at a caller's fault instead of writing past a
// table, dropping a context or an input without a word.
void indexPastTheEnd() {
  AlignedArray<int> a(testState().memory, 4);
  a[4] = 1;
}
void inputPastTheWidth() {
  NeuralMixer m(testState(), 8, 1, 1, 0);
  for (int i = 0; i < 9; ++i) m.addInput(1);
}
void contextPastTheSlots() {
  HashedContextMap map(testState(), 1 << 12, 2);
  for (uint32_t h = 0; h < 3; ++h) map.setContext(h);
}

TEST(CheckedBuild, CallerFaultsStopTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(indexPastTheEnd(), "internal fault at .*aligned_array.h");
  EXPECT_DEATH(inputPastTheWidth(), "inputCount_ < padded_");
  EXPECT_DEATH(contextPastTheSlots(), "contextCount_ < contextSlots_");
}
#endif
