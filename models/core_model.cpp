// The core model: block tracking, the order contexts, and the wiring of every model into the mixer.
#include "models/core_model.h"

#include "common/block_types.h"
#include "common/stream_format.h"
#include "engine/numeric.h"

namespace korvex {

namespace {

int bigEndianBack(const CodingState& h, int first) {
  return static_cast<int>(static_cast<uint32_t>(h.back(first)) << 24 | static_cast<uint32_t>(h.back(first - 1)) << 16 |
                          static_cast<uint32_t>(h.back(first - 2)) << 8 | static_cast<uint32_t>(h.back(first - 3)));
}
}  // namespace

CoreModel::CoreModel(CodingState& state)
    : state_(state),
      matchFinder_(state),
      skipContextModel_(state),
      separatorDistanceModel_(state),
      columnModel_(state),
      lexicalModel_(state),
      followerHistoryModel_(state),
      markovGraphModel_(state),
      textStructureModel_(state),
      x86CodeModel_(state),
      jpegModel_(state),
      audioModel_(state, columnModel_),
      bilevelImageModel_(state),
      grayImageModel_(state),
      rgbImageModel_(state) {}

void CoreModel::createObjects() {
  const int level = state_.level;
  mainMap_ = std::make_unique<HashedContextMap>(state_, 0x200000 << level, kMainContexts);
  for (auto& map : runMaps_) map = std::make_unique<RunMap>(state_, 0x10000 << level);
  mixer_ = std::make_unique<NeuralMixer>(state_, kInputs, kWeightSets, kSelectors, 0);
}

// Headers pass through the coder as ordinary bytes; reading them back from
// the history tells both sides the type, info and extent of every block.
void CoreModel::trackBlock() {
  CodingState& s = state_;
  const CodingState& h = s;
  s.blockRemaining -= 1;
  s.blockPosition += 1;
  using namespace format;
  // A byte that names no type (only damage writes one, and the decoder
  // rejects it) is followed as a plain block.
  if (s.blockRemaining == kTypeRead) s.pendingType = blockTypeFromByte(h.back(1)).value_or(BlockType::Default);
  if (s.blockRemaining == kLengthRead) {
    if (!blockHasInfo(s.pendingType)) {
      // A Cd block's bytes are nested segments with their own headers.
      s.blockRemaining = s.pendingType == BlockType::Cd ? 0 : bigEndianBack(h, kWordSize);
      s.blockPosition = 0;
    }
  }
  if (s.blockRemaining == kInfoRead) {
    s.blockRemaining = bigEndianBack(h, 2 * kWordSize);
    s.blockInfo = bigEndianBack(h, kWordSize);
    s.blockPosition = 0;
    s.blockType = s.pendingType;
  } else if (s.blockPosition == 0) {
    s.blockType = s.pendingType;
  }
  if (s.blockRemaining == 0) s.blockType = BlockType::Default;
}

void CoreModel::setByteContexts() {
  const uint32_t c1 = state_.lastFourBytes & 0xFF;
  for (int k = 14; k >= 0; --k) orderHash_[k + 1] = orderHash_[k] * 257u + c1 + 1u;
  HashedContextMap& map = *mainMap_;
  for (int k = 0; k <= 6; ++k) map.setContext(orderHash_[k]);
  runMaps_[0]->setContext(orderHash_[7]);
  map.setContext(orderHash_[8]);
  runMaps_[1]->setContext(orderHash_[10]);
  runMaps_[2]->setContext(orderHash_[12]);
  map.setContext(orderHash_[14]);
}

void CoreModel::setSelectors(int order, int lenLog) {
  const CodingState& s = state_;
  // The last four bytes are at hand in one word, no ring look-ups needed.
  const uint32_t last = s.lastFourBytes;
  const int b1 = last & 0xFF, b2 = (last >> 8) & 0xFF, b3 = (last >> 16) & 0xFF;
  const int p = s.partialByte, i = s.bitPosition;
  int cx[kSelectors];
  cx[0] = b1 + 8;
  cx[1] = p;
  cx[2] = (order > 2 ? order - 2 : 0) + ((b1 >> 6) << 3) + 32 * (i == 0) + 64 * (b1 == b2) +
          128 * (s.blockType == BlockType::Exe);
  cx[3] = b2;
  cx[4] = b3;
  cx[5] = lenLog;
  if (i == 0) {
    cx[6] = (b1 & 0xF0) + 4 * (b2 >> 6) + 2 * static_cast<int>(last >> 31) + (b3 >> 7);
  } else {
    const int seen = ((p << (8 - i)) + (i == 1 ? b3 >> 1 : 0)) & 0xC0;
    cx[6] = 256 * (i < 5 ? i : 5) + 8 * (b2 >> 5) + (b1 >> 5) + seen;
  }
  static constexpr int ranges[kSelectors] = {264, 256, 256, 256, 256, 256, 1536};
  static_assert(264 + 5 * 256 + 1536 <= kWeightSets, "the selectors' ranges exceed the weight sets");
  mixer_->setContexts(cx, ranges, kSelectors);
}

int CoreModel::predict() {
  CodingState& s = state_;
  if (!mixer_) createObjects();
  if (s.bitPosition == 0) trackBlock();

  NeuralMixer& m = *mixer_;
  m.update();
  m.addInput(256);

  const int len = matchFinder_.addPredictions(m);
  const int lenLog = logScale(len);

  // Media models. Image1b adds the bilevel model's inputs and goes on; the
  // exclusive models (Image8b, Image24b, Audio, and Jpeg when it takes the
  // bit) set the selectors themselves and return mix() here, leaving the
  // order contexts untouched.
  switch (s.blockType) {
    case BlockType::Jpeg:
      if (jpegModel_.addPredictions(m)) return m.mix();
      break;
    case BlockType::Audio: audioModel_.addPredictions(m, s.blockInfo); return m.mix();
    case BlockType::Image1b: bilevelImageModel_.addPredictions(m, s.blockInfo); break;
    case BlockType::Image8b: grayImageModel_.addPredictions(m, s.blockInfo); return m.mix();
    case BlockType::Image24b: rgbImageModel_.addPredictions(m, s.blockInfo); return m.mix();
    default: break;
  }

  if (s.bitPosition == 0) setByteContexts();
  const int order = mainMap_->mix(m);
  for (auto& map : runMaps_) map->mix(m);

  if (s.level > 3 && s.blockType != BlockType::Image1b) {
    skipContextModel_.addPredictions(m, lenLog, order);
    separatorDistanceModel_.addPredictions(m);
    columnModel_.addPredictions(m);
    lexicalModel_.addPredictions(m);
    followerHistoryModel_.addPredictions(m);
    markovGraphModel_.addPredictions(m);
    textStructureModel_.addPredictions(m);
    if (s.blockType == BlockType::Exe) x86CodeModel_.addPredictions(m);
  }

  setSelectors(order, lenLog);
  return m.mix();
}

}  // namespace korvex
