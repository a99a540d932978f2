// The kernels' vector forms against their scalar definitions.
#include <gtest/gtest.h>

#include "coding_state_driver.h"

#include <cstring>
#include <random>
#include <vector>

#include "common/aligned_array.h"
#include "engine/kernels.h"
#include "models/core_model.h"

namespace {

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
  EXPECT_EQ(w[0], 32767);                                // saturated
  EXPECT_EQ(w[1], 7168);                                 // a = 32767, b = 14335, c = 14336, d = 7168
  EXPECT_EQ(w[2], -32768);                               // saturated the other way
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
  AlignedArray<int16_t, 16> x(testState().memory, capacity), w(testState().memory, capacity),
      wRef(testState().memory, capacity), wVec(testState().memory, capacity);
  for (int trial = 0; trial < 3000; ++trial) {
    int count = trial < 100 ? trial : static_cast<int>(rng() % (capacity - 7));
    if (trial % 50 == 0) count = CoreModel::kMixerWidth;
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
    for (int i = 0; i < rounded; ++i) ASSERT_EQ(wVec[i], wRef[i]) << k.name << " trial " << trial << " element " << i;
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

// Gathered context fields as HashedContextMap fills them: run byte, run
// strength, logit, 12-bit probability, empty-count flags; extremes often.
void fillFields(std::mt19937& rng, int16_t* g) {
  for (int j = 0; j < 8; ++j) {
    g[j] = static_cast<int16_t>(rng() % 256);
    g[8 + j] = static_cast<int16_t>(rng() % 4 == 0 ? (rng() % 2 ? 0 : 2047 << 3) : rng() % 16384);
    g[16 + j] =
        static_cast<int16_t>(rng() % 4 == 0 ? (rng() % 2 ? -2047 : 2047) : static_cast<int>(rng() % 4095) - 2047);
    g[24 + j] = static_cast<int16_t>(rng() % 4 == 0 ? (rng() % 2 ? 0 : 4095) : rng() % 4096);
    g[32 + j] = static_cast<int16_t>(rng() % 4);
  }
}

using InputsFn = void (*)(const int16_t*, int, int, int, bool, int16_t*);
using HitsFn = unsigned (*)(const uint8_t*, uint16_t);

// Every group size from one context to eight, at every bit position, with
// and without room behind the last context.
void expectContextInputsMatchScalar(const char* name, InputsFn inputs) {
  SCOPED_TRACE(name);
  std::mt19937 rng(4242);
  constexpr int room = 6 * 8 + 8;
  alignas(16) int16_t g[40];
  for (int trial = 0; trial < 4000; ++trial) {
    fillFields(rng, g);
    const int bit = trial % 8, count = 1 + trial / 8 % 8;
    // The byte so far: often the one the run byte of some context starts with.
    const int partial =
        rng() % 2 ? (g[rng() % count] + 256) >> (8 - bit) : (1 << bit) + static_cast<int>(rng() % (1u << bit));
    const bool whole = trial % 3 == 0;
    int16_t expected[room], got[room];
    contextInputsScalar(g, count, bit, partial, whole, expected);
    for (int16_t& v : got) v = 0x5A5A;
    inputs(g, count, bit, partial, whole, got);
    for (int i = 0; i < 6 * count; ++i) ASSERT_EQ(got[i], expected[i]) << "trial " << trial << " input " << i;
    // Past the last context only the rest of the group may be written, and
    // only with room for it.
    const int limit = whole ? 48 : 6 * count;
    for (int i = limit; i < room; ++i) ASSERT_EQ(got[i], 0x5A5A) << "trial " << trial << " at " << i;
  }
}

void expectChecksumHitsMatchScalar(const char* name, HitsFn hits) {
  SCOPED_TRACE(name);
  std::mt19937 rng(99);
  alignas(16) uint8_t bucket[64];
  for (int trial = 0; trial < 2000; ++trial) {
    for (uint8_t& b : bucket) b = static_cast<uint8_t>(rng());
    const uint16_t checksum = static_cast<uint16_t>(trial % 5 == 0 ? 0 : rng());
    // Plant the checksum in some slots, and in the recency word that follows
    // the seven checksums, which must never count.
    for (int j = 0; j < 8; ++j)
      if (rng() % 3 == 0) std::memcpy(bucket + 2 * j, &checksum, 2);
    ASSERT_EQ(hits(bucket, checksum), checksumHitsScalar(bucket, checksum)) << "trial " << trial;
  }
}

}  // namespace

// Format pins: inputs of the definition worked out by hand; the vector
// forms are held to the definition on generated fields below.
TEST(ContextMapKernels, ScalarDefinitionPinnedValues) {
  alignas(16) int16_t g[40] = {};
  // Run byte 176 = 1011 0000 after the bits 10 (partial 6 at bit 2): it
  // agrees and its next bit is 1, so +strength.
  g[0] = 176, g[8] = 40, g[16] = 400, g[24] = 3000, g[32] = 1;
  // Disagreeing run byte, both counts 0 (an empty history).
  g[1] = 0, g[9] = 40, g[17] = -400, g[25] = 1000, g[33] = 3;
  int16_t out[12];
  contextInputsScalar(g, 2, 2, 6, false, out);
  const int16_t expected[12] = {
      40, 100, 2 * 187 - 255, 100, 187, -(255 - 187), 0, -100, 2 * 62 - 255, 0, 62 - (255 - 62), 62 - (255 - 62)};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], expected[i]) << i;
  g[0] = 128;  // 1000 0000: agrees, next bit 0
  contextInputsScalar(g, 1, 2, 6, false, out);
  EXPECT_EQ(out[0], -40);

  alignas(16) uint8_t bucket[16] = {};
  const uint16_t c = 0xBEEF;
  std::memcpy(bucket + 2, &c, 2);
  std::memcpy(bucket + 12, &c, 2);
  std::memcpy(bucket + 14, &c, 2);  // recency byte and first slot byte, not a checksum
  EXPECT_EQ(checksumHitsScalar(bucket, c), (3u << 2) | (3u << 12));
  EXPECT_EQ(checksumHitsScalar(bucket, 0), (3u << 0) | (3u << 4) | (3u << 6) | (3u << 8) | (3u << 10));
}

TEST(ContextMapKernels, VectorFormsMatchScalar) {
  expectContextInputsMatchScalar("sse2", contextInputsSse2);
  expectChecksumHitsMatchScalar("sse2", checksumHitsSse2);
  if (!cpuHasAvx2()) GTEST_SKIP() << "this CPU has no AVX2: its kernels are not tested here";
  expectContextInputsMatchScalar("avx2", contextInputsAvx2);
  expectChecksumHitsMatchScalar("avx2", checksumHitsAvx2);
}

// Format pins: values worked out by hand from the definition; the random
// arrays below hold every form to the scalar one.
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
  // The chosen table behaves as the scalar definition, whatever it holds.
  expectScalarResultsOnRandomArrays({chosen.name, chosen.dotProduct, chosen.trainWeights});
  expectSeveralSetsMatchOneCallPerSet({chosen.name, chosen.dotProducts, chosen.trainWeightSets});
  // A pin of the tables themselves: which form each entry holds.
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
