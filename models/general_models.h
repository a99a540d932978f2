#pragma once
// The models run at levels 4 to 8 after the core model's own contexts, in
// this order. Each is one process-wide instance that creates its tables on
// its first call; private state belongs to each model's source file, which
// may extend its class here.
#include <cstdint>
#include <memory>

#include "engine/context_maps.h"
#include "engine/mixer.h"

class SkipContextModel {  // 240 inputs
 public:
  void addPredictions(NeuralMixer& mixer, int matchLengthLog, int contextOrder);
};

class SeparatorDistanceModel {  // 18 inputs
 public:
  void addPredictions(NeuralMixer& mixer);
};

class ColumnModel {  // 72 inputs; also called by the audio model
 public:
  void addPredictions(NeuralMixer& mixer);
};

class LexicalModel {  // 228 inputs
 public:
  void addPredictions(NeuralMixer& mixer);
};

class FollowerHistoryModel {  // 54 inputs
 public:
  void addPredictions(NeuralMixer& mixer);
};

class MarkovGraphModel {  // 2 inputs
 public:
  void addPredictions(NeuralMixer& mixer);
};

class TextStructureModel {  // 84 inputs
 public:
  void addPredictions(NeuralMixer& mixer);
};

class X86CodeModel {  // 84 inputs, Exe blocks only
 public:
  void addPredictions(NeuralMixer& mixer);
};

extern SkipContextModel skipContextModel;
extern SeparatorDistanceModel separatorDistanceModel;
extern ColumnModel columnModel;
extern LexicalModel lexicalModel;
extern FollowerHistoryModel followerHistoryModel;
extern MarkovGraphModel markovGraphModel;
extern TextStructureModel textStructureModel;
extern X86CodeModel x86CodeModel;
