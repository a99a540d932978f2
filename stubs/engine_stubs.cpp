// Stand-ins for the coding engine; removed as the real code lands.
#include "engine/bit_predictor.h"
#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "engine/probability_maps.h"

// Gives the engine's kernels, mixer and context maps bodies that do no work, so code that calls
// them can link. Dot products are 0, training leaves the weights as they were, contexts are
// dropped and mixing returns a constant.
int dotProductScalar(const int16_t*, const int16_t*, int) { return 0; }
void trainWeightsScalar(const int16_t*, int16_t*, int, int) {}
int dotProductSse2(const int16_t*, const int16_t*, int) { return 0; }
void trainWeightsSse2(const int16_t*, int16_t*, int, int) {}
int dotProductMmx(const int16_t*, const int16_t*, int) { return 0; }
void trainWeightsMmx(const int16_t*, int16_t*, int, int) {}
NeuralMixer::NeuralMixer(int n, int m, int s, int) : n_(n), m_(m), s_(s), padded_(0) {}
int NeuralMixer::mix() { return 2047; }
void NeuralMixer::update() {}

HashedContextMap::HashedContextMap(int, int c) : contextSlots_(c), bucketMask_(0) {}
void HashedContextMap::setContext(uint32_t) {}
int HashedContextMap::mix(NeuralMixer&) { return 0; }
template <int W>
SlotHashTable<W>::SlotHashTable(int) : slotMask_(0) {}
// Null for every key, so a caller must not dereference the result.
template <int W>
uint8_t* SlotHashTable<W>::find(uint32_t) { return nullptr; }
// The member bodies are visible only in this source file, so other files can link only to widths
// instantiated here; another width needs its own line.
template class SlotHashTable<4>;
RunMap::RunMap(int s) : table_(s), current_(nullptr) {}
void RunMap::setContext(uint32_t) {}
void RunMap::mix(NeuralMixer&) {}
DirectContextMap::DirectContextMap(int) : mask_(0) {}
void DirectContextMap::setContext(int) {}
void DirectContextMap::mix(NeuralMixer&) {}

void BitPredictor::update() {}
