// The core model: block tracking, the order contexts, and the wiring of every model into the mixer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "media/audio_model.h"
#include "media/bilevel_image_model.h"
#include "media/gray_image_model.h"
#include "media/jpeg_model.h"
#include "media/rgb_image_model.h"
#include "models/general_models.h"
#include "models/match_finder.h"

namespace korvex {

// Mixes every model's inputs into the probability that the coming bit is 1;
// follows the block headers in the coded bytes to know the current block.
// Owns every model of a session; each makes its tables on its first call.
class CoreModel {
 public:
  // The mixer's inputs by the way a bit goes (see predict): every bit has
  // the bias and the match finder's; then a media model that takes the bit
  // alone, or the order contexts (with the bilevel model's for Image1b)
  // and, at levels 4 to 8, the general models. The mixer is as wide as the
  // widest way.
  static constexpr int kMainContexts = 9, kRunMaps = 3;
  static constexpr int kFirstInputs = 1 + MatchFinder::kInputs;
  static constexpr int kOrderInputs = kMainContexts * HashedContextMap::kInputsPerContext + kRunMaps * RunMap::kInputs;
  static constexpr int kGeneralInputs = SkipContextModel::kInputs + SeparatorDistanceModel::kInputs +
                                        ColumnModel::kInputs + LexicalModel::kInputs + FollowerHistoryModel::kInputs +
                                        MarkovGraphModel::kInputs + TextStructureModel::kInputs + X86CodeModel::kInputs;
  static constexpr int kInputs =
      std::max({kFirstInputs + kOrderInputs + kGeneralInputs, kFirstInputs + kOrderInputs + BilevelImageModel::kInputs,
                kFirstInputs + JpegModel::kInputs, kFirstInputs + AudioModel::kInputs,
                kFirstInputs + GrayImageModel::kInputs, kFirstInputs + RgbImageModel::kInputs});
  // The inputs rounded up to whole groups of eight: the width of each of
  // the mixer's weight sets, and so of its memory.
  static constexpr int kMixerWidth = 848;
  static_assert((kInputs + 7) / 8 * 8 == kMixerWidth, "the models' inputs no longer fill the mixer as they did");
  // Weight sets and selectors of the mixer: the most any block type selects.
  static constexpr int kWeightSets = 3095, kSelectors = 7;

  explicit CoreModel(CodingState& state);
  int predict();

 private:
  void createObjects();
  void trackBlock();
  void setByteContexts();
  void setSelectors(int order, int lenLog);

  CodingState& state_;
  std::unique_ptr<HashedContextMap> mainMap_;
  std::unique_ptr<RunMap> runMaps_[kRunMaps];
  std::unique_ptr<NeuralMixer> mixer_;
  uint32_t orderHash_[16] = {};

  MatchFinder matchFinder_;
  SkipContextModel skipContextModel_;
  SeparatorDistanceModel separatorDistanceModel_;
  ColumnModel columnModel_;
  LexicalModel lexicalModel_;
  FollowerHistoryModel followerHistoryModel_;
  MarkovGraphModel markovGraphModel_;
  TextStructureModel textStructureModel_;
  X86CodeModel x86CodeModel_;
  JpegModel jpegModel_;
  AudioModel audioModel_;  // also runs columnModel_
  BilevelImageModel bilevelImageModel_;
  GrayImageModel grayImageModel_;
  RgbImageModel rgbImageModel_;
};

}  // namespace korvex
