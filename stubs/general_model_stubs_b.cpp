// Stand-ins for some level 4-8 models; removed as the real code lands.
#include "models/general_models.h"

void LexicalModel::addPredictions(NeuralMixer&) {}
void MarkovGraphModel::addPredictions(NeuralMixer&) {}
void TextStructureModel::addPredictions(NeuralMixer&) {}
LexicalModel lexicalModel;
MarkovGraphModel markovGraphModel;
TextStructureModel textStructureModel;
