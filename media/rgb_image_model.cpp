// The colour image model: 24-bit pixels (after the colour deltas) from their neighbours.
#include "media/rgb_image_model.h"

#include "engine/numeric.h"
#include "media/image_neighbours.h"

namespace korvex {

void rgbImageContexts(const CodingState& s, int rowBytes, RgbImageContexts& out) {
  const uint32_t w = static_cast<uint32_t>(rowBytes);
  auto b = [&s](uint32_t k) { return byteBefore(s, k); };
  const int b1 = b(1), b2 = b(2), b3 = b(3), b4 = b(4), b6 = b(6);
  const int above = b(w), aboveRight = b(w - 3), aboveLeft = b(w + 3);

  // Mean and spread of the four neighbours. For 10, 10, 10 and 14 the sum is 44, the mean 11, and
  // the variance fed to logScale (496 - 484) >> 2 = 3.
  const int sum = above + b3 + aboveRight + aboveLeft;
  const int mean = sum >> 2;
  const int squares = above * above + b3 * b3 + aboveRight * aboveRight + aboveLeft * aboveLeft;
  const int spread = logScale((squares - ((sum * sum) >> 2)) >> 2);
  // The byte's place modulo 3, shifted past the seeds 1 to 13, keeps the hashes of the three
  // channels apart.
  const uint32_t k = static_cast<uint32_t>(s.bytePosition % 3) << 4;

  auto u = [](int x) { return static_cast<uint32_t>(x); };
  // The byte above b1. Hashes 10 and 11 carry the previous channel's change from the row above
  // over to this one: above 100, b1 60 and aboveNext 55 suggest 105.
  const int aboveNext = b(w + 1);
  uint32_t* h = out.hashed;
  h[0] = combineHash(k + 1, u(b3));
  h[1] = combineHash(k + 2, u(b3), u(b1));
  h[2] = combineHash(k + 3, u(b3), u(b1), u(b2));
  h[3] = combineHash(k + 4, u(above));
  h[4] = combineHash(k + 5, u(above), u(b1));
  h[5] = combineHash(k + 6, u(above), u(b1), u(b2));
  h[6] = combineHash(k + 7, u((above + b3) >> 3), u(b1 >> 4), u(b2 >> 4));
  h[7] = combineHash(k + 8, u(b1), u(b2));
  h[8] = combineHash(k + 9, u(b3), u(b1 - b4));
  h[9] = combineHash(k + 10, u(b1 + b3 - b4));
  h[10] = combineHash(k + 11, u(above), u(b1 - aboveNext));
  h[11] = combineHash(k + 12, u(above + b1 - aboveNext));
  h[12] = combineHash(k + 13, u(mean), u(spread >> 4));

  int* x = out.direct;
  // Linear guesses from gradients: above 90, left 80 and upper left 70 give 100. They are not
  // clamped, so they can leave 0 to 255.
  x[0] = above + b3 - aboveLeft;
  x[1] = aboveRight + b3 - above;
  x[2] = 2 * b3 - b6;
  x[3] = 2 * above - b(2 * w);
  x[4] = 2 * aboveLeft - b(2 * w + 6);
  x[5] = 2 * aboveRight - b(2 * w - 6);
  x[6] = aboveRight + b1 - b(w - 2);
  x[7] = aboveRight + above - b(2 * w - 3);
  // Nine bits: the sum of at most 1020 fills the low seven as sum >> 3, and two bits of the spread
  // go above.
  x[8] = ((spread * 2) & 0x180) | (sum >> 3);
}

void RgbImageModel::addPredictions(NeuralMixer& mixer, int rowBytes) {
  CodingState& s = state_;
  if (!map_) {
    map_ = std::make_unique<HashedContextMap>(s, 0x40000 << s.level, kContexts);
    for (int j = 0; j < 8; ++j) direct_[j] = std::make_unique<DirectContextMap>(s, 0x20000);
    direct_[8] = std::make_unique<DirectContextMap>(s, 0x40000);
    direct_[9] = std::make_unique<DirectContextMap>(s, 0x200);
  }
  // Contexts hold for the whole byte, while the maps below add inputs for every bit.
  if (s.bitPosition == 0) {
    RgbImageContexts cx;
    rgbImageContexts(s, rowBytes, cx);
    for (uint32_t h : cx.hashed) map_->setContext(h);
    for (int j = 0; j < 9; ++j) direct_[j]->setContext(cx.direct[j]);
  }
  for (auto& d : direct_) d->mix(mixer);
  map_->mix(mixer);

  pixelPhase_ = pixelPhase_ + 1 == 24 ? 0 : pixelPhase_ + 1;
  mixer.setContext(2, 8);
  mixer.setContext(pixelPhase_, 24);
  // Sixteen levels of the previous byte times three channels: at most 2 + 3 * 15 = 47.
  mixer.setContext(s.bytePosition % 3 + 3 * (byteBefore(s, 1) >> 4), 48);
  mixer.setContext(s.partialByte, 256);
}

}  // namespace korvex
