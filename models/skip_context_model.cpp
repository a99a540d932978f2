// The skip context model: non-adjacent byte pairs and masked recent bytes.
#include "models/skip_context_model.h"

namespace korvex {

void skipContexts(const CodingState& cs, int matchLengthLog, int contextOrder, uint32_t out[40]) {
  const uint32_t m = static_cast<uint32_t>(matchLengthLog);
  const uint32_t L = cs.lastFourBytes;
  auto b = [&cs](int k) { return static_cast<uint32_t>(cs.back(k)); };
  out[0] = m;
  out[1] = static_cast<uint32_t>(contextOrder);
  out[2] = b(5) << 8 | b(1);
  out[3] = b(6) << 8 | b(1);
  out[4] = b(6) << 8 | b(3);
  out[5] = b(8) << 8 | b(4);
  out[6] = L & 0x00F0F0FF;
  out[7] = L & 0x00FF00FF;
  out[8] = L & 0xFF0000FF;
  out[9] = L & 0x00F8F8F8;
  out[10] = L & 0xF8F8F8F8;
  out[11] = L & 0x00F0F0F0;
  out[12] = L & 0xF0F0F0F0;
  out[13] = L & 0x00E0E0E0;
  out[14] = L & 0xE0E0E0E0;
  out[15] = L & 0x810000C1;
  out[16] = L & 0xC3CCC38C;
  out[17] = L & 0x0081CC81;
  out[18] = L & 0x00C10081;
  // Byte i paired with the match length, then the pairs one and two apart.
  uint32_t* row = out + 19;
  for (int i = 1; i <= 7; ++i, row += 3) {
    row[0] = b(i) << 8 | m;
    row[1] = b(i + 2) << 8 | b(i + 1);
    row[2] = b(i + 3) << 8 | b(i + 1);
  }
}

void SkipContextModel::addPredictions(NeuralMixer& mixer, int matchLengthLog, int contextOrder) {
  map_.addPredictions(mixer, [&](uint32_t* cx) { skipContexts(state_, matchLengthLog, contextOrder, cx); });
}

}  // namespace korvex
