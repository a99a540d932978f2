// The per-bit path of the context maps over generated text: n order-k
// contexts per byte in one HashedContextMap, as the models feed it (at
// level 5 the maps hold 3 to 40 contexts, about 125 in all).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"

using namespace korvex;

namespace {

// The generator has a fixed seed, so every run maps the same text. The loop adds whole words until
// there are at least n bytes, and the resize then cuts the last word where needed.
std::string generatedText(size_t n) {
  const char* words[] = {"the ",   "of ",      "and ",  "context ", "mixing ", "bit ",
                         "model ", "archive ", "file ", "stream, ", "which ",  "is.\n"};
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < n) s += words[rng() % 12];
  s.resize(n);
  return s;
}

// One state is allocated on first use, never freed, and shared by the runs for 3, 9 and 40
// contexts. Its history therefore carries over from one run to the next, while the map and the
// mixer are built anew for each.
CodingState& benchState() {
  static CodingState* state = [] {
    auto* s = new CodingState;
    s->history.resize(s->memory, 1 << 20);
    return s;
  }();
  return *state;
}

void hashedContextMapMix(benchmark::State& state) {
  CodingState& codingState = benchState();
  const int contexts = static_cast<int>(state.range(0));
  HashedContextMap map(codingState, 1 << 22, contexts);
  // The input count leaves room for six inputs per context, 240 for 40 contexts, with one weight
  // set and one selector.
  NeuralMixer sink(codingState, 6 * contexts, 1, 1, 0);
  const std::string text = generatedText(1 << 16);
  for (auto _ : state) {
    for (unsigned char byte : text) {
      uint32_t h = 0;
      for (int i = 0; i < contexts; ++i) {
        // The hash is chained, so context i covers everything context i-1 did plus one more
        // lookup. The distance wraps after 7: with 9 contexts, i = 7 reads back(1) again, but h
        // and i still enter the hash.
        h = combineHash(h, codingState.back(i % 7 + 1), static_cast<uint32_t>(i));
        map.setContext(h);
      }
      for (int j = 7; j >= 0; --j) {
        benchmark::DoNotOptimize(map.mix(sink));
        sink.update();
        codingState.lastBit = (byte >> j) & 1;
        recordBit(codingState);
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
  // Rate and invert together turn the count into seconds per context and bit. With 3 contexts one
  // iteration counts 65536 * 8 * 3 = 1572864 of them.
  state.counters["ns/context/bit"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * text.size() * 8 * contexts,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(hashedContextMapMix)->Arg(3)->Arg(9)->Arg(40)->Unit(benchmark::kMillisecond);
