// The three text models run together as the core model runs them: each adds its input count on
// every bit.
#include <gtest/gtest.h>

#include <string>

#include "coding_state_driver.h"
#include "engine/mixer.h"
#include "models/lexical_model.h"
#include "models/markov_graph_model.h"
#include "models/text_structure_model.h"

namespace {

// Runs the three models in the core model's order for every bit of a short
// text, with a real mixer driven as the core model drives it.
TEST(TextModelsInputs, EachModelAddsItsInputCountPerBit) {
  resetCodingState(0);
  NeuralMixer mixer(testState(), 228 + 2 + 84, 1, 1, 0);
  LexicalModel lexicalModel(testState());
  MarkovGraphModel markovGraphModel(testState());
  TextStructureModel textStructureModel(testState());
  const std::string text = "Hello, world!\n  (x) = y[2];\n\xE9t\xE9";
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t byte = static_cast<uint8_t>(text[i]);
    for (int k = 7; k >= 0; --k) {
      codeBit((byte >> k) & 1);
      mixer.update();
      // Contexts are set only at a byte boundary, so the hashed models add
      // nothing before the first byte is complete.
      const bool contextsSet = testState().bytePosition > 0;
      SCOPED_TRACE(testing::Message() << "byte " << i << " bit " << testState().bitPosition);
      lexicalModel.addPredictions(mixer);
      ASSERT_EQ(mixer.inputCount(), contextsSet ? 228 : 0);
      const int afterLexical = mixer.inputCount();
      markovGraphModel.addPredictions(mixer);
      ASSERT_EQ(mixer.inputCount(), afterLexical + 2);
      textStructureModel.addPredictions(mixer);
      ASSERT_EQ(mixer.inputCount(), afterLexical + 2 + (contextsSet ? 84 : 0));
      mixer.setContext(0, 1);
      const int p = mixer.mix();
      ASSERT_GE(p, 0);
      ASSERT_LE(p, 4095);
    }
  }
}

}  // namespace
