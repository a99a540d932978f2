// The audio model: PCM samples predicted by per-channel least squares.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/coding_state.h"
#include "engine/context_maps.h"
#include "engine/mixer.h"
#include "models/column_model.h"

namespace korvex {

// floor(v) as an int: NaN gives 0, values beyond the range the nearest end.
int saturatingFloor(double v);

// PCM samples of 8 or 16 bits, mono or stereo, either byte order. Each
// channel fits a linear predictor by recursive least squares; the predicted
// sample and short extrapolations, set against the bytes already coded, give
// the contexts of seven direct maps and ten hashed contexts. At levels 4 to 8
// the column model adds its inputs too. Sets five selectors.
class AudioModel {
 public:
  static constexpr int kResidualMaps = 7, kContexts = 10;
  // Its own inputs and, at levels 4 to 8, the column model's.
  static constexpr int kInputs = kResidualMaps * DirectContextMap::kInputs +
                                 kContexts * HashedContextMap::kInputsPerContext + ColumnModel::kInputs;
  // Regressors per channel in every format: 48 own samples (mono) or 36 own
  // and 12 of the other channel (stereo).
  static constexpr int order = 48;

  struct Channel {
    double corr[order + 1][order + 1];  // upper triangle used
    double weights[order + 1];          // weights[1..order]
    int sampleCount;
    int solveCounter;
    int prediction, prevPrediction, prevPrediction2;
    // Not part of the prediction: how often a solve ran and got through the
    // decomposition, for tests and measurements.
    int solvesAttempted, solvesCompleted;
  };

  AudioModel(CodingState& state, ColumnModel& column);
  void addPredictions(NeuralMixer& mixer, int sampleFormat);

  // The parts below are also used by the tests.
  void setFormat(int sampleFormat);
  int sampleBack(int i) const;   // i-th earlier sample of the current channel
  int otherSample(int i) const;  // i-th earlier sample of the other channel
  const Channel& channel(int ch) const { return channels_[ch]; }
  int frameBitCounter() const { return frameBitCounter_; }
  int frameBytes() const { return frameBytes_; }

 private:
  void resetPredictors();
  void updatePredictor(int ch);
  bool decompose(Channel& c, int n);
  void setContexts(int f, int ch, int b);
  void setSelectors(NeuralMixer& mixer);

  CodingState& state_;
  ColumnModel& column_;
  std::unique_ptr<DirectContextMap> residualMaps_[kResidualMaps];
  std::unique_ptr<HashedContextMap> audioContextMap_;

  int format_ = 0;
  int sampleBits_ = 8;
  int channelCount_ = 1;
  int frameBytes_ = 1;
  int ownOrder_ = order;
  int crossOrder_ = 0;

  Channel channels_[2];
  double factor_[order + 1][order + 1];  // diagonal: reciprocal square roots of the pivots
  int recent_[6] = {};                   // recent_[1..5]: s1..s5 of the last update
  int otherRecent_ = 0;
  int extrapolation_ = 0;
  int frameBitCounter_ = 0;
};

}  // namespace korvex
