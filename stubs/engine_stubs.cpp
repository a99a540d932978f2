// Stand-ins for the coding engine; removed as the real code lands.
#include "engine/bit_predictor.h"
#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "engine/probability_maps.h"

void BitPredictor::update() {}
