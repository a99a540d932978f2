/*
 * Checks five general models against references assembled from plain HashedContextMap objects. The
 * fixture builds the reference maps and adds up the memory they count, and each test pairs them
 * with a context function and wraps the model in a lambda. runBits then drives model and reference
 * separately through the same text and collects the mixer inputs of every bit. The model passes
 * when its memory growth, its input count per bit and each input value match the reference.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "models/general_models.h"
#include "byte_push.h"

// Runs a model and then, from the same start, a reference built from plain
// maps fed with the model's context function: the model must add exactly its
// input count on every bit, and the very same inputs. The runs are separate
// because the maps draw from the shared random generator.
using AddInputs = std::function<void(NeuralMixer&)>;

static std::vector<int16_t> runBits(const AddInputs& addInputs, int expectedPerBit, const std::string& bytes) {
  resetCodingState(1);
  // Reseeding gives both runs the same random sequence; otherwise the second would start where the
  // first left the generator.
  laggedRandom.seed();
  NeuralMixer mixer(256, 1, 1, 0);
  std::vector<int16_t> inputs;
  for (unsigned char byte : bytes) {
    for (int i = 7; i >= 0; --i) {
      mixer.update();
      addInputs(mixer);
      // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
      // returns a value. A wrong count still fails here, and the run goes on.
      EXPECT_EQ(mixer.inputCount(), expectedPerBit) << "at byte " << codingState.bytePosition;
      for (int k = 0; k < mixer.inputCount(); ++k) inputs.push_back(mixer.input(k));
      mixer.setContext(0, 1);
      mixer.mix();
      codingState.lastBit = (byte >> i) & 1;
      recordBit();
    }
  }
  return inputs;
}

// referenceBytes: the memory counted for the reference maps, which the model
// must count for its own maps on its first call.
static void expectSameInputsAsReference(const AddInputs& model, const AddInputs& reference, int referenceBytes,
                                        int expectedPerBit, const std::string& bytes) {
  const int before = memoryInUse;
  const std::vector<int16_t> fromModel = runBits(model, expectedPerBit, bytes);
  // The reference maps were counted while the test built them, before the starting value was read,
  // so this growth comes from the model's run alone.
  EXPECT_EQ(memoryInUse - before, referenceBytes);
  const std::vector<int16_t> fromReference = runBits(reference, expectedPerBit, bytes);
  ASSERT_EQ(fromModel.size(), fromReference.size());
  for (size_t k = 0; k < fromModel.size(); ++k)
    ASSERT_EQ(fromModel[k], fromReference[k]) << "bit " << k / expectedPerBit << " input " << k % expectedPerBit;
}

// Feeds freshly computed contexts into maps at byte boundaries and mixes them all.
template <int N>
static AddInputs referenceOf(std::vector<std::shared_ptr<HashedContextMap>> maps,
                             std::function<void(uint32_t*)> contexts) {
  return [maps, contexts](NeuralMixer& mixer) {
    if (codingState.bitPosition == 0) {
      uint32_t cx[N];
      contexts(cx);
      // N must be a multiple of the number of maps, or the index could run past the last map. For
      // the column model 12 / 4 = 3, so context 7 goes to map 7 / 3 = 2.
      const int perMap = N / static_cast<int>(maps.size());
      for (int i = 0; i < N; ++i) maps[i / perMap]->setContext(cx[i]);
    }
    // Contexts change only at byte boundaries, but the maps give inputs on every bit. Their order
    // in the vector fixes the order of the inputs, which is compared too.
    for (auto& map : maps) map->mix(mixer);
  };
}

class ModelInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    startEngine();
    fillReciprocalTable();
    resetCodingState(1);
  }
  std::shared_ptr<HashedContextMap> map(int size, int contexts) {
    const int before = memoryInUse;
    auto m = std::make_shared<HashedContextMap>(size, contexts);
    referenceBytes += memoryInUse - before;
    return m;
  }
  int referenceBytes = 0;
  // The text holds zero bytes, so its length comes from sizeof less the terminator; building the
  // string from the bare pointer would stop at the first zero.
  static constexpr char kText[] = "The cat sat; the cat sat.\n\x66\x0f\x8b\x45\x08\0\0x";
  const std::string text{kText, sizeof kText - 1};
};

TEST_F(ModelInputs, SkipContextModel) {
  const int level = codingState.level;
  // The expected counts are six inputs per context: 40 * 6 = 240 here, 3 * 6 = 18 for the
  // separator model.
  auto reference = referenceOf<40>({map(0x20000 << level, 40)}, [](uint32_t* cx) { skipContexts(7, 3, cx); });
  // m and o are read at bit position 0 only
  auto model = [](NeuralMixer& m) {
    const bool atByte = codingState.bitPosition == 0;
    skipContextModel.addPredictions(m, atByte ? 7 : 99, atByte ? 3 : 98);
  };
  expectSameInputsAsReference(model, reference, referenceBytes, 240, text);
}

TEST_F(ModelInputs, SeparatorDistanceModel) {
  // Copies of the reference lambda share this one object, so whatever separatorContexts keeps in
  // it carries over from byte to byte.
  auto positions = std::make_shared<SeparatorPositions>();
  auto reference = referenceOf<3>({map(0x10000 << codingState.level, 3)},
                                  [positions](uint32_t* cx) { separatorContexts(*positions, cx); });
  auto model = [](NeuralMixer& m) { separatorDistanceModel.addPredictions(m); };
  expectSameInputsAsReference(model, reference, referenceBytes, 18, text);
}

TEST_F(ModelInputs, ColumnModel) {
  auto state = std::make_shared<ColumnState>();
  auto tables = std::make_shared<ColumnTables>();
  // The 12 contexts fall to the maps in groups of three, in this order. Only the last map's size
  // depends on the level.
  auto reference = referenceOf<12>(
      {map(0x8000, 3), map(0x4000, 3), map(0x10000, 3), map(0x10000 << codingState.level, 3)},
      [state, tables](uint32_t* cx) { columnContexts(*state, *tables, cx); });
  auto model = [](NeuralMixer& m) { columnModel.addPredictions(m); };
  expectSameInputsAsReference(model, reference, referenceBytes, 72, text);
}

TEST_F(ModelInputs, FollowerHistoryModel) {
  auto tables = std::make_shared<FollowerTables>();
  auto reference = referenceOf<9>({map(0x10000 << codingState.level, 9)},
                                  [tables](uint32_t* cx) { followerContexts(*tables, cx); });
  auto model = [](NeuralMixer& m) { followerHistoryModel.addPredictions(m); };
  expectSameInputsAsReference(model, reference, referenceBytes, 54, text);
}

TEST_F(ModelInputs, X86CodeModel) {
  auto reference = referenceOf<14>({map(0x10000 << codingState.level, 14)}, [](uint32_t* cx) { x86Contexts(cx); });
  auto model = [](NeuralMixer& m) { x86CodeModel.addPredictions(m); };
  expectSameInputsAsReference(model, reference, referenceBytes, 84, text);
}
