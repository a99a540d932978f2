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

constexpr int slotWidth = 9;

// The scan's arithmetic is 32-bit and wraps on damaged data; these keep the
// wrap defined.
inline int add32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int sub32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
inline int mul32(int a, int b) { return static_cast<int>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }

inline int weight(int k) { return k == 0 ? 181 : (k + 16) * 16; }

// Signed, log-scaled size of v: small numbers that hash well.
inline int logSigned(int v) {
  const uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  const int l = logScale(static_cast<int>((10u * magnitude + 1u) & 65535u));
  return (v < 0 ? -l : l) / 10;
}

// JPEG sign extension of the low s bits of v.
inline int extend(uint32_t v, int s) {
  if (s <= 0) return 0;
  int x = static_cast<int>(v & ((1u << s) - 1u));
  if (((x >> (s - 1)) & 1) == 0) x += 1 - (1 << s);
  return x;
}

inline int absolute(int v) { return v < 0 ? -v : v; }

}  // namespace

JpegModel::JpegModel(CodingState& s) : state(s) {}

int JpegModel::stop() {
  jpegMode = Idle;
  return inScanAtByteStart;
}

// The predecessor of the byte that holds the last coded bit.
int JpegModel::lastBitPredecessor() const {
  return state.bitPosition == 0 ? state.back(2) : state.back(1);
}

int JpegModel::addPredictions(NeuralMixer& mixer) {
  if (coefValue.size() == 0) {
    huffSymbols.create(state.memory, 2048);
    coefValue.create(state.memory, coefMask + 1);
    coefToken.create(state.memory, coefMask + 1);
  }
  const int bitPosition = state.bitPosition;
  if (bitPosition == 0) {
    inScanAtByteStart = jpegMode == ScanData;
    if (skipCount >= 0) --skipCount;
  } else if (jpegMode == Idle) {
    return inScanAtByteStart;
  }
  if (skipCount > 0) return inScanAtByteStart;
  if (bitPosition == 0 && !parseHeaders()) return inScanAtByteStart;
  // The first bit of the first scan byte has been coded.
  if (dataStart != 0 && state.bytePosition == dataStart && bitPosition == 1 && !setUpScan())
    return inScanAtByteStart;
  if (mcuCoefCount != 0 && lastBitPredecessor() != 0xFF && !decodeStep()) return inScanAtByteStart;
  return predict(mixer);
}

// At a byte boundary: markers and table segments. False when the model
// stopped or has nothing to do for this bit.
bool JpegModel::parseHeaders() {
  const CodingState& h = state;
  const int b1 = h.back(1), b2 = h.back(2), b3 = h.back(3), b4 = h.back(4), b5 = h.back(5);
  const int pos = state.bytePosition;
  if (jpegMode == Idle) {
    if (!(b4 == 0xFF && b3 == 0xD8 && b2 == 0xFF && (b1 >> 4) == 14)) return false;
    jpegMode = Header;
    mcuCoefCount = dataStart = dhtCount = sofMarkerAt = sosMarkerAt = 0;
    skipCount = 2;
    coefWritten = 0;
    coefPosInMcu = codeLength = codeBits = 0;
    codeValue = 0;
    symbol = -1;
    std::memset(huffLimits, 0, sizeof huffLimits);
    std::memset(dcPred, 0, sizeof dcPred);
  }
  if (dataStart == 0) {
    // APPn and COM payloads pass unexamined; the skip ends on the next
    // marker's length, where a following APPn is seen again.
    if (skipCount == 0 && b4 == 0xFF && ((b3 >> 4) == 14 || b3 == 0xFE)) skipCount = b2 * 256 + b1 + 2;
  } else if (b2 == 0xFF && b1 != 0 && (b1 & 0xF8) != 0xD0) {
    stop();
    return false;
  }
  bool markers = true;
  if (b5 == 0xFF && b4 == 0xDA && b3 * 256 + b2 == 2 * b1 + 6) {
    if (b1 >= 1 && b1 <= 4) {
      dataStart = pos - 3 + 2 * b1 + 6;
      jpegMode = ScanData;
      sosMarkerAt = pos - 5;
    } else {
      markers = false;
    }
  }
  bool quantBytes = true;
  if (markers && b4 == 0xFF) {
    if (b3 == 0xC4) {
      if (dhtCount < 8) dhtAt[dhtCount++] = pos - 4;
    } else if (b3 == 0xC0) {
      sofMarkerAt = pos - 4;
    } else if (b3 == 0xDB) {
      dqtIndex = 0;
      dqtEnd = pos - 1 + b2 * 256 + b1;
      quantBytes = false;
    }
  }
  if (quantBytes && dqtIndex >= 0) {
    if (pos < dqtEnd) {
      const int k = dqtIndex % 65;
      if (k == 0) {
        dqtTable = b1;
      } else {
        // 16-bit tables end here: their identifier byte is above 3.
        if (b1 == 0 || dqtTable > 3) {
          stop();
          return false;
        }
        quantTable[dqtTable][k - 1] = static_cast<uint8_t>(b1 - 1);
      }
      ++dqtIndex;
    } else {
      dqtIndex = -1;
    }
  }
  if (b2 == 0xFF && (b1 & 0xF8) == 0xD0) {
    coefPosInMcu = codeLength = codeBits = 0;
    codeValue = 0;
    symbol = -1;
    std::memset(dcPred, 0, sizeof dcPred);
  }
  return true;
}

// At the first scan byte: Huffman tables and the MCU layout.
bool JpegModel::setUpScan() {
  const int pos = state.bytePosition;
  if (dhtCount < 1) {
    stop();
    return false;
  }
  for (int segment = 0; segment < dhtCount; ++segment) {
    const int d = dhtAt[segment];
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
      for (int k = 0; k < 256; ++k) huffSymbols[t * 256 + k] = static_cast<uint8_t>(byteAt(p + 17 + k));
      int code = 0, v = t * 256;
      for (int j = 0; j < 16; ++j) {
        const int n = byteAt(p + 1 + j);
        huffLimits[t][j] = CodeRange{code, code + n, v};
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
  codeLength = codeBits = 0;
  codeValue = 0;
  symbol = -1;
  if (sofMarkerAt == 0) return false;  // no baseline frame: predict without a layout

  const int n = byteAt(sosMarkerAt + 4), f = byteAt(sofMarkerAt + 9);
  if (n > 4 || f > 4 || n == 0) {
    stop();
    return false;
  }
  int blocks = 0, hmax = 0;
  for (int i = 1; i <= n; ++i) {
    for (int j = 0; j < f; ++j) {
      if (byteAt(sosMarkerAt + 2 * i + 3) != byteAt(sofMarkerAt + 10 + 3 * j)) continue;
      const int hv = byteAt(sofMarkerAt + 11 + 3 * j);
      const int k = (hv >> 4) * (hv & 15);
      const int selectors = byteAt(sosMarkerAt + 2 * i + 4);
      const int quant = byteAt(sofMarkerAt + 12 + 3 * j);
      if (k == 0 || blocks + k > 10 || (selectors >> 4) > 3 || (selectors & 15) > 3 || quant > 3) {
        stop();
        return false;
      }
      for (int m = 0; m < k; ++m, ++blocks) {
        tableSelector[0][blocks] = selectors >> 4;
        tableSelector[1][blocks] = selectors & 15;
        blockComponent[blocks] = i - 1;
        blockQuantTable[blocks] = quant;
      }
      if ((hv >> 4) > hmax) hmax = hv >> 4;
    }
  }
  if (hmax < 1 || hmax > 10) {
    stop();
    return false;
  }
  for (int b = 0; b < blocks; ++b) {
    int m = 0;
    for (int j = 1; j < blocks; ++j)
      if (blockComponent[(b + j) % blocks] == blockComponent[b]) m = j;
    sameComponentDistance[b] = 64 * (blocks - m);  // a whole MCU back when alone
  }
  for (int z = 0; z < 64; ++z) naturalToZigzag[zigRow[z] * 8 + zigCol[z]] = z;
  mcuPerRow = (byteAt(sofMarkerAt + 7) * 256 + byteAt(sofMarkerAt + 8) - 1) / (8 * hmax) + 1;
  if (mcuPerRow < 1) {
    stop();
    return false;
  }
  mcuCoefCount = 64 * blocks;
  mcuColumn = mcuRow = 0;
  return true;
}

void JpegModel::writeCoefficient(int value, int token) {
  coefValue[coefWritten & coefMask] = value;
  coefToken[coefWritten & coefMask] = static_cast<uint8_t>(token);
  coefWritten += 1;
}

// Feeds the last coded bit to the Huffman decoder. False when it stopped.
bool JpegModel::decodeStep() {
  if (codeBits > 32) {
    stop();
    return false;
  }
  codeValue = 2 * codeValue + static_cast<uint32_t>(state.lastBit);
  const int nb = codeBits + 1;
  if (symbol < 0) {
    if (codeBits > 15 || coefPosInMcu < 0 || (coefPosInMcu >> 6) > 9) {
      stop();
      return false;
    }
    const int ac = (coefPosInMcu & 63) != 0 ? 1 : 0;
    const int sel = tableSelector[ac][coefPosInMcu >> 6];
    if (sel > 3) {
      stop();
      return false;
    }
    const CodeRange& e = huffLimits[ac * 4 + sel][codeBits];
    if (e.max < e.min || e.valueIndex > 2047) {
      stop();
      return false;
    }
    codeBits = nb;
    const int value = static_cast<int>(codeValue);
    if (value >= e.max) return true;  // the code is longer
    if (value < e.min) {
      stop();
      return false;
    }
    const int k = e.valueIndex - e.min + value;
    if (k > 2047 || k < 0) {
      stop();
      return false;
    }
    symbol = huffSymbols[k];
    codeLength = nb;
  }
  codeBits = nb;
  if (codeLength + (symbol & 15) != nb) return true;  // extra bits to come

  prevSymbol = symbol;
  if ((coefPosInMcu & 63) == 0) {
    if (symbol > 11) {
      stop();
      return false;
    }
    coefPosInMcu += 1;
    const int v = extend(codeValue, symbol);
    const int b = coefPosInMcu >> 6;
    if (b > 9 || blockComponent[b] > 3) {
      stop();
      return false;
    }
    const int dc = add32(dcPred[blockComponent[b]], v);
    dcPred[blockComponent[b]] = dc;
    if ((coefWritten & 63) != 0) {
      stop();
      return false;
    }
    writeCoefficient(dc, static_cast<int>(((static_cast<uint32_t>(dc) + 1023u) >> 3) & 255u));
    if (b == 0) {
      mcuActivity = 0;
      neighbourActivity = lastLumaActivity;
    } else {
      if (blockComponent[b - 1] == blockComponent[0]) {
        mcuActivity += blockActivity;
        lastLumaActivity = blockActivity;
      }
      neighbourActivity = mcuActivity;
    }
    blockActivity = symbol;
  } else if (symbol == 0) {
    coefPosInMcu = (coefPosInMcu + 63) & ~63;
    if (coefPosInMcu < 0 || coefPosInMcu > mcuCoefCount || coefPosInMcu > 640) {
      stop();
      return false;
    }
    while ((coefWritten & 63) != 0) writeCoefficient(0, 0);
  } else {
    const int s = symbol & 15, r = symbol >> 4;
    if (s > 10 || (coefPosInMcu >> 6) != ((coefPosInMcu + r) >> 6)) {
      stop();
      return false;
    }
    coefPosInMcu += r + 1;
    const int v = extend(codeValue, s);
    for (int k = r; k >= 1; --k) writeCoefficient(0, (k << 4) | s);
    writeCoefficient(v, (s << 4) | 12 | static_cast<int>(((codeValue << 2) >> s) & 3u));
    blockActivity += s;
  }
  if (coefPosInMcu < 0 || coefPosInMcu > mcuCoefCount) {
    stop();
    return false;
  }
  if (coefPosInMcu >= mcuCoefCount) {
    coefPosInMcu = 0;
    mcuColumn += 1;
    if (mcuColumn == mcuPerRow) {
      mcuRow += 1;
      mcuColumn = 0;
    }
  }
  codeBits = codeLength = 0;
  codeValue = 0;
  symbol = -1;
  computePredictors();
  return true;
}

// Predictions of the coming coefficient from the edges of the blocks to
// the left and above and from its neighbours in this block.
void JpegModel::computePredictors() {
  const int b = coefPosInMcu >> 6, z = coefPosInMcu & 63;
  const uint8_t* quant = quantTable[blockQuantTable[b]];
  auto Q = [quant](int x) { return quant[x] + 1; };
  auto v = [this](uint32_t x) { return coefValue[x & coefMask]; };
  const uint32_t base = coefWritten - static_cast<uint32_t>(z);
  const uint32_t prevBase = base - static_cast<uint32_t>(sameComponentDistance[b]);
  const uint32_t aboveBase = base - static_cast<uint32_t>(mcuPerRow * mcuCoefCount);

  if (z == 0) {
    std::memset(leftEdgeSum, 0, sizeof leftEdgeSum);
    std::memset(topEdgeSum, 0, sizeof topEdgeSum);
    for (int x = 0; x < 64; ++x) {
      const int row = zigRow[x], col = zigCol[x];
      const int top = mul32(mul32(Q(x), v(aboveBase + x)), weight(row));
      const int left = mul32(mul32(Q(x), v(prevBase + x)), weight(col));
      topEdgeSum[col] = (row & 1) ? sub32(topEdgeSum[col], top) : add32(topEdgeSum[col], top);
      leftEdgeSum[row] = (col & 1) ? sub32(leftEdgeSum[row], left) : add32(leftEdgeSum[row], left);
    }
  } else {
    const int row = zigRow[z - 1], col = zigCol[z - 1];
    const int w = mul32(Q(z - 1), v(coefWritten - 1));
    topEdgeSum[col] = sub32(topEdgeSum[col], mul32(w, weight(row)));
    leftEdgeSum[row] = sub32(leftEdgeSum[row], mul32(w, weight(col)));
  }

  for (int i = 0; i < 3; ++i) {
    for (int k = 0;;) {
      const int x = z + k < 63 ? z + k : 63;
      const int r = zigRow[x], c = zigCol[x];
      const int sum = add32(mul32(2 - i, leftEdgeSum[r]), mul32(i, topEdgeSum[c]));
      int p = (sum / 2) / (((r + 16) * Q(x) * (c + 16) * 181) >> 8);
      if (x == 0) p = sub32(p, v(prevBase));
      const int w = logSigned(p);
      if (k == 0) {
        edgePred[i] = w;
        edgePred[4 + i] = w / 4;
        k = 1;
      } else if (absolute(w) <= absolute(edgePred[i]) + 1) {
        if (++k > 7) break;
      } else {
        const int t = 64 * (2 * k + (w > 0 ? 1 : 0));
        edgePred[i] += t;
        if (absolute(edgePred[4 + i]) + 1 < absolute(w / 4)) edgePred[4 + i] += t;
        break;
      }
    }
  }

  const int r = zigRow[z], c = zigCol[z];
  int s = mul32(2, add32(leftEdgeSum[r], topEdgeSum[c]));
  for (int j = 0; j < 8; ++j) {
    if (j > r) s = sub32(s, leftEdgeSum[j]);
    if (j > c) s = sub32(s, topEdgeSum[j]);
  }
  s = s / (Q(z) * 181);
  if (z == 0) s = sub32(s, v(prevBase));
  edgePred[3] = logSigned(s);

  for (int j = 0; j < 4; ++j) {
    const int a = (j & 1) == 0 ? c : r;
    const int d = j < 2 ? 1 : 2;
    if (a >= d) {
      const int y = naturalToZigzag[r * 8 + c - d * ((j & 1) == 0 ? 1 : 8)];
      nearPred[j] = logSigned(mul32(Q(y), v(base + y)) / Q(z));
    } else {
      nearPred[j] = 255;
    }
  }

  if (mcuColumn == 0) {
    edgePred[0] = 1;
    edgePred[1] = edgePred[2];
  }
  if (mcuRow == 0) {
    edgePred[2] = 1;
    edgePred[1] = edgePred[0];
  }
}

void JpegModel::createModellingObjects() {
  slotTable = std::make_unique<SlotHashTable<slotWidth>>(state, slotWidth * (65536 << state.level));
  for (auto& map : stateMaps) map = std::make_unique<HistoryMap>(state, 256);
  jpegMixer = std::make_unique<NeuralMixer>(state, kOwnMixerInputs, 770, 3, 0);
  refinerA = std::make_unique<CountedRefiner>(state, 32768);
  refinerB = std::make_unique<CountedRefiner>(state, 65536);
}

int JpegModel::predict(NeuralMixer& mixer) {
  if (jpegMode == Idle || dataStart == 0) return inScanAtByteStart;
  const int b1 = state.back(1);
  if (lastBitPredecessor() == 0xFF) {
    // The bits of a stuffed byte (and of a marker's code) carry no data.
    mixer.addInput(128);
    mixer.setContext(1, 8);
    mixer.setContext(0, 257);
    mixer.setContext(b1, 256);
    return 1;
  }
  if (!slotTable) createModellingObjects();
  if (statePosSet)
    for (uint8_t* p : statePos) *p = static_cast<uint8_t>(nextState(*p, state.lastBit));
  NeuralMixer& m = *jpegMixer;
  m.update();

  const int b = coefPosInMcu >> 6, z = coefPosInMcu & 63;
  if (++bitGroupPhase > 2 || codeBits == 0) bitGroupPhase = 0;
  if (b < 0 || b > 9) return stop();
  const int coef = (blockComponent[b] << 6) | z;
  if (coef > 255) return stop();
  const int hcShift = codeBits + 2;
  const uint32_t lead = hcShift < 32 ? 1u << hcShift : 0u;
  const uint32_t hc =
      (static_cast<uint32_t>((blockComponent[b] == 0 ? 1 : 0) + (z == 0 ? 2 : 0)) + 4u * codeValue) | lead;

  if (bitGroupPhase == 0) {
    const uint32_t aboveToken = coefToken[(coefWritten - static_cast<uint32_t>(mcuPerRow * mcuCoefCount)) & coefMask];
    const uint32_t prevToken = coefToken[(coefWritten - static_cast<uint32_t>(sameComponentDistance[b])) & coefMask];
    const int* e = edgePred;
    const int* n = nearPred;
    auto u = [](int x) { return static_cast<uint32_t>(x); };
    uint32_t* ch = contextHashes;
    const uint32_t na6 = u(neighbourActivity >> 6);
    ch[0] = combineHash(1, hc, u(coef), u(e[2]), na6);
    ch[1] = combineHash(2, hc, u(coef), u(e[0]), na6);
    ch[2] = combineHash(3, hc, u(coef), u(e[1]), na6);
    ch[3] = combineHash(4, hc, u(prevSymbol), u(e[2]));
    ch[4] = combineHash(5, hc, u(prevSymbol), u(e[0]));
    ch[5] = combineHash(6, hc, u(prevSymbol), u(e[1]));
    ch[6] = combineHash(7, hc, u(e[2]), u(e[0]));
    ch[7] = combineHash(8, hc, aboveToken, u(e[3]));
    ch[8] = combineHash(9, hc, prevToken, u(e[3]));
    ch[9] = combineHash(10, hc, u(n[0]), u(n[1]), u(e[1]));
    ch[10] = combineHash(11, hc, u(n[0]), u(n[1]), u(z));
    ch[11] = combineHash(12, hc, u(zigCol[z]), u(n[0]), u(n[2] / 3));
    ch[12] = combineHash(13, hc, u(zigRow[z]), u(n[1]), u(n[3] / 3));
    ch[13] = combineHash(14, hc, u(coefPosInMcu >> 1));
    ch[14] = combineHash(15, hc, u(z), u(mcuColumn >> 1));
    ch[15] = combineHash(16, hc, u(mcuColumn >> 3), u((n[2] / 4) * 256 + n[0]), u((n[3] / 4) * 256 + n[1]));
    ch[16] = combineHash(17, hc, u(blockActivity >> 3), u(z));
    ch[17] = combineHash(18, hc, u(prevSymbol), u(z));
    ch[18] = combineHash(19, hc, u(coefPosInMcu >> 3), u(neighbourActivity >> 5), u(e[3]));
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
    for (uint32_t h : contextHashes) slotTable->prefetch(h);
  }

  m.addInput(128);
  const int lastCodeBit = static_cast<int>(codeValue & 1);
  for (int i = 0; i < kContexts; ++i) {
    // A slot holds three code bits as a tree: first; after 0, 00, 01; after
    // 1, 10, 11. Later finds may shift the bucket under an earlier pointer.
    if (bitGroupPhase == 0)
      statePos[i] = slotTable->find(contextHashes[i]) + 2;
    else if (bitGroupPhase == 1)
      statePos[i] += 1 + 3 * lastCodeBit;
    else
      statePos[i] += 1 + lastCodeBit;
    m.addInput(logit(stateMaps[i]->predict(*statePos[i])));
  }
  statePosSet = true;

  m.setContext(mcuColumn == 0 ? 1 : 0, 2);
  m.setContext(coef, 256);
  m.setContext(static_cast<int>(hc & 511), 512);
  const int pr = m.mix();
  mixer.addInput(logit(pr));

  const int ep1 = edgePred[1];
  const int contextA = static_cast<int>(hc & 511) | (ep1 != 0 ? ((absolute(ep1) - 4) & 63) << 9 : 0);
  const int p1 = refinerA->refine(pr, contextA, 1023);
  const int p2 = refinerB->refine(p1, (coef << 8) | static_cast<int>(hc & 255), 255);
  mixer.addInput(logit(p2));

  mixer.setContext(1, 8);
  mixer.setContext(static_cast<int>(hc & 255) + 1, 257);
  mixer.setContext(b1, 256);
  return 1;
}

}  // namespace korvex
