// Throughput of the lexical, Markov graph and text structure models at
// level 5 on generated English-like text, each driven with its own mixer.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/coding_state.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "models/lexical_model.h"
#include "models/markov_graph_model.h"
#include "models/text_structure_model.h"

using namespace korvex;

namespace {

// Builds at least 1 MiB of words once and keeps it, so the three models read the same bytes and
// generation stays out of the timed loop after the first call.
const std::string& sampleText() {
  static const std::string text = [] {
    static const char* const words[] = {"the", "of",   "and",   "to",  "in",    "a",   "is",   "that", "for",  "it",
                                        "as",  "was",  "with",  "be",  "by",    "on",  "not",  "he",   "this", "are",
                                        "or",  "his",  "from",  "at",  "which", "but", "have", "an",   "had",  "they",
                                        "you", "were", "their", "one", "all",   "we",  "can",  "her"};
    std::string s;
    uint32_t x = 1;
    while (s.size() < (1 << 20)) {
      // A linear congruential step that relies on uint32_t wrapping. The word comes from the upper
      // bits because the low bits of such a generator repeat quickly. From x = 1 the first step
      // gives 1103527590: 16838 % 38 = 4 picks "in", and r = 62 adds a plain space.
      x = x * 1103515245 + 12345;
      s += words[(x >> 16) % (sizeof(words) / sizeof(words[0]))];
      const int r = (x >> 8) & 63;
      s += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? " (" : r == 3 ? ") " : " ";
    }
    return s;
  }();
  return text;
}

// The three benchmarks share this state, so history recorded while one model runs is still there
// for the next. It is never freed.
CodingState& level5() {
  static CodingState* state = [] {
    auto* s = new CodingState;
    s->start(5);
    return s;
  }();
  return *state;
}

template <typename Model>
void runModel(benchmark::State& state) {
  CodingState& codingState = level5();
  // There is one static model per instantiation. The library may call this function several times
  // while it settles the iteration count, and the model then keeps what it has learnt, whereas the
  // mixer starts fresh on each call.
  static Model model(codingState);
  NeuralMixer mixer(codingState, 240, 1, 1, 0);
  const std::string& text = sampleText();
  size_t next = 0;
  for (auto _ : state) {
    const uint8_t byte = static_cast<uint8_t>(text[next]);
    next = (next + 1) % text.size();
    // Bits go highest first. The bit must be in lastBit and recorded before update() trains on it,
    // and only then are the inputs for the next bit added and mixed.
    for (int k = 7; k >= 0; --k) {
      codingState.lastBit = (byte >> k) & 1;
      recordBit(codingState);
      mixer.update();
      model.addPredictions(mixer);
      // The mixer was built with one weight set and one selector, so the context is always 0 of 1.
      mixer.setContext(0, 1);
      benchmark::DoNotOptimize(mixer.mix());
    }
  }
  // One iteration handles one byte, so the iteration count is the byte count.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LexicalModel(benchmark::State& s) { runModel<LexicalModel>(s); }
void BM_MarkovGraphModel(benchmark::State& s) { runModel<MarkovGraphModel>(s); }
void BM_TextStructureModel(benchmark::State& s) { runModel<TextStructureModel>(s); }

BENCHMARK(BM_LexicalModel);
BENCHMARK(BM_MarkovGraphModel);
BENCHMARK(BM_TextStructureModel);

}  // namespace
