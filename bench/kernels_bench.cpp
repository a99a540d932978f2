// Mixer kernels at the core mixer's width: one dot product or one weight
// update over 848 inputs, scalar reference against the vector forms (the
// AVX2 ones where the CPU has them).
#include <benchmark/benchmark.h>

#include <random>

#include "common/aligned_array.h"
#include "engine/mixer.h"

using namespace korvex;

namespace {

constexpr int inputCount = 848;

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

}  // namespace

BENCHMARK(dotProductBench<dotProductScalar>)->Name("dotProduct/scalar/848");
BENCHMARK(dotProductBench<dotProductSse2>)->Name("dotProduct/sse2/848");
BENCHMARK(dotProductBench<dotProductMmx>)->Name("dotProduct/mmx/848");
BENCHMARK(dotProductBench<dotProductAvx2>)->Name("dotProduct/avx2/848");
BENCHMARK(trainWeightsBench<trainWeightsScalar>)->Name("trainWeights/scalar/848");
BENCHMARK(trainWeightsBench<trainWeightsSse2>)->Name("trainWeights/sse2/848");
BENCHMARK(trainWeightsBench<trainWeightsMmx>)->Name("trainWeights/mmx/848");
BENCHMARK(trainWeightsBench<trainWeightsAvx2>)->Name("trainWeights/avx2/848");
