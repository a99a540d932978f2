// The bilevel image model: 1-bit pixels from their neighbours.
#include "media/bilevel_image_model.h"

#include "engine/numeric.h"
#include "media/image_neighbours.h"

namespace korvex {

namespace {
constexpr int stateCount = 66048;  // above the largest context, 0x101FF
}

void bilevelContexts(const BilevelRows& r, int cxt[9]) {
  const uint32_t r0 = r.current, r1 = r.up1, r2 = r.up2, r3 = r.up3;
  cxt[0] = static_cast<int>(((r1 >> 4) & 0x38) | ((r2 >> 3) & 0xC0) | (r0 & 0x07));
  cxt[1] = static_cast<int>(0x100 + (((r1 >> 4) & 0x3E) | ((r2 >> 2) & 0x40) | (r0 & 0x01) | ((r3 >> 1) & 0x80)));
  cxt[2] = static_cast<int>(0x200 + ((r0 & 0x3F) ^ (r1 & 0x3FFE) ^ ((r2 << 2) & 0x7F00) ^ ((r3 << 5) & 0xF800)));
  cxt[3] = static_cast<int>(0x400 + ((r0 & 0x3E) ^ (r1 & 0x0C0C) ^ (r2 & 0xC800)));
  cxt[4] = static_cast<int>(0x800 + (((r3 & 0x0C0C) ^ (r1 & 0x30)) | (r0 & 0x03)));
  cxt[5] = static_cast<int>(0x1000 + ((r2 & 0x0AE3) | (r1 & 0x0C0C) | (r3 & 0x051C)));
  cxt[6] = static_cast<int>(0x2000 + (((r1 >> 4) & 0x1D) | ((r2 >> 1) & 0x60) | (r0 & 0x01) | (r3 & 0xC0)));
  cxt[7] = static_cast<int>(0x4000 + ((r1 & 0xA4) | (r2 & 0x349) | ((r0 >> 4) & 0x2AC) | (r3 == 0 ? 1u : 0u)));
  cxt[8] = 0;
}

void BilevelImageModel::addPredictions(NeuralMixer& mixer, int rowBytes) {
  CodingState& s = state_;
  if (!maps_[0]) {
    states_.create(s.memory, stateCount);
    for (auto& m : maps_) m = std::make_unique<HistoryMap>(s, 256);
  }
  const int y = s.lastBit;
  // Equal contexts share an entry, which then advances once per context.
  for (int j = 0; j < 9; ++j) states_[cxt_[j]] = static_cast<uint8_t>(nextState(states_[cxt_[j]], y));

  // The byte after the one above: its bit at the current position lies
  // eight pixels to the right.
  const int shift = 7 - s.bitPosition;
  const uint32_t w = static_cast<uint32_t>(rowBytes);
  auto pixel = [&](uint32_t rowsUp) { return static_cast<uint32_t>(byteBefore(s, rowsUp * w - 1) >> shift) & 1; };
  rows_.current = (rows_.current << 1) + static_cast<uint32_t>(y);
  rows_.up1 = (rows_.up1 << 1) | pixel(1);
  rows_.up2 = (rows_.up2 << 1) | pixel(2);
  rows_.up3 = (rows_.up3 << 1) | pixel(3);

  bilevelContexts(rows_, cxt_);
  for (int j = 0; j < kInputs; ++j) mixer.addInput(logit(maps_[j]->predict(states_[cxt_[j]])));
}

}  // namespace korvex
