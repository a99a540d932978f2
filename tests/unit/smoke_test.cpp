/*
 * Checks that AlignedArray aligns its data and charges and returns its memory in the shared test
 * state, and, in builds with checks compiled in, that misuse of the arrays, the mixer and the
 * context map stops the program.
 */
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "common/aligned_array.h"
#include "engine/coding_state.h"

TEST(AlignedArray, CountsBlockBytesAndAligns) {
  const long long before = testState().memory.inUse;
  {
    AlignedArray<int16_t, 16> a(testState().memory, 1000);
    // Elements plus one alignment unit: 1000 * 2 + 16 = 2016, and 1000 + 64 = 1064 for b.
    EXPECT_EQ(testState().memory.inUse - before, 2016);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 16, 0u);
    AlignedArray<uint8_t, 64> b(testState().memory, 1000);
    EXPECT_EQ(testState().memory.inUse - before, 2016 + 1064);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 64, 0u);
  }
  EXPECT_EQ(testState().memory.inUse, before);
  // At least, because earlier tests share this state and may have raised the peak.
  EXPECT_GE(testState().memory.peak, before + 2016 + 1064);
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
  // This style runs each dying statement in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(indexPastTheEnd(), "internal fault at .*aligned_array.h");
  EXPECT_DEATH(inputPastTheWidth(), "inputCount_ < padded_");
  EXPECT_DEATH(contextPastTheSlots(), "contextCount_ < contextSlots_");
}
#endif
