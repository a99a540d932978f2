#pragma once

// Mixes every model's inputs into the probability that the coming bit is 1;
// follows the block headers in the coded bytes to know the current block.
class CoreModel {
 public:
  int predict();
};

extern CoreModel coreModel;
