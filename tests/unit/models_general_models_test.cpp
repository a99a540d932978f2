// The general models against references built from plain maps and their context functions: the
// same inputs on every bit and the same table memory.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coding_state_driver.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "models/general_models.h"

// Runs a model and then, from the same start, a reference built from plain
// maps fed with the model's context function: the model must add exactly its
// input count on every bit, and the very same inputs, and count the same
// memory for its tables. Each run has a fresh coding state of its own.
using AddInputs = std::function<void(NeuralMixer&)>;
using MakeInputs = std::function<AddInputs(CodingState&)>;

static std::vector<int16_t> runBits(const MakeInputs& make, int expectedPerBit, const std::string& bytes,
                                    long long& tableBytes) {
  CodingState& state = resetCodingState(1);
  NeuralMixer mixer(state, 256, 1, 1, 0);
  const long long before = state.memory.inUse;
  AddInputs addInputs = make(state);
  std::vector<int16_t> inputs;
  for (unsigned char byte : bytes) {
    for (int i = 7; i >= 0; --i) {
      mixer.update();
      addInputs(mixer);
      EXPECT_EQ(mixer.inputCount(), expectedPerBit) << "at byte " << state.bytePosition;
      for (int k = 0; k < mixer.inputCount(); ++k) inputs.push_back(mixer.input(k));
      mixer.setContext(0, 1);
      mixer.mix();
      state.lastBit = (byte >> i) & 1;
      recordBit(state);
    }
  }
  tableBytes = state.memory.inUse - before;
  return inputs;
}

static void expectSameInputsAsReference(const MakeInputs& model, const MakeInputs& reference, int expectedPerBit,
                                        const std::string& bytes) {
  long long modelBytes = 0, referenceBytes = 0;
  const std::vector<int16_t> fromModel = runBits(model, expectedPerBit, bytes, modelBytes);
  const std::vector<int16_t> fromReference = runBits(reference, expectedPerBit, bytes, referenceBytes);
  EXPECT_EQ(modelBytes, referenceBytes);
  ASSERT_EQ(fromModel.size(), fromReference.size());
  for (size_t k = 0; k < fromModel.size(); ++k)
    ASSERT_EQ(fromModel[k], fromReference[k]) << "bit " << k / expectedPerBit << " input " << k % expectedPerBit;
}

// Feeds freshly computed contexts into maps at byte boundaries and mixes them all.
template <int N>
static AddInputs referenceOf(CodingState& state, std::vector<std::shared_ptr<HashedContextMap>> maps,
                             std::function<void(uint32_t*)> contexts) {
  return [&state, maps, contexts](NeuralMixer& mixer) {
    if (state.bitPosition == 0) {
      uint32_t cx[N];
      contexts(cx);
      const int perMap = N / static_cast<int>(maps.size());
      for (int i = 0; i < N; ++i) maps[i / perMap]->setContext(cx[i]);
    }
    for (auto& map : maps) map->mix(mixer);
  };
}

std::shared_ptr<HashedContextMap> map(CodingState& state, int size, int contexts) {
  return std::make_shared<HashedContextMap>(state, size, contexts);
}

// A model of type M made on the state, kept alive by the returned function.
template <typename M, typename Call>
MakeInputs modelOf(Call call) {
  return [call](CodingState& state) -> AddInputs {
    auto model = std::make_shared<M>(state);
    return [model, call, &state](NeuralMixer& m) { call(*model, state, m); };
  };
}

static constexpr char kText[] = "The cat sat; the cat sat.\n\x66\x0f\x8b\x45\x08\0\0x";
static const std::string text{kText, sizeof kText - 1};

TEST(ModelInputs, SkipContextModel) {
  auto reference = [](CodingState& s) {
    return referenceOf<40>(s, {map(s, 0x20000 << s.level, 40)}, [&s](uint32_t* cx) { skipContexts(s, 7, 3, cx); });
  };
  // m and o are read at bit position 0 only
  auto model = modelOf<SkipContextModel>([](SkipContextModel& model, CodingState& s, NeuralMixer& m) {
    const bool atByte = s.bitPosition == 0;
    model.addPredictions(m, atByte ? 7 : 99, atByte ? 3 : 98);
  });
  expectSameInputsAsReference(model, reference, 240, text);
}

TEST(ModelInputs, SeparatorDistanceModel) {
  auto reference = [](CodingState& s) {
    auto positions = std::make_shared<SeparatorPositions>();
    return referenceOf<3>(s, {map(s, 0x10000 << s.level, 3)},
                          [&s, positions](uint32_t* cx) { separatorContexts(s, *positions, cx); });
  };
  auto model = modelOf<SeparatorDistanceModel>(
      [](SeparatorDistanceModel& model, CodingState&, NeuralMixer& m) { model.addPredictions(m); });
  expectSameInputsAsReference(model, reference, 18, text);
}

TEST(ModelInputs, ColumnModel) {
  auto reference = [](CodingState& s) {
    auto state = std::make_shared<ColumnState>();
    auto tables = std::make_shared<ColumnTables>();
    return referenceOf<12>(s, {map(s, 0x8000, 3), map(s, 0x4000, 3), map(s, 0x10000, 3), map(s, 0x10000 << s.level, 3)},
                           [&s, state, tables](uint32_t* cx) { columnContexts(s, *state, *tables, cx); });
  };
  auto model = modelOf<ColumnModel>([](ColumnModel& model, CodingState&, NeuralMixer& m) { model.addPredictions(m); });
  expectSameInputsAsReference(model, reference, 72, text);
}

TEST(ModelInputs, FollowerHistoryModel) {
  auto reference = [](CodingState& s) {
    auto tables = std::make_shared<FollowerTables>();
    return referenceOf<9>(s, {map(s, 0x10000 << s.level, 9)},
                          [&s, tables](uint32_t* cx) { followerContexts(s, *tables, cx); });
  };
  auto model = modelOf<FollowerHistoryModel>(
      [](FollowerHistoryModel& model, CodingState&, NeuralMixer& m) { model.addPredictions(m); });
  expectSameInputsAsReference(model, reference, 54, text);
}

TEST(ModelInputs, X86CodeModel) {
  auto reference = [](CodingState& s) {
    return referenceOf<14>(s, {map(s, 0x10000 << s.level, 14)}, [&s](uint32_t* cx) { x86Contexts(s, cx); });
  };
  auto model =
      modelOf<X86CodeModel>([](X86CodeModel& model, CodingState&, NeuralMixer& m) { model.addPredictions(m); });
  expectSameInputsAsReference(model, reference, 84, text);
}
