// The x86 code model: instruction structure in Exe blocks.
#include "models/x86_code_model.h"

namespace korvex {

uint32_t codeWindow(const CodingState& h, int i, int x) {
  uint32_t v = static_cast<uint32_t>(x) << 20 | static_cast<uint32_t>(prefixCode(h.back(i))) << 2;
  if (i >= 2) v |= static_cast<uint32_t>(prefixCode(h.back(i - 1)));
  if (i >= 3) v |= static_cast<uint32_t>(h.back(i - 2)) << 4;
  // ModRM with its register field cleared.
  if (i >= 4) v |= static_cast<uint32_t>(h.back(i - 3) & 0xC7) << 12;
  return v;
}

void x86Contexts(const CodingState& cs, uint32_t out[14]) {
  const int b1 = cs.back(1);
  for (int i = 1; i <= 14; ++i) out[i - 1] = codeWindow(cs, i, i <= 7 ? 0 : b1);
}

void X86CodeModel::addPredictions(NeuralMixer& mixer) {
  map_.addPredictions(mixer, [&](uint32_t* cx) { x86Contexts(state_, cx); });
}

}  // namespace korvex
