#include <gtest/gtest.h>

#include "common/aligned_array.h"
#include "engine/coding_state.h"

TEST(AlignedArray, CountsBlockBytesAndAligns) {
  int before = memoryInUse;
  {
    AlignedArray<int16_t, 16> a(1000);
    EXPECT_EQ(memoryInUse - before, 2016);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
    AlignedArray<uint8_t, 64> b(1000);
    EXPECT_EQ(memoryInUse - before, 2016 + 1064);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
  }
  EXPECT_EQ(memoryInUse, before);
  EXPECT_GE(memoryPeak, before + 2016 + 1064);
}
