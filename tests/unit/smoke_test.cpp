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
