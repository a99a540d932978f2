// Stand-ins for the coding engine; removed as the real code lands.
#include "engine/bit_predictor.h"
#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/numeric.h"
#include "engine/probability_maps.h"

HashedContextMap::HashedContextMap(int, int c) : contextSlots_(c), bucketMask_(0) {}
void HashedContextMap::setContext(uint32_t) {}
int HashedContextMap::mix(NeuralMixer&) { return 0; }
template <int W>
SlotHashTable<W>::SlotHashTable(int) : slotMask_(0) {}
template <int W>
uint8_t* SlotHashTable<W>::find(uint32_t) { return nullptr; }
template class SlotHashTable<4>;
RunMap::RunMap(int s) : table_(s), current_(nullptr) {}
void RunMap::setContext(uint32_t) {}
void RunMap::mix(NeuralMixer&) {}
DirectContextMap::DirectContextMap(int) : mask_(0) {}
void DirectContextMap::setContext(int) {}
void DirectContextMap::mix(NeuralMixer&) {}

void BitPredictor::update() {}
