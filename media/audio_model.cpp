// The audio model: PCM samples predicted by per-channel least squares.
#include "media/audio_model.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "engine/coding_state.h"
#include "engine/numeric.h"

namespace korvex {

// Compressor and decompressor must compute the same predictions to the bit,
// so the floating-point work below runs in a fixed order: every sum starts at
// 0.0 and adds its terms in increasing index order before it is subtracted
// once, and the build keeps the compiler from contracting a*b+c into one
// rounding or reordering anything (-ffp-contract=off -fno-fast-math).

namespace {

constexpr double lambda = 0.996;
// 1/lambda as a constant: multiplying by it is not the same as dividing by
// lambda, and both sides must do the same.
constexpr double inverseLambda = 1.0040160642570282;

inline int signed8(int b) { return b < 128 ? b : b - 256; }
inline int signed16(int high, int low) {
  const int v = high << 8 | low;
  return v < 32768 ? v : v - 65536;
}

inline uint32_t u(int v) { return static_cast<uint32_t>(v); }
// Arithmetic and logical shifts of a 32-bit value whose sum has wrapped.
inline int asr(uint32_t v, int s) { return static_cast<int32_t>(v) >> s; }
inline uint32_t lsr(uint32_t v, int s) { return v >> s; }

}  // namespace

// The weighted sum leaves the int range only with absurd weights, and NaN
// has no nearest int; a plain conversion would be undefined for both.
int saturatingFloor(double v) {
  v = std::floor(v);
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0) return INT_MAX;
  if (v < -2147483648.0) return INT_MIN;
  return static_cast<int>(v);
}

AudioModel::AudioModel(CodingState& state, ColumnModel& column) : state_(state), column_(column) {
  std::memset(factor_, 0, sizeof factor_);
  resetPredictors();
}

void AudioModel::setFormat(int sampleFormat) {
  // Only bits 0 and 1 shape the frame, so any info word, even a damaged
  // one, gives a frame of 1, 2 or 4 bytes.
  format_ = sampleFormat;
  sampleBits_ = sampleFormat & 2 ? 16 : 8;
  channelCount_ = sampleFormat & 1 ? 2 : 1;
  frameBytes_ = sampleBits_ / 8 * channelCount_;
  ownOrder_ = channelCount_ == 2 ? 36 : order;
  crossOrder_ = order - ownOrder_;
}

void AudioModel::resetPredictors() {
  for (Channel& c : channels_) {
    std::memset(&c, 0, sizeof c);
    c.weights[1] = 1.0;  // the first predictions repeat the last sample
  }
  std::fill(recent_, recent_ + 6, 0);
  otherRecent_ = extrapolation_ = 0;
}

int AudioModel::sampleBack(int i) const {
  const CodingState& h = state_;
  switch (format_) {
    case 0: return h.back(i) - 128;
    case 1: return h.back(2 * i) - 128;
    case 2: return signed16(h.back(2 * i - 1), h.back(2 * i));
    case 3: return signed16(h.back(4 * i - 1), h.back(4 * i));
    case 4: return signed8(h.back(i));
    case 5: return signed8(h.back(2 * i));
    case 6: return signed16(h.back(2 * i), h.back(2 * i - 1));
    case 7: return signed16(h.back(4 * i), h.back(4 * i - 1));
    default: return 0;
  }
}

int AudioModel::otherSample(int i) const {
  const CodingState& h = state_;
  switch (format_) {
    case 1: return h.back(2 * i - 1) - 128;
    case 3: return signed16(h.back(4 * i - 3), h.back(4 * i - 2));
    case 5: return signed8(h.back(2 * i - 1));
    case 7: return signed16(h.back(4 * i - 2), h.back(4 * i - 3));
    default: return 0;
  }
}

// Cholesky decomposition of corr[1..n][1..n] with rounded pivots and
// off-diagonal terms; false when a pivot is not positive.
bool AudioModel::decompose(Channel& c, int n) {
  for (int j = 1; j <= n; ++j) {
    double sum = 0.0;
    for (int m = 1; m < j; ++m) sum += factor_[j][m] * factor_[j][m];
    double p = c.corr[j][j] - sum;
    p = std::floor(p + 0.5);
    if (!(p > 0.0)) return false;  // also NaN
    factor_[j][j] = std::sqrt(1.0 / p);
    for (int k = j + 1; k <= n; ++k) {
      double s = 0.0;
      for (int m = 1; m < j; ++m) s += factor_[k][m] * factor_[j][m];
      const double v = c.corr[j][k] - s;
      factor_[k][j] = std::floor(v + 0.5) * factor_[j][j];
    }
  }
  return true;
}

void AudioModel::updatePredictor(int ch) {
  Channel& c = channels_[ch];
  const int K = ownOrder_, M = crossOrder_, n = K + M;
  const bool stereo = M > 0;

  // own[i] = sampleBack(i) for i = 1..K+1, other[j] = otherSample(j) for
  // j = 1..M+1: the regressors now and, one index on, those of the last sample.
  int own[order + 2], other[order + 2];
  for (int i = 1; i <= K + 1; ++i) own[i] = sampleBack(i);
  for (int j = 1; j <= M + 1; ++j) other[j] = stereo ? otherSample(j) : 0;
  for (int i = 1; i <= 5; ++i) recent_[i] = own[i];

  const double s1 = own[1];
  for (int i = 0; i <= std::min(K, c.sampleCount - 1); ++i) c.corr[0][i] = lambda * c.corr[0][i] + s1 * own[i + 1];
  if (stereo) {
    const int mLimit = std::min(M, c.sampleCount);
    for (int j = 1; j <= mLimit; ++j) c.corr[0][K + j] = lambda * c.corr[0][K + j] + s1 * other[j + 1];
    // Row and column K+1 (the other channel's latest sample) do not follow
    // from a shift of the row before; they are kept up to date here.
    const double o2 = other[2];
    for (int j = 1; j <= mLimit; ++j) c.corr[K + 1][K + j] = lambda * c.corr[K + 1][K + j] + o2 * other[j + 1];
    for (int i = 1; i <= std::min(K, c.sampleCount - 1); ++i)
      c.corr[i][K + 1] = lambda * c.corr[i][K + 1] + o2 * own[i + 1];
    extrapolation_ = other[1] + own[1] - other[2];
    otherRecent_ = other[1];
  } else {
    extrapolation_ = 2 * own[1] - own[2];
    otherRecent_ = own[1];
  }

  double x[order + 1];
  for (int j = 1; j <= K; ++j) x[j] = own[j];
  for (int j = 1; j <= M; ++j) x[K + j] = other[j];

  c.solveCounter += 1;
  if (c.solveCounter == (256 >> state_.level)) {
    c.solveCounter = 0;
    c.solvesAttempted += 1;
    // Rows 1..n follow from row 0 by shifting in place: row j uses the row
    // j-1 just computed.
    for (int j = 1; j <= n; ++j) {
      if (stereo && j == K + 1) continue;
      for (int k = j; k <= n; ++k) {
        if (stereo && k == K + 1) continue;
        c.corr[j][k] = (c.corr[j - 1][k - 1] - x[j] * x[k]) * inverseLambda;
      }
    }
    if (decompose(c, n)) {
      c.solvesCompleted += 1;
      if (c.sampleCount > K + 1) {
        double y[order + 1];
        for (int i = 1; i <= n; ++i) {
          double s = 0.0;
          for (int m = 1; m < i; ++m) s += factor_[i][m] * y[m];
          y[i] = (c.corr[0][i] - s) * factor_[i][i];
        }
        for (int i = n; i >= 1; --i) {
          double s = 0.0;
          for (int m = i + 1; m <= n; ++m) s += factor_[m][i] * c.weights[m];
          c.weights[i] = (y[i] - s) * factor_[i][i];
        }
      }
    }
  }

  double sum = 0.0;
  for (int j = 1; j <= n; ++j) sum += c.weights[j] * x[j];
  c.prevPrediction2 = c.prevPrediction;
  c.prevPrediction = c.prediction;
  c.prediction = saturatingFloor(sum);
  c.sampleCount += 1;
}

void AudioModel::setContexts(int f, int ch, int b) {
  const Channel& c = channels_[ch];
  const CodingState& h = state_;
  // Sums wrap at 32 bits: predictions can be anything a saturated double gives.
  const uint32_t pr = u(c.prediction), pr1 = u(c.prevPrediction), pr2 = u(c.prevPrediction2);
  const uint32_t s1 = u(recent_[1]), s2 = u(recent_[2]), s3 = u(recent_[3]), s4 = u(recent_[4]), s5 = u(recent_[5]);
  int c1 = h.back(1), c2 = h.back(2);
  const int c3 = h.back(3);
  if (format_ == 4 || format_ == 5) {
    c1 ^= 0x80;
    c2 ^= 0x80;
  }
  const bool eightBit = sampleBits_ == 8;
  if (eightBit) {
    c1 -= 128;
    c2 -= 128;
  }
  const uint32_t d = pr - u(c1);
  const bool bigEndian = format_ == 6 || format_ == 7;
  const bool high = eightBit || b == (bigEndian ? 0 : 1);

  if (high) {
    residualMaps_[0]->setContext(f);
    residualMaps_[1]->setContext(asr(d + s1, 9));
    residualMaps_[2]->setContext(asr(d + 2 * s1 - s2, 8));
    residualMaps_[3]->setContext(asr(3 * s1 - 3 * s2 + s3 - u(c1), 7));
    residualMaps_[4]->setContext(asr(s1 + u(otherRecent_) + 2 * pr - u(c1), 10));
    residualMaps_[5]->setContext(asr(4 * s1 - 6 * s2 + 4 * s3 - s4 - u(c1), 7));
    residualMaps_[6]->setContext(asr(d + 5 * s1 - 10 * s2 + 10 * s3 - 5 * s4 + s5, 9));
  } else {
    for (auto& map : residualMaps_) map->setContext(0);
  }

  HashedContextMap& map = *audioContextMap_;
  const uint32_t g = u(16 * f);
  const uint32_t uc1 = u(c1), uc2 = u(c2), uc3 = u(c3);
  if (!eightBit && high) {
    map.setContext(combineHash(g + 1, lsr(d + s1 - pr1, 8)));
    map.setContext(combineHash(g + 2, u(asr(d, 8))));
    map.setContext(combineHash(g + 3, lsr(pr2 + 2 * (s1 - pr1) + d - s2, 8)));
    map.setContext(combineHash(g + 4, u(asr(d, 8)), lsr(s1 + s2 - pr1 - pr2, 9)));
    map.setContext(combineHash(g + 5, u(asr(s1, 12))));
    map.setContext(combineHash(g + 6, uc1));
    map.setContext(combineHash(g + 7, u(c1 >> 7), uc2, u(c3 >> 7)));
    map.setContext(combineHash(g + 8, u(asr(s1, 8))));
    map.setContext(combineHash(g + 9, lsr(2 * s1 - s2, 8)));
    map.setContext(combineHash(g + 10, u(asr(pr, 8))));
  } else {
    map.setContext(combineHash(g + 1, pr & 255));
    map.setContext(combineHash(g + 2, pr & 255, u(asr(s1 + s2 - pr1 - pr2, 1)) & 255));
    map.setContext(combineHash(g + 3, uc1, pr & 255));
    map.setContext(combineHash(g + 4, uc1, u(c2 >> 3), uc3));
    map.setContext(combineHash(g + 5, (pr + s1 - pr1) & 255));
    map.setContext(combineHash(g + 6, uc1));
    map.setContext(combineHash(g + 7, uc1, uc2));
    map.setContext(combineHash(g + 8, s1 & 255));
    map.setContext(combineHash(g + 9, (2 * s1 - s2) & 255));
    map.setContext(combineHash(g + 10, u(extrapolation_) & 255));
  }
}

void AudioModel::setSelectors(NeuralMixer& mixer) {
  // The counter carries over from the block before, whose frames may have
  // been larger: reset it when it reaches or passes the range, so that the
  // selector below stays inside its weight sets.
  const int frameBits = 8 * frameBytes_;
  frameBitCounter_ += 1;
  if (frameBitCounter_ >= frameBits) frameBitCounter_ = 0;
  const int t = frameBitCounter_;
  const int sampleBit = t % sampleBits_;
  mixer.setContext(3, 8);
  mixer.setContext(sampleBit < 8 ? 1 : 0, 2);
  mixer.setContext(sampleBit, sampleBits_);
  mixer.setContext(t, frameBits);
  mixer.setContext(state_.partialByte, 256);
}

void AudioModel::addPredictions(NeuralMixer& mixer, int sampleFormat) {
  const CodingState& s = state_;
  if (!audioContextMap_) {
    for (auto& map : residualMaps_) map = std::make_unique<DirectContextMap>(state_, 131072);
    audioContextMap_ = std::make_unique<HashedContextMap>(state_, 0x40000 << s.level, kContexts);
  }
  if (s.bitPosition == 0) {
    if (s.blockPosition == 0) {
      setFormat(sampleFormat);
      resetPredictors();
    }
    // The first frame has no earlier sample to predict from.
    if (s.blockPosition >= frameBytes_) {
      const int sampleBytes = sampleBits_ / 8;
      const int f = s.blockPosition % frameBytes_;
      const int ch = f / sampleBytes, b = f % sampleBytes;
      if (b == 0) updatePredictor(ch);
      setContexts(f, ch, b);
    }
  }
  for (auto& map : residualMaps_) map->mix(mixer);
  audioContextMap_->mix(mixer);
  if (s.level > 3) column_.addPredictions(mixer);
  setSelectors(mixer);
}

}  // namespace korvex
