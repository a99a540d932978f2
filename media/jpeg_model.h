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
  enum class Mode { Idle = 0, Header = 1, ScanData = 2 };

  explicit JpegModel(CodingState& state_);

  // Nonzero when the bit is taken: then the inputs are added to mixer and its
  // three selectors set (or, for a byte whose scan ended, nothing at all).
  int addPredictions(NeuralMixer& mixer);

  // For tests.
  Mode mode() const { return jpegMode_; }
  int mcuBlockCount() const { return mcuCoefCount_ / 64; }
  int blockDistance(int b) const { return sameComponentDistance_[b]; }
  uint32_t coefficientsWritten() const { return coefWritten_; }
  int coefficient(uint32_t k) const { return coefValue_[k & coefMask]; }
  int column() const { return mcuColumn_; }
  int row() const { return mcuRow_; }
  int edgePrediction(int i) const { return edgePred_[i]; }
  int positionInMcu() const { return coefPosInMcu_; }
  int quantiser(int t, int z) const { return quantTable_[t][z] + 1; }

 private:
  static constexpr uint32_t coefMask = 131071;
  struct CodeRange {
    int min, max, valueIndex;
  };

  int stop();
  int byteAt(int x) const { return state_.history.at(x); }
  int lastBitPredecessor() const;
  bool parseHeaders();
  bool setUpScan();
  bool decodeStep();
  void writeCoefficient(int value, int token);
  void computePredictors();
  int predict(NeuralMixer& mixer);
  void createModellingObjects();

  CodingState& state_;

  Mode jpegMode_ = Mode::Idle;
  int inScanAtByteStart_ = 0;
  int skipCount_ = 0;
  int dataStart_ = 0, sosMarkerAt_ = 0, sofMarkerAt_ = 0;
  int dhtAt_[8] = {};
  int dhtCount_ = 0;
  int dqtIndex_ = -1, dqtEnd_ = 0, dqtTable_ = 0;
  uint8_t quantTable_[4][64] = {};

  CodeRange huffLimits_[8][16] = {};
  AlignedArray<uint8_t> huffSymbols_;

  int mcuCoefCount_ = 0;
  int blockComponent_[10] = {};
  int tableSelector_[2][10] = {};
  int blockQuantTable_[10] = {};
  int sameComponentDistance_[10] = {};
  int mcuPerRow_ = 0, mcuColumn_ = 0, mcuRow_ = 0;
  int naturalToZigzag_[64] = {};

  int coefPosInMcu_ = 0;
  uint32_t codeValue_ = 0;
  int codeBits_ = 0, codeLength_ = 0;
  int symbol_ = -1, prevSymbol_ = 0;
  int dcPred_[4] = {};

  AlignedArray<int32_t> coefValue_;
  AlignedArray<uint8_t> coefToken_;
  uint32_t coefWritten_ = 0;

  int blockActivity_ = 0, mcuActivity_ = 0, neighbourActivity_ = 0, lastLumaActivity_ = 0;
  int leftEdgeSum_[8] = {}, topEdgeSum_[8] = {};
  int edgePred_[7] = {}, nearPred_[4] = {};

  std::unique_ptr<SlotHashTable<9>> slotTable_;
  uint32_t contextHashes_[kContexts] = {};
  uint8_t* statePos_[kContexts] = {};
  bool statePosSet_ = false;
  std::unique_ptr<HistoryMap> stateMaps_[kContexts];
  std::unique_ptr<NeuralMixer> jpegMixer_;
  std::unique_ptr<CountedRefiner> refinerA_, refinerB_;
  int bitGroupPhase_ = 2;
};

}  // namespace korvex
