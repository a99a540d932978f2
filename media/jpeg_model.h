// The JPEG model: decodes the Huffman-coded scan in step with the coder and predicts its bits.
#pragma once
#include <cstdint>
#include <memory>

#include "common/aligned_array.h"
#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "engine/probability_maps.h"

namespace korvex {

// Follows baseline JPEG structure in the coded bytes (markers, Huffman and
// quantisation tables, MCU layout), decodes the entropy-coded scan bit by bit
// in step with the coder and predicts each Huffman bit from the coefficients
// already decoded in this block and in its neighbours.
class JpegModel {
 public:
  // Its own mixer mixes a bias and one input per context; the core's gets
  // that mixer's output and its refined form.
  static constexpr int kContexts = 28;
  static constexpr int kOwnMixerInputs = 1 + kContexts;
  static constexpr int kInputs = 2;
  enum Mode { Idle = 0, Header = 1, ScanData = 2 };

  explicit JpegModel(CodingState& state);

  // Nonzero when the bit is taken: then the inputs are added to mixer and its
  // three selectors set (or, for a byte whose scan ended, nothing at all).
  int addPredictions(NeuralMixer& mixer);

  // For tests.
  int mode() const { return jpegMode; }
  int mcuBlockCount() const { return mcuCoefCount / 64; }
  int blockDistance(int b) const { return sameComponentDistance[b]; }
  uint32_t coefficientsWritten() const { return coefWritten; }
  int coefficient(uint32_t k) const { return coefValue[k & coefMask]; }
  int column() const { return mcuColumn; }
  int row() const { return mcuRow; }
  int edgePrediction(int i) const { return edgePred[i]; }
  int positionInMcu() const { return coefPosInMcu; }
  int quantiser(int t, int z) const { return quantTable[t][z] + 1; }

 private:
  static constexpr uint32_t coefMask = 131071;
  struct CodeRange {
    int min, max, valueIndex;
  };

  int stop();
  int byteAt(int x) const { return state.history.at(x); }
  int lastBitPredecessor() const;
  bool parseHeaders();
  bool setUpScan();
  bool decodeStep();
  void writeCoefficient(int value, int token);
  void computePredictors();
  int predict(NeuralMixer& mixer);
  void createModellingObjects();

  CodingState& state;

  int jpegMode = Idle;
  int inScanAtByteStart = 0;
  int skipCount = 0;
  int dataStart = 0, sosMarkerAt = 0, sofMarkerAt = 0;
  int dhtAt[8] = {};
  int dhtCount = 0;
  int dqtIndex = -1, dqtEnd = 0, dqtTable = 0;
  uint8_t quantTable[4][64] = {};

  CodeRange huffLimits[8][16] = {};
  AlignedArray<uint8_t> huffSymbols;

  int mcuCoefCount = 0;
  int blockComponent[10] = {};
  int tableSelector[2][10] = {};
  int blockQuantTable[10] = {};
  int sameComponentDistance[10] = {};
  int mcuPerRow = 0, mcuColumn = 0, mcuRow = 0;
  int naturalToZigzag[64] = {};

  int coefPosInMcu = 0;
  uint32_t codeValue = 0;
  int codeBits = 0, codeLength = 0;
  int symbol = -1, prevSymbol = 0;
  int dcPred[4] = {};

  AlignedArray<int32_t> coefValue;
  AlignedArray<uint8_t> coefToken;
  uint32_t coefWritten = 0;

  int blockActivity = 0, mcuActivity = 0, neighbourActivity = 0, lastLumaActivity = 0;
  int leftEdgeSum[8] = {}, topEdgeSum[8] = {};
  int edgePred[7] = {}, nearPred[4] = {};

  std::unique_ptr<SlotHashTable<9>> slotTable;
  uint32_t contextHashes[kContexts] = {};
  uint8_t* statePos[kContexts] = {};
  bool statePosSet = false;
  std::unique_ptr<HistoryMap> stateMaps[kContexts];
  std::unique_ptr<NeuralMixer> jpegMixer;
  std::unique_ptr<CountedRefiner> refinerA, refinerB;
  int bitGroupPhase = 2;
};

}  // namespace korvex
