// The separator distance model: distances to the last NUL, space and line break.
#include "models/separator_distance_model.h"

#include <algorithm>

namespace korvex {

void separatorContexts(const CodingState& cs, SeparatorPositions& p, uint32_t out[3]) {
  const uint32_t c = cs.lastFourBytes & 0xFF;
  const int n = cs.bytePosition;
  if (c == 0x00) p.lastNulPosition = n;
  if (c == 0x20) p.lastSpacePosition = n;
  if (c == 0x0A || c == 0x0D || c == 0xFF) p.lastLinePosition = n;
  out[0] = static_cast<uint32_t>(std::min(n - p.lastNulPosition, 255)) | c << 8;
  out[1] = static_cast<uint32_t>(std::min(n - p.lastSpacePosition, 255)) | c << 8;
  // The offset is added before the OR, so distance bits it already sets are absorbed.
  out[2] = static_cast<uint32_t>(std::min(n - p.lastLinePosition, 255)) | ((c << 8) + 234567);
}

void SeparatorDistanceModel::addPredictions(NeuralMixer& mixer) {
  map_.addPredictions(mixer, [&](uint32_t* cx) { separatorContexts(state_, positions_, cx); });
}

}  // namespace korvex
