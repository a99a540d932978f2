#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include <random>
#include <vector>

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "engine/numeric.h"

namespace {

class MixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testState().lastBit = 0;
  }
};

using DotFn = int (*)(const int16_t*, const int16_t*, int);
using TrainFn = void (*)(const int16_t*, int16_t*, int, int);
struct Kernel {
  const char* name;
  DotFn dot;
  TrainFn train;
};
const Kernel kernels[] = {{"scalar", dotProductScalar, trainWeightsScalar},
                          {"sse2", dotProductSse2, trainWeightsSse2},
                          {"mmx", dotProductMmx, trainWeightsMmx}};

using DotsFn = void (*)(const int16_t*, const int16_t* const*, int, int, int*);
using TrainsFn = void (*)(const int16_t*, int16_t* const*, const int*, int, int);
struct Many {
  const char* name;
  DotsFn dots;
  TrainsFn trains;
};
const Many manyKernels[] = {{"scalar", dotProductsScalar, trainWeightSetsScalar},
                            {"sse2", dotProductsSse2, trainWeightSetsSse2},
                            {"mmx", dotProductsMmx, trainWeightSetsMmx}};

void expectPinnedValues(const Kernel& k) {
  SCOPED_TRACE(k.name);
  AlignedArray<int16_t, 16> x(testState().memory, 16), w(testState().memory, 16);
  for (int i = 0; i < 16; ++i) x[i] = w[i] = 0;
  x[3] = 2047;
  w[3] = 8192;
  EXPECT_EQ(k.dot(x.data(), w.data(), 8), 65504);
  EXPECT_EQ(k.dot(x.data(), w.data(), 0), 0);
  // The shift applies to each pair sum: 2 * (255 >> 8) would be 0.
  x[0] = x[1] = w[0] = w[1] = 16;
  EXPECT_EQ(k.dot(x.data(), w.data(), 2), 65504 + 2);
  // The one wrapping pair.
  x[8] = x[9] = w[8] = w[9] = -32768;
  EXPECT_EQ(k.dot(x.data() + 8, w.data() + 8, 8), -8388608);

  for (int i = 0; i < 16; ++i) x[i] = w[i] = 0;
  x[0] = 32767;
  w[0] = 30000;
  x[1] = 32767;
  w[1] = 0;
  x[2] = -32768;
  w[2] = -30000;
  k.train(x.data(), w.data(), 3, 28672);
  EXPECT_EQ(w[0], 32767);   // saturated
  EXPECT_EQ(w[1], 7168);    // a = 32767, b = 14335, c = 14336, d = 7168
  EXPECT_EQ(w[2], -32768);  // saturated the other way
  for (int i = 3; i < 16; ++i) EXPECT_EQ(w[i], 0) << i;  // x = 0 moves nothing
  k.train(x.data(), w.data(), 8, 0);
  EXPECT_EQ(w[1], 7168);
  k.train(x.data(), w.data(), 0, 28672);
  EXPECT_EQ(w[1], 7168);
}

void expectScalarResultsOnRandomArrays(const Kernel& k) {
  std::mt19937 rng(12345);
  const int extremes[] = {-32768, -32767, -1, 0, 1, 32766, 32767};
  const int errors[] = {28672, -28672, 32767, -32768, 0, 1, -1, 7, 65536 + 5};
  auto value = [&](int mode) -> int16_t {
    switch (mode) {
      case 0: return static_cast<int16_t>(extremes[rng() % 7]);
      case 1: return static_cast<int16_t>(static_cast<int>(rng() % 4095) - 2047);
      default: return static_cast<int16_t>(rng());
    }
  };
  const int capacity = 864;
  AlignedArray<int16_t, 16> x(testState().memory, capacity), w(testState().memory, capacity), wRef(testState().memory, capacity), wVec(testState().memory, capacity);
  for (int trial = 0; trial < 3000; ++trial) {
    int count = trial < 100 ? trial : static_cast<int>(rng() % (capacity - 7));
    if (trial % 50 == 0) count = 848;
    int rounded = (count + 7) & ~7;
    int mode = trial % 3;
    for (int i = 0; i < rounded; ++i) {
      x[i] = value(mode);
      w[i] = value((mode + trial / 3) % 3);
    }
    int e = trial % 4 == 0 ? errors[rng() % 9] : static_cast<int>(rng() % 57345) - 28672;
    int expectedDot = dotProductScalar(x.data(), w.data(), count);
    for (int i = 0; i < rounded; ++i) wRef[i] = w[i];
    trainWeightsScalar(x.data(), wRef.data(), count, e);
    ASSERT_EQ(k.dot(x.data(), w.data(), count), expectedDot) << k.name << " trial " << trial;
    for (int i = 0; i < rounded; ++i) wVec[i] = w[i];
    k.train(x.data(), wVec.data(), count, e);
    for (int i = 0; i < rounded; ++i)
      ASSERT_EQ(wVec[i], wRef[i]) << k.name << " trial " << trial << " element " << i;
  }
}

// The several-set kernels against one single-set call per set, in order;
// the set lists include a set that appears twice.
void expectSeveralSetsMatchOneCallPerSet(const Many& f) {
  SCOPED_TRACE(f.name);
  std::mt19937 rng(777);
  const int width = 104, bank = 10;
  AlignedArray<int16_t, 16> x(testState().memory, width), w(testState().memory, width * bank),
      wRef(testState().memory, width * bank), wMany(testState().memory, width * bank);
  for (int trial = 0; trial < 600; ++trial) {
    const int count = static_cast<int>(rng() % (width + 1));
    const int sets = 1 + trial % 11;  // up to 11: more than one pass of eight
    for (int i = 0; i < width; ++i) x[i] = static_cast<int16_t>(trial % 2 ? rng() : rng() % 4095 - 2047);
    for (int i = 0; i < width * bank; ++i) w[i] = static_cast<int16_t>(rng());
    int chosen[11], errors[11], expected[11];
    for (int j = 0; j < sets; ++j) {
      chosen[j] = static_cast<int>(rng() % bank);
      errors[j] = j % 5 == 4 ? 0 : static_cast<int>(rng() % 65536) - 32768;
    }
    if (sets > 2) chosen[sets - 1] = chosen[0];
    for (int i = 0; i < width * bank; ++i) wRef[i] = w[i];
    for (int j = 0; j < sets; ++j) {
      expected[j] = dotProductScalar(x.data(), w.data() + chosen[j] * width, count);
      trainWeightsScalar(x.data(), wRef.data() + chosen[j] * width, count, errors[j]);
    }
    const int16_t* read[11];
    int16_t* written[11];
    int sums[11];
    for (int i = 0; i < width * bank; ++i) wMany[i] = w[i];
    for (int j = 0; j < sets; ++j) {
      read[j] = w.data() + chosen[j] * width;
      written[j] = wMany.data() + chosen[j] * width;
    }
    f.dots(x.data(), read, sets, count, sums);
    for (int j = 0; j < sets; ++j) ASSERT_EQ(sums[j], expected[j]) << "trial " << trial << " set " << j;
    f.trains(x.data(), written, errors, sets, count);
    for (int i = 0; i < width * bank; ++i) ASSERT_EQ(wMany[i], wRef[i]) << "trial " << trial << " element " << i;
  }
}

}  // namespace

TEST(MixerKernels, PinnedValues) {
  for (const Kernel& k : kernels) expectPinnedValues(k);
}

TEST(MixerKernels, VectorFormsMatchScalarOnRandomArrays) {
  for (const Kernel& k : kernels) {
    expectScalarResultsOnRandomArrays(k);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(MixerKernels, SeveralSetsMatchOneCallPerSet) {
  for (const Many& f : manyKernels) {
    expectSeveralSetsMatchOneCallPerSet(f);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(MixerKernels, Avx2FormsMatchScalar) {
  if (!cpuHasAvx2()) GTEST_SKIP() << "this CPU has no AVX2: its kernels are not tested here";
  const Kernel avx2 = {"avx2", dotProductAvx2, trainWeightsAvx2};
  expectPinnedValues(avx2);
  expectScalarResultsOnRandomArrays(avx2);
  if (testing::Test::HasFatalFailure()) return;
  expectSeveralSetsMatchOneCallPerSet({"avx2", dotProductsAvx2, trainWeightSetsAvx2});
}

TEST(MixerKernels, RunTimeChoiceFollowsTheCpu) {
  const MixerKernels& chosen = mixerKernels();
  const MixerKernels& expected = cpuHasAvx2() ? avx2Kernels : sse2Kernels;
  EXPECT_EQ(&chosen, &expected);
  EXPECT_EQ(sse2Kernels.dotProduct, dotProductSse2);
  EXPECT_EQ(sse2Kernels.trainWeights, trainWeightsSse2);
  EXPECT_EQ(sse2Kernels.dotProducts, dotProductsSse2);
  EXPECT_EQ(sse2Kernels.trainWeightSets, trainWeightSetsSse2);
  EXPECT_EQ(avx2Kernels.dotProduct, dotProductAvx2);
  EXPECT_EQ(avx2Kernels.trainWeights, trainWeightsAvx2);
  EXPECT_EQ(avx2Kernels.dotProducts, dotProductsAvx2);
  EXPECT_EQ(avx2Kernels.trainWeightSets, trainWeightSetsAvx2);
  EXPECT_EQ(&mixerKernels(), &chosen) << "chosen once";
}

TEST_F(MixerTest, FreshMixerGives2047) {
  NeuralMixer m(testState(), 20, 4, 2, 0);
  for (int i = 0; i < 20; ++i) m.addInput(i * 100 - 1000);
  m.setContext(1, 2);
  m.setContext(0, 2);
  EXPECT_EQ(m.mix(), 2047);
}

TEST_F(MixerTest, SelectorsUseDisjointRanges) {
  NeuralMixer m(testState(), 8, 15, 2, 0);
  m.setContext(3, 10);
  m.setContext(0, 5);
  EXPECT_EQ(m.selectedCount(), 2);
  EXPECT_EQ(m.selected(0), 3);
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
  EXPECT_EQ(m.mix(), 2047);
  for (int i = 0; i < 48; ++i) ASSERT_EQ(m.weight(i), 1000) << i;
}
