// The JPEG model: decodes the Huffman-coded scan in step with the coder and predicts its bits.
#include "media/jpeg_model.h"

#include <cstring>

#include "engine/numeric.h"

namespace korvex {

namespace {

// Row and column of each zigzag index, in the standard JPEG order.
constexpr int zigRow[64] = {0, 0, 1, 2, 1, 0, 0, 1, 2, 3, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6,
                            5, 4, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 2, 1, 2,
                            3, 4, 5, 6, 7, 7, 6, 5, 4, 3, 4, 5, 6, 7, 7, 6, 5, 6, 7, 7};
constexpr int zigCol[64] = {0, 1, 0, 0, 1, 2, 3, 2, 1, 0, 0, 1, 2, 3, 4, 5, 4, 3, 2, 1, 0, 0,
                            1, 2, 3, 4, 5, 6, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7,
                            6, 5, 4, 3, 2, 3, 4, 5, 6, 7, 7, 6, 5, 4, 5, 6, 7, 7, 6, 7};

// predict() reads a slot from offset 2, steps to 3 or 6 on the first bit, then to 4, 5, 7 or 8 on
// the second, so a narrower slot would be overrun.
constexpr int slotWidth = 9;

// The scan's arithmetic is 32-bit and wraps on damaged data; these keep the
// wrap defined.
inline int add32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int sub32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int mul32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

// Fixed-point share of frequency k in the value along a block edge: k = 1 gives 272, k = 7 gives
// 368. computePredictors divides by its own scale, so change the two together.
inline int weight(int k) { return k == 0 ? 181 : (k + 16) * 16; }

// Signed, log-scaled size of v: small numbers that hash well.
inline int logSigned(int v) {
  const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  // The mask keeps 16 bits, so magnitudes from 6554 up wrap round: 6554 becomes 65541 and then 5.
  // The + 1 makes the argument odd, hence never 0.
  const int l = logScale(static_cast<int>((10u * magnitude + 1u) & 65535u));
  return (v < 0 ? -l : l) / 10;
}

// JPEG sign extension of the low s bits of v.
inline int extend(uint32_t v, int s) {
  if (s <= 0) return 0;
  int x = static_cast<int>(v & ((1u << s) - 1u));
  // A leading 0 bit marks a negative value: with s = 3, the bits 101 stay 5, while 010 become 2 +
  // 1 - 8 = -5.
  if (((x >> (s - 1)) & 1) == 0) x += 1 - (1 << s);
  return x;
}

inline int absolute(int v) { return v < 0 ? -v : v; }

}  // namespace

JpegModel::JpegModel(CodingState& s) : state_(s) {}

// Ends the decoding but returns the flag taken at bit 0, so the rest of a byte that began inside
// the scan still counts as taken, without inputs.
int JpegModel::stop() {
  jpegMode_ = Mode::Idle;
  return inScanAtByteStart_;
}

// The predecessor of the byte that holds the last coded bit.
int JpegModel::lastBitPredecessor() const { return state_.bitPosition == 0 ? state_.back(2) : state_.back(1); }

// Runs once per bit, in a fixed order: headers at the byte boundary, the layout one bit into the
// scan, then decodeStep consumes the last coded bit, and predict uses the position and predictions
// it leaves behind.
int JpegModel::addPredictions(NeuralMixer& mixer) {
  if (coefValue_.size() == 0) {
    huffSymbols_.create(state_.memory, 2048);
    coefValue_.create(state_.memory, coefMask + 1);
    coefToken_.create(state_.memory, coefMask + 1);
  }
  const int bitPosition = state_.bitPosition;
  if (bitPosition == 0) {
    inScanAtByteStart_ = jpegMode_ == Mode::ScanData;
    if (skipCount_ >= 0) --skipCount_;
  } else if (jpegMode_ == Mode::Idle) {
    return inScanAtByteStart_;
  }
  if (skipCount_ > 0) return inScanAtByteStart_;
  if (bitPosition == 0 && !parseHeaders()) return inScanAtByteStart_;
  // The first bit of the first scan byte has been coded.
  if (dataStart_ != 0 && state_.bytePosition == dataStart_ && bitPosition == 1 && !setUpScan())
    return inScanAtByteStart_;
  // Without a layout there is nothing to decode, and the bits after an 0xFF byte are stuffing or a
  // marker code, so they must not enter codeValue_.
  if (mcuCoefCount_ != 0 && lastBitPredecessor() != 0xFF && !decodeStep()) return inScanAtByteStart_;
  return predict(mixer);
}

// At a byte boundary: markers and table segments. False when the model
// stopped or has nothing to do for this bit.
bool JpegModel::parseHeaders() {
  const CodingState& h = state_;
  const int b1 = h.back(1), b2 = h.back(2), b3 = h.back(3), b4 = h.back(4), b5 = h.back(5);
  const int pos = state_.bytePosition;
  if (jpegMode_ == Mode::Idle) {
    if (!(b4 == 0xFF && b3 == 0xD8 && b2 == 0xFF && (b1 >> 4) == 14)) return false;
    jpegMode_ = Mode::Header;
    mcuCoefCount_ = dataStart_ = dhtCount_ = sofMarkerAt_ = sosMarkerAt_ = 0;
    // Two more bytes bring in the segment length; by then the APPn marker sits at b4 and b3, where
    // the skip test below looks for it.
    skipCount_ = 2;
    coefWritten_ = 0;
    coefPosInMcu_ = codeLength_ = codeBits_ = 0;
    codeValue_ = 0;
    symbol_ = -1;
    std::memset(huffLimits_, 0, sizeof huffLimits_);
    std::memset(dcPred_, 0, sizeof dcPred_);
  }
  // A length of 16 counts its own two bytes, leaving 14 of payload; the skip of 18 adds the next
  // marker and its length, so those four bytes are in b4 to b1 when it ends.
  if (dataStart_ == 0) {
    // APPn and COM payloads pass unexamined; the skip ends on the next
    // marker's length, where a following APPn is seen again.
    if (skipCount_ == 0 && b4 == 0xFF && ((b3 >> 4) == 14 || b3 == 0xFE)) skipCount_ = b2 * 256 + b1 + 2;
  } else if (b2 == 0xFF && b1 != 0 && (b1 & 0xF8) != 0xD0) {
    stop();
    return false;
  }
  bool markers = true;
  // The length has to agree with the component count, which filters out chance FF DA pairs. With
  // the marker at 1000 and three components, pos is 1005, the length 12, and the scan starts at
  // 1005 - 3 + 12 = 1014.
  if (b5 == 0xFF && b4 == 0xDA && b3 * 256 + b2 == 2 * b1 + 6) {
    if (b1 >= 1 && b1 <= 4) {
      dataStart_ = pos - 3 + 2 * b1 + 6;
      jpegMode_ = Mode::ScanData;
      sosMarkerAt_ = pos - 5;
    } else {
      markers = false;
    }
  }
  bool quantBytes = true;
  if (markers && b4 == 0xFF) {
    if (b3 == 0xC4) {
      if (dhtCount_ < 8) dhtAt_[dhtCount_++] = pos - 4;
    } else if (b3 == 0xC0) {
      sofMarkerAt_ = pos - 4;
    } else if (b3 == 0xDB) {
      dqtIndex_ = 0;
      // b1 is the byte at pos - 1, so this end lies one past the last payload byte as pos counts
      // it: a length of 67 yields exactly 65 table bytes.
      dqtEnd_ = pos - 1 + b2 * 256 + b1;
      // At this boundary b1 is still the low byte of the length, not table data.
      quantBytes = false;
    }
  }
  if (quantBytes && dqtIndex_ >= 0) {
    if (pos < dqtEnd_) {
      const int k = dqtIndex_ % 65;
      if (k == 0) {
        dqtTable_ = b1;
      } else {
        // 16-bit tables end here: their identifier byte is above 3.
        if (b1 == 0 || dqtTable_ > 3) {
          stop();
          return false;
        }
        // Stored less one, so 1 to 255 become 0 to 254, and the + 1 on reading cannot yield a zero
        // divisor even for a table that was not set.
        quantTable_[dqtTable_][k - 1] = static_cast<uint8_t>(b1 - 1);
      }
      ++dqtIndex_;
    } else {
      dqtIndex_ = -1;
    }
  }
  // A restart marker drops the partly read code, which has taken in padding and the 0xFF byte's
  // own bits, and DC differences count from 0 again. The MCU column and row run on.
  if (b2 == 0xFF && (b1 & 0xF8) == 0xD0) {
    coefPosInMcu_ = codeLength_ = codeBits_ = 0;
    codeValue_ = 0;
    symbol_ = -1;
    std::memset(dcPred_, 0, sizeof dcPred_);
  }
  return true;
}

// At the first scan byte: Huffman tables and the MCU layout.
bool JpegModel::setUpScan() {
  const int pos = state_.bytePosition;
  if (dhtCount_ < 1) {
    stop();
    return false;
  }
  for (int segment = 0; segment < dhtCount_; ++segment) {
    const int d = dhtAt_[segment];
    const int end = d + 2 + byteAt(d + 2) * 256 + byteAt(d + 3);
    int p = d + 4;
    for (int tables = 1; p < end; ++tables) {
      if (tables > 9 || end >= pos || end > (tables == 1 ? d + 2103 : p + 2099)) {
        stop();
        return false;
      }
      const int cls = byteAt(p) >> 4, id = byteAt(p) & 15;
      if (cls > 1 || id > 3) {
        stop();
        return false;
      }
      const int t = cls * 4 + id;
      for (int k = 0; k < 256; ++k) huffSymbols_[t * 256 + k] = static_cast<uint8_t>(byteAt(p + 17 + k));
      // Canonical codes: each length continues from the end of the previous one, doubled. Counts
      // 0, 1, 5 give the ranges [0, 0), [0, 1) and [2, 7), and four-bit codes start at 14. The
      // upper limit is exclusive; v is the place of the first symbol.
      int code = 0, v = t * 256;
      for (int j = 0; j < 16; ++j) {
        const int n = byteAt(p + 1 + j);
        huffLimits_[t][j] = CodeRange{code, code + n, v};
        code = (code + n) * 2;
        v += n;
      }
      if (v > 2047) {
        stop();
        return false;
      }
      p += 17 + (v - t * 256);
    }
    if (p != end) {
      stop();
      return false;
    }
  }
  codeLength_ = codeBits_ = 0;
  codeValue_ = 0;
  symbol_ = -1;
  if (sofMarkerAt_ == 0) return false;  // no baseline frame: predict without a layout

  const int n = byteAt(sosMarkerAt_ + 4), f = byteAt(sofMarkerAt_ + 9);
  if (n > 4 || f > 4 || n == 0) {
    stop();
    return false;
  }
  // A component sampled h by v puts h * v blocks into each MCU: 2 by 2, 1 by 1 and 1 by 1 make 4 +
  // 1 + 1 = 6. The per-block arrays have ten places, hence the limit on blocks + k.
  int blocks = 0, hmax = 0;
  for (int i = 1; i <= n; ++i) {
    for (int j = 0; j < f; ++j) {
      if (byteAt(sosMarkerAt_ + 2 * i + 3) != byteAt(sofMarkerAt_ + 10 + 3 * j)) continue;
      const int hv = byteAt(sofMarkerAt_ + 11 + 3 * j);
      const int k = (hv >> 4) * (hv & 15);
      const int selectors = byteAt(sosMarkerAt_ + 2 * i + 4);
      const int quant = byteAt(sofMarkerAt_ + 12 + 3 * j);
      if (k == 0 || blocks + k > 10 || (selectors >> 4) > 3 || (selectors & 15) > 3 || quant > 3) {
        stop();
        return false;
      }
      for (int m = 0; m < k; ++m, ++blocks) {
        tableSelector_[0][blocks] = selectors >> 4;
        tableSelector_[1][blocks] = selectors & 15;
        blockComponent_[blocks] = i - 1;
        blockQuantTable_[blocks] = quant;
      }
      if ((hv >> 4) > hmax) hmax = hv >> 4;
    }
  }
  if (hmax < 1 || hmax > 10) {
    stop();
    return false;
  }
  for (int b = 0; b < blocks; ++b) {
    // The largest step forward round the MCU is the shortest step back. With components 0 0 0 0 1
    // 2, block 0 finds m = 3 and looks back 192 coefficients, into the previous MCU; block 1 finds
    // m = 5 and looks back 64.
    int m = 0;
    for (int j = 1; j < blocks; ++j)
      if (blockComponent_[(b + j) % blocks] == blockComponent_[b]) m = j;
    sameComponentDistance_[b] = 64 * (blocks - m);  // a whole MCU back when alone
  }
  for (int z = 0; z < 64; ++z) naturalToZigzag_[zigRow[z] * 8 + zigCol[z]] = z;
  // Width rounded up to whole MCUs: 100 pixels at hmax 2 give 99 / 16 + 1 = 7.
  mcuPerRow_ = (byteAt(sofMarkerAt_ + 7) * 256 + byteAt(sofMarkerAt_ + 8) - 1) / (8 * hmax) + 1;
  if (mcuPerRow_ < 1) {
    stop();
    return false;
  }
  mcuCoefCount_ = 64 * blocks;
  mcuColumn_ = mcuRow_ = 0;
  return true;
}

// The ring holds 131072 coefficients, a multiple of 64, so blocks keep their alignment when the
// index wraps.
void JpegModel::writeCoefficient(int value, int token) {
  coefValue_[coefWritten_ & coefMask] = value;
  coefToken_[coefWritten_ & coefMask] = static_cast<uint8_t>(token);
  coefWritten_ += 1;
}

// Feeds the last coded bit to the Huffman decoder. False when it stopped.
bool JpegModel::decodeStep() {
  if (codeBits_ > 32) {
    stop();
    return false;
  }
  codeValue_ = 2 * codeValue_ + static_cast<uint32_t>(state_.lastBit);
  const int nb = codeBits_ + 1;
  if (symbol_ < 0) {
    if (codeBits_ > 15 || coefPosInMcu_ < 0 || (coefPosInMcu_ >> 6) > 9) {
      stop();
      return false;
    }
    const int ac = (coefPosInMcu_ & 63) != 0 ? 1 : 0;
    const int sel = tableSelector_[ac][coefPosInMcu_ >> 6];
    if (sel > 3) {
      stop();
      return false;
    }
    const CodeRange& e = huffLimits_[ac * 4 + sel][codeBits_];
    if (e.max < e.min || e.valueIndex > 2047) {
      stop();
      return false;
    }
    codeBits_ = nb;
    const int value = static_cast<int>(codeValue_);
    if (value >= e.max) return true;  // the code is longer
    if (value < e.min) {
      stop();
      return false;
    }
    // With the range [2, 7), the code 100 is 4 and picks the third symbol of its length.
    const int k = e.valueIndex - e.min + value;
    if (k > 2047 || k < 0) {
      stop();
      return false;
    }
    symbol_ = huffSymbols_[k];
    codeLength_ = nb;
  }
  codeBits_ = nb;
  // The low four bits of the symbol count the extra bits after the code, which go on collecting in
  // codeValue_: a 4-bit code for 0x53 is complete at 7 bits.
  if (codeLength_ + (symbol_ & 15) != nb) return true;  // extra bits to come

  prevSymbol_ = symbol_;
  if ((coefPosInMcu_ & 63) == 0) {
    if (symbol_ > 11) {
      stop();
      return false;
    }
    coefPosInMcu_ += 1;
    const int v = extend(codeValue_, symbol_);
    const int b = coefPosInMcu_ >> 6;
    if (b > 9 || blockComponent_[b] > 3) {
      stop();
      return false;
    }
    const int dc = add32(dcPred_[blockComponent_[b]], v);
    dcPred_[blockComponent_[b]] = dc;
    // computePredictors finds blocks by stepping back in multiples of 64, so a DC value off a
    // block boundary ends the decoding.
    if ((coefWritten_ & 63) != 0) {
      stop();
      return false;
    }
    writeCoefficient(dc, static_cast<int>(((static_cast<uint32_t>(dc) + 1023u) >> 3) & 255u));
    // blockActivity_ still describes the block before this one, so it is used here before it
    // restarts below. With components 0 0 0 0 1 2, blocks 4 and 5 see the total of the first four,
    // and the next block 0 sees the activity of block 3.
    if (b == 0) {
      mcuActivity_ = 0;
      neighbourActivity_ = lastLumaActivity_;
    } else {
      if (blockComponent_[b - 1] == blockComponent_[0]) {
        mcuActivity_ += blockActivity_;
        lastLumaActivity_ = blockActivity_;
      }
      neighbourActivity_ = mcuActivity_;
    }
    blockActivity_ = symbol_;
  } else if (symbol_ == 0) {
    // End of block: the position rounds up to the next block, for example 70 to 128, and zeros
    // fill the block in the ring.
    coefPosInMcu_ = (coefPosInMcu_ + 63) & ~63;
    if (coefPosInMcu_ < 0 || coefPosInMcu_ > mcuCoefCount_ || coefPosInMcu_ > 640) {
      stop();
      return false;
    }
    while ((coefWritten_ & 63) != 0) writeCoefficient(0, 0);
  } else {
    const int s = symbol_ & 15, r = symbol_ >> 4;
    if (s > 10 || (coefPosInMcu_ >> 6) != ((coefPosInMcu_ + r) >> 6)) {
      stop();
      return false;
    }
    coefPosInMcu_ += r + 1;
    const int v = extend(codeValue_, s);
    // Each zero's token holds the zeros left, itself included, and the size of the value that ends
    // the run. The value's token adds its top two extra bits: 5 is 101 with s = 3, giving 48 | 12
    // | 2 = 62. Symbol 0xF0 also passes here and writes sixteen zeros.
    for (int k = r; k >= 1; --k) writeCoefficient(0, (k << 4) | s);
    writeCoefficient(v, (s << 4) | 12 | static_cast<int>(((codeValue_ << 2) >> s) & 3u));
    blockActivity_ += s;
  }
  if (coefPosInMcu_ < 0 || coefPosInMcu_ > mcuCoefCount_) {
    stop();
    return false;
  }
  if (coefPosInMcu_ >= mcuCoefCount_) {
    coefPosInMcu_ = 0;
    mcuColumn_ += 1;
    if (mcuColumn_ == mcuPerRow_) {
      mcuRow_ += 1;
      mcuColumn_ = 0;
    }
  }
  codeBits_ = codeLength_ = 0;
  codeValue_ = 0;
  symbol_ = -1;
  computePredictors();
  return true;
}

// Predictions of the coming coefficient from the edges of the blocks to
// the left and above and from its neighbours in this block.
void JpegModel::computePredictors() {
  const int b = coefPosInMcu_ >> 6, z = coefPosInMcu_ & 63;
  const uint8_t* quant = quantTable_[blockQuantTable_[b]];
  auto Q = [quant](int x) { return quant[x] + 1; };
  auto v = [this](uint32_t x) { return coefValue_[x & coefMask]; };
  const uint32_t base = coefWritten_ - static_cast<uint32_t>(z);
  const uint32_t prevBase = base - static_cast<uint32_t>(sameComponentDistance_[b]);
  const uint32_t aboveBase = base - static_cast<uint32_t>(mcuPerRow_ * mcuCoefCount_);

  // At a block's start the sums gather what the neighbours' frequencies add up to along the shared
  // edges; odd frequencies change sign at the far side of a block, hence the alternation. Later
  // calls subtract the coefficient just decoded, leaving what the coming ones still have to
  // supply. Zeros skipped in a run contribute nothing.
  if (z == 0) {
    std::memset(leftEdgeSum_, 0, sizeof leftEdgeSum_);
    std::memset(topEdgeSum_, 0, sizeof topEdgeSum_);
    for (int x = 0; x < 64; ++x) {
      const int row = zigRow[x], col = zigCol[x];
      const int top = mul32(mul32(Q(x), v(aboveBase + x)), weight(row));
      const int left = mul32(mul32(Q(x), v(prevBase + x)), weight(col));
      topEdgeSum_[col] = (row & 1) ? sub32(topEdgeSum_[col], top) : add32(topEdgeSum_[col], top);
      leftEdgeSum_[row] = (col & 1) ? sub32(leftEdgeSum_[row], left) : add32(leftEdgeSum_[row], left);
    }
  } else {
    const int row = zigRow[z - 1], col = zigCol[z - 1];
    const int w = mul32(Q(z - 1), v(coefWritten_ - 1));
    topEdgeSum_[col] = sub32(topEdgeSum_[col], mul32(w, weight(row)));
    leftEdgeSum_[row] = sub32(leftEdgeSum_[row], mul32(w, weight(col)));
  }

  for (int i = 0; i < 3; ++i) {
    // The first pass predicts the coming coefficient; up to seven later ones are then searched for
    // one clearly larger. Its distance and sign are added in steps of 64: k = 2 and positive adds
    // 64 * 5 = 320.
    for (int k = 0;;) {
      const int x = z + k < 63 ? z + k : 63;
      const int r = zigRow[x], c = zigCol[x];
      const int sum = add32(mul32(2 - i, leftEdgeSum_[r]), mul32(i, topEdgeSum_[c]));
      int p = (sum / 2) / (((r + 16) * Q(x) * (c + 16) * 181) >> 8);
      // The stream codes DC as a difference from the previous block of the component, while the
      // ring holds the full value.
      if (x == 0) p = sub32(p, v(prevBase));
      const int w = logSigned(p);
      if (k == 0) {
        edgePred_[i] = w;
        edgePred_[4 + i] = w / 4;
        k = 1;
      } else if (absolute(w) <= absolute(edgePred_[i]) + 1) {
        if (++k > 7) break;
      } else {
        const int t = 64 * (2 * k + (w > 0 ? 1 : 0));
        edgePred_[i] += t;
        if (absolute(edgePred_[4 + i]) + 1 < absolute(w / 4)) edgePred_[4 + i] += t;
        break;
      }
    }
  }

  const int r = zigRow[z], c = zigCol[z];
  int s = mul32(2, add32(leftEdgeSum_[r], topEdgeSum_[c]));
  for (int j = 0; j < 8; ++j) {
    if (j > r) s = sub32(s, leftEdgeSum_[j]);
    if (j > c) s = sub32(s, topEdgeSum_[j]);
  }
  s = s / (Q(z) * 181);
  if (z == 0) s = sub32(s, v(prevBase));
  edgePred_[3] = logSigned(s);

  for (int j = 0; j < 4; ++j) {
    const int a = (j & 1) == 0 ? c : r;
    const int d = j < 2 ? 1 : 2;
    if (a >= d) {
      // One or two steps left or up lie on an earlier zigzag diagonal, so that coefficient is
      // already written. It is rescaled between divisors: 6 at 10 becomes 3 at 20.
      const int y = naturalToZigzag_[r * 8 + c - d * ((j & 1) == 0 ? 1 : 8)];
      nearPred_[j] = logSigned(mul32(Q(y), v(base + y)) / Q(z));
    } else {
      nearPred_[j] = 255;
    }
  }

  // In the first column the previous MCU ends the row above and is no neighbour, so the upper edge
  // stands in; in the first row it is the reverse. At the first MCU both apply and all three
  // become 1.
  if (mcuColumn_ == 0) {
    edgePred_[0] = 1;
    edgePred_[1] = edgePred_[2];
  }
  if (mcuRow_ == 0) {
    edgePred_[2] = 1;
    edgePred_[1] = edgePred_[0];
  }
}

// Called at the first scan bit to be modelled, so data without a JPEG scan does not pay for these.
// The mixer's 770 is the sum of the 2, 256 and 512 contexts that predict selects.
void JpegModel::createModellingObjects() {
  slotTable_ = std::make_unique<SlotHashTable<slotWidth>>(state_, slotWidth * (65536 << state_.level));
  for (auto& map : stateMaps_) map = std::make_unique<HistoryMap>(state_, 256);
  jpegMixer_ = std::make_unique<NeuralMixer>(state_, kOwnMixerInputs, 770, 3, 0);
  refinerA_ = std::make_unique<CountedRefiner>(state_, 32768);
  refinerB_ = std::make_unique<CountedRefiner>(state_, 65536);
}

int JpegModel::predict(NeuralMixer& mixer) {
  if (jpegMode_ == Mode::Idle || dataStart_ == 0) return inScanAtByteStart_;
  const int b1 = state_.back(1);
  if (lastBitPredecessor() == 0xFF) {
    // The bits of a stuffed byte (and of a marker's code) carry no data.
    mixer.addInput(128);
    // The slot states and jpegMixer_ stay untouched for such bits; they are trained at the next
    // data bit, the one decodeStep takes as well.
    mixer.setContext(1, 8);
    mixer.setContext(0, 257);
    mixer.setContext(b1, 256);
    return 1;
  }
  if (!slotTable_) createModellingObjects();
  if (statePosSet_)
    for (uint8_t* p : statePos_) *p = static_cast<uint8_t>(nextState(*p, state_.lastBit));
  NeuralMixer& m = *jpegMixer_;
  m.update();

  const int b = coefPosInMcu_ >> 6, z = coefPosInMcu_ & 63;
  // Restarts with each code and after every third bit: codeBits_ of 0 to 5 give 0 1 2 0 1 2. New
  // hashes and slots are fetched at 0 alone.
  if (++bitGroupPhase_ > 2 || codeBits_ == 0) bitGroupPhase_ = 0;
  if (b < 0 || b > 9) return stop();
  const int coef = (blockComponent_[b] << 6) | z;
  if (coef > 255) return stop();
  // The leading 1 marks the length, keeping the code 0 apart from 00. Two flags sit below the code
  // bits: DC of component 0 after the bits 10 gives 3 + 8 + 16 = 27.
  const int hcShift = codeBits_ + 2;
  const uint32_t lead = hcShift < 32 ? 1u << hcShift : 0u;
  const uint32_t hc =
      (static_cast<uint32_t>((blockComponent_[b] == 0 ? 1 : 0) + (z == 0 ? 2 : 0)) + 4u * codeValue_) | lead;

  if (bitGroupPhase_ == 0) {
    const uint32_t aboveToken =
        coefToken_[(coefWritten_ - static_cast<uint32_t>(mcuPerRow_ * mcuCoefCount_)) & coefMask];
    const uint32_t prevToken = coefToken_[(coefWritten_ - static_cast<uint32_t>(sameComponentDistance_[b])) & coefMask];
    const int* e = edgePred_;
    const int* n = nearPred_;
    auto u = [](int x) { return static_cast<uint32_t>(x); };
    uint32_t* ch = contextHashes_;
    const uint32_t na6 = u(neighbourActivity_ >> 6);
    ch[0] = combineHash(1, hc, u(coef), u(e[2]), na6);
    ch[1] = combineHash(2, hc, u(coef), u(e[0]), na6);
    ch[2] = combineHash(3, hc, u(coef), u(e[1]), na6);
    ch[3] = combineHash(4, hc, u(prevSymbol_), u(e[2]));
    ch[4] = combineHash(5, hc, u(prevSymbol_), u(e[0]));
    ch[5] = combineHash(6, hc, u(prevSymbol_), u(e[1]));
    ch[6] = combineHash(7, hc, u(e[2]), u(e[0]));
    ch[7] = combineHash(8, hc, aboveToken, u(e[3]));
    ch[8] = combineHash(9, hc, prevToken, u(e[3]));
    ch[9] = combineHash(10, hc, u(n[0]), u(n[1]), u(e[1]));
    ch[10] = combineHash(11, hc, u(n[0]), u(n[1]), u(z));
    ch[11] = combineHash(12, hc, u(zigCol[z]), u(n[0]), u(n[2] / 3));
    ch[12] = combineHash(13, hc, u(zigRow[z]), u(n[1]), u(n[3] / 3));
    ch[13] = combineHash(14, hc, u(coefPosInMcu_ >> 1));
    ch[14] = combineHash(15, hc, u(z), u(mcuColumn_ >> 1));
    ch[15] = combineHash(16, hc, u(mcuColumn_ >> 3), u((n[2] / 4) * 256 + n[0]), u((n[3] / 4) * 256 + n[1]));
    ch[16] = combineHash(17, hc, u(blockActivity_ >> 3), u(z));
    ch[17] = combineHash(18, hc, u(prevSymbol_), u(z));
    ch[18] = combineHash(19, hc, u(coefPosInMcu_ >> 3), u(neighbourActivity_ >> 5), u(e[3]));
    ch[19] = combineHash(20, hc, u(n[0] / 4), u(n[1] / 4), u(e[5]));
    ch[20] = combineHash(21, hc, aboveToken, u(e[6]));
    ch[21] = combineHash(22, hc, prevToken, u(e[4]));
    // Three contexts share the seed 23 (and the seeds after them are one
    // lower than their places): fixed by the format. They differ in the
    // neighbour they hash, so they meet only when those neighbours agree.
    ch[22] = combineHash(23, hc, u(e[2]));
    ch[23] = combineHash(23, hc, u(e[0]));
    ch[24] = combineHash(23, hc, u(e[1]));
    ch[25] = combineHash(24, hc, u(zigRow[z]), u(n[1]), u(e[6]));
    ch[26] = combineHash(25, hc, u(zigCol[z]), u(n[0]), u(e[4]));
    ch[27] = combineHash(26, hc, u(n[0]), u(n[1]), u(e[3]));
    // The buckets are far apart in a large table: load them together.
    for (uint32_t h : contextHashes_) slotTable_->prefetch(h);
  }

  m.addInput(128);
  const int lastCodeBit = static_cast<int>(codeValue_ & 1);
  for (int i = 0; i < kContexts; ++i) {
    // A slot holds three code bits as a tree: first; after 0, 00, 01; after
    // 1, 10, 11. Later finds may shift the bucket under an earlier pointer.
    if (bitGroupPhase_ == 0)
      statePos_[i] = slotTable_->find(contextHashes_[i]) + 2;
    else if (bitGroupPhase_ == 1)
      statePos_[i] += 1 + 3 * lastCodeBit;
    else
      statePos_[i] += 1 + lastCodeBit;
    m.addInput(logit(stateMaps_[i]->predict(*statePos_[i])));
  }
  statePosSet_ = true;

  m.setContext(mcuColumn_ == 0 ? 1 : 0, 2);
  m.setContext(coef, 256);
  m.setContext(static_cast<int>(hc & 511), 512);
  const int pr = m.mix();
  mixer.addInput(logit(pr));

  const int ep1 = edgePred_[1];
  // Nine bits of hc and six of the edge prediction fill the 32768 contexts of refinerA_: a
  // prediction of 5 adds 1 << 9 = 512.
  const int contextA = static_cast<int>(hc & 511) | (ep1 != 0 ? ((absolute(ep1) - 4) & 63) << 9 : 0);
  const int p1 = refinerA_->refine(pr, contextA, 1023);
  const int p2 = refinerB_->refine(p1, (coef << 8) | static_cast<int>(hc & 255), 255);
  mixer.addInput(logit(p2));

  mixer.setContext(1, 8);
  // The + 1 leaves context 0 to the bits that follow an 0xFF byte.
  mixer.setContext(static_cast<int>(hc & 255) + 1, 257);
  mixer.setContext(b1, 256);
  return 1;
}

}  // namespace korvex
