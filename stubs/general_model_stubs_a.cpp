// Stand-ins for some level 4-8 models; removed as the real code lands.
#include "models/general_models.h"

void SkipContextModel::addPredictions(NeuralMixer&, int, int) {}
void SeparatorDistanceModel::addPredictions(NeuralMixer&) {}
void ColumnModel::addPredictions(NeuralMixer&) {}
void FollowerHistoryModel::addPredictions(NeuralMixer&) {}
void X86CodeModel::addPredictions(NeuralMixer&) {}
SkipContextModel skipContextModel;
SeparatorDistanceModel separatorDistanceModel;
ColumnModel columnModel;
FollowerHistoryModel followerHistoryModel;
X86CodeModel x86CodeModel;
