// The neural mixer, each test from a fresh coding state: its first output, weight-set selection,
// padding to whole groups, and the training of both layers.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "engine/numeric.h"

namespace {

// Drives the neural mixer through rounds of adding inputs, choosing weight sets, mixing and
// updating. update() learns from the shared lastBit, so a test sets that between mix() and
// update(). Each test begins by resetting the shared coding state.
class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override { resetCodingState(); }
};

}  // namespace

TEST_F(MixerTest, FreshMixerGives2047) {
  NeuralMixer m(testState(), 20, 4, 2, 0);
  for (int i = 0; i < 20; ++i) m.addInput(i * 100 - 1000);
  m.setContext(1, 2);
  m.setContext(0, 2);
  // With every weight 0 the dot products are 0 whatever the inputs, and logistic(0) is 2047.
  EXPECT_EQ(m.mix(), 2047);
}

TEST_F(MixerTest, SelectorsUseDisjointRanges) {
  NeuralMixer m(testState(), 8, 15, 2, 0);
  m.setContext(3, 10);
  m.setContext(0, 5);
  EXPECT_EQ(m.selectedCount(), 2);
  EXPECT_EQ(m.selected(0), 3);
  // The first selector claimed sets 0 to 9, so index 0 of the second lands on set 10.
  EXPECT_EQ(m.selected(1), 10);
  m.mix();
  m.update();
  EXPECT_EQ(m.selectedCount(), 0);
  EXPECT_EQ(m.inputCount(), 0);
  m.setContext(4, 5);
  EXPECT_EQ(m.selected(0), 4) << "the range base restarts after update";
}

TEST_F(MixerTest, PadsInputsWithZeros) {
  NeuralMixer m(testState(), 16, 1, 2, 8192);
  for (int i = 0; i < 8; ++i) m.addInput(500);
  m.setContext(0, 1);
  m.mix();
  m.update();
  for (int i = 0; i < 5; ++i) m.addInput(500);
  m.mix();
  EXPECT_EQ(m.inputCount(), 8);
  // The first round left 500 in these slots; stale values would feed the dot product.
  for (int i = 5; i < 8; ++i) EXPECT_EQ(m.input(i), 0) << i;
}

TEST_F(MixerTest, FirstLayerOutputDrivesTraining) {
  // One input 2047 against weight 8192: dot product 65504, output
  // logistic(65504 >> 5) = 4094.
  NeuralMixer m(testState(), 8, 2, 2, 8192);
  m.addInput(2047);
  m.setContext(0, 1);
  m.setContext(0, 1);
  EXPECT_EQ(m.mix(), 2047);  // the second layer starts with weights 0
  testState().lastBit = 0;
  m.update();
  // err = -4094 * 7: b = (4094 * -28658) >> 16 = -1791, c = -1790, d = -895.
  EXPECT_EQ(m.weight(0), 8192 - 895);
  EXPECT_EQ(m.weight(8), 8192 - 895);
  EXPECT_EQ(m.weight(1), 8192) << "zero inputs keep their weights";
}

TEST_F(MixerTest, SecondLayerScalesBy65536) {
  NeuralMixer m(testState(), 1, 1, 1, 8192);
  m.addInput(2047);
  m.setContext(0, 1);
  // The kernel already drops 8 bits: 2047 * 8192 >> 8 = 65504. Dropping 8 more gives 255.
  EXPECT_EQ(m.mix(), logistic(65504 >> 8));
  EXPECT_EQ(logistic(255), 2991);
  testState().lastBit = 1;
  m.update();
  EXPECT_GT(m.weight(0), 8192);
}

TEST_F(MixerTest, MixWithoutSelectorsTrainsNothing) {
  NeuralMixer m(testState(), 8, 6, 3, 1000);
  for (int i = 0; i < 8; ++i) m.addInput(1500);
  EXPECT_EQ(m.mix(), 2047);
  testState().lastBit = 1;
  m.update();
  m.addInput(1500);
  m.setContext(2, 4);
  m.setContext(0, 0);
  m.setContext(0, 0);
  // The first-layer outputs are nonzero here, so 2047 shows that the second layer's weights are
  // still 0.
  EXPECT_EQ(m.mix(), 2047);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(m.weight(i), 1000) << i;
}
