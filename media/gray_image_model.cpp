// The grey image model: 8-bit pixels from their neighbours.
#include "media/gray_image_model.h"

#include "engine/numeric.h"
#include "media/image_neighbours.h"

namespace korvex {

// Differences go negative; shifts of them round toward minus infinity and the
// results are hashed as their 32-bit two's-complement values.
void grayImageContexts(const CodingState& s, int rowBytes, GrayImageContexts& out) {
  const uint32_t w = static_cast<uint32_t>(rowBytes);
  auto b = [&s](uint32_t k) { return byteBefore(s, k); };
  const int b1 = b(1), b2 = b(2), b3 = b(3);
  // Distances count back from the pixel being predicted. With rows of 100 bytes, 100 is the pixel
  // above, 99 the one to its right and 101 the one to its left; nnx at 199 and nne at 198 lie two
  // rows up, one and two pixels to the right. Row edges get no special case, so in column 0 b1 is
  // the last byte of the row above.
  const int n = b(w), ne = b(w - 1), nw = b(w + 1), nww = b(w + 2);
  const int nn = b(2 * w), nnw = b(2 * w + 2), nne = b(2 * w - 2), nnx = b(2 * w - 1);

  const int sum = b1 + n + ne + nw;
  const int squares = b1 * b1 + n * n + ne * ne + nw * nw;
  // The variance of the four nearest pixels, in whole numbers. For 100, 100, 100 and 104, sum is
  // 404 and squares 40816; 40816 - 40804 = 12, and a quarter of that is 3. The difference cannot
  // go below zero.
  const int spread = logScale((squares - ((sum * sum) >> 2)) >> 2);

  auto u = [](int x) { return static_cast<uint32_t>(x); };
  uint32_t* h = out.hashed;
  // The first argument differs in each hash, so that equal pixel values in different roles give
  // different contexts.
  h[0] = combineHash(1, u(b1 >> 2), u(n >> 2));
  h[1] = combineHash(2, u(b1 >> 2), u(b2 >> 2));
  h[2] = combineHash(3, u(n >> 2), u(nn >> 2));
  h[3] = combineHash(4, u(b1 >> 2), u(ne >> 2));
  h[4] = combineHash(5, u(n >> 2), u(nw >> 2));
  h[5] = combineHash(6, u(nw >> 2), u(nww >> 2));
  h[6] = combineHash(7, u(nw >> 2), u(nnw >> 2));
  h[7] = combineHash(8, u(ne >> 2), u(nne >> 2));
  h[8] = combineHash(9, u((b1 + n) >> 1));
  h[9] = combineHash(10, u((b1 + b2) >> 1));
  h[10] = combineHash(11, u((n + nn) >> 1));
  h[11] = combineHash(12, u((b1 + ne) >> 1));
  h[12] = combineHash(13, u((n + nw) >> 1));
  h[13] = combineHash(14, u((nww + nw) >> 1));
  h[14] = combineHash(15, u((nw + nnw) >> 1));
  h[15] = combineHash(16, u((ne + nne) >> 1));
  h[16] = combineHash(17, u(n >> 2), u(b1 >> 2), u(ne >> 2));
  h[17] = combineHash(18, u(ne >> 2), u(n >> 2), u(nw >> 2));
  h[18] = combineHash(19, u(b1 >> 2), u(ne >> 2), u(nnx >> 2));
  h[19] = combineHash(20, u((n + b3) >> 1), u(b1 >> 2), u(b2 >> 2));
  h[20] = combineHash(21, u((b1 + b2) >> 1), u((nn + n) >> 1), u(ne >> 2));
  h[21] = combineHash(22, u((b2 + b1) >> 2), u((ne + n) >> 2));
  h[22] = combineHash(23, u((b2 + b1) >> 1), u((nn + n) >> 1));
  h[23] = combineHash(24, u((b2 + b1) >> 1), u((nne + ne) >> 1));
  h[24] = combineHash(25, u((b2 + b1) >> 1), u((nnw + nw) >> 1));
  h[25] = combineHash(26, u((n + nn) >> 1), u((nnw + ne) >> 1));
  h[26] = combineHash(27, u((n + ne) >> 1), u((n + nw) >> 1));
  h[27] = combineHash(28, u((b1 + ne) >> 1), u((nn + n) >> 1));
  h[28] = combineHash(29, u((b1 + ne) >> 2), u((nw + n) >> 2));
  h[29] = combineHash(30, u((n + ((b1 - ne) >> 1)) >> 2));
  // With n = 10, b1 = 20 and ne = 61 the inner shift gives -21, the sum is -11 and the context -3.
  h[30] = combineHash(31, u((b1 + ((ne - n) >> 1)) >> 2));
  h[31] = combineHash(32, u((n + ne - b1) >> 2));

  int* x = out.direct;
  x[0] = (b1 + n) >> 1;
  x[1] = (b1 + n - nw) >> 1;
  x[2] = (2 * b1 - b2) >> 1;
  x[3] = (2 * n - nn) >> 1;
  x[4] = (b1 + n - ne) >> 1;
  // sum is at most 1020, so sum >> 3 fills bits 0 to 6 and leaves bits 7 and 8 to the spread. The
  // result stays within 0 to 511.
  x[5] = ((spread * 2) & 0x180) | (sum >> 3);
}

void GrayImageModel::addPredictions(NeuralMixer& mixer, int rowBytes) {
  CodingState& s = state_;
  if (!map_) {
    map_ = std::make_unique<HashedContextMap>(s, 0x40000 << s.level, kContexts);
    for (int j = 0; j < 5; ++j) direct_[j] = std::make_unique<DirectContextMap>(s, 0x20000);
    // Twice the size of the others: this map's context reaches 511, while the first five stay at
    // or below 255.
    direct_[5] = std::make_unique<DirectContextMap>(s, 0x40000);
    direct_[6] = std::make_unique<DirectContextMap>(s, 0x20000);
  }
  // The neighbours are whole pixels, so contexts change only at a byte boundary; mixing runs on
  // every bit.
  if (s.bitPosition == 0) {
    GrayImageContexts cx;
    grayImageContexts(s, rowBytes, cx);
    for (uint32_t h : cx.hashed) map_->setContext(h);
    // direct_[6] takes no context from the neighbours but is mixed with the rest.
    for (int j = 0; j < 6; ++j) direct_[j]->setContext(cx.direct[j]);
  }
  for (auto& d : direct_) d->mix(mixer);
  map_->mix(mixer);

  pixelPhase_ = pixelPhase_ + 1 == 8 ? 0 : pixelPhase_ + 1;
  const int left = byteBefore(s, 1), above = byteBefore(s, static_cast<uint32_t>(rowBytes));
  mixer.setContext(2, 8);
  mixer.setContext(pixelPhase_, 8);
  // At most 510 >> 4 = 31, which keeps the selector below its range of 32.
  mixer.setContext((left + above) >> 4, 32);
  mixer.setContext(s.partialByte, 256);
}

}  // namespace korvex
