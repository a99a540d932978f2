#include "models/x86_code_model.h"

#include "engine/coding_state.h"

X86CodeModel x86CodeModel;

uint32_t codeWindow(int i, int x) {
  const HistoryBuffer& h = codingState.history;
  uint32_t v = static_cast<uint32_t>(x) << 20 | static_cast<uint32_t>(prefixCode(h.back(i))) << 2;
  if (i >= 2) v |= static_cast<uint32_t>(prefixCode(h.back(i - 1)));
  if (i >= 3) v |= static_cast<uint32_t>(h.back(i - 2)) << 4;
  // ModRM with its register field cleared.
  if (i >= 4) v |= static_cast<uint32_t>(h.back(i - 3) & 0xC7) << 12;
  return v;
}

void x86Contexts(uint32_t out[14]) {
  const int b1 = codingState.history.back(1);
  for (int i = 1; i <= 14; ++i) out[i - 1] = codeWindow(i, i <= 7 ? 0 : b1);
}

void X86CodeModel::addPredictions(NeuralMixer& mixer) {
  if (!map_) map_ = std::make_unique<HashedContextMap>(0x10000 << codingState.level, 14);
  if (codingState.bitPosition == 0) {
    uint32_t cx[14];
    x86Contexts(cx);
    for (uint32_t c : cx) map_->setContext(c);
  }
  map_->mix(mixer);
}
