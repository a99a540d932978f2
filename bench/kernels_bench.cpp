// Mixer kernels at the core mixer's width: one dot product or one weight
// update over 848 inputs, scalar reference against the vector forms (the
// AVX2 ones where the CPU has them); the seven weight sets of a bit in one
// pass; and a whole bit of the core mixer (update, one addInput per input,
// selectors, mix), the per-bit cost of mixing.
#include <benchmark/benchmark.h>

#include <random>

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "models/core_model.h"

using namespace korvex;

namespace {

constexpr int inputCount = CoreModel::kMixerWidth;  // 848

struct Arrays {
  MemoryAccount account;
  AlignedArray<int16_t, 16> x{account, inputCount};
  AlignedArray<int16_t, 16> w{account, inputCount};
  Arrays() {
    std::mt19937 rng(7);
    for (int i = 0; i < inputCount; ++i) {
      x[i] = static_cast<int16_t>(static_cast<int>(rng() % 4095) - 2047);
      w[i] = static_cast<int16_t>(static_cast<int>(rng() % 16384) - 8192);
    }
  }
};

bool skippedWithoutAvx2(benchmark::State& state) {
  if (cpuHasAvx2()) return false;
  state.SkipWithError("this CPU has no AVX2");
  return true;
}

template <int (*Dot)(const int16_t*, const int16_t*, int)>
void dotProductBench(benchmark::State& state) {
  if (Dot == dotProductAvx2 && skippedWithoutAvx2(state)) return;
  Arrays a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Dot(a.x.data(), a.w.data(), inputCount));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * inputCount);
}

template <void (*Train)(const int16_t*, int16_t*, int, int)>
void trainWeightsBench(benchmark::State& state) {
  if (Train == trainWeightsAvx2 && skippedWithoutAvx2(state)) return;
  Arrays a;
  int e = 1;
  for (auto _ : state) {
    // Alternate the sign so the weights stay away from saturation.
    Train(a.x.data(), a.w.data(), inputCount, e);
    e = -e;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * inputCount);
}

// Seven sets of one bank, as the core mixer's seven selectors pick them.
constexpr int setCount = CoreModel::kSelectors;

struct Bank {
  MemoryAccount account;
  AlignedArray<int16_t, 16> x{account, inputCount};
  AlignedArray<int16_t, 16> w{account, inputCount* setCount};
  const int16_t* read[setCount];
  int16_t* written[setCount];
  Bank() {
    std::mt19937 rng(7);
    for (int i = 0; i < inputCount; ++i) x[i] = static_cast<int16_t>(static_cast<int>(rng() % 4095) - 2047);
    for (int i = 0; i < inputCount * setCount; ++i) w[i] = static_cast<int16_t>(static_cast<int>(rng() % 16384) - 8192);
    for (int j = 0; j < setCount; ++j) read[j] = written[j] = w.data() + j * inputCount;
  }
};

template <void (*Dots)(const int16_t*, const int16_t* const*, int, int, int*)>
void dotProductsBench(benchmark::State& state) {
  if (Dots == dotProductsAvx2 && skippedWithoutAvx2(state)) return;
  Bank a;
  int sums[setCount];
  for (auto _ : state) {
    Dots(a.x.data(), a.read, setCount, inputCount, sums);
    benchmark::DoNotOptimize(sums);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * inputCount * setCount);
}

template <void (*Trains)(const int16_t*, int16_t* const*, const int*, int, int)>
void trainWeightSetsBench(benchmark::State& state) {
  if (Trains == trainWeightSetsAvx2 && skippedWithoutAvx2(state)) return;
  Bank a;
  int e[setCount];
  for (int j = 0; j < setCount; ++j) e[j] = 1 + j;
  for (auto _ : state) {
    Trains(a.x.data(), a.written, e, setCount, inputCount);
    for (int& v : e) v = -v;
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * inputCount * setCount);
}

// The core mixer's shape: its inputs, weight sets and selectors over
// blocks of sets, and its second layer; per iteration one coded bit.
void mixerBitBench(benchmark::State& state) {
  CodingState coding;
  NeuralMixer mixer(coding, CoreModel::kInputs, CoreModel::kWeightSets, setCount, 0);
  std::mt19937 rng(11);
  AlignedArray<int16_t, 16> inputs(coding.memory, inputCount);
  for (int i = 0; i < inputCount; ++i) inputs[i] = static_cast<int16_t>(static_cast<int>(rng() % 4095) - 2047);
  const int ranges[setCount] = {256, 1024, 256, 512, 1024, 16, 7};
  int bit = 0;
  for (auto _ : state) {
    coding.lastBit = bit;
    mixer.update();
    for (int i = 0; i < CoreModel::kInputs; ++i) mixer.addInput(inputs[i]);
    for (int j = 0; j < setCount; ++j) mixer.setContext((bit * 37 + j * 11) % ranges[j], ranges[j]);
    const int p = mixer.mix();
    benchmark::DoNotOptimize(p);
    bit = p < 2048 ? 1 : 0;  // the bit it did not expect, so that it keeps learning
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(dotProductBench<dotProductScalar>)->Name("dotProduct/scalar/848");
BENCHMARK(dotProductBench<dotProductSse2>)->Name("dotProduct/sse2/848");
BENCHMARK(dotProductBench<dotProductMmx>)->Name("dotProduct/mmx/848");
BENCHMARK(dotProductBench<dotProductAvx2>)->Name("dotProduct/avx2/848");
BENCHMARK(trainWeightsBench<trainWeightsScalar>)->Name("trainWeights/scalar/848");
BENCHMARK(trainWeightsBench<trainWeightsSse2>)->Name("trainWeights/sse2/848");
BENCHMARK(trainWeightsBench<trainWeightsMmx>)->Name("trainWeights/mmx/848");
BENCHMARK(trainWeightsBench<trainWeightsAvx2>)->Name("trainWeights/avx2/848");
BENCHMARK(dotProductsBench<dotProductsScalar>)->Name("dotProducts/scalar/7x848");
BENCHMARK(dotProductsBench<dotProductsSse2>)->Name("dotProducts/sse2/7x848");
BENCHMARK(dotProductsBench<dotProductsMmx>)->Name("dotProducts/mmx/7x848");
BENCHMARK(dotProductsBench<dotProductsAvx2>)->Name("dotProducts/avx2/7x848");
BENCHMARK(trainWeightSetsBench<trainWeightSetsScalar>)->Name("trainWeightSets/scalar/7x848");
BENCHMARK(trainWeightSetsBench<trainWeightSetsSse2>)->Name("trainWeightSets/sse2/7x848");
BENCHMARK(trainWeightSetsBench<trainWeightSetsMmx>)->Name("trainWeightSets/mmx/7x848");
BENCHMARK(trainWeightSetsBench<trainWeightSetsAvx2>)->Name("trainWeightSets/avx2/7x848");
BENCHMARK(mixerBitBench)->Name("NeuralMixer/bit/848x7");
