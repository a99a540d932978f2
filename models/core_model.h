#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

// Mixes every model's inputs into the probability that the coming bit is 1;
// follows the block headers in the coded bytes to know the current block.
class CoreModel {
 public:
  int predict();

 private:
  void createObjects();
  void trackBlock();
  void setByteContexts();
  void setSelectors(int order, int lenLog);

  std::unique_ptr<HashedContextMap> mainMap_;
  std::unique_ptr<RunMap> runMaps_[3];
  std::unique_ptr<NeuralMixer> mixer_;
  uint32_t orderHash_[16] = {};
};

extern CoreModel coreModel;
