// Stand-ins for the core and match models; removed as the real code lands.
#include "models/core_model.h"
#include "models/match_model.h"

CoreModel coreModel;
int CoreModel::predict() { return 2047; }
MatchFinder matchFinder;
int MatchFinder::addPredictions(NeuralMixer&) { return 0; }
