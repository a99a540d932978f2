#pragma once
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/general_contexts.h"

// Instruction structure of x86 code in Exe blocks; 84 inputs.
class X86CodeModel {
 public:
  void addPredictions(NeuralMixer& mixer);

 private:
  std::unique_ptr<HashedContextMap> map_;
};

extern X86CodeModel x86CodeModel;
