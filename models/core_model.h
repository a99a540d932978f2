#pragma once
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "media/audio_model.h"
#include "media/jpeg_model.h"
#include "media/bilevel_image_model.h"
#include "media/gray_image_model.h"
#include "media/rgb_image_model.h"
#include "models/general_models.h"
#include "models/match_finder.h"

namespace korvex {

// Mixes every model's inputs into the probability that the coming bit is 1;
// follows the block headers in the coded bytes to know the current block.
// Owns every model of a session; each makes its tables on its first call.
class CoreModel {
 public:
  explicit CoreModel(CodingState& state);
  int predict();

 private:
  void createObjects();
  void trackBlock();
  void setByteContexts();
  void setSelectors(int order, int lenLog);

  CodingState& state_;
  std::unique_ptr<HashedContextMap> mainMap_;
  std::unique_ptr<RunMap> runMaps_[3];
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
