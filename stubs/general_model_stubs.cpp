// Stand-ins for the level 4-8 models; removed as the real code lands.
#include "models/general_models.h"

// Gives each model an addPredictions that leaves the mixer untouched, so calling it adds no
// inputs.
void SkipContextModel::addPredictions(NeuralMixer&, int, int) {}
void SeparatorDistanceModel::addPredictions(NeuralMixer&) {}
void ColumnModel::addPredictions(NeuralMixer&) {}
void LexicalModel::addPredictions(NeuralMixer&) {}
void FollowerHistoryModel::addPredictions(NeuralMixer&) {}
void MarkovGraphModel::addPredictions(NeuralMixer&) {}
void TextStructureModel::addPredictions(NeuralMixer&) {}
void X86CodeModel::addPredictions(NeuralMixer&) {}
SkipContextModel skipContextModel;
SeparatorDistanceModel separatorDistanceModel;
ColumnModel columnModel;
LexicalModel lexicalModel;
FollowerHistoryModel followerHistoryModel;
MarkovGraphModel markovGraphModel;
TextStructureModel textStructureModel;
X86CodeModel x86CodeModel;
